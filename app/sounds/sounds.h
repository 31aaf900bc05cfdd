#pragma once

// The short join and leave sounds of voice calls.  Playing never fails
// toward the caller and never waits for the sound to end.

#include <QString>
#include <QStringList>

#include <chrono>

namespace velmarth {

class Sounds {
public:
    virtual ~Sounds() = default;
    virtual void join() = 0;
    virtual void leave() = 0;
};

// Plays the app's assets "sounds/join.wav" and "sounds/leave.wav".
class AssetSounds : public Sounds {
public:
    static constexpr double kVolume = 0.6;

    void join() override { _play(QStringLiteral("sounds/join.wav")); }
    void leave() override { _play(QStringLiteral("sounds/leave.wav")); }
    // Failures only reach the debug log, as "sound: " and their text.
    static void _play(const QString &asset);
    // Sounds still loading or playing.  The sample loader of Qt 6.4 can
    // deadlock when the process exits while it works, so tests wait for 0.
    static int livePlayers();
    // Longest a loaded sound is kept; far longer than either sound.
    static inline std::chrono::milliseconds lifetimeAfterLoad{4000};
};

// Keeps the names of the sounds instead of playing them.
class RecordingSounds : public Sounds {
public:
    void join() override { played.append(QStringLiteral("join")); }
    void leave() override { played.append(QStringLiteral("leave")); }
    QStringList played;
};

}  // namespace velmarth
