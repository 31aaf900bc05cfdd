/*
 * Builds two overlay dialogs on a ChatStore: an inbox of reports and feature suggestions to act
 * on, and a form for suggesting a feature that also lists the user's own past suggestions. Each
 * dialog keeps its widgets and flags in a shared_ptr struct (Inbox, SuggestDialog) that callbacks
 * reach through weak_ptrs. Once showInboxDialog or showSuggestDialog returns, late clicks and
 * store signals find nothing to act on, unless a running request still holds the struct. The inbox
 * rebuilds its rows from store->reports and store->suggestions on each ChatStore::changed, keeping
 * row widgets by id. Requests go through runGuarded, with the acting set or the sending flag
 * turning a second press into a no-op.
 */
#include "inbox/inbox_dialog.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/keyed_rows.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/row_keys.h"

#include "async.h"
#include "chat_store.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>

namespace velmarth::screens {

// Formats the time in the given zone as year-month-day hour:minute, each field after the year
// padded to two digits; hour 9 and minute 5 give 09:05.
QString when(UtcTime time, const QTimeZone& zone)
{
    const QDateTime local = time.toDateTime().toTimeZone(zone);
    const QDate date = local.date();
    const QTime clock = local.time();
    auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QString::number(date.year()) + u'-' + two(date.month()) + u'-' + two(date.day()) + u' ' + two(clock.hour())
           + u':' + two(clock.minute());
}

// "approved" and "done" use the accent colour and "declined" the error colour; any other status,
// including an unknown one, shows in amber.
QRgb suggestionStateColor(const QString& status)
{
    if (status == u"approved" || status == u"done") return palette::accent;
    if (status == u"declined") return palette::error;
    return palette::amber;
}

// The reason is quoted only when one was given; without it the text is just "reported by " and the
// reporter's name.
QString reportedByText(const Report& report)
{
    QString text = QStringLiteral("reported by ") + report.reporterUsername;
    if (!report.reason.isEmpty()) text += QStringLiteral(": \"") + report.reason + u'"';
    return text;
}

namespace {

// A run of user text inside rich text: escaped, so it shows as typed.
QString span(const QString& text, QRgb color, bool bold = false)
{
    // Only the text is escaped; the colour comes from the palette through css(), and bold adds one
    // more style rule.
    return QStringLiteral("<span style=\"color:%1;%2\">").arg(css(color), bold ? "font-weight:bold;" : "")
           + text.toHtmlEscaped() + QStringLiteral("</span>");
}

QString preWrapped(const QString& html)
{
    // pre-wrap keeps the user's line breaks and runs of spaces, which rich text would otherwise
    // collapse.
    return QStringLiteral("<div style=\"white-space:pre-wrap\">") + html + QStringLiteral("</div>");
}

}  // namespace

QString reportedMessageHtml(const Report& report)
{
    // The author's name in bold, then the message, both escaped.
    return preWrapped(span(report.authorUsername + QStringLiteral(": "), palette::text, true)
                      + span(report.content, palette::text));
}

QString ownSuggestionHtml(const Suggestion& suggestion)
{
    // The status in its colour inside brackets, then the title, then the admin's note in quotes
    // and muted, if there is one.
    QString html =
        span(QStringLiteral("[") + suggestion.status + QStringLiteral("] "), suggestionStateColor(suggestion.status))
        + span(suggestion.title, palette::text);
    if (!suggestion.adminNote.isEmpty())
        html += span(QStringLiteral("  \"") + suggestion.adminNote + u'"', palette::muted);
    return preWrapped(html);
}

namespace {

constexpr int kInboxWidth = 680;
constexpr int kInboxHeight = 520;
constexpr int kSuggestWidth = 520;
constexpr int kSuggestHeight = 460;
// Character limits for the suggest form; keepWithinCharacters applies them to the title and
// details fields.
constexpr int kTitleLimit = 120;
constexpr int kDetailsLimit = 4000;

QLabel* richLabel(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::RichText);
    label->setFont(monoFont(13));
    label->setWordWrap(true);
    // Selectable, so the reported text can be copied out of the row.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* emptyText(const QString& text, const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(text, 13, palette::muted, false, parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Only the first row goes without its divider.
void showDividers(const std::vector<QWidget*>& rows)
{
    // Runs after each sync, so a row that moves to the top loses its divider and one that moves
    // down gets it back.
    for (size_t i = 0; i < rows.size(); ++i)
        if (auto* rule = rows[i]->findChild<QWidget*>(QStringLiteral("rowDivider"))) rule->setVisible(i > 0);
}

// A row: a divider above, the texts on the left, the buttons on the right.
QWidget* rowFrame(const QString& objectName, QWidget* parent, QVBoxLayout** texts, QHBoxLayout** buttons)
{
    // The row's object name carries its id, e.g. "report-" plus the id. The text column and the
    // button row go back to the caller through the out-parameters.
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* outer = new QVBoxLayout(row);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QFrame* rule = divider(Qt::Horizontal, row);
    rule->setObjectName(QStringLiteral("rowDivider"));
    outer->addWidget(rule);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 10, 0, 10);
    line->setSpacing(12);
    *texts = new QVBoxLayout;
    (*texts)->setSpacing(4);
    // Stretch factor 1 gives the texts the spare width, while the buttons keep their natural size.
    line->addLayout(*texts, 1);
    *buttons = new QHBoxLayout;
    (*buttons)->setSpacing(6);
    line->addLayout(*buttons);
    outer->addLayout(line);
    return row;
}

// ---- the inbox ---------------------------------------------------------------

struct Inbox : std::enable_shared_from_this<Inbox> {
    ChatStore* store = nullptr;
    QPointer<OverlayDialog> dialog;
    QPushButton* reportsTab = nullptr;
    QPushButton* suggestionsTab = nullptr;
    QStackedLayout* tabs = nullptr;
    QStackedLayout* reportPages = nullptr;
    QWidget* noReports = nullptr;
    QWidget* reportList = nullptr;
    // Built with no layout and replaced by addList with one bound to the list's column.
    KeyedRows reportRows{nullptr};
    // Rows in shown order after the last sync; sync uses them to find the row that had focus and
    // to chain the tab order.
    std::vector<QWidget*> reportsShown;
    QStackedLayout* suggestionPages = nullptr;
    QWidget* noSuggestions = nullptr;
    QWidget* suggestionList = nullptr;
    KeyedRows suggestionRows{nullptr};
    std::vector<QWidget*> suggestionsShown;
    QPushButton* closeButton = nullptr;

