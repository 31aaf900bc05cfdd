/*
 * Runs the sidebar's channel and category management dialogs and applies each answer through
 * ChatStore. The public flows build their title, body and button text, then hand off to
 * renameFlow, confirmedFlow or the retention picker. Those await the dialog and return early when
 * it is dismissed or the answer equals the current value. Every store call passes through
 * changeWhileAlive, which checks a QPointer taken before the dialog opened. A view deleted while
 * the dialog was up therefore gets no change. The actions keep a raw pointer to the store, so the
 * store has to outlive the flows.
 */
#include "manage/manage_flows.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/retention_labels.h"

#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>

namespace velmarth::screens {

namespace {

// The periods offered, in the order shown; 0 keeps messages.
constexpr int64_t kRetentionChoices[] = {0, 2592000, 604800, 86400, 3600, 1800, 900, 300};

// Shown above the choices so the user sees that deletion reaches every member's device, not only
// their own.
const QString kRetentionNote = QStringLiteral(
    "Messages and images older than this are deleted for everyone: from the server and from every member's "
    "device. (Someone could still have copied or photographed them before then.)");

QString retentionChoiceText(int64_t seconds)
{
    // Zero gets its own wording instead of going through retentionLabel; any other period reads as
    // "After " plus its label.
    return seconds == 0 ? QStringLiteral("Off: keep messages") : QStringLiteral("After ") + retentionLabel(seconds);
}

// The store call, under runGuarded, only while the view that started the
// flow is still there: a rebuilt list may have dropped it during the dialog.
QCoro::Task<void> changeWhileAlive(QPointer<QWidget> guard, std::function<QCoro::Task<void>()> action)
{
    // A null guard means the view went away while the dialog was open, so nothing is sent.
    if (!alive(guard)) co_return;
    // The raw pointer is taken only after the check, for runGuarded, which reports failures
    // against this widget.
    QWidget* context = guard;
    co_await runGuarded(context, action);
}

// Asks for a new name; a changed one goes to `rename`.
QCoro::Task<void> renameFlow(QWidget* context, QString label, QString title, QString current,
                             std::function<QCoro::Task<void>(QString)> rename)
{
    // Taken before the prompt is awaited, because the context may be deleted while the prompt is
    // open.
    QPointer<QWidget> guard = context;
    PromptOptions options;
    options.action = QStringLiteral("Save");
    options.initial = current;
    const std::optional<QString> name = co_await promptForText(context, label, title, options);
    // Dismissing gives no value, and an unchanged name is not sent, so the store is called only
    // for a real rename.
    if (!name || *name == current) co_return;
    const QString newName = *name;
    std::function<QCoro::Task<void>()> action = [rename, newName]() { return rename(newName); };
    co_await changeWhileAlive(guard, action);
}

// Asks to confirm; a yes runs `action`.
QCoro::Task<void> confirmedFlow(QWidget* context, QString title, QString body, QString button,
                                std::function<QCoro::Task<void>()> action)
{
    QPointer<QWidget> guard = context;
    const bool confirmed = co_await confirm(context, title, body, button);
    if (!confirmed) co_return;
    co_await changeWhileAlive(guard, action);
}

// One row of the retention list: the mark in accent, then the period.
QPushButton* retentionOption(int64_t seconds, bool current)
{
    // The filled mark goes on the current period and the hollow one on all the others.
    const QString mark = current ? QStringLiteral("● ") : QStringLiteral("○ ");
    const QString text = retentionChoiceText(seconds);
    QPushButton* option = textButton(QString());
    // The button's own text stays empty because the two labels inside it draw the row.
    option->setObjectName(QStringLiteral("retention-") + QString::number(seconds));
    // The mark is the checked state, not words to read.
    option->setAccessibleName(text);
    auto* row = new QHBoxLayout(option);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);
    auto* markLabel = plainLabel(mark, 13, palette::accent, false, option);
    markLabel->setObjectName(QStringLiteral("optionMark"));
    auto* textLabel = plainLabel(text, 13, palette::text, false, option);
    textLabel->setObjectName(QStringLiteral("optionText"));
    // A button's style passes its own text colour down to the labels inside
    // it; their own style sheets keep theirs.
    markLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette::accent)));
    textLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette::text)));
    for (QLabel* label : {markLabel, textLabel}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label);
    }
    row->addStretch(1);
    // The button's size hint does not count the labels it holds, so the minimum width comes from
    // the row layout; without it the text could be clipped.
    option->setMinimumSize(row->sizeHint().width(), 36);
    return option;
}

