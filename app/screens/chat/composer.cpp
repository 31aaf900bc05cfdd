/*
 * A Qt widget that forms the chat pane's bottom bar: hidden suggestion rows for the slash commands
 * above a divider, then a prompt label, an image button, the text field and a send button. Text
 * leaves the field through send(), which either passes slash commands to runCommand (music
 * requests go to the store's musicCommand, /queue is answered from the store's music map) or hands
 * plain text to the store's sendMessage. pickImage checks the store's image standing, asks the
 * file source for a path, reads and confirms the file, then sends it only if the same channel is
 * still open. Settings, widgets and flags live in the private State; setContext, setCompact and
 * setBusy each end in updateState, which recomputes the prompt, enablement and suggestions. Every
 * coroutine checks a QPointer after each co_await, because the widget may be destroyed while it
 * waits.
 */
#include "chat/composer.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "async.h"
#include "image_standing.h"
#include "clock.h"
#include "chat_store.h"
#include "voice_call.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmarth::screens {

namespace {

// Side in logical pixels; iconCanvas doubles it for a canvas at device pixel ratio 2.
constexpr int kIconSide = 18;
const char* const kHint = "type a message, or / for commands";

QPixmap iconCanvas(int side)
{
    // With ratio 2 the painters below draw in logical units 0..side: a side of 18 gives a 36 × 36
    // pixmap shown as 18 × 18.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A framed picture: a hill and a sun.
QIcon imageIcon(const QColor& colour)
{
    // With s = 18 the frame starts at (2, 3) and is 14 wide and 12 tall, so its bottom edge is at
    // y 15 and the hill's ends at y 14 sit just inside it.
    const int s = kIconSide;
    QPixmap pixmap = iconCanvas(s);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(2, 3, s - 4, s - 6));
    QPainterPath hill;
    hill.moveTo(3, s - 4);
    hill.lineTo(s * 0.42, s * 0.5);
    hill.lineTo(s * 0.62, s * 0.68);
    hill.lineTo(s * 0.74, s * 0.58);
    hill.lineTo(s - 3, s - 4);
    p.drawPath(hill);
    p.setBrush(colour);
    // The sun is filled because the brush now carries the colour; with s = 18 its centre is at
    // (12.6, 6.3).
    p.drawEllipse(QPointF(s * 0.7, s * 0.35), 1.4, 1.4);
    p.end();
    return QIcon(pixmap);
}

// The return key: down the right side, then left to an arrow head.
QIcon returnIcon(const QColor& colour)
{
    const int s = kIconSide;
    QPixmap pixmap = iconCanvas(s);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    // With s = 18 the shaft runs down from (14.4, 3.6) to y 11.16, then left to x 3.6, where the
    // arrow head's point meets it.
    path.moveTo(s * 0.8, s * 0.2);
    path.lineTo(s * 0.8, s * 0.62);
    path.lineTo(s * 0.2, s * 0.62);
    p.drawPath(path);
    QPainterPath head;
    head.moveTo(s * 0.38, s * 0.44);
    head.lineTo(s * 0.2, s * 0.62);
    head.lineTo(s * 0.38, s * 0.8);
    p.drawPath(head);
    p.end();
    return QIcon(pixmap);
}

// Disabled: the faint colour rather than the style's washed-out grey.
QIcon twoToneIcon(QIcon (*draw)(const QColor&), QRgb on, QRgb off)
{
    // Each state is drawn separately at the logical icon size, so the Disabled entry keeps its own
    // colour.
    QIcon icon;
    icon.addPixmap(draw(QColor::fromRgb(on)).pixmap(kIconSide, kIconSide), QIcon::Normal);
    icon.addPixmap(draw(QColor::fromRgb(off)).pixmap(kIconSide, kIconSide), QIcon::Disabled);
    return icon;
}

// A square block cursor, 8 wide, as in a terminal.
class BlockCursorStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        // Every other metric comes from the wrapped style unchanged.
        if (metric == PM_TextCursorWidth) return 8;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Inside a style-sheeted row a label's palette is overridden; its own sheet
// keeps the colour.
QLabel* rowLabel(const QString& text, qreal pixelSize, QRgb colour, bool bold = false)
{
    // The sheet repeats the colour plainLabel set, because a style sheet on the parent row would
    // otherwise override the label's palette.
    QLabel* label = plainLabel(text, pixelSize, colour, bold);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(colour)));
    return label;
}

}  // namespace