    // Reports and suggestions with a request under way: a second click sends
    // nothing.
    QSet<QString> acting;

    // False once the dialog has finished or been deleted; callbacks check it before they touch any
    // widget.
    bool open() const { return dialog && !dialog->isFinished(); }
    void selectTab(int index);
    void sync();
    QWidget* reportRow(const QString& id);
    QWidget* suggestionRow(const QString& id);
};

// Reports first, then suggestions; an exception from the first skips the second.
QCoro::Task<void> loadInbox(ChatStore* store)
{
    co_await store->loadReports();
    co_await store->loadSuggestions();
}

void Inbox::selectTab(int index)
{
    tabs->setCurrentIndex(index);
    for (QPushButton* tab : {reportsTab, suggestionsTab}) {
        // True for exactly one tab: index 0 selects reportsTab and index 1 selects suggestionsTab.
        // Each tab's style sheet is rebuilt because its colour depends on the choice.
        const bool selected = (tab == reportsTab) == (index == 0);
        tab->setChecked(selected);
        setItemState(tab, ItemState::Selected, selected);
        // Tab stops at the shown tab only; the arrows reach the other.
        tab->setFocusPolicy(selected ? Qt::StrongFocus : Qt::ClickFocus);
        const QString color = css(selected ? palette::accent : palette::muted);
        tab->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                          " border-bottom: 2px solid %1; padding: 6px 14px; }"
                                          "QPushButton:hover { background: %2; }")
                               .arg(color, css(palette::hover)));
    }
}

// Marks the row's buttons as acting (disabled) or not.
void setActing(Inbox& inbox, const QPointer<QWidget>& row, const QString& key, bool acting)
{
    // The key is recorded even if the row is gone, so `acting` still marks the request as under
    // way. holdFocusOnRow runs before the buttons are disabled, since disabling a focused button
    // would push the focus elsewhere.
    if (acting)
        inbox.acting.insert(key);
    else
        inbox.acting.remove(key);
    if (!alive(row)) return;
    if (acting) holdFocusOnRow(row);
    for (QPushButton* button : row->findChildren<QPushButton*>()) button->setEnabled(!acting);
}

