#pragma once
// Who is in a voice channel, one row per user under the channel's row in
// the sidebar, with what the call knows of them, and the per-user volume
// dialog. Rows are kept by user id and updated in place.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class ElidingLabel;
class LiveTag;
class VolumeSlider;

// A volume × 100 to the nearest whole number, halves away from zero.
int volumePercent(double volume);
// The hint after a name: nothing at exactly 1.0 or for a user muted for
// this listener, "  muted" at exactly 0, else two blanks and the percent.
QString volumeHint(double volume, bool locallyMuted);

namespace voice {

// What one row shows; an action that is not set is not offered.
struct PersonState {
    VoiceParticipant participant;
    bool speaking = false;
    double volume = 1.0;
    std::function<void()> volumeAction;
    bool live = false;
    bool locallyMuted = false;
    bool micOff = false;
    std::function<void()> muteAction;
    std::function<void()> watchAction;
};

// The row's name for screen readers: the user and what the row shows of
// them ("bob, muted, speaking, sharing their screen, volume 35%").
QString spokenName(const PersonState& state);

// Object names of the parts: "personMarker", "personName", "personMicOff",
// "personVolume", "personMute", "live-tag".
class Person : public QWidget {
    Q_OBJECT
public:
    explicit Person(QWidget* parent = nullptr);
    void sync(PersonState state);
    const PersonState& state() const { return state_; }
    QString name() const;
    LiveTag* liveTag() const { return live_; }
    QToolButton* muteControl() const { return mute_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool onOwnControl(const QPoint& at) const;

    PersonState state_;
    bool pressed_ = false;
    QLabel* marker_;
    ElidingLabel* name_;
    QLabel* micOff_;
    QLabel* volume_;
    QToolButton* mute_;
    LiveTag* live_;
};

// The volume dialog's content, kept in step with the store: a slider at the
// stored volume and its percent.
class VolumeDialog : public QWidget {
    Q_OBJECT
public:
    VolumeDialog(ChatStore& store, QString userId, QWidget* parent = nullptr);
    void refresh();
    VolumeSlider* slider() const { return slider_; }
    QLabel* percent() const { return percent_; }

private:
    ChatStore& store_;
    QString userId_;
    VolumeSlider* slider_;
    QLabel* percent_;
};

}  // namespace voice

// "Volume: " + name, open until "Done"; "Reset" puts the volume back to
// 100 % and keeps it open. Every change goes to the store at once.
// Object names: "volumeDialog", "resetButton", "doneButton".
QCoro::Task<void> showVolumeDialog(QWidget* context, ChatStore& store, QString userId, QString name);

// Object names: "voice-people-" + channel id (the list), "voice-person-" +
// user id (a row), "voiceMusic" (the song line after the rows).
class VoiceParticipantList : public QWidget {
    Q_OBJECT
public:
    VoiceParticipantList(ChatStore& store, const QString& channelId, QWidget* parent = nullptr);
    // `indent`: 30 under a channel outside any category, 54 inside one.
    void sync(int indent);
    // User names in the order shown.
    QStringList names() const;
    voice::Person* person(const QString& userId) const;

private:
    void watch(const VoiceParticipant& participant);

    ChatStore& store_;
    QString channelId_;
    QVBoxLayout* rows_;
    QLabel* music_;
    std::map<QString, QPointer<voice::Person>> people_;
};

}  // namespace velmarth::screens
