/*
 * Builds the voice sidebar panel for the store's current call: a music section for the call's
 * channel, a heading naming the channel, mute, deafen, share and hang-up toggles, and a microphone
 * note. VoicePanel::refresh runs on every ChatStore::changed and brings each child up to date in
 * place, touching a property only when its value differs. Button actions capture the store rather
 * than the call, look up the current call when pressed, and run their coroutine through
 * runGuarded. announceChanges keeps the last announced call, own-sharing state and list of
 * sharers, so that screen-reader announcements are spoken only on transitions.
 */
#include "voice/voice_panel.h"

#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/dialogs.h"
#include "common/flow_row.h"
#include "common/guarded.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "stream/share_dialog.h"
#include "voice/volume_slider.h"

#include "async.h"
#include "chat_store.h"
#include "voice_call.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace velmarth::screens {

namespace {

// The monospace bold font with 1.6 px absolute letter spacing, used for the "MUSIC" and "VOICE "
// headings.
QFont spacedBold(qreal pixelSize)
{
    QFont font = monoFont(pixelSize, true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    return font;
}

// Formats a QRgb's channels with the given alpha as a CSS rgba() string, for example alpha 0.6 for
// a toggle's border.
QString rgba(QRgb rgb, double alpha)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(qRed(rgb)).arg(qGreen(rgb)).arg(qBlue(rgb)).arg(alpha);
}

// isHidden() equal to shown means the widget's own hidden flag disagrees with the wanted state, so
// setVisible is called only on a real change. A widget whose parent is hidden still counts as not
// hidden here.
void showIfChanged(QWidget* widget, bool shown)
{
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

// The call's channel among the open server's channels; "connected" stands
// in when another server or the direct messages are open.
QString callPlace(const ChatStore& store, const VoiceCall& call)
{
    if (store.current)
        for (const Channel& channel : store.current->channels)
            if (channel.id == call.channelId()) return channel.name;
    return QStringLiteral("connected");
}

// If the call is already sharing, the press stops the share. Otherwise it opens the share dialog
// and starts a share with the quality, source and sound choice picked there.
QCoro::Task<void> shareOrStop(QPointer<QWidget> panel, ChatStore* store, std::shared_ptr<VoiceCall> call)
{
    if (call->sharing()) {
        co_await call->stopShare();
        co_return;
    }
    // This raw pointer is null if the panel was already destroyed by the time the press runs.
    QWidget* context = panel;
    auto asking = showShareDialog(context, *store);
    const std::optional<ScreenShareChoice> choice = co_await std::move(asking);
    // Cancelled, or the panel or the call went while the dialog was open.
    if (!choice || !alive(panel) || store->call != call) co_return;
    const ScreenShareChoice chosen = *choice;
    co_await call->startShare(chosen.quality, chosen.sourceId, chosen.withSound);
}

// Sends the music command through the store and shows the reply text as a snack bar on the
// section's overlay host.
QCoro::Task<void> runMusicCommand(QPointer<QWidget> section, ChatStore* store, QString action)
{
    auto sending = store->musicCommand(action);
    const QString reply = co_await std::move(sending);
    // A reply that comes after the section went shows nothing.
    if (!alive(section) || !section->isVisible()) co_return;
    // Nothing is shown if the section has no overlay host.
    if (OverlayHost* host = OverlayHost::of(section)) host->showSnackBar(reply);
}

}  // namespace

namespace voice {

// ---- toggle ------------------------------------------------------------------

Toggle::Toggle(QWidget* parent) : QPushButton(parent)
{
    // Button behaviour is driven entirely by sync. The clicked handler only runs the stored
    // action.
    setFont(monoFont(12));
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QPushButton::clicked, this, [this] {
        // A copy: the action may refresh the panel, which replaces it.
        const std::function<void()> action = action_;
        if (action) action();
    });
    // The first sync has an empty label and no action, so the toggle starts disabled and drawn in
    // the faint colour.
    sync(QString(), {}, false);
}

// A non-empty spoken name overrides the label as the accessible name in every later sync. With
// checkable set, the on/off state is carried by the checked state, which here follows the last
// active_ from sync.
void Toggle::setSpokenName(const QString& name, bool checkable)
{
    spokenName_ = name;
    setCheckable(checkable);
    setChecked(checkable && active_);
    setAccessibleNameIfChanged(this, name);
}

void Toggle::sync(const QString& label, std::function<void()> action, bool active, bool danger)
{
    action_ = std::move(action);
    active_ = active;
    danger_ = danger;
    // A toggle is enabled exactly when it has an action. An empty std::function, for example mute
    // while a mic note is shown, disables it.
    const bool enabled = static_cast<bool>(action_);
    if (text() != literalLabel(label)) setText(literalLabel(label));
    // This is how mute keeps the name "mute" while its label flips to "unmute".
    setAccessibleNameIfChanged(this, spokenName_.isEmpty() ? label : spokenName_);
    if (isCheckable() && isChecked() != active) setChecked(active);
    if (isEnabled() != enabled) setEnabled(enabled);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Disabled toggles are faint. Active or danger toggles use the error colour, otherwise the
    // text colour. Only an enabled, active toggle gets the 12% error fill, so hang up (danger,
    // never active) is red on transparent.
    const QRgb color = !enabled ? palette::faint : (active || danger) ? palette::error : palette::text;
    const QString fill = enabled && active ? rgba(palette::error, 0.12) : QStringLiteral("transparent");
    const QString style = QStringLiteral("QPushButton { color: %1; border: 1px solid %2; background: %3;"
                                         " padding: 2px 3px; min-height: 18px; }")
                              .arg(css(color), rgba(color, 0.6), fill);
    // Every setter in sync is guarded by a comparison, so repeated refreshes with unchanged state
    // do not restyle or re-render the button.
    if (styleSheet() != style) setStyleSheet(style);
}

// ---- music -------------------------------------------------------------------

QString songDetail(const MusicState& state)
{
    // Returns empty when nothing is playing, which hides the detail line. Otherwise the parts are
    // joined with " · ": the length if non-empty, "from " and the requester, and the queue size
    // when the queue is non-empty, for example "… · from X · 2 queued".
    if (!state.nowPlaying) return QString();
    QStringList parts;
    const QString length = state.nowPlaying->length();
    if (!length.isEmpty()) parts << length;
    parts << QStringLiteral("from ") + state.nowPlaying->requestedBy;
    if (!state.queue.empty()) parts << QString::number(state.queue.size()) + QStringLiteral(" queued");
    return parts.join(QStringLiteral(" · "));
}

// Lays out a heading, a title, a detail line and a row holding the volume slider and the skip and
// stop toggles. Contents are filled in by sync.
MusicSection::MusicSection(ChatStore& store, QWidget* parent) : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("musicSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    QLabel* heading = plainLabel(QStringLiteral("MUSIC"), 11, palette::accent, true, this);
    heading->setFont(spacedBold(11));
    column->addWidget(heading);

    title_ = plainLabel(QString(), 12, palette::text, false, this);
    title_->setObjectName(QStringLiteral("musicTitle"));
    title_->setWordWrap(true);
    // At most two lines of a long title.
    title_->setMaximumHeight(QFontMetrics(title_->font()).lineSpacing() * 2);
    column->addWidget(title_);

    detail_ = plainLabel(QString(), 11, palette::faint, false, this);
    detail_->setObjectName(QStringLiteral("musicDetail"));
    detail_->setWordWrap(true);
    column->addWidget(detail_);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(plainLabel(QStringLiteral("vol"), 11, palette::muted, false, this));
    ChatStore* target = &store_;
    slider_ = new VolumeSlider(
        store_.musicVolume,
        [target](double volume) { unawaited(target->setMusicVolume(volume), "voice: music volume"); }, this);
    slider_->setObjectName(QStringLiteral("musicVolume"));
    slider_->setAccessibleName(QStringLiteral("music volume"));
    row->addWidget(slider_, 1);
    skip_ = new Toggle(this);
    skip_->setObjectName(QStringLiteral("skipToggle"));
    skip_->setSpokenName(QStringLiteral("skip song"));
    skip_->sync(
        QStringLiteral("skip"), [this] { command(QStringLiteral("skip")); }, false);
    row->addWidget(skip_);
    stop_ = new Toggle(this);
    stop_->setObjectName(QStringLiteral("stopToggle"));
    stop_->setSpokenName(QStringLiteral("stop music"));
    stop_->sync(
        QStringLiteral("stop"), [this] { command(QStringLiteral("stop")); }, false, true);
    row->addWidget(stop_);
    column->addLayout(row);
}

// Shows either "♪ " and the title or a loading line. The accessible name uses "Now playing:" in
// place of the glyph.
void MusicSection::sync(const MusicState& state)
{
    const QString title =
        state.nowPlaying ? QStringLiteral("♪ ") + state.nowPlaying->title : QStringLiteral("loading next song…");
    if (title_->text() != title) title_->setText(title);
    // The note glyph is decoration.
    setAccessibleNameIfChanged(title_, state.nowPlaying ? QStringLiteral("Now playing: ") + state.nowPlaying->title
                                                        : QStringLiteral("loading next song…"));
    const QString detail = songDetail(state);
    if (detail_->text() != detail) detail_->setText(detail);
    showIfChanged(detail_, !detail.isEmpty());
    // In place: a slider made anew under the user's drag would fight them.
    if (volumeStep(store_.musicVolume) != slider_->value()) slider_->setVolume(store_.musicVolume);
}

// The QPointer lets runMusicCommand tell whether the section still exists once the reply arrives.
void MusicSection::command(const QString& action)
{
    QPointer<QWidget> self(this);
    ChatStore* store = &store_;
    std::function<QCoro::Task<void>()> run = [self, store, action]() { return runMusicCommand(self, store, action); };
    unawaited(runGuarded(this, run));
}

}  // namespace voice

