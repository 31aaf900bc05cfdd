/*
 * Runs the "New message" overlay dialog: a search field above a stacked area that starts on a
 * spinner and then shows a load error, a "nobody" page or the contact list. showNewDmDialog builds
 * the dialog, starts loadContacts without awaiting it, opens the dialog and awaits its result.
 * loadContacts adds the rows once the store answers, and ContactList::show filters them on each
 * search change through matchingContacts. The loader, the search handler and SearchKeys share
 * ContactList through a shared_ptr, and its QPointer to the dialog tells them whether the dialog
 * still exists. A row's click finishes the dialog with the contact id, and the store then opens
 * that conversation.
 */
#include "dms/new_dm_dialog.h"

#include "common/accessibility.h"
#include "common/avatar.h"
#include "common/eliding_label.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/overlay_host.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "async.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <memory>
#include <set>

namespace velmarth::screens {

std::vector<ConversationContact> matchingContacts(const std::vector<ConversationContact>& contacts,
                                                  const QString& search)
{
    // The match is a case-insensitive substring test on the username against the trimmed search. A
    // blank search keeps every contact, and the order is kept: " Al " matches "alice" and "Sally".
    const QString needle = search.trimmed().toLower();
    std::vector<ConversationContact> out;
    for (const ConversationContact& contact : contacts)
        if (needle.isEmpty() || contact.username.toLower().contains(needle)) out.push_back(contact);
    return out;
}

namespace {

// The dialog's list area; lives as long as the dialog.
struct ContactList {
    QPointer<OverlayDialog> dialog;
    QLineEdit* search = nullptr;
    QStackedLayout* pages = nullptr;
    QWidget* loading = nullptr;
    QWidget* failed = nullptr;
    QWidget* nobody = nullptr;
    QWidget* list = nullptr;
    QVBoxLayout* rows = nullptr;
    std::optional<std::vector<ConversationContact>> contacts;
    std::vector<std::pair<ConversationContact, QWidget*>> rowOf;

    void show()
    {
        // Does nothing before the contacts arrive or after the dialog is gone, so typing during
        // the load leaves the spinner up.
        if (!dialog || !contacts) return;
        const auto matching = matchingContacts(*contacts, search->text());
        std::set<QString> shown;
        for (const ConversationContact& c : matching) shown.insert(c.id);
        // Rows are hidden rather than removed, so clearing the search brings them back in their
        // original order.
        for (auto& [contact, row] : rowOf) row->setVisible(shown.count(contact.id) > 0);
        QWidget* page = matching.empty() ? nobody : list;
        // Announces only on entering the "nobody" page, not on every keystroke while it stays
        // empty. The cast holds because nobody is the label made by centred.
        if (page == nobody && pages->currentWidget() != nobody) announce(dialog, static_cast<QLabel*>(nobody)->text());
        pages->setCurrentWidget(page);
    }

    // The first contact the search leaves, for the Down key in the field.
    QWidget* firstShown() const
    {
        // Null while the spinner, error or "nobody" page is showing, so Down then falls through to
        // the field.
        if (pages->currentWidget() != list) return nullptr;
        for (const auto& [contact, row] : rowOf)
            if (!row->isHidden()) return row;
        return nullptr;
    }
};

// Down in the search field goes on to the contacts it leaves.
class SearchKeys : public QObject {
public:
    SearchKeys(QLineEdit* field, std::shared_ptr<ContactList> ui) : QObject(field), ui_(std::move(ui))
    {
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only a plain Down counts; the keypad modifier is ignored, so the keypad's arrow works
        // too.
        if (key->key() != Qt::Key_Down || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        QWidget* first = ui_->firstShown();
        // Returning false leaves Down to the field's own handling.
        if (!first) return false;
        first->setFocus(Qt::OtherFocusReason);
        return true;
    }

private:
    std::shared_ptr<ContactList> ui_;
};

QWidget* contactRow(const ConversationContact& contact, OverlayDialog* dialog, QWidget* parent)
{
    auto* row = new QPushButton(parent);
    row->setObjectName(QStringLiteral("contact-") + contact.id);
    row->setAccessibleName(contact.username);
    row->setFlat(true);
    row->setCursor(Qt::PointingHandCursor);
    row->setFixedHeight(40);
    row->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"
                                      "QPushButton:hover, QPushButton:focus { background: %1; }")
                           .arg(css(palette::hover)));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 0, 8, 0);
    line->setSpacing(10);
    auto* avatar = new UserAvatar(contact.id, contact.username, 24, row);
    // Clicks on the avatar and the name go through to the row's button.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(avatar);
    auto* name = new ElidingLabel(row);
    name->setObjectName(QStringLiteral("contactName"));
    name->setFont(monoFont(13));
    name->setFullText(contact.username);
    // A style sheet: the row's own sheet would override a palette colour.
    name->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::userColor(contact.id).name()));
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(name, 1);
    const QString id = contact.id;
    // The dialog is the context, so the connection ends if the dialog is destroyed first.
    QObject::connect(row, &QPushButton::clicked, dialog, [dialog, id] { dialog->finish(id); });
    makeKeyboardItem(row, {.role = QAccessible::ListItem, .activate = [row] { row->click(); }, .group = parent});
    return row;
}

