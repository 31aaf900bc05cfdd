/*
 * Tests AssetSounds by handing it FakePlayer instances through a factory and driving their loading
 * and ending by hand, watching each player's lifetime through a QPointer: a pointer that still
 * holds is a player still kept, a null one has been let go. SoundLifetime runs every lifetime test
 * twice, once with a player ready inside setSource and once with one ready only after play().
 * Other tests swap in the capture message handler to check the "sound: " lines, check the real
 * assets' headers and sizes, and play through the platform's own player. Several tests end by
 * waiting up to 5 s for livePlayers() to reach 0.
 */
#include "sounds.h"

#include "run_task.h"
#include "wait_until.h"

#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

#include <vector>

using namespace velmarth;

namespace {

// Every text the capture handler receives; each test that reads it clears it first and restores
// the previous handler before asserting.
QStringList gLog;

void capture(QtMsgType, const QMessageLogContext&, const QString& text) { gLog.append(text); }

// A player whose loading and playing the test drives.
class FakePlayer final : public SoundPlayer {
public:
    // insideSetSource turns ready during setSource; later stays loading until the test calls
    // finishLoading(); fails turns error during setSource and notifies at once.
    enum class Load { insideSetSource, later, fails };

    explicit FakePlayer(Load load) : load_(load) {}

    void setVolume(double v) override { volume = v; }
    void setSource(const QUrl& s) override
    {
        source = s;
        if (load_ == Load::insideSetSource) finishLoading();
        if (load_ == Load::fails) {
            status_ = Status::error;
            changed();
        }
    }
    void play() override
    {
        playRequested = true;
        // Before the player is ready this only records the request, and finishLoading() starts it
        // later; either order ends in one start.
        if (status_ == Status::ready) start();
    }
    Status status() const override { return status_; }
    bool isPlaying() const override { return playing_; }

    // The sample is loaded; a play asked for before starts now.
    void finishLoading()
    {
        status_ = Status::ready;
        changed();
        if (playRequested) start();
    }
    // The sound has played to its end.
    void end()
    {
        playing_ = false;
        changed();
    }

    double volume = 0;
    QUrl source;
    bool playRequested = false;
    // Without an audio device nothing starts.
    bool hasDevice = true;

private:
    void start()
    {
        // A second start would notify twice; without a device playRequested stays true but
        // isPlaying() never turns true, so end() is never reached.
        if (!hasDevice || playing_) return;
        playing_ = true;
        changed();
    }
    void changed()
    {
        if (onChange) onChange();
    }

    Load load_;
    Status status_ = Status::loading;
    bool playing_ = false;
};

struct PlayerCase {
    const char* name;
    FakePlayer::Load load;
};

void PrintTo(const PlayerCase& c, std::ostream* os) { *os << c.name; }

class SoundLifetime : public ::testing::TestWithParam<PlayerCase> {
protected:
    // A QPointer turns null when its FakePlayer is deleted, which is how the tests see that
    // AssetSounds has let a player go.
    std::vector<QPointer<FakePlayer>> players;
    bool hasDevice = true;

    // Each player copies hasDevice when the factory runs, so a test must set hasDevice before
    // playing.
    AssetSounds sounds()
    {
        return AssetSounds([this] {
            auto player = std::make_unique<FakePlayer>(GetParam().load);
            player->hasDevice = hasDevice;
            players.emplace_back(player.get());
            return player;
        });
    }
};

}  // namespace

// A second sound of the same file finds its sample loaded: the player is ready
// inside setSource, before play() is called. It must still play to its end.
TEST_P(SoundLifetime, EachSoundPlaysToItsEnd)
{
    // Far longer than the test takes, so a player here can only be let go by its end(), not by its
    // lifetime running out.
    AssetSounds::lifetimeAfterLoad = std::chrono::seconds(4);
    AssetSounds s = sounds();
    s.join();
    s.join();
    ASSERT_EQ(players.size(), 2u);
    if (GetParam().load == FakePlayer::Load::later)
        for (auto& p : players) p->finishLoading();
    velmarth::testing::settle();

    for (auto& p : players) {
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->isPlaying());
        EXPECT_EQ(p->source, QUrl("qrc:/sounds/join.wav"));
        EXPECT_DOUBLE_EQ(p->volume, AssetSounds::kVolume);
    }
    players[0]->end();
    velmarth::testing::settle();
    // Ending the first sound releases only its own player; the second, which was ready before
    // play(), is kept and still playing.
    EXPECT_FALSE(players[0]);
    ASSERT_TRUE(players[1]);
    EXPECT_TRUE(players[1]->isPlaying());
    players[1]->end();
    EXPECT_TRUE(velmarth::testing::waitUntil([] { return AssetSounds::livePlayers() == 0; }, std::chrono::seconds(5)));
}

