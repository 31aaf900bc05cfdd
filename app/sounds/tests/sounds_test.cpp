#include "sounds/sounds.h"

#include "testing/run_task.h"
#include "testing/wait_until.h"

#include <QFile>


#include <gtest/gtest.h>

using namespace velmarth;

namespace {

QStringList gLog;

void capture(QtMsgType, const QMessageLogContext &, const QString &text) { gLog.append(text); }

}  // namespace

TEST(Sounds, AssetsAreShortPcmWaves) {
    for (const char *name : {":/sounds/join.wav", ":/sounds/leave.wav"}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QByteArray bytes = file.readAll();
        EXPECT_TRUE(bytes.startsWith("RIFF")) << name;
        EXPECT_EQ(bytes.mid(8, 8), QByteArray("WAVEfmt ")) << name;
        EXPECT_LT(bytes.size(), 64 * 1024) << name;
    }
}

TEST(Sounds, AMissingAssetOnlyPrintsASoundLine) {
    gLog.clear();
    auto previous = qInstallMessageHandler(capture);
    AssetSounds::_play("sounds/missing.wav");
    velmarth::testing::waitUntil([] { return !gLog.filter("sound: ").isEmpty(); }, std::chrono::seconds(5));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(velmarth::testing::waitUntil([] { return AssetSounds::livePlayers() == 0; }, std::chrono::seconds(5)));
    const QStringList lines = gLog.filter("sound: ");
    ASSERT_FALSE(lines.isEmpty()) << gLog.join("\n").toStdString();
    EXPECT_TRUE(lines.first().startsWith("sound: "));
}

TEST(Sounds, PlayingReturnsAtOnce) {
    // Whether or not this machine has an audio device, nothing reaches the caller.
    AssetSounds::lifetimeAfterLoad = std::chrono::milliseconds(50);
    AssetSounds sounds;
    sounds.join();
    sounds.leave();
    EXPECT_TRUE(velmarth::testing::waitUntil([] { return AssetSounds::livePlayers() == 0; }, std::chrono::seconds(5)));
}