const std::vector<ChatCommand>& chatCommands()
{
    // Built once; this order is the order of the suggestion rows and therefore of Up navigation
    // from the field.
    static const std::vector<ChatCommand> commands = {
        {QStringLiteral("/play"), QStringLiteral("<song, or a YouTube/Spotify link>"),
         QStringLiteral("play music in your voice channel")},
        {QStringLiteral("/skip"), QString(), QStringLiteral("skip the current song")},
        {QStringLiteral("/stop"), QString(), QStringLiteral("stop the music and clear the queue")},
        {QStringLiteral("/queue"), QString(), QStringLiteral("show what's coming up")},
    };
    return commands;
}

std::vector<ChatCommand> commandSuggestions(const QString& text)
{
    std::vector<ChatCommand> out;
    // "/pl" offers /play and "/" alone offers all four; once a blank appears ("/play x") nothing
    // is offered, which hides the list as soon as an argument starts.
    if (!text.startsWith(QLatin1Char('/'))) return out;
    for (const QChar c : text)
        if (c.isSpace()) return out;
    // Lower-casing lets "/PL" match, since the command strings are lower case.
    const QString typed = text.toLower();
    for (const ChatCommand& command : chatCommands())
        if (command.command.startsWith(typed)) out.push_back(command);
    return out;
}

QString composerPrompt(bool compact, const std::optional<Channel>& channel, const std::optional<ServerSummary>& server,
                       const QString& me)
{
    QString prompt;
    // Compact mode or no channel leaves only "❯ ".
    if (!compact && channel) {
        if (server && server->isDm) {
            prompt =
                me + QStringLiteral("@dm/") + server->dmWith.value_or(QStringLiteral("someone")) + QLatin1Char(' ');
        } else {
            // The server name is lower-cased but the channel name is not; with no server summary
            // this gives "ann@/#lobby ".
            prompt = me + QLatin1Char('@') + (server ? server->name.toLower() : QString()) + QStringLiteral("/#")
                     + channel->name + QLatin1Char(' ');
        }
    }
    return prompt + QStringLiteral("❯ ");
}

QString queueNotice(const std::optional<MusicState>& state)
{
    // Both no state and a state with nothing playing and an empty queue give the same answer.
    if (!state || (!state->nowPlaying && state->queue.empty())) return QStringLiteral("Nothing is playing.");
    QStringList lines;
    if (state->nowPlaying) lines << QStringLiteral("Now: ") + state->nowPlaying->title;
    // At most five queue entries are listed, numbered from 1; a queue of 8 gives five lines and
    // then "…and 3 more".
    const size_t shown = std::min<size_t>(state->queue.size(), 5);
    for (size_t i = 0; i < shown; ++i) lines << QString::number(i + 1) + QStringLiteral(". ") + state->queue[i].title;
    if (state->queue.size() > 5)
        lines << QStringLiteral("…and ") + QString::number(state->queue.size() - 5) + QStringLiteral(" more");
    return lines.join(QLatin1Char('\n'));
}

struct Composer::State {
    std::optional<Channel> channel;
    std::optional<ServerSummary> server;
    bool enabled = false;
    bool compact = false;
    bool busy = false;
    // A pick runs from the file choice to the confirmation; one at a time.
    bool picking = false;
    // Starts as chooseImageFile until setImageFileSource replaces it.
    ImageFileSource fileSource = chooseImageFile;

    QWidget* suggestions = nullptr;
    // Each command paired with its button, in chatCommands order; updateSuggestions and
    // eventFilter both walk this.
    std::vector<std::pair<ChatCommand, QPushButton*>> rows;
    QLabel* prompt = nullptr;
    QToolButton* imageButton = nullptr;
    QLineEdit* field = nullptr;
    QToolButton* sendButton = nullptr;
};

