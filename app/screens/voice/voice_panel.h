#pragma once
// The in-call panel at the bottom of both sidebars: the music of the call's
// channel, which call this is, the microphone, sound and share controls and
// hang-up. It reads the store and the call on every change and updates its
// widgets in place.

#include "models.h"

#include <QFrame>
#include <QPushButton>

#include <functional>
#include <memory>

class QLabel;

namespace velmarth {
class ChatStore;
class VoiceCall;
}  // namespace velmarth

namespace velmarth::screens {

class ElidingLabel;
class VolumeSlider;

namespace voice {

// A small bordered text control. Without an action it is disabled; active
// and danger controls take the error colour, an active one also a light fill.
class Toggle : public QPushButton {
    Q_OBJECT
public:
    explicit Toggle(QWidget* parent = nullptr);
    // What screen readers call it instead of its label; `checkable`: it is
    // read as a toggle button, checked while active.
    void setSpokenName(const QString& name, bool checkable = false);
    void sync(const QString& label, std::function<void()> action, bool active, bool danger = false);
    bool active() const { return active_; }
    bool danger() const { return danger_; }

protected:
    // The state follows the call, never the click.
    void nextCheckState() override {}

private:
    std::function<void()> action_;
    QString spokenName_;
    bool active_ = false;
    bool danger_ = false;
};

// The music line under the song: its length, who asked for it and the
// queue, joined with " · "; empty when nothing plays.
QString songDetail(const MusicState& state);

// What the call's channel plays, its volume, "skip" and "stop".
//
// Object names: "musicTitle", "musicDetail", "musicVolume" (the slider),
// "skipToggle", "stopToggle".
class MusicSection : public QWidget {
    Q_OBJECT
public:
    explicit MusicSection(ChatStore& store, QWidget* parent = nullptr);
    void sync(const MusicState& state);
    VolumeSlider* slider() const { return slider_; }

private:
    void command(const QString& action);

    ChatStore& store_;
    QLabel* title_;
    QLabel* detail_;
    VolumeSlider* slider_;
    Toggle* skip_;
    Toggle* stop_;
};

}  // namespace voice

// Shown only while the store holds a call.
//
// Object names: "voicePanel", "musicSection", "voiceHeading" (the part after
// "VOICE "), "muteToggle", "deafenToggle", "shareToggle", "hangUpToggle",
// "micNote".
class VoicePanel : public QFrame {
    Q_OBJECT
public:
    explicit VoicePanel(ChatStore& store, QWidget* parent = nullptr);
    // Brings the panel up to date (called on every store change).
    void refresh();
    // "VOICE // " and the channel's name, or "connected".
    QString heading() const;
    // Whether this platform can share a screen: VoiceCall::canShare unless
    // set otherwise (tests stand in for a phone).
    void setCanShare(std::function<bool()> canShare);

private:
    // Joining, a share starting: said politely when the panel shows them.
    void announceChanges(const std::shared_ptr<VoiceCall>& call);

    ChatStore& store_;
    std::function<bool()> canShare_;
    voice::MusicSection* music_;
    QWidget* musicRule_;
    ElidingLabel* heading_;
    voice::Toggle* mute_;
    voice::Toggle* deafen_;
    voice::Toggle* share_;
    voice::Toggle* hangUp_;
    QLabel* micNote_;
    // What was last announced, so each change is said once.
    std::weak_ptr<VoiceCall> announcedCall_;
    bool inCall_ = false;
    bool announcedSharing_ = false;
    QStringList announcedSharers_;
};

}  // namespace velmarth::screens
