/*
 * Tests the game detection and activity rules with fakes in place of the system: FakeRunner stands
 * in for running tasklist, FakeLister for any lister, and a temporary directory mimics /proc. Each
 * fake records or replays one scripted answer and throws when told to fail, so the tests can check
 * that failures end as an empty set or no game. The activity tests count fixed times back from one
 * instant to probe the presence cutoff at its edges.
 */
#include "activity.h"
#include "game_detection.h"

#include "run_task.h"
#include "wait_until.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace velmarth;
using velmarth::testing::runTask;

namespace {

struct FakeRunner : ProcessRunner {
    std::optional<ProcessResult> result;  // none: the program cannot be started
    QString program;
    QStringList arguments;
    // Records the call before it can throw, so the arguments can be checked even when the start
    // fails.
    QCoro::Task<ProcessResult> run(QString p, QStringList a) override
    {
        program = p;
        arguments = a;
        if (!result) throw std::runtime_error("cannot start");
        co_return ProcessResult(*result);  // a copy: co_return of an lvalue moves it
    }
};

struct FakeLister : ProgramLister {
    QSet<QString> names;
    bool fail = false;
    QCoro::Task<QSet<QString>> programNames() override
    {
        if (fail) throw std::runtime_error("listing failed");
        co_return QSet<QString>(names);  // a copy: co_return of an lvalue moves it
    }
};

// Shaped like a presence entry as activitiesFrom reads it: an optional activity, the time received
// and the user id.
struct Seen {
    std::optional<Activity> activity;
    UtcTime at;
    QString userId;
};

// E.g. secondsBefore(now, 180) lies exactly on the presence cutoff.
UtcTime secondsBefore(UtcTime t, int64_t seconds) { return UtcTime::fromMicros(t.micros() - seconds * 1'000'000); }

}  // namespace

TEST(ParseTasklist, Lines)
{
    struct Case {
        const char* text;
        QSet<QString> names;
    } cases[] = {
        {"", {}},
        {"\"cs2.exe\",\"1234\",\"Console\",\"1\",\"100 K\"\r\n\"Dota2.EXE\",\"99\",\"Console\",\"1\",\"5 K\"\r\n",
         {"cs2.exe", "dota2.exe"}},
        {"INFO: No tasks are running which match the specified criteria.\n", {}},
        {"\"League of Legends.exe\",\"7\"\n  \"indented.exe\",\"8\"\n", {"league of legends.exe"}},
        {"\"unterminated.exe\n", {"unterminated.exe"}},
        {"\"\",\"0\"\n", {""}},
    };
    // The third case has no quoted line. The fourth keeps the first line and skips the indented
    // one. The last shows that an empty quoted name is kept, unlike in the proc scan.
    for (const auto& c : cases) EXPECT_EQ(parseTasklist(QString::fromUtf8(c.text)), c.names) << c.text;
}

TEST(ProgramTable, RowsAreDistinctLowerCaseExecutables)
{
    const auto table = programTable();
    // Pins the table size, so adding or removing a row means updating this count.
    EXPECT_EQ(table.size(), 83u);
    QSet<QString> seen;
    for (const auto& row : table) {
        const QString program = QString::fromUtf8(row.program);
        EXPECT_EQ(program, program.toLower());
        EXPECT_TRUE(program.endsWith(".exe")) << row.program;
        // A duplicate would make the later row unreachable, since gameAmong stops at the first
        // match.
        EXPECT_FALSE(seen.contains(program)) << row.program;
        seen.insert(program);
        EXPECT_FALSE(QString::fromUtf8(row.game).isEmpty());
    }
}

TEST(GameDetection, FirstRowWins)
{
    struct Case {
        QSet<QString> names;
        std::optional<QString> game;
    } cases[] = {
        {{"dota2.exe", "cs2.exe", "explorer.exe"}, "Counter-Strike 2"},
        {{"starfield.exe", "valorant-win64-shipping.exe"}, "VALORANT"},
        {{"r5apex_dx12.exe"}, "Apex Legends"},
        {{"explorer.exe"}, std::nullopt},
        {{}, std::nullopt},
    };
    // Each case expects the row standing earliest in the table, whatever order the set holds; a
    // set with no known executable, or an empty one, gives no game.
    for (const auto& c : cases) {
        FakeLister lister;
        lister.names = c.names;
        EXPECT_EQ(runTask(detectRunningGame(lister)), c.game);
    }
}

TEST(GameDetection, TasklistAnswersAndFailures)
{
    auto runner = std::make_shared<FakeRunner>();
    TasklistLister lister(runner);

    // Upper- and mixed-case names still match because parseTasklist lower-cases them.
    runner->result = ProcessResult{0, "\"CS2.EXE\",\"1\"\r\n\"Dota2.exe\",\"2\"\r\n"};
    EXPECT_EQ(runTask(detectRunningGame(lister)), std::optional<QString>("Counter-Strike 2"));
    EXPECT_EQ(runner->program, QString("tasklist"));
    EXPECT_EQ(runner->arguments, (QStringList{"/fo", "csv", "/nh"}));

    // The output of a non-zero exit is ignored even though it names a known program.
    runner->result = ProcessResult{1, "\"cs2.exe\",\"1\"\r\n"};
    EXPECT_TRUE(runTask(runningProgramNames(lister)).isEmpty());

    // With no result the fake throws, as if the program could not start.
    runner->result.reset();
    EXPECT_TRUE(runTask(runningProgramNames(lister)).isEmpty());
    EXPECT_EQ(runTask(detectRunningGame(lister)), std::nullopt);
}