QCoro::Task<void> resolve(std::shared_ptr<Inbox> inbox, QPointer<QWidget> row, QString id)
{
    ChatStore* store = inbox->store;
    const QString key = QStringLiteral("report-") + id;
    // A second click on the same report while its request runs ends here.
    if (inbox->acting.contains(key)) co_return;
    const auto found =
        std::find_if(store->reports.begin(), store->reports.end(), [&](const Report& r) { return r.id == id; });
    if (found == store->reports.end()) co_return;
    // Copied, because the store's list can change while the request is awaited.
    const Report report = *found;
    std::function<QCoro::Task<void>()> action = [store, report]() { return store->resolveReport(report); };
    QWidget* shownOn = row;
    setActing(*inbox, row, key, true);
    co_await runGuarded(shownOn, action);
    // Clears the key so the report can be acted on again if it is still listed.
    setActing(*inbox, row, key, false);
}

QCoro::Task<void> decide(std::shared_ptr<Inbox> inbox, QPointer<QWidget> row, QString id, bool approve)
{
    const QString key = QStringLiteral("suggestion-") + id;
    if (inbox->acting.contains(key)) co_return;
    PromptOptions options;
    options.allowEmpty = true;
    options.action = approve ? QStringLiteral("Approve") : QStringLiteral("Decline");
    const QString title = options.action;
    const QString label = approve ? QStringLiteral("note for building it (optional)")
                                  : QStringLiteral("why not? (optional, they'll see this)");
    QWidget* asker = row;
    // The note is asked for before the suggestion is looked up, so a list that changed while the
    // prompt was up is seen by the lookup below.
    const std::optional<QString> note = co_await promptForText(asker, label, title, options);
    // A cancelled prompt, a closed inbox or a removed row ends without a request.
    if (!note || !inbox->open() || !alive(row)) co_return;
    ChatStore* store = inbox->store;
    const auto found = std::find_if(store->suggestions.begin(), store->suggestions.end(),
                                    [&](const Suggestion& s) { return s.id == id; });
    if (found == store->suggestions.end()) co_return;
    const Suggestion suggestion = *found;
    const QString status = approve ? QStringLiteral("approved") : QStringLiteral("declined");
    const QString text = *note;
    std::function<QCoro::Task<void>()> action = [store, suggestion, status, text]() {
        return store->decideSuggestion(suggestion, status, text);
    };
    // Checked again after the prompt: another decision on the same suggestion may have started
    // while this one was asking.
    if (inbox->acting.contains(key)) co_return;
    QWidget* shownOn = row;
    setActing(*inbox, row, key, true);
    co_await runGuarded(shownOn, action);
    setActing(*inbox, row, key, false);
}

QWidget* Inbox::reportRow(const QString& id)
{
    QVBoxLayout* texts = nullptr;
    QHBoxLayout* buttons = nullptr;
    QWidget* row = rowFrame(QStringLiteral("report-") + id, reportList, &texts, &buttons);
    QLabel* where = plainLabel(QString(), 11.5, palette::muted, false, row);
    where->setObjectName(QStringLiteral("reportWhere"));
    where->setWordWrap(true);
    texts->addWidget(where);
    texts->addWidget(richLabel(QStringLiteral("reportMessage"), row));
    QLabel* by = plainLabel(QString(), 12, palette::amber, false, row);
    by->setObjectName(QStringLiteral("reportedBy"));
    by->setWordWrap(true);
    texts->addWidget(by);
    QPushButton* dealt = textButton(QStringLiteral("mark as dealt with"), false, row);
    dealt->setObjectName(QStringLiteral("resolveButton"));
    buttons->addWidget(dealt, 0, Qt::AlignTop);
    // A weak reference, so a row's handlers do not keep the Inbox alive after the dialog has gone.
    std::weak_ptr<Inbox> weak = weak_from_this();
    QPointer<QWidget> guard(row);
    auto resolveIt = [weak, guard, id] {
        if (auto inbox = weak.lock()) unawaited(resolve(inbox, guard, id));
    };
    QObject::connect(dealt, &QPushButton::clicked, row, resolveIt);
    // The row's menu has one entry, which resolves the report the same way the button does.
    auto menu = [guard, resolveIt] {
        if (!guard) return;
        openRowMenu(guard, {{QStringLiteral("resolve"), QStringLiteral("mark as dealt with")}},
                    [resolveIt](const QString&) { resolveIt(); });
    };
    // Makes the row a keyboard-reachable list item inside reportList, with the menu given for both
    // of its handlers.
    makeKeyboardItem(row, {QAccessible::ListItem, menu, menu, reportList});
    return row;
}