QCoro::Task<void> loadContacts(std::shared_ptr<ContactList> ui, ChatStore* store)
{
    std::optional<std::vector<ConversationContact>> loaded;
    try {
        // Any exception leaves loaded empty, which shows the failed page below.
        loaded = co_await store->dmContacts();
    } catch (...) {
    }
    // The dialog closed while loading; the shared ContactList still exists, but its widgets are
    // not touched.
    if (!ui->dialog) co_return;
    if (!loaded) {
        ui->pages->setCurrentWidget(ui->failed);
        alertError(ui->failed);
        co_return;
    }
    ui->contacts = *loaded;
    for (const ConversationContact& contact : *loaded) {
        QWidget* row = contactRow(contact, ui->dialog, ui->rows->parentWidget());
        // Inserts before the last item, the stretch added when the list was built, so the rows
        // stay packed at the top in load order.
        ui->rows->insertWidget(ui->rows->count() - 1, row);
        ui->rowOf.emplace_back(contact, row);
    }
    ui->show();
}

QLabel* centred(const QString& text, QRgb color, QWidget* parent)
{
    QLabel* label = plainLabel(text, 12, color, false, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QCoro::Task<void> showNewDmDialog(QWidget* context, ChatStore& store)
{
    QPointer<QWidget> guard(context);
    // Without a context widget or an overlay host, nothing is shown and the task ends at once.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;

    auto ui = std::make_shared<ContactList>();
    auto* dialog = new OverlayDialog(QStringLiteral("New message"));
    dialog->setObjectName(QStringLiteral("newDmDialog"));
    dialog->setFixedContentSize(380, 420);
    ui->dialog = dialog;
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    ui->search = new QLineEdit(dialog->body());
    ui->search->setObjectName(QStringLiteral("dmSearchField"));
    ui->search->setPlaceholderText(QStringLiteral("search"));
    ui->search->setAccessibleName(QStringLiteral("search"));
    column->addWidget(ui->search);
    QLabel* note = plainLabel(QStringLiteral("You can message anyone you share a server with."), 11.5, palette::muted,
                              false, dialog->body());
    note->setWordWrap(true);
    column->addWidget(note);

    auto* area = new QWidget(dialog->body());
    ui->pages = new QStackedLayout(area);
    ui->loading = new QWidget(area);
    ui->loading->setObjectName(QStringLiteral("contactsLoading"));
    auto* loadingColumn = new QVBoxLayout(ui->loading);
    loadingColumn->addWidget(new Spinner(28, 3, ui->loading), 0, Qt::AlignCenter);
    ui->failed = centred(QStringLiteral("Couldn't load people."), palette::error, area);
    ui->failed->setObjectName(QStringLiteral("contactsFailed"));
    ui->nobody = centred(QStringLiteral("Nobody here yet."), palette::muted, area);
    ui->nobody->setObjectName(QStringLiteral("contactsEmpty"));
    auto* scroll = new QScrollArea(area);
    scroll->setObjectName(QStringLiteral("contactList"));
    // The rows take the focus, not the area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setAccessibleName(QStringLiteral("People"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* list = new QWidget(scroll);
    setAccessibleRole(list, QAccessible::List);
    list->setAccessibleName(QStringLiteral("People"));
    ui->rows = new QVBoxLayout(list);
    ui->rows->setContentsMargins(0, 0, 0, 0);
    ui->rows->setSpacing(0);
    ui->rows->addStretch(1);
    scroll->setWidget(list);
    ui->list = scroll;
    // The spinner page is made current first; the others wait for loadContacts and show.
    for (QWidget* page : {ui->loading, ui->failed, ui->nobody, ui->list}) ui->pages->addWidget(page);
    ui->pages->setCurrentWidget(ui->loading);
    column->addWidget(area, 1);
    QObject::connect(ui->search, &QLineEdit::textChanged, dialog, [ui] { ui->show(); });
    // SearchKeys takes the field as its parent and is destroyed with it.
    new SearchKeys(ui->search, ui);

    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });

    // The list is asked for once per opening, before the dialog shows.
    unawaited(loadContacts(ui, &store));
    host->openDialog(dialog);
    ui->search->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    // Ends on Cancel, which finishes with an invalid QVariant, and also when the context widget no
    // longer exists.
    if (!result.isValid() || !alive(guard)) co_return;
    const QString userId = result.toString();
    QWidget* shownOn = guard;
    // As with a tapped tile, an open drawer is closed, and failures then show on the host.
    if (OverlayHost* current = OverlayHost::of(guard); current && current->drawer()) {
        shownOn = current;
        current->closeDrawer();
    }
    ChatStore* target = &store;
    std::function<QCoro::Task<void>()> action = [target, userId]() { return target->openDm(userId); };
    co_await runGuarded(shownOn, action);
}

}  // namespace velmarth::screens