// Without an audio device playing never starts, so it never ends either.
TEST_P(SoundLifetime, ASoundThatNeverStartsIsLetGoAfterItsLifetime)
{
    // Short enough that the never-started player is released well within the 5 s wait.
    AssetSounds::lifetimeAfterLoad = std::chrono::milliseconds(50);
    hasDevice = false;
    AssetSounds s = sounds();
    s.leave();
    ASSERT_EQ(players.size(), 1u);
    if (GetParam().load == FakePlayer::Load::later) players[0]->finishLoading();
    EXPECT_TRUE(velmarth::testing::waitUntil([] { return AssetSounds::livePlayers() == 0; }, std::chrono::seconds(5)));
    EXPECT_FALSE(players[0]);
}

INSTANTIATE_TEST_SUITE_P(Loads, SoundLifetime,
                         ::testing::Values(PlayerCase{"ready inside setSource", FakePlayer::Load::insideSetSource},
                                           PlayerCase{"ready after play", FakePlayer::Load::later}));

TEST(Sounds, APlayerThatCannotLoadIsLetGoWithASoundLine)
{
    gLog.clear();
    auto previous = qInstallMessageHandler(capture);
    std::vector<QPointer<FakePlayer>> players;
    AssetSounds sounds([&] {
        auto player = std::make_unique<FakePlayer>(FakePlayer::Load::fails);
        players.emplace_back(player.get());
        return player;
    });
    sounds.leave();
    velmarth::testing::settle();
    qInstallMessageHandler(previous);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_FALSE(players[0]);
    // On failure the whole captured log is printed, to show which line came instead.
    EXPECT_TRUE(gLog.contains("sound: couldn't load qrc:/sounds/leave.wav")) << gLog.join("\n").toStdString();
}

TEST(Sounds, AssetsAreShortPcmWaves)
{
    for (const char* name : {":/sounds/join.wav", ":/sounds/leave.wav"}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QByteArray bytes = file.readAll();
        EXPECT_TRUE(bytes.startsWith("RIFF")) << name;
        // Bytes 8 to 15 of a RIFF wave file whose first chunk is the format chunk read "WAVEfmt ";
        // 64 KiB caps each file's size.
        EXPECT_EQ(bytes.mid(8, 8), QByteArray("WAVEfmt ")) << name;
        EXPECT_LT(bytes.size(), 64 * 1024) << name;
    }
}

TEST(Sounds, AMissingAssetOnlyPrintsASoundLine)
{
    gLog.clear();
    auto previous = qInstallMessageHandler(capture);
    // No factory, so the platform's player tries a file that is not among the assets.
    AssetSounds::_play("sounds/missing.wav");
    // The result is not checked here; the assertion on lines below decides, after the handler is
    // restored.
    velmarth::testing::waitUntil([] { return !gLog.filter("sound: ").isEmpty(); }, std::chrono::seconds(5));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(velmarth::testing::waitUntil([] { return AssetSounds::livePlayers() == 0; }, std::chrono::seconds(5)));
    const QStringList lines = gLog.filter("sound: ");
    ASSERT_FALSE(lines.isEmpty()) << gLog.join("\n").toStdString();
    EXPECT_TRUE(lines.first().startsWith("sound: "));
}

TEST(Sounds, PlayingReturnsAtOnce)
{
    // Whether or not this machine has an audio device, nothing reaches the caller.
    AssetSounds::lifetimeAfterLoad = std::chrono::milliseconds(50);
    // The default player: on a machine without sound the players are let go when the 50 ms
    // lifetime runs out.
    AssetSounds sounds;
    sounds.join();
    sounds.leave();
    EXPECT_TRUE(velmarth::testing::waitUntil([] { return AssetSounds::livePlayers() == 0; }, std::chrono::seconds(5)));
}