QWidget* Inbox::suggestionRow(const QString& id)
{
    QVBoxLayout* texts = nullptr;
    QHBoxLayout* buttons = nullptr;
    QWidget* row = rowFrame(QStringLiteral("suggestion-") + id, suggestionList, &texts, &buttons);
    QLabel* who = plainLabel(QString(), 11.5, palette::muted, false, row);
    who->setObjectName(QStringLiteral("suggestionWho"));
    who->setWordWrap(true);
    texts->addWidget(who);
    QLabel* title = plainLabel(QString(), 13, palette::text, true, row);
    title->setObjectName(QStringLiteral("suggestionTitle"));
    title->setWordWrap(true);
    texts->addWidget(title);
    QLabel* details = plainLabel(QString(), 13, palette::text, false, row);
    details->setObjectName(QStringLiteral("suggestionDetails"));
    details->setWordWrap(true);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(details);
    QPushButton* decline = textButton(QStringLiteral("decline"), false, row);
    decline->setObjectName(QStringLiteral("declineButton"));
    decline->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(css(palette::error)));
    QPushButton* approve = filledButton(QStringLiteral("approve"), false, row);
    approve->setObjectName(QStringLiteral("approveButton"));
    buttons->addWidget(decline, 0, Qt::AlignTop);
    buttons->addWidget(approve, 0, Qt::AlignTop);
    std::weak_ptr<Inbox> weak = weak_from_this();
    QPointer<QWidget> guard(row);
    // true approves and false declines; the row menu maps its "approve" value to true and any
    // other value to false.
    auto decideIt = [weak, guard, id](bool yes) {
        if (auto inbox = weak.lock()) unawaited(decide(inbox, guard, id, yes));
    };
    QObject::connect(decline, &QPushButton::clicked, row, [decideIt] { decideIt(false); });
    QObject::connect(approve, &QPushButton::clicked, row, [decideIt] { decideIt(true); });
    auto menu = [guard, decideIt] {
        if (!guard) return;
        openRowMenu(guard,
                    {{QStringLiteral("approve"), QStringLiteral("approve")},
                     {QStringLiteral("decline"), QStringLiteral("decline")}},
                    [decideIt](const QString& value) { decideIt(value == QLatin1String("approve")); });
    };
    makeKeyboardItem(row, {QAccessible::ListItem, menu, menu, suggestionList});
    return row;
}

