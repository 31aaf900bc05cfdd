/*
 * Builds the sidebar rows for the people in one voice channel, and the per-user volume dialog.
 * VoiceParticipantList::sync reads the store's voice states for its channel, and the current call
 * only when that call is in this channel. It turns each distinct user into a PersonState with
 * actions attached and hands it to a Person row kept by user id, creating, reordering or deleting
 * rows to match. A Person only displays its state and runs that state's actions from taps, keys or
 * its mute and LIVE controls. The volume action opens showVolumeDialog, whose content writes each
 * slider move to the store and re-reads the stored volume on every store change.
 */
#include "voice/voice_participants.h"

#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "stream/live_tag.h"
#include "voice/volume_slider.h"

#include "async.h"
#include "chat_store.h"
#include "voice_call.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <set>

namespace velmarth::screens {

namespace {

void showIfChanged(QWidget* widget, bool shown)
{
    // isHidden() equals `shown` exactly when the widget is hidden but should show or shown but
    // should hide, so setVisible runs only on a real change.
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}

void setToolTipIfChanged(QWidget* widget, const QString& text)
{
    // An empty text compares against an empty tip, so clearing a tip that is already empty does
    // nothing.
    const QString tip = text.isEmpty() ? QString() : plainToolTip(text);
    if (widget->toolTip() != tip) setPlainToolTip(widget, text);
}

double storedVolume(const ChatStore& store, const QString& userId)
{
    const auto it = store.userVolumes.find(userId);
    // A user with no stored entry counts as full volume, 1.0.
    return it == store.userVolumes.end() ? 1.0 : it->second;
}

}  // namespace

int volumePercent(double volume)
{
    // NaN and infinities give 0 instead of an undefined conversion; for example 0.125 gives 12.5,
    // which rounds to 13.
    if (!std::isfinite(volume)) return 0;
    // std::lround rounds halves away from zero.
    return static_cast<int>(std::lround(volume * 100));
}

QString volumeHint(double volume, bool locallyMuted)
{
    // Exact comparisons: 1.0 and 0 are the only values with special text, so 0.5 gives "  50%".
    // While the user is muted for this listener the hint is dropped whatever the volume.
    if (volume == 1.0 || locallyMuted) return QString();
    if (volume == 0) return QStringLiteral("  muted");
    return QStringLiteral("  ") + QString::number(volumePercent(volume)) + QStringLiteral("%");
}

namespace voice {

QString spokenName(const PersonState& state)
{
    // Same fallback as Person::name, so the spoken and shown names agree.
    QString name = state.participant.username.isEmpty() ? QStringLiteral("someone") : state.participant.username;
    if (state.micOff) name += QStringLiteral(", muted");
    if (state.locallyMuted) name += QStringLiteral(", muted for you");
    if (state.speaking) name += QStringLiteral(", speaking");
    if (state.live) name += QStringLiteral(", sharing their screen");
    // The volume is spoken only when a hint would show; at 0 the row shows "muted" but the spoken
    // text says "volume 0%".
    if (!volumeHint(state.volume, state.locallyMuted).isEmpty())
        name += QStringLiteral(", volume ") + QString::number(volumePercent(state.volume)) + QStringLiteral("%");
    return name;
}

// ---- one person --------------------------------------------------------------

Person::Person(QWidget* parent) : QWidget(parent)
{
    // The rows of one list move among themselves with the arrow keys.
    makeKeyboardItem(this, {QAccessible::ListItem, {}, {}, parent, false});
    setFixedHeight(24);
    // Left to right: speaking marker, name, "mic off", volume hint, a stretch, then the mute
    // control and LIVE tag pushed to the right edge.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    marker_ = plainLabel(QString(), 12, palette::faint, false, this);
    marker_->setObjectName(QStringLiteral("personMarker"));
    row->addWidget(marker_);
    name_ = new ElidingLabel(this);
    name_->setObjectName(QStringLiteral("personName"));
    name_->setFont(monoFont(12));
    // Its full width when there is room, cut when the row is narrow.
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(name_);
    micOff_ = plainLabel(QStringLiteral("  mic off"), 11, palette::faint, false, this);
    micOff_->setObjectName(QStringLiteral("personMicOff"));
    row->addWidget(micOff_);
    volume_ = plainLabel(QString(), 11, palette::muted, false, this);
    volume_->setObjectName(QStringLiteral("personVolume"));
    row->addWidget(volume_);
    row->addStretch(1);
    mute_ = new QToolButton(this);
    mute_->setObjectName(QStringLiteral("personMute"));
    mute_->setFont(monoFont(11));
    mute_->setCursor(Qt::PointingHandCursor);
    mute_->setAutoRaise(true);
    connect(mute_, &QToolButton::clicked, this, [this] {
        // Copied before running because the action can change the store, and a sync() run from
        // there replaces state_, which would destroy the function while it executes.
        const std::function<void()> action = state_.muteAction;
        if (action) action();
    });
    row->addWidget(mute_);
    live_ = new LiveTag(this);
    live_->setCursor(Qt::PointingHandCursor);
    // The only way to watch a share: a button of its own for the keyboard.
    makeKeyboardItem(live_, {QAccessible::Button, {}, {}, nullptr});
    connect(live_, &LiveTag::clicked, this, [this] {
        const std::function<void()> action = state_.watchAction;
        if (action) action();
    });
    row->addSpacing(4);
    row->addWidget(live_);
}

void Person::sync(PersonState state)
{
    // The state is taken by value and moved in; every later read in this method uses state_, never
    // the moved-from argument.
    state_ = std::move(state);
    const PersonState& s = state_;
    const QString name = this->name();

    // "▶ " in teal while speaking, "· " in faint otherwise, with the name brightened to match.
    setTextIfChanged(marker_, s.speaking ? QStringLiteral("▶ ") : QStringLiteral("· "));
    setLabelColor(marker_, s.speaking ? palette::teal : palette::faint);
    name_->setFullText(name);
    setLabelColor(name_, s.speaking ? palette::text : palette::muted);
    showIfChanged(micOff_, s.micOff);

    const QString hint = volumeHint(s.volume, s.locallyMuted);
    setTextIfChanged(volume_, hint);
    showIfChanged(volume_, !hint.isEmpty());

    // The mute control shows only when sync was given a muteAction, and its text, colour and tip
    // are updated only then.
    const bool canMute = static_cast<bool>(s.muteAction);
    showIfChanged(mute_, canMute);
    if (canMute) {
        const QString text = s.locallyMuted ? QStringLiteral("[muted]") : QStringLiteral("[mute]");
        if (mute_->text() != text) mute_->setText(text);
        // The style sheet is set again on every sync, unlike the texts, which are set only when
        // they change.
        mute_->setStyleSheet(QStringLiteral("QToolButton { color: %1; padding: 0 2px; }")
                                 .arg(css(s.locallyMuted ? palette::error : palette::faint)));
        const QString tip =
            (s.locallyMuted ? QStringLiteral("Unmute ") : QStringLiteral("Mute ")) + name + QStringLiteral(" for you");
        setToolTipIfChanged(mute_, tip);
        mute_->setAccessibleName(tip);
    }

    showIfChanged(live_, s.live);
    if (s.live) {
        const QString tip = s.watchAction ? QStringLiteral("Watch ") + name + QStringLiteral("'s stream")
                                          : QStringLiteral("Sharing their screen");
        setToolTipIfChanged(live_, tip);
        setAccessibleNameIfChanged(live_, tip);
    }
    // Without a share to watch (their own) the tag is only a sign.
    live_->setFocusPolicy(s.watchAction ? Qt::StrongFocus : Qt::NoFocus);
    // The lambda reads state_ when it runs rather than capturing this sync's action, so the latest
    // action is always the one used. With no watch action an empty function is passed, and the tag
    // offers no keyboard action.
    std::function<void()> watch;
    if (s.watchAction)
        watch = [this] {
            const std::function<void()> action = state_.watchAction;
            if (action) action();
        };
    setItemActions(live_, watch, {});

    const bool adjustable = static_cast<bool>(s.volumeAction);
    // The row's tip appears only when a volume action exists; otherwise the tip is cleared.
    setToolTipIfChanged(this, adjustable ? QStringLiteral("Change how loud ") + name + QStringLiteral(" is for you")
                                         : QString());
    setCursor(adjustable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleNameIfChanged(this, spokenName(s));
    // Enter, Space and the menu key open what a tap opens: the volume.
    std::function<void()> adjust;
    if (adjustable)
        adjust = [this] {
            const std::function<void()> action = state_.volumeAction;
            if (action) action();
        };
    setItemActions(this, adjust, adjust);
}

QString Person::name() const
{
    return state_.participant.username.isEmpty() ? QStringLiteral("someone") : state_.participant.username;
}

bool Person::onOwnControl(const QPoint& at) const
{
    // childAt gives the deepest child under the point, so the ancestor checks catch presses on
    // anything inside the mute button or LIVE tag.
    const QWidget* under = childAt(at);
    return under && (under == live_ || under == mute_ || live_->isAncestorOf(under) || mute_->isAncestorOf(under));
}

void Person::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The LIVE tag lets its presses through; they are not a tap on the row.
    pressed_ = !onOwnControl(event->position().toPoint());
    event->accept();
}

void Person::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    event->accept();
    const bool tap =
        pressed_ && rect().contains(event->position().toPoint()) && !onOwnControl(event->position().toPoint());
    pressed_ = false;
    const std::function<void()> action = state_.volumeAction;
    if (tap && action) action();
}

// ---- the volume dialog -----------------------------------------------------------

VolumeDialog::VolumeDialog(ChatStore& store, QString userId, QWidget* parent)
    : QWidget(parent), store_(store), userId_(std::move(userId))
{
    setObjectName(QStringLiteral("volumeContent"));
    // Fixed width, with the slider taking whatever the 48-pixel percent label leaves.
    setFixedWidth(360);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The callback captures a store pointer and a copy of the id. Each user move goes straight to
    // setUserVolume without being awaited, with errors tagged "voice: user volume".
    ChatStore* target = &store_;
    const QString id = userId_;
    slider_ = new VolumeSlider(
        storedVolume(store_, userId_),
        [target, id](double volume) { unawaited(target->setUserVolume(id, volume), "voice: user volume"); }, this);
    slider_->setObjectName(QStringLiteral("userVolume"));
    row->addWidget(slider_, 1);
    percent_ = plainLabel(QString(), 13, palette::text, false, this);
    percent_->setObjectName(QStringLiteral("volumePercent"));
    percent_->setFixedWidth(48);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_);
    // Tied to this widget as receiver, so the connection ends when the content is destroyed.
    connect(&store_, &ChatStore::changed, this, &VolumeDialog::refresh);
    refresh();
}