// state_ is a raw pointer owned here and deleted in the destructor.
Composer::Composer(ChatStore& store, QWidget* parent) : QWidget(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("composer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The suggestions, one full-width row per matching command.
    state_->suggestions = new QWidget(this);
    state_->suggestions->setObjectName(QStringLiteral("commandSuggestions"));
    auto* list = new QVBoxLayout(state_->suggestions);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    const QString rowStyle = QStringLiteral("QPushButton { background: %1; border: none; border-top: 1px solid %2; }"
                                            "QPushButton:hover, QPushButton:focus { background: %3; }")
                                 .arg(css(palette::raised), css(palette::rule), css(palette::hover));
    // The rows are built once and hidden; typing only toggles their visibility and never rebuilds
    // them.
    for (const ChatCommand& command : chatCommands()) {
        auto* row = new QPushButton(state_->suggestions);
        // For example "suggestionplay": the command without its slash.
        row->setObjectName(QStringLiteral("suggestion") + command.command.mid(1));
        row->setStyleSheet(rowStyle);
        row->setCursor(Qt::PointingHandCursor);
        QString spoken = command.command;
        if (!command.argumentHint.isEmpty()) spoken += QLatin1Char(' ') + command.argumentHint;
        row->setAccessibleName(spoken + QStringLiteral("  ·  ") + command.description);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(14, 7, 14, 7);
        line->setSpacing(0);
        auto* name = rowLabel(command.command, 13, palette::accent, true);
        name->setObjectName(QStringLiteral("suggestionCommand"));
        line->addWidget(name);
        if (!command.argumentHint.isEmpty())
            line->addWidget(rowLabel(QLatin1Char(' ') + command.argumentHint, 13, palette::muted));
        line->addWidget(rowLabel(QStringLiteral("  ·  ") + command.description, 11.5, palette::muted));
        line->addStretch(1);
        // The fixed height comes from the layout's hint, so rows keep their height whatever the
        // column gives them.
        row->setFixedHeight(line->sizeHint().height());
        list->addWidget(row);
        row->hide();
        // The command is captured by value, so each lambda keeps its own copy.
        connect(row, &QPushButton::clicked, this, [this, command] { takeSuggestion(command); });
        // Up from the field reaches them; Enter or Space takes one.
        makeKeyboardItem(
            row, {QAccessible::ListItem, [this, command] { takeSuggestion(command); }, {}, state_->suggestions});
        // Tab focus only: a mouse click does not take focus from the field, and takeSuggestion
        // returns it there anyway.
        row->setFocusPolicy(Qt::TabFocus);
        state_->rows.emplace_back(command, row);
    }
    state_->suggestions->hide();
    column->addWidget(state_->suggestions);

    column->addWidget(divider(Qt::Horizontal, this));

    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("composerLine"));
    bar->setStyleSheet(QStringLiteral("QFrame#composerLine { background: %1; }").arg(css(palette::panel)));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 8, 8, 8);
    row->setSpacing(6);

    state_->prompt = plainLabel(QString(), 13, palette::faint, true, bar);
    state_->prompt->setObjectName(QStringLiteral("composerPrompt"));
    row->addWidget(state_->prompt);

    state_->imageButton = new QToolButton(bar);
    state_->imageButton->setObjectName(QStringLiteral("imageButton"));
    state_->imageButton->setIcon(twoToneIcon(imageIcon, palette::muted, palette::faint));
    state_->imageButton->setIconSize(QSize(kIconSide, kIconSide));
    setPlainToolTip(state_->imageButton, QStringLiteral("Send an image"));
    state_->imageButton->setAccessibleName(QStringLiteral("Send an image"));
    state_->imageButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(state_->imageButton);
    connect(state_->imageButton, &QToolButton::clicked, this, [this] { unawaited(pickImage(), "image pick"); });

    state_->field = new QLineEdit(bar);
    state_->field->setObjectName(QStringLiteral("composerField"));
    state_->field->setAccessibleName(QStringLiteral("Message"));
    state_->field->setFont(monoFont(13));
    state_->field->setFrame(false);
    state_->field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 4px 2px; "
                                                "color: %1; } QLineEdit:disabled { color: %2; }")
                                     .arg(css(palette::text), css(palette::faint)));
    {
        QPalette p = state_->field->palette();
        p.setColor(QPalette::PlaceholderText, QColor::fromRgb(palette::faint));
        state_->field->setPalette(p);
    }
    // Parented to the field so it is deleted with it; setStyle does not take ownership.
    auto* cursorStyle = new BlockCursorStyle;
    cursorStyle->setParent(state_->field);
    state_->field->setStyle(cursorStyle);
    row->addWidget(state_->field, 1);
    // Return and the send button lead to the same send(), which itself ignores empty text and
    // calls made while busy.
    connect(state_->field, &QLineEdit::returnPressed, this, [this] { unawaited(send(), "send"); });
    connect(state_->field, &QLineEdit::textChanged, this, [this] { updateSuggestions(); });
    // Lets eventFilter catch Up in the field to move to the suggestions.
    state_->field->installEventFilter(this);

    state_->sendButton = new QToolButton(bar);
    state_->sendButton->setObjectName(QStringLiteral("sendButton"));
    state_->sendButton->setIcon(twoToneIcon(returnIcon, palette::accent, palette::faint));
    state_->sendButton->setIconSize(QSize(kIconSide, kIconSide));
    setPlainToolTip(state_->sendButton, QStringLiteral("Send"));
    state_->sendButton->setAccessibleName(QStringLiteral("Send"));
    state_->sendButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(state_->sendButton);
    connect(state_->sendButton, &QToolButton::clicked, this, [this] { unawaited(send(), "send"); });

    column->addWidget(bar);
    // Context starts disabled, so the field is disabled with no placeholder until setContext.
    updateState();
}