// Follows the store's lists: counts, rows kept by id, the empty texts.
void Inbox::sync()
{
    // changed can still arrive while the Inbox lives on after the dialog has finished; nothing is
    // touched then.
    if (!open()) return;
    reportsTab->setText(QStringLiteral("reports · ") + QString::number(store->reports.size()));
    suggestionsTab->setText(QStringLiteral("suggestions · ") + QString::number(store->suggestions.size()));
    setAccessibleNameIfChanged(reportsTab, QStringLiteral("reports, ") + QString::number(store->reports.size()));
    setAccessibleNameIfChanged(suggestionsTab,
                               QStringLiteral("suggestions, ") + QString::number(store->suggestions.size()));

    for (const Report& report : store->reports) {
        // Reuses the row kept for this id, or builds one through reportRow, then fills its texts
        // from the current report.
        QWidget* row = reportRows.row(report.id, [&] { return reportRow(report.id); });
        row->findChild<QLabel*>(QStringLiteral("reportWhere"))
            ->setText(report.serverName + QStringLiteral(" / #") + report.channelName + QStringLiteral(" · ")
                      + when(report.createdAt));
        auto* message = row->findChild<QLabel*>(QStringLiteral("reportMessage"));
        message->setText(reportedMessageHtml(report));
        const QString quoted = report.authorUsername + QStringLiteral(": ") + report.content;
        // Read as the text it shows, not as the markup behind it.
        setAccessibleNameIfChanged(message, quoted);
        row->findChild<QLabel*>(QStringLiteral("reportedBy"))->setText(reportedByText(report));
        setAccessibleNameIfChanged(row, quoted + QStringLiteral(", ") + reportedByText(report) + QStringLiteral(", ")
                                            + report.serverName + QStringLiteral(" / #") + report.channelName
                                            + QStringLiteral(", ") + when(report.createdAt));
        setAccessibleNameIfChanged(row->findChild<QPushButton*>(QStringLiteral("resolveButton")),
                                   QStringLiteral("Mark ") + report.reporterUsername + QStringLiteral("'s report of ")
                                       + report.authorUsername + QStringLiteral("'s message as dealt with"));
    }
    size_t reportAt = 0;
    // The focused row and its position are read before finish() replaces the list, so
    // keepFocusNear can put the focus back near that spot.
    QWidget* reportHad = rowWithFocus(reportsShown, &reportAt);
    reportsShown = reportRows.finish();
    showDividers(reportsShown);
    // Page 0 is the empty text and page 1 the list.
    reportPages->setCurrentIndex(reportsShown.empty() ? 0 : 1);
    keepFocusNear(reportHad, reportAt, reportsShown, reportsTab);

    for (const Suggestion& suggestion : store->suggestions) {
        QWidget* row = suggestionRows.row(suggestion.id, [&] { return suggestionRow(suggestion.id); });
        row->findChild<QLabel*>(QStringLiteral("suggestionWho"))
            ->setText(suggestion.username + QStringLiteral(" · ") + when(suggestion.createdAt));
        row->findChild<QLabel*>(QStringLiteral("suggestionTitle"))->setText(suggestion.title);
        auto* details = row->findChild<QLabel*>(QStringLiteral("suggestionDetails"));
        details->setText(suggestion.details);
        // Empty details are hidden so they take no space in the row.
        details->setVisible(!suggestion.details.isEmpty());
        QString name = suggestion.title + QStringLiteral(", by ") + suggestion.username + QStringLiteral(", ")
                       + when(suggestion.createdAt);
        if (!suggestion.details.isEmpty()) name += QStringLiteral(": ") + suggestion.details;
        setAccessibleNameIfChanged(row, name);
        const QString which = suggestion.username + QStringLiteral("'s suggestion \"") + suggestion.title + u'"';
        setAccessibleNameIfChanged(row->findChild<QPushButton*>(QStringLiteral("approveButton")),
                                   QStringLiteral("Approve ") + which);
        setAccessibleNameIfChanged(row->findChild<QPushButton*>(QStringLiteral("declineButton")),
                                   QStringLiteral("Decline ") + which);
    }
    size_t suggestionAt = 0;
    QWidget* suggestionHad = rowWithFocus(suggestionsShown, &suggestionAt);
    suggestionsShown = suggestionRows.finish();
    showDividers(suggestionsShown);
    suggestionPages->setCurrentIndex(suggestionsShown.empty() ? 0 : 1);
    keepFocusNear(suggestionHad, suggestionAt, suggestionsShown, suggestionsTab);

    // Tabs, then the rows of the list shown and their buttons, then "Close";
    // rows made after the dialog opened would otherwise follow "Close".
    QWidget* last = chainRows(chainRows(suggestionsTab, reportsShown), suggestionsShown);
    if (closeButton) QWidget::setTabOrder(last, closeButton);
}

// ---- the suggest dialog -----------------------------------------------------

struct SuggestDialog : std::enable_shared_from_this<SuggestDialog> {
    ChatStore* store = nullptr;
    QPointer<OverlayDialog> dialog;
    QLineEdit* title = nullptr;
    QPlainTextEdit* details = nullptr;
    QPushButton* sendButton = nullptr;
    QStackedLayout* pages = nullptr;
    QVBoxLayout* rows = nullptr;
    std::vector<QWidget*> shown;
    // Only the newest load of the user's suggestions is shown.
    int loads = 0;
    // True while a send is under way; send() returns early while it is set.
    bool sending = false;

