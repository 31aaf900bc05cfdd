/*
 * Builds the app's modal flows as coroutines on top of OverlayHost dialogs. Each flow fills an
 * OverlayDialog, opens it on the host found from the context widget, and awaits dialogResult; that
 * QVariant is invalid on Cancel or dismissal. runGuarded turns any exception from an action into a
 * snack-bar notice on that host. The create-channel flow records which server was open at the
 * start and checks it again once the dialog closes. The terms dialog starts its network fetch
 * first and shows a spinner; when the fetch ends it puts in the text or an error label, provided
 * the dialog is still open.
 */
#include "common/dialogs.h"

#include "common/accessibility.h"
#include "common/guarded.h"
#include "common/overlay_host.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "api.h"
#include "async.h"
#include "chat_store.h"
#include "e2ee.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoro/QCoroNetworkReply>
#include <QHBoxLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QStackedLayout>
#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace velmarth::screens {

namespace {

// Bounds the whole terms download when the two-argument showTermsDialog is used.
constexpr std::chrono::seconds kTermsLimit{10};

// The host a dialog for `context` opens in; none when the context is gone
// or not inside a window's host.
OverlayHost* hostFor(const QPointer<QWidget>& context) { return context ? OverlayHost::of(context) : nullptr; }

// A multi-line prompt field: Ctrl+Return submits, Return breaks the line.
class MultiLineField : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    // Called on Ctrl+Return or Ctrl+Enter; while unset, those keys reach the edit and break the
    // line.
    std::function<void()> onSubmit;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            && (event->modifiers() & Qt::ControlModifier) && onSubmit) {
            onSubmit();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
};