// The chosen period, or none when dismissed.
QCoro::Task<std::optional<int64_t>> askRetention(QWidget* context, Channel channel)
{
    // With no host the result is the same as a dismissal, so the caller changes nothing.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return std::nullopt;
    // A channel without a retention value counts as 0 ("Off"). A value not in kRetentionChoices
    // checks no option and leaves nothing to focus.
    const int64_t current = channel.retentionSeconds.value_or(0);
    auto* dialog = new OverlayDialog(QStringLiteral("Disappearing messages in #") + channel.name);
    dialog->setObjectName(QStringLiteral("retentionDialog"));
    dialog->setFixedContentSize(380, 0);
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* note = plainLabel(kRetentionNote, 11.5, palette::muted);
    note->setObjectName(QStringLiteral("retentionNote"));
    note->setWordWrap(true);
    column->addWidget(note);
    column->addSpacing(8);
    QPushButton* chosenNow = nullptr;
    for (const int64_t seconds : kRetentionChoices) {
        QPushButton* option = retentionOption(seconds, seconds == current);
        if (seconds == current) chosenNow = option;
        // The period goes out as a qlonglong inside the QVariant and is read back with toLongLong
        // below.
        auto pick = [dialog, seconds] { dialog->finish(QVariant::fromValue<qlonglong>(seconds)); };
        QObject::connect(option, &QPushButton::clicked, dialog, pick);
        // One choice among the eight: the arrows move between them.
        makeKeyboardItem(option, {QAccessible::RadioButton, pick, {}, dialog->body()});
        setItemState(option, ItemState::Checked, seconds == current);
        column->addWidget(option);
    }
    host->openDialog(dialog);
    // Focus moves to the current choice after the dialog opens, so keyboard navigation starts from
    // the period already in force.
    if (chosenNow) chosenNow->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    // An invalid result is how a dismissed dialog shows up here.
    if (!result.isValid()) co_return std::nullopt;
    co_return static_cast<int64_t>(result.toLongLong());
}

}  // namespace

QCoro::Task<void> renameChannelFlow(QWidget* context, ChatStore& store, Channel channel)
{
    // The lambda holds a pointer to the store and its own copy of the channel, so the rename acts
    // on the channel as it was when the flow started.
    ChatStore* s = &store;
    std::function<QCoro::Task<void>(QString)> rename = [s, channel](QString name) {
        return s->renameChannel(channel, name);
    };
    return renameFlow(context, QStringLiteral("Channel name"), QStringLiteral("Rename channel"), channel.name, rename);
}

QCoro::Task<void> renameCategoryFlow(QWidget* context, ChatStore& store, Category category)
{
    ChatStore* s = &store;
    std::function<QCoro::Task<void>(QString)> rename = [s, category](QString name) {
        return s->renameCategory(category, name);
    };
    return renameFlow(context, QStringLiteral("Category name"), QStringLiteral("Rename category"), category.name,
                      rename);
}

QCoro::Task<void> deleteChannelFlow(QWidget* context, ChatStore& store, Channel channel)
{
    // Voice channels get no "#" in the title and a warning about disconnection instead of message
    // loss.
    const bool voice = channel.isVoice();
    const QString title =
        QStringLiteral("Delete ") + (voice ? QString() : QStringLiteral("#")) + channel.name + QStringLiteral("?");
    const QString body =
        voice ? QStringLiteral("Anyone in this voice channel will be disconnected. This can't be undone.")
              : QStringLiteral("Every message in it will be deleted for everyone. This can't be undone.");
    ChatStore* s = &store;
    std::function<QCoro::Task<void>()> action = [s, channel]() { return s->deleteChannel(channel); };
    return confirmedFlow(context, title, body, QStringLiteral("Delete channel"), action);
}

QCoro::Task<void> deleteCategoryFlow(QWidget* context, ChatStore& store, Category category)
{
    const QString title = QStringLiteral("Delete the ") + category.name + QStringLiteral(" category?");
    const QString body = QStringLiteral("Its channels (and their messages) stay; they just move out of the category.");
    ChatStore* s = &store;
    std::function<QCoro::Task<void>()> action = [s, category]() { return s->deleteCategory(category); };
    return confirmedFlow(context, title, body, QStringLiteral("Delete category"), action);
}

QCoro::Task<void> protectFlow(QWidget* context, ChatStore& store, Channel channel)
{
    // The flow flips the current state: an unprotected channel is offered protection, and a
    // protected one is offered removal.
    const bool protecting = !channel.isProtected;
    const QString title = protecting ? QStringLiteral("Protect #") + channel.name + QStringLiteral("?")
                                     : QStringLiteral("Remove protection from #") + channel.name + QStringLiteral("?");
    const QString body = protecting ? QStringLiteral(
                             "Images in this channel can't be saved, and screenshots and screen recordings of it come "
                             "out black in the Windows and Android apps. Browsers (including iPhone) can't block "
                             "screenshots: there the chat only blacks out when the page is hidden. Nothing stops a "
                             "camera.")
                                    : QStringLiteral("Members will be able to save images and take screenshots again.");
    const QString button = protecting ? QStringLiteral("Protect") : QStringLiteral("Remove protection");
    ChatStore* s = &store;
    std::function<QCoro::Task<void>()> action = [s, channel, protecting]() {
        return s->setProtected(channel, protecting);
    };
    return confirmedFlow(context, title, body, button, action);
}

QCoro::Task<void> retentionFlow(QWidget* context, ChatStore& store, Channel channel)
{
    // The guard is taken before awaiting the picker, for the same reason as in renameFlow.
    QPointer<QWidget> guard = context;
    const std::optional<int64_t> chosen = co_await askRetention(context, channel);
    // For example, a channel with no retention value where the user picks "Off" (0) matches 0
    // here, so no store call is made.
    if (!chosen || *chosen == channel.retentionSeconds.value_or(0)) co_return;
    ChatStore* s = &store;
    const int64_t seconds = *chosen;
    // The chosen period is copied into the action, so the store receives the exact value picked
    // even if the channel changes later.
    std::function<QCoro::Task<void>()> action = [s, channel, seconds]() { return s->setRetention(channel, seconds); };
    co_await changeWhileAlive(guard, action);
}

}  // namespace velmarth::screens