    bool open() const { return dialog && !dialog->isFinished(); }
    void showOwn(const std::optional<std::vector<Suggestion>>& own);
};

void SuggestDialog::showOwn(const std::optional<std::vector<Suggestion>>& own)
{
    // Each call rebuilds the list from scratch. Old rows are taken out of the layout and hidden at
    // once, and deleted later.
    for (QWidget* row : shown) {
        rows->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    shown.clear();
    // nullopt, from a failed load, and an empty list both show "None yet.".
    if (!own || own->empty()) {
        pages->setCurrentIndex(0);
        return;
    }
    QWidget* list = rows->parentWidget();
    for (const Suggestion& suggestion : *own) {
        QLabel* line = richLabel(QStringLiteral("ownSuggestion-") + suggestion.id, list);
        line->setFont(monoFont(11.5));
        line->setText(ownSuggestionHtml(suggestion));
        QString said = suggestion.status + QStringLiteral(": ") + suggestion.title;
        if (!suggestion.adminNote.isEmpty()) said += QStringLiteral(", note: ") + suggestion.adminNote;
        line->setAccessibleName(said);
        line->setContentsMargins(0, 3, 0, 3);
        // Inserted before the column's last item, so that item stays at the end below the rows.
        rows->insertWidget(rows->count() - 1, line);
        shown.push_back(line);
    }
    pages->setCurrentIndex(1);
}

QCoro::Task<void> loadOwn(std::shared_ptr<SuggestDialog> d)
{
    // Each call takes the next number, and only the newest one may show its answer. If loads 1 and
    // 2 are pending and 1 answers last, 1 != 2 and its list is dropped.
    const int load = ++d->loads;
    std::optional<std::vector<Suggestion>> own;
    try {
        own = co_await d->store->mySuggestions();
    } catch (...) {
        // "None yet." stands for a list that cannot be had.
    }
    // The dialog may have finished while the store was asked; its widgets are then left alone.
    if (!d->open() || load != d->loads) co_return;
    d->showOwn(own);
}

QCoro::Task<void> sendSuggestion(ChatStore* store, QString title, QString details, std::shared_ptr<bool> sent)
{
    // sent turns true only when suggestFeature completes without throwing, which tells send() that
    // the guarded action worked.
    co_await store->suggestFeature(title, details);
    *sent = true;
}

QCoro::Task<void> send(std::shared_ptr<SuggestDialog> d)
{
    const QString title = d->title->text().trimmed();
    // An empty or all-space title sends nothing, and neither does a press while a send is under
    // way.
    if (title.isEmpty() || d->sending) co_return;
    const QString details = d->details->toPlainText().trimmed();
    // One request per press: a second one would file the idea twice.
    d->sending = true;
    d->sendButton->setEnabled(false);
    auto sent = std::make_shared<bool>(false);
    ChatStore* store = d->store;
    std::function<QCoro::Task<void>()> action = [store, title, details, sent]() {
        return sendSuggestion(store, title, details, sent);
    };
    QPointer<QWidget> body = d->dialog ? d->dialog->body() : nullptr;
    QWidget* shownOn = body;
    co_await runGuarded(shownOn, action);
    // If the dialog closed in the meantime, its widgets are not touched.
    if (!d->open()) co_return;
    d->sending = false;
    d->sendButton->setEnabled(true);
    // After a failure both fields keep their text, so the same idea can be sent again.
    if (!*sent) co_return;
    d->title->clear();
    d->details->clear();
    // Reloads the user's list so the new idea shows, with the newest-load rule discarding any
    // older answer.
    unawaited(loadOwn(d));
    if (OverlayHost* host = OverlayHost::of(d->dialog))
        host->showSnackBar(QStringLiteral("Thanks! Your suggestion was sent."));
}

QLabel* counter(const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(QString(), 11, palette::faint, false, parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignRight);
    return label;
}

QLabel* caption(const QString& text, QWidget* parent) { return plainLabel(text, 11.5, palette::muted, false, parent); }

}  // namespace