Composer::~Composer() { delete state_; }

void Composer::setContext(std::optional<Channel> channel, std::optional<ServerSummary> server, bool enabled)
{
    state_->channel = std::move(channel);
    state_->server = std::move(server);
    state_->enabled = enabled;
    updateState();
}

void Composer::setCompact(bool compact)
{
    // Unchanged input returns early so the widgets are not recomputed.
    if (state_->compact == compact) return;
    state_->compact = compact;
    updateState();
}

bool Composer::busy() const { return state_->busy; }

void Composer::setImageFileSource(ImageFileSource source) { state_->fileSource = std::move(source); }

void Composer::setBusy(bool busy)
{
    // busyChanged is only emitted on a real change.
    if (state_->busy == busy) return;
    state_->busy = busy;
    updateState();
    emit busyChanged(busy);
}

void Composer::notice(const QString& text)
{
    // Without an OverlayHost above this widget the notice is dropped.
    if (OverlayHost* host = OverlayHost::of(this)) host->showSnackBar(text);
}

void Composer::updateState()
{
    const bool enabled = state_->enabled;
    // Without a user the name is empty and the prompt begins with "@".
    const QString me = store_.user ? store_.user->username : QString();
    const QString prompt = composerPrompt(state_->compact, state_->channel, state_->server, me);
    // Set only when it differs, so the label is not needlessly updated.
    if (state_->prompt->text() != prompt) state_->prompt->setText(prompt);
    // Where the text goes, as the header names it (the prompt is decoration).
    QString target;
    // Gives accessible names such as "Message #lobby" or "Message @bob"; with no channel just
    // "Message".
    if (state_->channel)
        target = state_->server && state_->server->isDm
                     ? QStringLiteral(" @") + state_->server->dmWith.value_or(QStringLiteral("someone"))
                     : QStringLiteral(" #") + state_->channel->name;
    setAccessibleNameIfChanged(state_->field, QStringLiteral("Message") + target);
    setLabelColor(state_->prompt, enabled ? palette::accent : palette::faint);
    // While busy the field and the send button stay usable: typing goes on.
    // A focused button that turns disabled would pass the focus on as if by
    // Tab, which selects the whole field: the next key would replace it.
    const bool imageEnabled = enabled && !state_->busy;
    // Focus moves to the field before the button is disabled; when the whole composer is disabled
    // the field is disabled too, so there is nowhere to move it.
    if (!imageEnabled && state_->imageButton->hasFocus() && enabled) state_->field->setFocus(Qt::OtherFocusReason);
    state_->imageButton->setEnabled(imageEnabled);
    state_->field->setEnabled(enabled);
    state_->field->setPlaceholderText(enabled ? QString::fromUtf8(kHint) : QString());
    state_->field->setAccessibleDescription(enabled ? QString::fromUtf8(kHint) : QString());
    state_->sendButton->setEnabled(enabled);
    // Recomputed here as well, because the field's text may be unchanged while its state has
    // changed.
    updateSuggestions();
}

