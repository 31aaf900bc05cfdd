#pragma once

// The short join and leave sounds of voice calls.  Playing never fails
// toward the caller and never waits for the sound to end.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace velmarth {

class Sounds {
public:
    virtual ~Sounds() = default;
    virtual void join() = 0;
    virtual void leave() = 0;
};

// One playback of one sound: what AssetSounds needs of an audio player.
// A player may turn ready inside setSource(), before play() is called.
class SoundPlayer : public QObject {
public:
    enum class Status { loading, ready, error };

    virtual void setVolume(double volume) = 0;
    virtual void setSource(const QUrl& source) = 0;
    virtual void play() = 0;
    virtual Status status() const = 0;
    virtual bool isPlaying() const = 0;

    // Called on every change of status() or isPlaying().
    std::function<void()> onChange;
};

using SoundPlayerFactory = std::function<std::unique_ptr<SoundPlayer>()>;

// Plays the app's assets "sounds/join.wav" and "sounds/leave.wav".
class AssetSounds : public Sounds {
public:
    static constexpr double kVolume = 0.6;

    // Without a factory the platform's sound effect player plays them.
    explicit AssetSounds(SoundPlayerFactory players = {}) : players_(std::move(players)) {}

    void join() override { _play(QStringLiteral("sounds/join.wav"), players_); }
    void leave() override { _play(QStringLiteral("sounds/leave.wav"), players_); }
    // Failures only reach the debug log, as "sound: " and their text.
    static void _play(const QString& asset, const SoundPlayerFactory& players = {});
    // Sounds still loading or playing.  The sample loader of Qt 6.4 can
    // deadlock when the process exits while it works, so tests wait for 0.
    static int livePlayers();
    // Longest a loaded sound is kept; far longer than either sound.
    static inline std::chrono::milliseconds lifetimeAfterLoad{4000};

private:
    SoundPlayerFactory players_;
};

// Keeps the names of the sounds instead of playing them.
class RecordingSounds : public Sounds {
public:
    void join() override { played.append(QStringLiteral("join")); }
    void leave() override { played.append(QStringLiteral("leave")); }
    QStringList played;
};

}  // namespace velmarth