QCoro::Task<void> showInboxDialog(QWidget* context, ChatStore& store)
{
    // Loading runs before any dialog exists, so the context can go away meanwhile; the guard
    // catches that.
    QPointer<QWidget> guard(context);
    ChatStore* target = &store;
    std::function<QCoro::Task<void>()> load = [target]() { return loadInbox(target); };
    co_await runGuarded(context, load);
    // The dialog opens whether or not loading worked: it shows what the
    // store holds.
    if (!alive(guard)) co_return;
    OverlayHost* host = OverlayHost::of(guard);
    if (!host) co_return;

    auto inbox = std::make_shared<Inbox>();
    inbox->store = &store;
    auto* dialog = new OverlayDialog(QStringLiteral("Inbox"));
    dialog->setObjectName(QStringLiteral("inbox-dialog"));
    dialog->setFixedContentSize(kInboxWidth, kInboxHeight);
    inbox->dialog = dialog;
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* tabRow = new QHBoxLayout;
    tabRow->setSpacing(0);
    std::weak_ptr<Inbox> weak = inbox;
    inbox->reportsTab = new QPushButton(dialog->body());
    inbox->reportsTab->setObjectName(QStringLiteral("reportsTab"));
    inbox->suggestionsTab = new QPushButton(dialog->body());
    inbox->suggestionsTab->setObjectName(QStringLiteral("suggestionsTab"));
    // Both tabs get the same setup. Index 0 is reports and 1 is suggestions, the order in which
    // addList puts their pages into tabs.
    for (QPushButton* tab : {inbox->reportsTab, inbox->suggestionsTab}) {
        tab->setCheckable(true);
        tab->setFont(monoFont(13, true));
        tab->setCursor(Qt::PointingHandCursor);
        tabRow->addWidget(tab);
        const int index = tab == inbox->reportsTab ? 0 : 1;
        makeKeyboardItem(tab, {QAccessible::PageTab,
                               [weak, index] {
                                   if (auto s = weak.lock()) s->selectTab(index);
                               },
                               {},
                               dialog->body(),
                               true});
    }
    tabRow->addStretch(1);
    column->addLayout(tabRow);
    column->addWidget(divider(Qt::Horizontal, dialog->body()));

    auto* pagesArea = new QWidget(dialog->body());
    inbox->tabs = new QStackedLayout(pagesArea);
    // Builds one tab's page: a stack with the empty text as page 0 and the scrolling list as page
    // 1. It also binds the KeyedRows to the list's column.
    auto addList = [&](const QString& emptyTextValue, const QString& emptyName, QStackedLayout** pages, QWidget** empty,
                       QWidget** list, KeyedRows* rows) {
        auto* page = new QWidget(pagesArea);
        *pages = new QStackedLayout(page);
        *empty = emptyText(emptyTextValue, emptyName, page);
        QVBoxLayout* column = nullptr;
        QScrollArea* scroll = scrollingRows(page, &column);
        // Its rows take the focus and scroll themselves into view.
        scroll->setFocusPolicy(Qt::NoFocus);
        *rows = KeyedRows(column);
        *list = scroll->widget();
        (*pages)->addWidget(*empty);
        (*pages)->addWidget(scroll);
        inbox->tabs->addWidget(page);
    };
    addList(QStringLiteral("Nothing reported."), QStringLiteral("noReports"), &inbox->reportPages, &inbox->noReports,
            &inbox->reportList, &inbox->reportRows);
    addList(QStringLiteral("No suggestions waiting."), QStringLiteral("noSuggestions"), &inbox->suggestionPages,
            &inbox->noSuggestions, &inbox->suggestionList, &inbox->suggestionRows);
    column->addWidget(pagesArea, 1);

    QObject::connect(inbox->reportsTab, &QPushButton::clicked, dialog, [weak] {
        if (auto s = weak.lock()) s->selectTab(0);
    });
    QObject::connect(inbox->suggestionsTab, &QPushButton::clicked, dialog, [weak] {
        if (auto s = weak.lock()) s->selectTab(1);
    });
    // Rebuilt in place on every change, also the store's own reloads.
    QObject::connect(&store, &ChatStore::changed, dialog, [weak] {
        if (auto s = weak.lock()) s->sync();
    });
    QPushButton* close = dialog->addFilledAction(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("closeButton"));
    // Finishing with an empty QVariant ends dialogResult, and with it this task.
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    inbox->closeButton = close;

    // The tab and the rows are filled before the dialog opens, so it shows the store's current
    // lists at once.
    inbox->selectTab(0);
    inbox->sync();
    host->openDialog(dialog);
    co_await dialogResult(dialog);
}