void VolumeDialog::refresh()
{
    const double volume = storedVolume(store_, userId_);
    // The same slider, moved in place and silently: a slider made anew, or
    // one that reported this move, would send the value back to the store
    // while the user still drags it.
    if (volumeStep(volume) != slider_->value()) slider_->setVolume(volume);
    // The label shows the stored volume, not the slider's step: a stored 0.37 puts the slider at
    // step 7 (0.35), yet the label reads 37%.
    setTextIfChanged(percent_, QString::number(volumePercent(volume)) + QStringLiteral("%"));
}

}  // namespace voice

QCoro::Task<void> showVolumeDialog(QWidget* context, ChatStore& store, QString userId, QString name)
{
    // Without a context widget or an overlay host above it, the task ends without opening
    // anything.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;
    auto* dialog = new OverlayDialog(QStringLiteral("Volume: ") + name);
    dialog->setObjectName(QStringLiteral("volumeDialog"));
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    // Created without a parent; adding it to the body's layout gives it one.
    auto* content = new voice::VolumeDialog(store, userId);
    content->slider()->setAccessibleName(QStringLiteral("Volume of ") + name);
    column->addWidget(content);
    QPushButton* reset = dialog->addTextAction(QStringLiteral("Reset"));
    reset->setObjectName(QStringLiteral("resetButton"));
    QPushButton* done = dialog->addFilledAction(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("doneButton"));
    ChatStore* target = &store;
    // Reset writes 1.0 to the store and leaves the dialog open; the content's store connection
    // then moves the slider back silently.
    QObject::connect(reset, &QPushButton::clicked, dialog,
                     [target, userId] { unawaited(target->setUserVolume(userId, 1.0), "voice: user volume"); });
    // Done finishes with an empty result, which ends the co_await below; the result itself is
    // never read.
    QObject::connect(done, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    host->openDialog(dialog);
    co_await dialogResult(dialog);
}

// ---- the list ----------------------------------------------------------------------

VoiceParticipantList::VoiceParticipantList(ChatStore& store, const QString& channelId, QWidget* parent)
    : QWidget(parent), store_(store), channelId_(channelId)
{
    setObjectName(QStringLiteral("voice-people-") + channelId);
    rows_ = new QVBoxLayout(this);
    rows_->setSpacing(0);
    music_ = plainLabel(QString(), 12, palette::teal, false, this);
    music_->setObjectName(QStringLiteral("voiceMusic"));
    music_->setFixedHeight(22);
    music_->hide();
    // The song label starts at index 0, but each row is inserted at its own index 0..n-1, which
    // pushes the label after the rows.
    rows_->addWidget(music_);
}

void VoiceParticipantList::sync(int indent)
{
    // `indent` is the left margin; the right margin is always 6.
    rows_->setContentsMargins(indent, 0, 6, 0);

    // What the call knows counts only in the call's own channel.
    const std::shared_ptr<VoiceCall> call = store_.call;
    // With no call, or a call in another channel, every call-derived set stays empty. Rows then
    // show no speaking, mic-off or local-mute marks and get no mute or volume actions.
    const bool inCall = call && call->channelId() == channelId_;
    std::set<QString> speaking;
    std::set<QString> micOff;
    std::set<QString> muted;
    std::set<QString> streaming;
    if (inCall) {
        speaking = call->speaking();
        micOff = call->micOff();
        muted = store_.mutedUsers;
        for (const SharedStream& stream : call->streams()) streaming.insert(stream.userId);
    }
    // Empty when the store has no user, so no row counts as one's own.
    const QString me = store_.user ? store_.user->id : QString();

    // A user on several devices is listed once, by the first entry.
    std::vector<VoiceParticipant> shown;
    std::set<QString> seen;
    if (const auto it = store_.voiceStates.find(channelId_); it != store_.voiceStates.end())
        for (const VoiceParticipant& p : it->second)
            if (seen.insert(p.userId).second) shown.push_back(p);

    // Drops rows for users no longer shown. A QPointer already null, its row deleted elsewhere, is
    // simply erased.
    for (auto it = people_.begin(); it != people_.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        if (voice::Person* row = it->second.data()) {
            rows_->removeWidget(row);
            row->hide();
            // Deferred deletion, so a row whose own action led to this sync is not deleted while
            // that action is still running.
            row->deleteLater();
        }
        it = people_.erase(it);
    }

    // The actions can outlive this list; through the QPointer, a volume or watch action run after
    // it is gone does nothing.
    QPointer<VoiceParticipantList> self(this);
    ChatStore* store = &store_;
    for (size_t i = 0; i < shown.size(); ++i) {
        const VoiceParticipant& p = shown[i];
        const bool own = p.userId == me;
        voice::PersonState state;
        state.participant = p;
        state.speaking = inCall && speaking.count(p.userId);
        state.volume = storedVolume(store_, p.userId);
        state.locallyMuted = inCall && muted.count(p.userId);
        // One's own mic also counts as off while the call itself is muted.
        state.micOff = inCall && (micOff.count(p.userId) || (own && call->muted()));
        // LIVE does not need the call: the voice state's own streaming flag shows it in any
        // channel.
        state.live = p.streaming || streaming.count(p.userId);
        // Mute and volume are offered only inside the call and never on one's own row.
        if (inCall && !own) {
            const QString userId = p.userId;
            const QString name = p.username.isEmpty() ? QStringLiteral("someone") : p.username;
            state.muteAction = [store, userId] { unawaited(store->toggleUserMute(userId), "voice: mute a user"); };
            state.volumeAction = [self, store, userId, name] {
                if (self) unawaited(showVolumeDialog(self, *store, userId, name));
            };
        }
        if (state.live && !own)
            state.watchAction = [self, p] {
                if (self) self->watch(p);
            };

        voice::Person* row = nullptr;
        if (const auto it = people_.find(p.userId); it != people_.end()) row = it->second.data();
        // A missing entry, or one whose QPointer has gone null, gets a fresh row.
        if (!row) {
            row = new voice::Person(this);
            row->setObjectName(QStringLiteral("voice-person-") + p.userId);
            people_[p.userId] = row;
        }
        row->sync(std::move(state));
        // Moved only when out of place; a user who moves from third to first is taken out and
        // reinserted at 0, and the rows between shift down.
        if (rows_->indexOf(row) != static_cast<int>(i)) {
            rows_->removeWidget(row);
            rows_->insertWidget(static_cast<int>(i), row);
        }
    }

    // One stop for Tab, as the channel list around it; the arrows move inside.
    keepOneTabStop(this, shown.empty() ? nullptr : people_[shown.front().userId].data());

    // The song after the rows.
    const auto music = store_.music.find(channelId_);
    // A music entry counts only while it has a song now playing; the label keeps its old text
    // while hidden.
    const bool playing = music != store_.music.end() && music->second.nowPlaying.has_value();
    if (playing) {
        const Song& song = *music->second.nowPlaying;
        setTextIfChanged(music_, QStringLiteral("♪ ") + song.title);
        setAccessibleNameIfChanged(music_, QStringLiteral("Now playing: ") + song.title);
        setToolTipIfChanged(music_, QStringLiteral("Requested by ") + song.requestedBy);
    }
    showIfChanged(music_, playing);
    // The whole list hides when nobody is in the channel and nothing plays.
    showIfChanged(this, !shown.empty() || playing);
}

QStringList VoiceParticipantList::names() const
{
    QStringList out;
    // Walks the layout, so names come in display order; the song label fails the cast and is
    // skipped.
    for (int i = 0; i < rows_->count(); ++i)
        if (auto* row = qobject_cast<voice::Person*>(rows_->itemAt(i)->widget())) out << row->name();
    return out;
}

voice::Person* VoiceParticipantList::person(const QString& userId) const
{
    const auto it = people_.find(userId);
    return it == people_.end() ? nullptr : it->second.data();
}

void VoiceParticipantList::watch(const VoiceParticipant& participant)
{
    // Nothing happens without a current store entry, or when this channel is not among its
    // channels; a later match with the same id replaces an earlier one.
    if (!store_.current) return;
    std::optional<Channel> channel;
    for (const Channel& c : store_.current->channels)
        if (c.id == channelId_) channel = c;
    if (!channel) return;
    // Closing the drawer takes this list with it: failures then show on the
    // window's host.
    QWidget* context = this;
    if (OverlayHost* host = OverlayHost::of(this); host && host->drawer()) {
        context = host;
        host->closeDrawer();
    }
    ChatStore* store = &store_;
    const Channel target = *channel;
    // Streams are addressed by user and device, "userId/deviceId".
    const QString identity = participant.userId + QStringLiteral("/") + participant.deviceId;
    // Captures the store pointer, a copy of the channel and the identity, not this list, which
    // closing the drawer may already have removed.
    std::function<QCoro::Task<void>()> run = [store, target, identity]() {
        return store->watchStream(target, identity);
    };
    unawaited(runGuarded(context, run));
}

}  // namespace velmarth::screens