// ---- the panel ---------------------------------------------------------------

VoicePanel::VoicePanel(ChatStore& store, QWidget* parent) : QFrame(parent), store_(store)
{
    setObjectName(QStringLiteral("voicePanel"));
    // The style is scoped to the object name, so child QFrames such as the dividers do not inherit
    // the top border.
    setStyleSheet(QStringLiteral("QFrame#voicePanel { border-top: 1px solid %1; }").arg(css(palette::rule)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    // The music section and its divider are shown by refresh only when the store has music state
    // for the call's channel.
    music_ = new voice::MusicSection(store_, this);
    column->addWidget(music_);
    musicRule_ = divider(Qt::Horizontal, this);
    column->addWidget(musicRule_);

    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(0);
    QLabel* word = plainLabel(QStringLiteral("VOICE "), 11, palette::teal, true, this);
    word->setFont(spacedBold(11));
    headingRow->addWidget(word);
    auto* place = new ElidingLabel(this);
    place->setObjectName(QStringLiteral("voiceHeading"));
    place->setFont(monoFont(11));
    setLabelColor(place, palette::muted);
    heading_ = place;
    headingRow->addWidget(place, 1);
    column->addLayout(headingRow);

    QLabel* encrypted =
        plainLabel(QStringLiteral("encrypted · key from your server group"), 11, palette::faint, false, this);
    encrypted->setObjectName(QStringLiteral("encryptedLine"));
    encrypted->setWordWrap(true);
    column->addWidget(encrypted);

    // Tight enough for one row at the sidebar's width in all but a share's
    // longer labels; those wrap rather than being cut.
    auto* toggles = new FlowRow(4);
    mute_ = new voice::Toggle(this);
    mute_->setObjectName(QStringLiteral("muteToggle"));
    // Toggles keep one name; whether they are on is their checked state.
    mute_->setSpokenName(QStringLiteral("mute"), true);
    deafen_ = new voice::Toggle(this);
    deafen_->setObjectName(QStringLiteral("deafenToggle"));
    deafen_->setSpokenName(QStringLiteral("deafen"), true);
    share_ = new voice::Toggle(this);
    share_->setObjectName(QStringLiteral("shareToggle"));
    share_->setSpokenName(QStringLiteral("share your screen"), true);
    // Hang up has no spoken name, so its label "hang up" is its accessible name.
    hangUp_ = new voice::Toggle(this);
    hangUp_->setObjectName(QStringLiteral("hangUpToggle"));
    toggles->addWidget(mute_);
    toggles->addWidget(deafen_);
    toggles->addWidget(share_);
    toggles->setTrailing(hangUp_);
    column->addLayout(toggles);

    micNote_ = plainLabel(QString(), 11, palette::amber, false, this);
    micNote_->setObjectName(QStringLiteral("micNote"));
    micNote_->setWordWrap(true);
    column->addWidget(micNote_);

    connect(&store_, &ChatStore::changed, this, &VoicePanel::refresh);
    // This first refresh sets every child's state, including hiding the whole panel when there is
    // no call.
    refresh();
}

// Replaces the VoiceCall::canShare check used by refresh and re-applies it at once.
void VoicePanel::setCanShare(std::function<bool()> canShare)
{
    canShare_ = std::move(canShare);
    refresh();
}

void VoicePanel::refresh()
{
    const std::shared_ptr<VoiceCall> call = store_.call;
    // Visibility is read before the panel is hidden, so "Left voice" is spoken only by a panel
    // that was on screen while in a call.
    const bool wasShown = isVisible();
    showIfChanged(this, call != nullptr);
    if (!call) {
        if (inCall_ && wasShown) announce(this, QStringLiteral("Left voice"));
        inCall_ = false;
        // Forgetting the announced call makes the next call, even the same object, announce its
        // join again.
        announcedCall_.reset();
        return;
    }

    // Music state is keyed by the call's channel id.
    const auto music = store_.music.find(call->channelId());
    const bool hasMusic = music != store_.music.end();
    if (hasMusic) music_->sync(music->second);
    showIfChanged(music_, hasMusic);
    showIfChanged(musicRule_, hasMusic);

    heading_->setFullText(QStringLiteral("// ") + callPlace(store_, *call));

    ChatStore* store = &store_;
    QPointer<VoicePanel> self(this);
    // Each action works on the call of the moment it is pressed.
    auto guarded = [self, store](std::function<QCoro::Task<void>(std::shared_ptr<VoiceCall>)> step) {
        return [self, store, step] {
            const std::shared_ptr<VoiceCall> current = store->call;
            if (!self || !current) return;
            std::function<QCoro::Task<void>()> run = [step, current]() { return step(current); };
            unawaited(runGuarded(self, run));
        };
    };

    std::function<void()> toggleMute;
    // While the call reports a mic note, mute gets no action and so shows as disabled.
    if (!call->micNote()) toggleMute = guarded([](std::shared_ptr<VoiceCall> c) { return c->toggleMute(); });
    mute_->sync(call->muted() ? QStringLiteral("unmute") : QStringLiteral("mute"), toggleMute, call->muted());
    deafen_->sync(call->deafened() ? QStringLiteral("undeafen") : QStringLiteral("deafen"),
                  guarded([](std::shared_ptr<VoiceCall> c) { return c->toggleDeafen(); }), call->deafened());

    const bool canShare = canShare_ ? canShare_() : VoiceCall::canShare();
    showIfChanged(share_, canShare);
    // The share toggle is synced only while it is shown. A hidden toggle keeps its last state.
    if (canShare)
        share_->sync(call->sharing() ? QStringLiteral("stop share") : QStringLiteral("share"),
                     guarded([self, store](std::shared_ptr<VoiceCall> c) {
                         return shareOrStop(QPointer<QWidget>(self.data()), store, std::move(c));
                     }),
                     call->sharing());
    hangUp_->sync(QStringLiteral("hang up"),
                  guarded([store](std::shared_ptr<VoiceCall>) { return store->leaveVoice(); }), false, true);

    const QString note = call->micNote().value_or(QString());
    if (micNote_->text() != note) micNote_->setText(note);
    showIfChanged(micNote_, !note.isEmpty());

    announceChanges(call);
}

// Speaks the join of a new call, the start of the user's own share and each newly seen sharer. Its
// tracked state is updated even when the panel is hidden, so a panel that later appears does not
// announce old changes.
void VoicePanel::announceChanges(const std::shared_ptr<VoiceCall>& call)
{
    // Only a panel on screen speaks: the other sidebar's would say it twice.
    const bool speak = isVisible();
    // lock() yields null for a call that has since been destroyed, so any call other than the last
    // announced one compares unequal and counts as a join.
    if (announcedCall_.lock() != call) {
        announcedCall_ = call;
        inCall_ = true;
        announcedSharing_ = false;
        announcedSharers_.clear();
        const QString place = callPlace(store_, *call);
        if (speak)
            announce(this, place == QStringLiteral("connected") ? QStringLiteral("Joined voice")
                                                                : QStringLiteral("Joined voice: ") + place);
    }
    // Only the start of the user's own share is spoken. Stopping just updates the remembered
    // state.
    if (call->sharing() != announcedSharing_) {
        announcedSharing_ = call->sharing();
        if (speak && announcedSharing_) announce(this, QStringLiteral("You're sharing your screen"));
    }
    QStringList sharers;
    for (const SharedStream& stream : call->streams()) {
        sharers << stream.userId;
        if (speak && !announcedSharers_.contains(stream.userId))
            announce(this, (stream.name.isEmpty() ? QStringLiteral("someone") : stream.name)
                               + QStringLiteral(" is sharing their screen"));
    }
    // The list is replaced on every refresh, so someone who stops and starts sharing again is
    // announced again.
    announcedSharers_ = sharers;
}

// Uses the unelided text, for example "VOICE // general", even when the label shows it cut short.
QString VoicePanel::heading() const { return QStringLiteral("VOICE ") + heading_->fullText(); }

}  // namespace velmarth::screens
