/*
 * Turns the list of running programs into a game title. A ProgramLister yields executable names:
 * on Windows by running tasklist through a ProcessRunner and parsing its CSV lines, elsewhere by
 * walking a proc-style directory on a worker thread. runningProgramNames turns any failure of a
 * lister into the empty set. detectRunningGame then hands the names to gameAmong, which answers
 * with the first table row whose executable is present. Names are compared exactly, so the listers
 * lower-case what they return to match the table's lower-case names.
 */
#include "game_detection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroProcess>

namespace velmarth {

namespace {

// Lower-case executable names mapped to titles. The table is scanned top to bottom, so an earlier
// row wins when several games run, and several executables may share one title.
constexpr ProgramRow kPrograms[] = {
    {"valorant-win64-shipping.exe", "VALORANT"},
    {"cs2.exe", "Counter-Strike 2"},
    {"r5apex.exe", "Apex Legends"},
    {"r5apex_dx12.exe", "Apex Legends"},
    {"overwatch.exe", "Overwatch 2"},
    {"fortniteclient-win64-shipping.exe", "Fortnite"},
    {"cod.exe", "Call of Duty"},
    {"tslgame.exe", "PUBG: Battlegrounds"},
    {"rainbowsix.exe", "Tom Clancy's Rainbow Six Siege"},
    {"rainbowsix_vulkan.exe", "Tom Clancy's Rainbow Six Siege"},
    {"destiny2.exe", "Destiny 2"},
    {"helldivers2.exe", "HELLDIVERS 2"},
    {"escapefromtarkov.exe", "Escape from Tarkov"},
    {"thefinals.exe", "THE FINALS"},
    {"marvel-win64-shipping.exe", "Marvel Rivals"},
    {"tf_win64.exe", "Team Fortress 2"},
    {"hl2.exe", "Half-Life 2"},
    {"bf2042.exe", "Battlefield 2042"},
    {"deltaforceclient-win64-shipping.exe", "Delta Force"},
    {"league of legends.exe", "League of Legends"},
    {"dota2.exe", "Dota 2"},
    {"sc2_x64.exe", "StarCraft II"},
    {"aoe2de_s.exe", "Age of Empires II"},
    {"civilizationvi.exe", "Sid Meier's Civilization VI"},
    {"civ7.exe", "Sid Meier's Civilization VII"},
    {"hoi4.exe", "Hearts of Iron IV"},
    {"stellaris.exe", "Stellaris"},
    {"minecraft.windows.exe", "Minecraft"},
    {"robloxplayerbeta.exe", "Roblox"},
    {"terraria.exe", "Terraria"},
    {"stardew valley.exe", "Stardew Valley"},
    {"rustclient.exe", "Rust"},
    {"valheim.exe", "Valheim"},
    {"palworld-win64-shipping.exe", "Palworld"},
    {"sonsoftheforest.exe", "Sons Of The Forest"},
    {"lethal company.exe", "Lethal Company"},
    {"phasmophobia.exe", "Phasmophobia"},
    {"deadbydaylight-win64-shipping.exe", "Dead by Daylight"},
    {"amongus.exe", "Among Us"},
    {"factorio.exe", "Factorio"},
    {"satisfactory.exe", "Satisfactory"},
    {"factorygame-win64-shipping.exe", "Satisfactory"},
    {"seaofthieves.exe", "Sea of Thieves"},
    {"grounded.exe", "Grounded"},
    {"dontstarve_steam.exe", "Don't Starve Together"},
    {"dontstarve_steam_x64.exe", "Don't Starve Together"},
    {"repo.exe", "R.E.P.O."},
    {"peak.exe", "PEAK"},
    {"fallguys_client_game.exe", "Fall Guys"},
    {"project_zomboid64.exe", "Project Zomboid"},
    {"projectzomboid64.exe", "Project Zomboid"},
    {"eldenring.exe", "ELDEN RING"},
    {"bg3.exe", "Baldur's Gate 3"},
    {"bg3_dx11.exe", "Baldur's Gate 3"},
    {"cyberpunk2077.exe", "Cyberpunk 2077"},
    {"ffxiv_dx11.exe", "FINAL FANTASY XIV"},
    {"gta5.exe", "Grand Theft Auto V"},
    {"gta5_enhanced.exe", "Grand Theft Auto V"},
    {"hollow_knight.exe", "Hollow Knight"},
    {"hollow knight silksong.exe", "Hollow Knight: Silksong"},
    {"osu!.exe", "osu!"},
    {"rocketleague.exe", "Rocket League"},
    {"wow.exe", "World of Warcraft"},
    {"warframe.x64.exe", "Warframe"},
    {"starrail.exe", "Honkai: Star Rail"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"},
    {"pathofexile_x64steam.exe", "Path of Exile"},
    {"pathofexile2_x64steam.exe", "Path of Exile 2"},
    {"forzahorizon5.exe", "Forza Horizon 5"},
    {"monsterhunterworld.exe", "Monster Hunter: World"},
    {"monsterhunterwilds.exe", "Monster Hunter Wilds"},
    {"rdr2.exe", "Red Dead Redemption 2"},
    {"hearthstone.exe", "Hearthstone"},
    {"genshinimpact.exe", "Genshin Impact"},
    {"balatro.exe", "Balatro"},
    {"fc25.exe", "EA SPORTS FC 25"},
    {"fc26.exe", "EA SPORTS FC 26"},
    {"diablo iv.exe", "Diablo IV"},
    {"hades2.exe", "Hades II"},
    {"witcher3.exe", "The Witcher 3"},
    {"fallout4.exe", "Fallout 4"},
    {"skyrimse.exe", "The Elder Scrolls V: Skyrim"},
    {"starfield.exe", "Starfield"},
};

// Base name of a path written with either separator.
QString baseName(QString path)
{
    // lastIndexOf gives -1 for a missing separator, so with neither present cut + 1 is 0 and the
    // whole path is kept; e.g. "C:\Games\x.EXE" gives "x.exe", lower-cased to match the table.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1).toLower();
}

}  // namespace

std::span<const ProgramRow> programTable() { return kPrograms; }

QSet<QString> parseTasklist(const QString& text)
{
    QSet<QString> names;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // Only lines opening with a quote carry an image name; notes such as the "INFO:" line for
        // no matches, blank lines and indented lines are skipped.
        if (!line.startsWith(QLatin1Char('"'))) continue;
        // The search starts past the opening quote, so the name is the text up to the second
        // quote, the first CSV field.
        const qsizetype end = line.indexOf(QLatin1Char('"'), 1);
        // A line without a closing quote runs to its end.
        names.insert(line.mid(1, end < 0 ? -1 : end - 1).toLower());
    }
    return names;
}

std::optional<QString> gameAmong(const QSet<QString>& programNames)
{
    // The table, not the set, fixes the order, so the answer does not depend on QSet iteration
    // order.
    for (const auto& row : kPrograms) {
        if (programNames.contains(QLatin1String(row.program))) return QString::fromUtf8(row.game);
    }
    return std::nullopt;
}

QCoro::Task<ProcessResult> QProcessRunner::run(QString program, QStringList arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The program gets no input and its error output is dropped; only standard output is kept.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const bool started = co_await qCoro(process).start();
    // Failing to start and crashing are thrown; a normal exit with any code, non-zero included, is
    // returned for the caller to judge.
    if (!started) throw std::runtime_error(process.errorString().toStdString());
    // No time limit here: the lister's caller decides how long a tick may take.
    co_await qCoro(process).waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit) throw std::runtime_error("the program crashed");
    co_return ProcessResult{process.exitCode(), process.readAllStandardOutput()};
}