TEST(GameDetection, ListerFailureIsNoGame)
{
    FakeLister lister;
    lister.names = {"cs2.exe"};
    // The names would match, but the lister throws first.
    lister.fail = true;
    EXPECT_EQ(runTask(detectRunningGame(lister)), std::nullopt);
}

TEST(GameDetection, ProcListerReadsExecutablesAndArgv0)
{
    // The process id in the folder name keeps concurrent runs apart; leftovers of an earlier run
    // are removed first.
    const QString rootPath =
        QDir::temp().filePath(QStringLiteral("velmarth-proc-%1").arg(QCoreApplication::applicationPid()));
    QDir(rootPath).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(rootPath));
    QDir dir(rootPath);
    auto addProcess = [&](const QString& pid, const QString& exe, const QByteArray& cmdline) {
        dir.mkdir(pid);
        if (!exe.isEmpty()) QFile::link(exe, dir.filePath(pid + "/exe"));
        QFile file(dir.filePath(pid + "/cmdline"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(cmdline);
    };
    // The explicit length keeps the embedded NULs; argv[0] ends at the first one.
    addProcess("17", "/usr/bin/Firefox-ESR", QByteArray("/usr/bin/firefox-esr\0--new\0", 27));
    // Process 42 yields two names: the base of its link target and the base of a backslash path in
    // argv[0].
    addProcess("42", "/usr/bin/wine64-preloader", QByteArray("C:\\Games\\CS2\\cs2.exe\0-novid\0", 28));
    // A non-numeric entry, which the scan treats as no process.
    addProcess("self", "/usr/bin/ignored", "ignored");
    dir.mkdir("99");  // a process that ended while being read

    const QSet<QString> names = ProcLister::scan(rootPath);
    // Process 17's link target is lower-cased to the same name as its argv[0] base, so it counts
    // once; the empty folder 99 adds nothing.
    EXPECT_EQ(names, (QSet<QString>{"firefox-esr", "wine64-preloader", "cs2.exe"}));

    ProcLister lister(rootPath);
    EXPECT_EQ(runTask(detectRunningGame(lister)), std::optional<QString>("Counter-Strike 2"));
    QDir(rootPath).removeRecursively();
}

TEST(GameDetection, ProcListerOnThisMachineFindsItself)
{
    // Uses the real lister of this platform and expects the test binary's own name among the
    // running programs.
    const QSet<QString> names = runTask(runningProgramNames(*systemProgramLister()));
    EXPECT_TRUE(names.contains("velmarth_activity_tests"));
}

TEST(OwnActivity, TypedWinsDetectedFollowsTheSwitch)
{
    const UtcTime now = UtcTime::fromMicros(1'700'000'000'000'000);
    const UtcTime since = secondsBefore(now, 50);
    // Typed text wins with detection on or off; a detected name counts only while the switch is
    // on; a missing since becomes now; nothing typed and nothing detected gives no activity.
    EXPECT_EQ(ownActivity("Chess", true, "Dota 2", since, now), (Activity{"Chess", since}));
    EXPECT_EQ(ownActivity(std::nullopt, true, "Dota 2", since, now), (Activity{"Dota 2", since}));
    EXPECT_EQ(ownActivity(std::nullopt, false, "Dota 2", since, now), std::nullopt);
    EXPECT_EQ(ownActivity("Chess", false, "Dota 2", since, now), (Activity{"Chess", since}));
    EXPECT_EQ(ownActivity(std::nullopt, true, "Dota 2", std::nullopt, now), (Activity{"Dota 2", now}));
    EXPECT_EQ(ownActivity(std::nullopt, true, std::nullopt, since, now), std::nullopt);
}

TEST(Activities, CutoffLatestDeviceAndOwn)
{
    const UtcTime now = UtcTime::fromMicros(1'700'000'000'000'000);
    const Activity early{"Dota 2", secondsBefore(now, 3600)};
    const Activity late{"Factorio", secondsBefore(now, 600)};
    // The cutoff is now minus 180 seconds: bob at 181 seconds is older and dropped, dave at
    // exactly 180 is not before the cutoff and stays, carol at 179 stays, and erin reports no
    // activity.
    std::map<QString, Seen> presence{
        {"d1", {early, secondsBefore(now, 10), "alice"}},
        {"d2", {late, secondsBefore(now, 20), "alice"}},
        {"d3", {Activity{"Balatro", now}, secondsBefore(now, 181), "bob"}},
        {"d4", {Activity{"Terraria", now}, secondsBefore(now, 179), "carol"}},
        {"d5", {Activity{"Peak", now}, secondsBefore(now, 180), "dave"}},
        {"d6", {std::nullopt, now, "erin"}},
        {"d7", {Activity{"Hearthstone", now}, now, "me"}},
    };
    const Activity mine{"Chess", secondsBefore(now, 5)};
    auto result = activitiesFrom(presence, now, QString("me"), mine);
    // Both of alice's devices are fresh; d2's activity started 600 s before now, later than d1's
    // 3600 s, so it replaces d1's.
    EXPECT_EQ(result.at("alice"), late);
    EXPECT_FALSE(result.contains("bob"));
    EXPECT_EQ(result.at("carol").game, QString("Terraria"));
    EXPECT_EQ(result.at("dave").game, QString("Peak"));
    EXPECT_FALSE(result.contains("erin"));
    // The own activity replaces what device d7 reported for "me".
    EXPECT_EQ(result.at("me"), mine);

    // Nothing of one's own: own devices' reports stand.
    result = activitiesFrom(presence, now, QString("me"), std::nullopt);
    EXPECT_EQ(result.at("me").game, QString("Hearthstone"));
}