// The body of the terms reply as text, or none.
std::optional<QString> decodeTerms(const QByteArray& body)
{
    // A UTF-8 decoder that records invalid byte sequences; any such error drops the whole body, so
    // the dialog shows the fallback link instead of garbled text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Yields the decoded body only for a reply that finished without error, with HTTP status 200 and
// valid UTF-8. An abort by the deadline, a network error or any other status gives none.
QCoro::Task<std::optional<QString>> fetchTerms(QString webAppUrl, std::chrono::milliseconds limit)
{
    // Deleted later, never with this frame: the frame can end inside the
    // reply's own abort(), when the last waiter on it lets go.
    auto* http = new QNetworkAccessManager;
    QNetworkRequest request(QUrl(webAppUrl + QStringLiteral("/terms.txt")));
    QNetworkReply* reply = http->get(request);
    // A limit on the whole exchange: a transfer timeout would only bound idle
    // time, so a slow trickle could hold the spinner for ever.
    QTimer deadline;
    deadline.setSingleShot(true);
    // abort() ends the reply with a cancellation error and finishes it, which resumes the co_await
    // below with no text.
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    deadline.start(limit);
    co_await reply;
    deadline.stop();
    std::optional<QString> text;
    if (reply->error() == QNetworkReply::NoError
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
        text = decodeTerms(reply->readAll());
    reply->deleteLater();
    http->deleteLater();
    co_return text;
}

// Adds the page shown after loading to the stack, above the spinner page, and switches to it. When
// text came, that page is a read-only, selectable text view; otherwise it is a wrapped label
// pointing to the HTML page.
void fillTerms(OverlayDialog* dialog, QStackedLayout* stack, const std::optional<QString>& terms,
               const QString& webAppUrl)
{
    QWidget* shown = nullptr;
    if (terms) {
        auto* view = new QTextEdit(dialog->body());
        view->setObjectName(QStringLiteral("termsText"));
        view->setProperty("readOnlyText", true);
        view->setReadOnly(true);
        view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        view->setAcceptRichText(false);
        view->setFont(monoFont(13));
        view->setPlainText(*terms);
        // The 150% line height is merged into every block after setPlainText, because that call
        // rebuilds the document's blocks.
        QTextCursor cursor(view->document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat spacing;
        spacing.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
        cursor.mergeBlockFormat(spacing);
        view->setAccessibleName(QStringLiteral("Terms of use"));
        shown = view;
    } else {
        auto* label = plainLabel(QStringLiteral("Couldn't load the terms. Read them at ") + webAppUrl
                                     + QStringLiteral("/terms.html"),
                                 13, palette::text, false, dialog->body());
        label->setObjectName(QStringLiteral("termsText"));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        shown = label;
    }
    stack->addWidget(shown);
    stack->setCurrentWidget(shown);
    // The alert follows setCurrentWidget, so the failure is read out once the label is the visible
    // page.
    if (!terms) alertError(shown);
}

// The dialog and the stack are weak pointers because the fetch may end after the user has closed
// the dialog; its result is then dropped. The shared_ptr keeps the fetch task alive for this
// waiter.
QCoro::Task<void> showTermsWhenFetched(std::shared_ptr<QCoro::Task<std::optional<QString>>> fetch,
                                       QPointer<OverlayDialog> dialog, QPointer<QStackedLayout> stack,
                                       QString webAppUrl)
{
    const std::optional<QString> terms = co_await *fetch;
    // isFinished covers a dialog that has closed but has not yet been deleted.
    if (!dialog || dialog->isFinished() || !stack) co_return;
    fillTerms(dialog, stack, terms, webAppUrl);
}

}  // namespace

QCoro::Task<void> runGuarded(QWidget* context, std::function<QCoro::Task<void>()> action)
{
    // The context may be destroyed while the action runs; the QPointer turns null then.
    QPointer<QWidget> guard = context;
    const auto run = std::move(action);
    std::exception_ptr failure;
    // Every exception is caught here, so the returned task never throws; only the failure is kept,
    // for the notice below.
    try {
        co_await run();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // No notice once the view that started the action has gone (a sign-out).
    if (!alive(guard) || !guard->isVisible()) co_return;
    // failureText turns the stored exception into the notice; nothing is shown when the context is
    // not inside a host.
    if (OverlayHost* host = OverlayHost::of(guard)) host->showSnackBar(failureText(failure));
}

QCoro::Task<bool> confirm(QWidget* context, QString title, QString body, QString action)
{
    OverlayHost* host = hostFor(context);
    // Without a host no dialog can open, and the answer is false, as for Cancel.
    if (!host) co_return false;
    auto* dialog = new OverlayDialog(title);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    // Read with the title when the dialog opens: the question is the body.
    dialog->setAccessibleDescription(body);
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    auto* text = plainLabel(body, 13, palette::text, false);
    text->setObjectName(QStringLiteral("confirmBody"));
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    text->setMaximumWidth(480);
    column->addWidget(text);
    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* ok = dialog->addFilledAction(action, true);
    ok->setObjectName(QStringLiteral("confirmButton"));
    // The dialog is the connection context, so the lambdas go with it.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(false); });
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { dialog->finish(true); });
    host->openDialog(dialog);
    // The safe choice: Enter must not delete at once.
    cancel->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    // Dismissal gives an invalid QVariant, read as false; only the action button finishes with
    // true.
    co_return result.isValid() && result.toBool();
}

bool isOpenServer(const ChatStore& store, const QString& serverId)
{
    return store.current && store.current->summary.id == serverId;
}

void showNotice(QWidget* context, const QString& text)
{
    if (OverlayHost* host = context ? OverlayHost::of(context) : nullptr) host->showSnackBar(text);
}

QCoro::Task<std::optional<QString>> promptForText(QWidget* context, QString label, QString title, PromptOptions options)
{
    OverlayHost* host = hostFor(context);
    if (!host) co_return std::nullopt;
    auto* dialog = new OverlayDialog(title);
    dialog->setObjectName(QStringLiteral("promptDialog"));
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* caption = plainLabel(label, 11.5, palette::muted);
    column->addWidget(caption);

    QWidget* field = nullptr;
    std::function<QString()> read;
    // maxLines 1 gives a single-line edit submitted with Return. Any other value gives a
    // multi-line field, where 0 or a negative value means 6 lines high.
    if (options.maxLines == 1) {
        auto* edit = new QLineEdit(options.initial);
        edit->setFont(monoFont(13));
        edit->setMinimumHeight(32);
        read = [edit] { return edit->text(); };
        field = edit;
    } else {
        auto* edit = new MultiLineField;
        edit->setPlainText(options.initial);
        // Tab must lead on to the buttons; a tab character has no use here.
        edit->setTabChangesFocus(true);
        edit->setAccessibleDescription(QStringLiteral("Return breaks the line, Ctrl+Return submits"));
        edit->setFont(monoFont(13));
        // Example: with lineSpacing 17 and maxLines 0, the field may be from 17 + 14 = 31 to 17 ×
        // 6 + 14 = 116 pixels tall.
        const int lines = options.maxLines > 1 ? options.maxLines : 6;
        const int line = QFontMetrics(edit->font()).lineSpacing();
        edit->setMinimumHeight(line + 14);
        edit->setMaximumHeight(line * lines + 14);
        read = [edit] { return edit->toPlainText(); };
        field = edit;
    }
    const bool allowEmpty = options.allowEmpty;
    // The text is trimmed before the check, so text of only whitespace counts as empty. Without
    // allowEmpty, Return, Ctrl+Return and the submit button then do nothing and the dialog stays
    // open.
    auto submit = [dialog, allowEmpty, read] {
        const QString text = read().trimmed();
        if (text.isEmpty() && !allowEmpty) return;
        dialog->finish(text);
    };
    // The field was built as one of the two types above, so when the cast to QLineEdit fails, the
    // static_cast to MultiLineField holds.
    if (auto* line = qobject_cast<QLineEdit*>(field))
        QObject::connect(line, &QLineEdit::returnPressed, dialog, submit);
    else
        static_cast<MultiLineField*>(field)->onSubmit = submit;
    field->setObjectName(QStringLiteral("promptField"));
    field->setAccessibleName(label);
    field->setFixedWidth(420);
    column->addWidget(field);

    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* ok = dialog->addFilledAction(options.action);
    ok->setObjectName(QStringLiteral("submitButton"));
    // Cancel finishes with an invalid QVariant, like dismissal. Submit always finishes with a
    // string, so an empty answer allowed by allowEmpty stays distinct from none.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    QObject::connect(ok, &QPushButton::clicked, dialog, submit);
    host->openDialog(dialog);
    field->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    if (!result.isValid()) co_return std::nullopt;
    co_return result.toString();
}

QCoro::Task<void> showCreateChannelDialog(QWidget* context, ChatStore& store, std::optional<QString> categoryId)
{
    // With no server open, no dialog is shown.
    if (!store.current) co_return;
    QPointer<QWidget> guard = context;
    OverlayHost* host = hostFor(guard);
    if (!host) co_return;
    // The dialog belongs to the server open now; a switch meanwhile must not
    // put the channel somewhere else.
    const QString serverId = store.current->summary.id;

    auto* dialog = new OverlayDialog(QStringLiteral("Create channel"));
    dialog->setObjectName(QStringLiteral("createChannelDialog"));
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* kinds = new QWidget;
    auto* kindRow = new QHBoxLayout(kinds);
    kindRow->setContentsMargins(0, 0, 0, 0);
    kindRow->setSpacing(0);
    auto* group = new QButtonGroup(kinds);
    // The first member of each pair is the kind value handed to the store; the accessible names
    // leave out the symbols that prefix the visible labels.
    const std::pair<QString, QString> choices[] = {{QStringLiteral("text"), QStringLiteral("# Text")},
                                                   {QStringLiteral("voice"), QStringLiteral("🔊 Voice")}};
    for (const auto& [value, text] : choices) {
        auto* button = new QPushButton(text);
        button->setProperty("variant", QStringLiteral("segment"));
        button->setCheckable(true);
        button->setFont(monoFont(13));
        button->setObjectName(value + QStringLiteral("KindButton"));
        button->setAccessibleName(value == QLatin1String("text") ? QStringLiteral("Text") : QStringLiteral("Voice"));
        button->setProperty("kind", value);
        // Text starts checked and the group is exclusive, so checkedButton() in submit always has
        // a button.
        button->setChecked(value == QLatin1String("text"));
        group->addButton(button);
        kindRow->addWidget(button, 1);
    }
    group->setExclusive(true);
    column->addWidget(kinds);

    auto* name = new LabeledField(QStringLiteral("Channel name"));
    name->edit()->setObjectName(QStringLiteral("channelNameField"));
    name->setFixedWidth(420);
    column->addWidget(name);

    auto* categoryColumn = new QVBoxLayout;
    categoryColumn->setSpacing(4);
    categoryColumn->addWidget(plainLabel(QStringLiteral("Category"), 11.5, palette::muted));
    auto* category = new QComboBox;
    category->setObjectName(QStringLiteral("categoryBox"));
    category->setAccessibleName(QStringLiteral("Category"));
    category->setFont(monoFont(13));
    // An invalid QVariant marks "No category"; below it becomes an absent category id.
    category->addItem(QStringLiteral("No category"), QVariant());
    for (const Category& c : store.current->categories) {
        category->addItem(c.name, c.id);
        // Preselects categoryId when the server has that category; otherwise "No category" stays
        // selected.
        if (categoryId && c.id == *categoryId) category->setCurrentIndex(category->count() - 1);
    }
    category->setMinimumHeight(32);
    categoryColumn->addWidget(category);
    column->addLayout(categoryColumn);

    // A blank name leaves the dialog open. Otherwise the result map carries the name, the kind
    // property of the checked button and the category data.
    auto submit = [dialog, name, group, category] {
        const QString text = name->edit()->text().trimmed();
        if (text.isEmpty()) return;
        QVariantMap chosen;
        chosen[QStringLiteral("name")] = text;
        chosen[QStringLiteral("kind")] = group->checkedButton()->property("kind");
        chosen[QStringLiteral("category")] = category->currentData();
        dialog->finish(chosen);
    };
    QObject::connect(name->edit(), &QLineEdit::returnPressed, dialog, submit);
    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* create = dialog->addFilledAction(QStringLiteral("Create"));
    create->setObjectName(QStringLiteral("submitButton"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    QObject::connect(create, &QPushButton::clicked, dialog, submit);
    host->openDialog(dialog);
    name->edit()->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    if (!result.isValid()) co_return;
    // This check runs after the dialog closes because the user may have switched servers
    // meanwhile, and createChannel acts on whichever server is open.
    if (!isOpenServer(store, serverId)) {
        showNotice(guard, QStringLiteral("The channel wasn't created: its server is no longer open."));
        co_return;
    }
    const QVariantMap chosen = result.toMap();
    const QString channelName = chosen.value(QStringLiteral("name")).toString();
    const QString kind = chosen.value(QStringLiteral("kind")).toString();
    const QVariant categoryValue = chosen.value(QStringLiteral("category"));
    const std::optional<QString> inCategory =
        categoryValue.isValid() ? std::optional<QString>(categoryValue.toString()) : std::nullopt;
    ChatStore* target = &store;
    std::function<QCoro::Task<void>()> action = [target, channelName, kind, inCategory]() {
        return target->createChannel(channelName, kind, inCategory);
    };
    QWidget* opener = guard;
    // A failure of createChannel appears as a notice on the opener's host; nothing appears if the
    // opener has gone.
    co_await runGuarded(opener, action);
}

QCoro::Task<void> showTermsDialog(QWidget* context, QString webAppUrl)
{
    co_await showTermsDialog(context, webAppUrl, kTermsLimit);
}

QCoro::Task<void> showTermsDialog(QWidget* context, QString webAppUrl, std::chrono::milliseconds limit)
{
    QPointer<QWidget> guard = context;
    // The fetch starts before the dialog opens and runs on when it closes;
    // its answer then goes nowhere.
    auto fetch = std::make_shared<QCoro::Task<std::optional<QString>>>(fetchTerms(webAppUrl, limit));
    OverlayHost* host = hostFor(guard);
    if (!host) co_return;

    auto* dialog = new OverlayDialog(QStringLiteral("Terms of use"));
    dialog->setObjectName(QStringLiteral("termsDialog"));
    // The fixed content size keeps the dialog the same size when the spinner page gives way to the
    // text.
    dialog->setFixedContentSize(560, 460);
    auto* stack = new QStackedLayout(dialog->body());
    auto* waiting = new QWidget;
    auto* centre = new QVBoxLayout(waiting);
    centre->addStretch(1);
    centre->addWidget(new Spinner(28, 3), 0, Qt::AlignCenter);
    centre->addStretch(1);
    stack->addWidget(waiting);
    QPushButton* close = dialog->addFilledAction(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("closeButton"));
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    host->openDialog(dialog);

    // The filler runs on its own, so the await below ends as soon as the dialog closes, whether or
    // not the fetch has finished.
    unawaited(showTermsWhenFetched(fetch, dialog, stack, webAppUrl));
    // Close and dismissal both give an invalid result; the value is not used.
    co_await dialogResult(dialog);
}

}  // namespace velmarth::screens