QCoro::Task<QSet<QString>> TasklistLister::programNames()
{
    // Comma-separated values without a header line.
    const QString program = QStringLiteral("tasklist");
    const QStringList arguments{QStringLiteral("/fo"), QStringLiteral("csv"), QStringLiteral("/nh")};
    const ProcessResult result = co_await runner_->run(program, arguments);
    // A non-zero exit is read as "nothing known" rather than as an error, so any output it came
    // with is ignored.
    if (result.exitCode != 0) co_return QSet<QString>{};
    // tasklist writes in the local code page, hence fromLocal8Bit.
    co_return parseTasklist(QString::fromLocal8Bit(result.output));
}

QSet<QString> ProcLister::scan(const QString& procRoot)
{
    QSet<QString> names;
    const QDir proc(procRoot);
    // Process entries are named by their numeric id; others, such as "self", are dropped by the
    // toLongLong check below.
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric) continue;
        const QString dir = proc.filePath(entry);
        // symLinkTarget is empty when the link is missing or cannot be read, as for processes of
        // other users; argv[0] below can still give a name then.
        const QString exe = QFileInfo(dir + QStringLiteral("/exe")).symLinkTarget();
        if (!exe.isEmpty()) names.insert(baseName(exe));
        QFile cmdline(dir + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly)) {
            // cmdline holds NUL-separated arguments; the first 4096 bytes are read, and argv[0] is
            // the part before the first NUL.
            const QByteArray argv0 = cmdline.read(4096).split('\0').value(0);
            if (!argv0.isEmpty()) names.insert(baseName(QString::fromLocal8Bit(argv0)));
        }
    }
    // Drops an empty name, e.g. from a path ending in a separator.
    names.remove(QString());
    return names;
}

QCoro::Task<QSet<QString>> ProcLister::programNames()
{
    // Named: GCC 12 destroys some temporaries of a co_await expression twice.
    QFuture<QSet<QString>> walk = QtConcurrent::run(&ProcLister::scan, root_);
    co_return co_await walk;
}

std::shared_ptr<ProgramLister> systemProgramLister()
{
#ifdef Q_OS_WIN
    // Chosen at compile time: tasklist on Windows, the proc walk elsewhere.
    return std::make_shared<TasklistLister>();
#else
    return std::make_shared<ProcLister>();
#endif
}

QCoro::Task<QSet<QString>> runningProgramNames(ProgramLister& lister)
{
    try {
        // A thrown start failure and a thrown listing error both end here as the empty set.
        co_return co_await lister.programNames();
    } catch (...) {
        co_return QSet<QString>{};
    }
}

QCoro::Task<std::optional<QString>> detectRunningGame(ProgramLister& lister)
{
    const QSet<QString> names = co_await runningProgramNames(lister);
    // nullopt when no row matches, which includes every failed listing.
    co_return gameAmong(names);
}

}  // namespace velmarth