void Composer::updateSuggestions()
{
    // Rows are matched by command string against the current matches.
    const std::vector<ChatCommand> matches = commandSuggestions(state_->field->text());
    for (const auto& [command, row] : state_->rows) {
        const bool shown = std::any_of(matches.begin(), matches.end(),
                                       [&](const ChatCommand& m) { return m.command == command.command; });
        row->setVisible(shown);
    }
    // The container hides when nothing matches, so no empty band is left above the divider.
    state_->suggestions->setVisible(!matches.empty());
}

bool Composer::eventFilter(QObject* watched, QEvent* event)
{
    // Only while suggestions show; every other key and event falls through to the base filter.
    if (watched == state_->field && event->type() == QEvent::KeyPress && state_->suggestions->isVisible()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Up && key->modifiers() == Qt::NoModifier) {
            // The suggestions stand above the field: Up goes to the nearest.
            for (auto it = state_->rows.rbegin(); it != state_->rows.rend(); ++it) {
                if (!it->second->isHidden()) {
                    it->second->setFocus(Qt::OtherFocusReason);
                    return true;
                }
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Composer::takeSuggestion(const ChatCommand& command)
{
    // A command taking an argument gets a trailing blank, which also hides the list through
    // textChanged; "/skip" has no blank and so stays listed.
    state_->field->setText(command.argumentHint.isEmpty() ? command.command : command.command + QLatin1Char(' '));
    // The cursor moves to the end without selecting, so the next key appends.
    state_->field->end(false);
    state_->field->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> Composer::send()
{
    if (!state_->enabled) co_return;
    // The untrimmed text is kept to compare with the field after sending.
    const QString typed = state_->field->text();
    const QString text = typed.trimmed();
    if (text.isEmpty() || state_->busy) co_return;
    // Used after each co_await, since the widget may be gone by then.
    QPointer<Composer> self(this);
    // Set before any await, so a second Return in the meantime stops at the busy check.
    setBusy(true);
    const bool command = text.startsWith(QLatin1Char('/'));
    std::exception_ptr failure;
    try {
        if (command) {
            // Gone from the field before it runs, also when it then fails.
            state_->field->clear();
            co_await runCommand(text);
        } else {
            co_await store_.sendMessage(text);
            // Only what was sent goes: text typed meanwhile stays.
            if (self && state_->field->text() == typed) state_->field->clear();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Once destroyed nothing is touched, not even the busy flag.
    if (!self) co_return;
    // Command failures appear as they are and message failures get a prefix; neither is shown
    // while hidden.
    if (failure && isVisible())
        notice(command ? failureText(failure) : QStringLiteral("Couldn't send: ") + failureText(failure));
    setBusy(false);
    // Focus returns to the field after success and after failure alike.
    state_->field->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> Composer::runCommand(QString text)
{
    QPointer<Composer> self(this);
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // send passes trimmed text; the first piece is the command, lower-cased so "/PLAY" works.
    const QStringList pieces = text.split(blanks, Qt::SkipEmptyParts);
    const QString word = pieces.value(0).toLower();
    // The rest after the first word: "/play  some song" gives "some song".
    const QString argument = text.mid(pieces.value(0).size()).trimmed();

    if (word == QLatin1String("/play") || word == QLatin1String("/skip") || word == QLatin1String("/stop")) {
        // Without a voice call no request is made, only the notice.
        if (!store_.call) {
            notice(QStringLiteral("Join a voice channel first, then use music commands."));
            co_return;
        }
        // "play", "skip" or "stop"; query stays empty except for play.
        QString action = word.mid(1);
        QString query;
        if (action == QLatin1String("play")) {
            if (argument.isEmpty()) {
                notice(QStringLiteral("Say what to play: /play song name, or a YouTube or Spotify link."));
                co_return;
            }
            notice(QStringLiteral("Looking for \"") + argument + QStringLiteral("\"…"));
            query = argument;
        }
        // A throw from musicCommand propagates to send, which shows it as a notice.
        const QString reply = co_await store_.musicCommand(action, query);
        // The reply is dropped if the widget has gone or is hidden.
        if (self && isVisible()) notice(reply);
        co_return;
    }
    // Answered locally from the store's music map for the call's channel id; no request is made.
    if (word == QLatin1String("/queue")) {
        std::optional<MusicState> state;
        if (store_.call) {
            const auto found = store_.music.find(store_.call->channelId());
            if (found != store_.music.end()) state = found->second;
        }
        notice(queueNotice(state));
        co_return;
    }
    // Covers "/" alone and any other word.
    notice(QStringLiteral("Unknown command. Try /play, /skip, /stop or /queue."));
}

QCoro::Task<void> Composer::pickImage()
{
    // picking blocks a second pick while dialogs are open; busy blocks one during a send.
    if (!state_->enabled || state_->busy || state_->picking) co_return;
    QPointer<Composer> self(this);
    state_->picking = true;
    // Clears picking only while the widget still exists; it is called on each exit once the pick
    // is under way.
    const auto done = [self] {
        if (self) self->state_->picking = false;
    };

    // A pause that has just ended must not hold the pick back: ask again first.
    if (store_.imageStanding && store_.imageStanding->blockedReason(store_.clock().now())) {
        try {
            co_await store_.loadImageStanding();
        } catch (...) {
        }
        if (!self) co_return;
    }
    if (store_.imageStanding) {
        if (const std::optional<QString> reason = store_.imageStanding->blockedReason(store_.clock().now())) {
            const QString message = *reason;
            const QString title = QStringLiteral("Can't send images");
            QWidget* context = this;
            co_await showImageNotice(context, message, title);
            done();
            co_return;
        }
    }

    // The image goes to the channel it was picked in, or nowhere.
    const QString pickedIn = store_.channel ? store_.channel->id : QString();
    // A local copy, so a source replaced during the dialog does not affect this pick.
    const ImageFileSource source = state_->fileSource;
    QWidget* context = this;
    const std::optional<QString> path = co_await source(context);
    if (!self) co_return;
    // No path means the dialog was cancelled; the pick ends without a notice.
    if (!path) {
        done();
        co_return;
    }
    const QString chosen = *path;
    const ReadImageResult read = co_await readImageFile(chosen);
    if (!self) co_return;
    // The result holds either an error text or the file's bytes.
    if (const QString* problem = std::get_if<QString>(&read)) {
        notice(QStringLiteral("Couldn't send the image: ") + *problem);
        done();
        co_return;
    }
    const QByteArray bytes = std::get<QByteArray>(read);
    const bool confirmed = co_await confirmSendImage(context, bytes);
    if (!self) co_return;
    // Picking ends at confirmation; the send that follows is guarded by busy instead.
    done();
    // Nothing is sent if it was not confirmed or the widget is hidden.
    if (!confirmed || !isVisible()) co_return;
    // A different channel opened meanwhile, or none at all, stops the send with a notice.
    if (!store_.channel || store_.channel->id != pickedIn) {
        notice(QStringLiteral("Couldn't send the image: the channel it was picked in is no longer open."));
        co_return;
    }

    // Busy through the upload disables the image button via updateState and makes send() return
    // early.
    setBusy(true);
    std::optional<QString> blocked;
    std::exception_ptr failure;
    try {
        co_await store_.sendImage(bytes);
    } catch (const ImageBlocked& e) {
        blocked = e.message();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (isVisible()) {
        if (blocked)
            unawaited(showImageNotice(this, *blocked, QStringLiteral("Image not sent")), "image notice");
        else if (failure)
            notice(QStringLiteral("Couldn't send the image: ") + failureText(failure));
    }
    // Cleared even when hidden, so the composer does not stay busy.
    setBusy(false);
}

}  // namespace velmarth::screens