QCoro::Task<void> showSuggestDialog(QWidget* context, ChatStore& store)
{
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;

    auto d = std::make_shared<SuggestDialog>();
    d->store = &store;
    auto* dialog = new OverlayDialog(QStringLiteral("Suggest a feature"));
    dialog->setObjectName(QStringLiteral("suggest-dialog"));
    dialog->setFixedContentSize(kSuggestWidth, kSuggestHeight);
    d->dialog = dialog;
    QWidget* body = dialog->body();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    QLabel* note =
        plainLabel(QStringLiteral("Ideas go to the app's admin. If they approve one, it goes on the list to be built."),
                   11.5, palette::muted, false, body);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addSpacing(6);

    const QString titleLabel = QStringLiteral("idea, in a few words");
    column->addWidget(caption(titleLabel, body));
    d->title = new QLineEdit(body);
    d->title->setObjectName(QStringLiteral("suggestionTitleField"));
    d->title->setAccessibleName(titleLabel);
    d->title->setFont(monoFont(13));
    d->title->setMinimumHeight(32);
    column->addWidget(d->title);
    QLabel* titleCount = counter(QStringLiteral("titleCounter"), body);
    column->addWidget(titleCount);

    const QString detailsLabel = QStringLiteral("details (optional)");
    column->addWidget(caption(detailsLabel, body));
    d->details = new QPlainTextEdit(body);
    d->details->setObjectName(QStringLiteral("suggestionDetailsField"));
    d->details->setAccessibleName(detailsLabel);
    d->details->setFont(monoFont(13));
    // Tab moves the focus on instead of typing a tab character.
    d->details->setTabChangesFocus(true);
    const int line = QFontMetrics(d->details->font()).lineSpacing();
    // Between two and four lines of the field's font tall, plus 14 px.
    d->details->setMinimumHeight(2 * line + 14);
    d->details->setMaximumHeight(4 * line + 14);
    column->addWidget(d->details);
    QLabel* detailsCount = counter(QStringLiteral("detailsCounter"), body);
    column->addWidget(detailsCount);

    auto* sendRow = new QHBoxLayout;
    sendRow->addStretch(1);
    d->sendButton = filledButton(QStringLiteral("Send"), false, body);
    d->sendButton->setObjectName(QStringLiteral("sendButton"));
    d->sendButton->setMinimumHeight(32);
    sendRow->addWidget(d->sendButton);
    column->addLayout(sendRow);

    QLabel* heading = plainLabel(QStringLiteral("YOUR SUGGESTIONS"), 11.5, palette::muted, true, body);
    QFont headingFont = heading->font();
    headingFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    heading->setFont(headingFont);
    column->addWidget(heading);
    auto* listArea = new QWidget(body);
    d->pages = new QStackedLayout(listArea);
    QLabel* none = plainLabel(QStringLiteral("None yet."), 11.5, palette::muted, false, listArea);
    none->setObjectName(QStringLiteral("noOwnSuggestions"));
    none->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    d->pages->addWidget(none);
    d->pages->addWidget(scrollingRows(listArea, &d->rows));
    column->addWidget(listArea, 1);

    // Holds the title to 120 and the details to 4000 characters, with the labels under each field
    // as their counters.
    keepWithinCharacters(d->title, kTitleLimit, titleCount);
    keepWithinCharacters(d->details, kDetailsLimit, detailsCount);
    std::weak_ptr<SuggestDialog> weak = d;
    QObject::connect(d->sendButton, &QPushButton::clicked, dialog, [weak] {
        if (auto s = weak.lock()) unawaited(send(s));
    });
    QPushButton* close = dialog->addFilledAction(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("closeButton"));
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });

    // Asked for before the dialog shows; "None yet." until it answers.
    unawaited(loadOwn(d));
    host->openDialog(dialog);
    d->title->setFocus(Qt::OtherFocusReason);
    co_await dialogResult(dialog);
}

}  // namespace velmarth::screens
