/*
 * Builds two overlay dialogs: one creates invite links for the open server and lists or revokes
 * its active invites, and the other reads an invite link, previews the server it leads to and
 * joins it. Each dialog keeps its state in a struct held by a shared_ptr. Button and combo signals
 * capture only a weak_ptr to it, while each coroutine holds the shared_ptr and checks open() after
 * every await before it touches a widget. Every state change is followed by redraw, which derives
 * all text, visibility, enabled flags and accessible names from the struct. Failures are stored as
 * error text, shown by redraw, then read out by alert or alertError.
 */
#include "manage/invite_dialogs.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/keyed_rows.h"
#include "common/overlay_host.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/row_keys.h"

#include "api.h"
#include "async.h"
#include "clock.h"
#include "chat_store.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

namespace velmarth::screens {

// Values are minutes, passed as such to createInvite; nullopt is the "Never" entry. Built once on
// first call and returned by reference, so callers must not expect a copy per call.
const std::vector<InviteChoice>& inviteExpiryChoices()
{
    static const std::vector<InviteChoice> choices{{30, QStringLiteral("30 minutes")},
                                                   {60, QStringLiteral("1 hour")},
                                                   {1440, QStringLiteral("1 day")},
                                                   {10080, QStringLiteral("7 days")},
                                                   {std::nullopt, QStringLiteral("Never")}};
    return choices;
}

// Values are use counts; nullopt is the "No limit" entry, which choiceBox stores as an invalid
// QVariant.
const std::vector<InviteChoice>& inviteUseChoices()
{
    static const std::vector<InviteChoice> choices{{1, QStringLiteral("1 use")},
                                                   {5, QStringLiteral("5 uses")},
                                                   {10, QStringLiteral("10 uses")},
                                                   {25, QStringLiteral("25 uses")},
                                                   {std::nullopt, QStringLiteral("No limit")}};
    return choices;
}

// Builds the row's detail text from use counts and time left, e.g. uses 3 with maxUses 10 gives "3
// of 10 uses", and without maxUses "3 uses".
QString describe(const InviteInfo& invite, UtcTime now)
{
    QString line = QString::number(invite.uses);
    if (invite.maxUses) line += QStringLiteral(" of ") + QString::number(*invite.maxUses);
    line += QStringLiteral(" uses");
    if (!invite.expiresAt) return line + QStringLiteral(" · never expires");
    // Whole units, truncated toward zero; an expired invite still reads 1m.
    constexpr int64_t kMinute = 60'000'000;
    // Microseconds left; negative once expiresAt has passed.
    const int64_t left = invite.expiresAt->micros() - now.micros();
    QString rest;
    // Picks the largest whole unit with integer division: 47 hours left gives 47h/24h = 1, so
    // "1d"; 90 minutes gives 0 days and 1 hour, so "1h"; 30 seconds gives 0 minutes, clamped up to
    // "1m".
    if (left / (24 * 60 * kMinute) >= 1)
        rest = QString::number(left / (24 * 60 * kMinute)) + QStringLiteral("d");
    else if (left / (60 * kMinute) >= 1)
        rest = QString::number(left / (60 * kMinute)) + QStringLiteral("h");
    else
        rest = QString::number(std::clamp<int64_t>(left / kMinute, 1, 59)) + QStringLiteral("m");
    return line + QStringLiteral(" · expires in ") + rest;
}

// alreadyMember takes precedence over the count; only a count of exactly 1 is singular, so 0 reads
// "0 members".
QString previewMembersText(const InvitePreview& preview)
{
    if (preview.alreadyMember) return QStringLiteral("You're already a member.");
    return QString::number(preview.memberCount)
           + (preview.memberCount == 1 ? QStringLiteral(" member") : QStringLiteral(" members"));
}

namespace {

constexpr int kInviteWidth = 460;
constexpr int kInviteHeight = 440;
constexpr int kJoinWidth = 400;

// The copy and check marks of the copy button, drawn so that they need no
// icon font.
QIcon markIcon(bool check, QRgb color)
{
    // Drawn at twice the logical size with a device pixel ratio of 2, so the icon lays out as
    // 14×14 but stays sharp on high-density screens.
    const qreal ratio = 2;
    QPixmap pixmap(QSize(14, 14) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // Transparent fill so only the strokes show over the button's background.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgb(color), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (check) {
        QPainterPath tick;
        tick.moveTo(2.5, 7.5);
        tick.lineTo(5.5, 10.5);
        tick.lineTo(11.5, 3.5);
        p.drawPath(tick);
    } else {
        // The copy mark is a front square plus an L-shaped polyline tracing only the visible edges
        // of a second square behind it.
        p.drawRect(QRectF(4.5, 1.5, 8, 8));
        p.drawPolyline(QPolygonF(
            {QPointF(2.5, 4.5), QPointF(1.5, 4.5), QPointF(1.5, 12.5), QPointF(9.5, 12.5), QPointF(9.5, 11.5)}));
    }
    return QIcon(pixmap);
}

// Starts empty and hidden; only showError makes it visible.
QLabel* errorLabel(const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(QString(), 12, palette::error, false, parent);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    label->hide();
    return label;
}

// nullopt clears and hides the label; any set value, even an empty string, makes it visible.
void showError(QLabel* label, const std::optional<QString>& error)
{
    label->setText(error.value_or(QString()));
    label->setVisible(error.has_value());
}

// Each item carries its value as qlonglong data, or an invalid QVariant for nullopt. The item
// equal to initial is selected, so a nullopt initial selects the "Never" or "No limit" entry; if
// nothing matches, the combo keeps its first item.
QComboBox* choiceBox(const std::vector<InviteChoice>& choices, std::optional<int64_t> initial, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setFont(monoFont(13));
    box->setMinimumHeight(32);
    for (const auto& [value, label] : choices) {
        box->addItem(label, value ? QVariant::fromValue<qlonglong>(*value) : QVariant());
        if (value == initial) box->setCurrentIndex(box->count() - 1);
    }
    return box;
}

// Inverse of choiceBox's item data: an invalid QVariant maps back to nullopt.
std::optional<int64_t> choiceOf(const QComboBox* box)
{
    const QVariant value = box->currentData();
    if (!value.isValid()) return std::nullopt;
    return value.toLongLong();
}

// ---- the invite dialog -------------------------------------------------------

const QString kServerNotOpen = QStringLiteral("This server is no longer open.");

// State shared by the invite dialog's coroutines, signal handlers and redraw. It is owned by
// shared_ptr; widgets reach it only through weak_ptr captures.
struct InviteDialog {
    ChatStore* store = nullptr;
    QString serverId;  // the server it was opened for
    QPointer<OverlayDialog> dialog;
    QSet<QString> revoking;  // invite ids with a revocation under way

    // Defaults match the "1 day" and "5 uses" entries so choiceBox preselects them.
    std::optional<int64_t> expiry = 1440;
    std::optional<int64_t> useLimit = 5;
    // Set only from a successful create; the link is shown once and replaced by the next one.
    std::optional<QString> link;
    bool copied = false;
    bool busy = false;
    std::optional<QString> error;
    // nullopt until the first successful load, which keeps the loading page shown.
    std::optional<std::vector<InviteInfo>> invites;

    QWidget* linkArea = nullptr;
    QLabel* linkText = nullptr;
    QPushButton* copyButton = nullptr;
    QPushButton* createButton = nullptr;
    QLabel* errorText = nullptr;
    QPushButton* doneButton = nullptr;
    QStackedLayout* pages = nullptr;
    QWidget* loading = nullptr;
    QWidget* empty = nullptr;
    QWidget* list = nullptr;
    // Rows keyed by invite id, so a redraw reuses the widget of an invite it already shows.
    KeyedRows inviteRows{nullptr};
    std::vector<QWidget*> shownRows;

    // dialog is a QPointer, so this is false once the dialog is deleted as well as once it has
    // finished.
    bool open() const { return dialog && !dialog->isFinished(); }
    // The store acts on the open server: another one open now would be
    // changed under this one's title.
    bool serverStillOpen()
    {
        // Only sets the error; each caller redraws (and may alert) afterwards.
        if (isOpenServer(*store, serverId)) return true;
        error = kServerNotOpen;
        return false;
    }
    void redraw(const std::shared_ptr<InviteDialog>& self);
    QWidget* inviteRow(const std::shared_ptr<InviteDialog>& self, const QString& id);
    // The error just set, read out at once; `field` takes the focus.
    void alert(QWidget* field = nullptr)
    {
        if (errorText && error) alertError(errorText, field);
    }
};

// Reloads the active invites and redraws; on a server change it only shows the error, without an
// alert.
QCoro::Task<void> refreshInvites(std::shared_ptr<InviteDialog> d)
{
    if (!d->serverStillOpen()) {
        if (d->open()) d->redraw(d);
        co_return;
    }
    // The exception is captured rather than handled in the catch so that the open() check runs
    // first: the dialog may have closed during the await.
    std::optional<std::vector<InviteInfo>> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await d->store->listInvites();
    } catch (...) {
        failure = std::current_exception();
    }
    // After the await the dialog may be gone; d itself is still alive because this frame holds it.
    if (!d->open()) co_return;
    // On failure the previous list stays; if none was loaded yet, the loading page stays under the
    // error.
    if (failure)
        d->error = failureText(failure);
    else
        d->invites = std::move(loaded);
    d->redraw(d);
    if (failure) d->alert();
}

// The busy flag makes repeated clicks while a create is pending do nothing.
QCoro::Task<void> createInvite(std::shared_ptr<InviteDialog> d)
{
    if (d->busy) co_return;
    // A stale error from an earlier action is dropped before this attempt.
    d->error.reset();
    if (!d->serverStillOpen()) {
        d->redraw(d);
        d->alert();
        co_return;
    }
    // redraw disables the create button for as long as busy is set.
    d->busy = true;
    d->redraw(d);
    // Disabling the button moved the focus on; unless the user moves it
    // meanwhile, the new link takes it.
    const QPointer<QWidget> focusWhileBusy = QApplication::focusWidget();
    // The choices are read at click time; changing a combo during the request affects only the
    // next link.
    const std::optional<int64_t> minutes = d->expiry;
    const std::optional<int64_t> uses = d->useLimit;
    std::optional<CreatedInvite> created;
    std::exception_ptr failure;
    try {
        created = co_await d->store->createInvite(minutes, uses);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!d->open()) co_return;
    // created is empty only when the call threw, so failure is set in the else branch.
    if (created) {
        d->link = created->link;
        // A new link has not been copied yet, so the button returns to "Copy".
        d->copied = false;
        d->redraw(d);
        if (QApplication::focusWidget() == focusWhileBusy || !QApplication::focusWidget())
            d->linkText->setFocus(Qt::OtherFocusReason);
        // Reloads the list so the new invite shows; busy stays set through this, keeping the
        // button disabled.
        co_await refreshInvites(d);
    } else {
        d->error = failureText(failure);
    }
    // Checked again because the refresh also awaited.
    if (!d->open()) co_return;
    d->busy = false;
    d->redraw(d);
    // On failure the focus goes to the create button so a retry is one key away.
    if (!created) d->alert(d->createButton);
}

QCoro::Task<void> revokeInvite(std::shared_ptr<InviteDialog> d, QString inviteId)
{
    // A second click while the first is under way sends nothing.
    if (d->revoking.contains(inviteId)) co_return;
    if (!d->serverStillOpen()) {
        d->redraw(d);
        d->alert();
        co_return;
    }
    // Inserted before the redraw so that row's Revoke button is disabled while the request runs.
    d->revoking.insert(inviteId);
    // The row is found by the object name inviteRow gives it, "invite-" plus the id.
    if (d->dialog) holdFocusOnRow(d->dialog->findChild<QWidget*>(QStringLiteral("invite-") + inviteId));
    d->redraw(d);
    std::exception_ptr failure;
    try {
        co_await d->store->revokeInvite(inviteId);
    } catch (...) {
        failure = std::current_exception();
    }
    // Removed before the open() check so the set stays accurate whatever happens to the dialog.
    d->revoking.remove(inviteId);
    if (!d->open()) co_return;
    if (failure) {
        d->error = failureText(failure);
        d->redraw(d);
        d->alert();
        co_return;
    }
    // On success the row disappears only when the reloaded list no longer holds the invite.
    co_await refreshInvites(d);
}

// Does nothing until a link exists; the clipboard is written before the open() check, so the copy
// happens even if the dialog has just closed.
void copyLink(const std::shared_ptr<InviteDialog>& d)
{
    if (!d->link) return;
    QGuiApplication::clipboard()->setText(*d->link);
    if (!d->open()) return;
    // copied stays true until a new link arrives and createInvite resets it.
    d->copied = true;
    d->redraw(d);
    announce(d->copyButton, QStringLiteral("Invite link copied"));
}

// Builds an empty row once per invite id; redraw fills its labels, finding them by the object
// names set here, so those names must stay in step with redraw.
QWidget* InviteDialog::inviteRow(const std::shared_ptr<InviteDialog>& self, const QString& id)
{
    auto* row = new QWidget(list);
    row->setObjectName(QStringLiteral("invite-") + id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* creator = plainLabel(QString(), 13, palette::text, false, row);
    creator->setObjectName(QStringLiteral("inviteCreator"));
    creator->setWordWrap(true);
    QLabel* detail = plainLabel(QString(), 11.5, palette::muted, false, row);
    detail->setObjectName(QStringLiteral("inviteLine"));
    texts->addWidget(creator);
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    QPushButton* revoke = textButton(QStringLiteral("Revoke"), false, row);
    revoke->setObjectName(QStringLiteral("revokeButton"));
    line->addWidget(revoke, 0, Qt::AlignVCenter);
    // A weak_ptr so the row's handlers do not keep the dialog state alive; once it is gone, a
    // click does nothing.
    std::weak_ptr<InviteDialog> weak = self;
    auto revokeIt = [weak, id] {
        if (auto d = weak.lock()) unawaited(revokeInvite(d, id));
    };
    // row is the connection context, so the connection ends when the row is deleted.
    QObject::connect(revoke, &QPushButton::clicked, row, revokeIt);
    // Enter and the menu key offer the row's one action; revoking takes a
    // second key, as it takes a click.
    QPointer<QWidget> guard(row);
    auto menu = [guard, revokeIt] {
        if (!guard) return;
        openRowMenu(guard, {{QStringLiteral("revoke"), QStringLiteral("Revoke")}},
                    [revokeIt](const QString&) { revokeIt(); });
    };
    makeKeyboardItem(row, {QAccessible::ListItem, menu, menu, list});
    return row;
}

// Rebuilds every widget property from the struct, so it can be called after any change, any number
// of times.
void InviteDialog::redraw(const std::shared_ptr<InviteDialog>& self)
{
    linkArea->setVisible(link.has_value());
    linkText->setText(link.value_or(QString()));
    // The link itself is what a screen reader reads (and can copy from).
    setAccessibleNameIfChanged(linkText, link.value_or(QStringLiteral("Invite link")));
    const QString copyLabel = copied ? QStringLiteral("Copied") : QStringLiteral("Copy");
    copyButton->setText(copyLabel);
    setAccessibleNameIfChanged(copyButton,
                               copied ? QStringLiteral("Invite link copied") : QStringLiteral("Copy invite link"));
    // The icon is redrawn each time so it follows the copied flag.
    copyButton->setIcon(markIcon(copied, palette::accent));

    // The button's accessible name tracks its changing text.
    createButton->setText(link ? QStringLiteral("Create another link") : QStringLiteral("Create invite link"));
    createButton->setAccessibleName(createButton->text());
    createButton->setEnabled(!busy);
    showError(errorText, error);

    // Until the first load succeeds only the loading page shows, and rows, focus and tab order are
    // left as they are.
    if (!invites) {
        pages->setCurrentWidget(loading);
        return;
    }
    // Before the list can hide: the focused row's place, for its neighbour.
    size_t at = 0;
    QWidget* had = rowWithFocus(shownRows, &at);
    pages->setCurrentWidget(invites->empty() ? empty : list);
    // One clock reading for all rows, so their expiry texts agree.
    const UtcTime now = store->clock().now();
    for (const InviteInfo& invite : *invites) {
        // The factory lambda runs only when no row exists yet for this id.
        QWidget* row = inviteRows.row(invite.id, [&] { return inviteRow(self, invite.id); });
        const QString creator = QStringLiteral("Created by ") + invite.createdByUsername;
        const QString line = describe(invite, now);
        row->findChild<QLabel*>(QStringLiteral("inviteCreator"))->setText(creator);
        row->findChild<QLabel*>(QStringLiteral("inviteLine"))->setText(line);
        auto* revoke = row->findChild<QPushButton*>(QStringLiteral("revokeButton"));
        // Only the invite being revoked has its button disabled; the others stay usable.
        revoke->setEnabled(!revoking.contains(invite.id));
        // The rows look alike: each says which invite it is.
        const QString which =
            QStringLiteral("invite created by ") + invite.createdByUsername + QStringLiteral(", ") + line;
        setAccessibleNameIfChanged(row, creator + QStringLiteral(", ") + line);
        setAccessibleNameIfChanged(revoke, QStringLiteral("Revoke ") + which);
    }
    // shownRows keeps the rows of this pass; the next redraw searches it for the focused row.
    shownRows = inviteRows.finish();
    // createButton is handed over as the fallback place for the focus.
    keepFocusNear(had, at, shownRows, createButton);
    // Rows made after the dialog opened would come after "Done".
    QWidget::setTabOrder(chainRows(createButton, shownRows), doneButton);
}

// ---- the join dialog ---------------------------------------------------------

struct JoinDialog {
    // State shared by the join dialog's coroutines, signal handlers and redraw, owned by
    // shared_ptr like InviteDialog.
    ChatStore* store = nullptr;
    QPointer<OverlayDialog> dialog;

    // Set together with preview, so join uses the token that was previewed, not whatever the field
    // holds later.
    std::optional<QString> token;
    std::optional<InvitePreview> preview;
    bool busy = false;
    std::optional<QString> error;

    LabeledField* field = nullptr;
    QWidget* previewArea = nullptr;
    QLabel* serverName = nullptr;
    QLabel* members = nullptr;
    QLabel* errorText = nullptr;
    QPushButton* mainButton = nullptr;

    bool open() const { return dialog && !dialog->isFinished(); }
    void redraw();
};

// Before a preview only the field shows and the button reads "Continue"; afterwards only the
// preview shows, and the button reads "Join server", or "Open server" when already a member.
void JoinDialog::redraw()
{
    field->setVisible(!preview);
    previewArea->setVisible(preview.has_value());
    if (preview) {
        serverName->setText(preview->serverName);
        members->setText(previewMembersText(*preview));
    }
    showError(errorText, error);
    QString label = QStringLiteral("Continue");
    if (preview) label = preview->alreadyMember ? QStringLiteral("Open server") : QStringLiteral("Join server");
    mainButton->setText(label);
    mainButton->setAccessibleName(label);
    mainButton->setEnabled(!busy);
}

// Reads the token from the field and fetches a preview; once a preview exists, further calls (such
// as Enter in the hidden field) do nothing.
QCoro::Task<void> lookUp(std::shared_ptr<JoinDialog> d)
{
    if (d->busy || d->preview) co_return;
    const std::optional<QString> token = parseInviteToken(d->field->edit()->text());
    // A text that does not parse is rejected locally, without any request.
    if (!token) {
        d->error = QStringLiteral("That doesn't look like an invite link.");
        d->redraw();
        alertError(d->errorText, d->field->edit());
        co_return;
    }
    d->busy = true;
    d->error.reset();
    d->redraw();
    // The token is copied so it is the one stored with the preview even if the field changes
    // during the await.
    const QString asked = *token;
    std::optional<InvitePreview> preview;
    std::exception_ptr failure;
    try {
        preview = co_await d->store->previewInvite(asked);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!d->open()) co_return;
    if (preview) {
        d->preview = preview;
        d->token = asked;
    } else {
        d->error = failureText(failure);
    }
    // busy is cleared in both outcomes so the button is enabled again.
    d->busy = false;
    d->redraw();
    // The field hides with the preview and the disabled button lost focus
    // while busy: without this, Enter would land on "Cancel".
    if (d->preview) {
        d->mainButton->setFocus(Qt::OtherFocusReason);
        // The preview took the field's place without taking the focus.
        announce(d->mainButton, QStringLiteral("You've been invited to join ") + d->preview->serverName
                                    + QStringLiteral(". ") + previewMembersText(*d->preview));
    } else {
        alertError(d->errorText, d->field->edit());
    }
}

// Accepts the previewed invite; it requires a token, which exists only after a successful lookUp.
QCoro::Task<void> join(std::shared_ptr<JoinDialog> d)
{
    if (d->busy || !d->token) co_return;
    d->busy = true;
    d->error.reset();
    d->redraw();
    const QString token = *d->token;
    std::exception_ptr failure;
    try {
        co_await d->store->acceptInvite(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!d->open()) co_return;
    if (!failure) {
        // On success the dialog closes; busy is left set because nothing is shown any more.
        d->dialog->finish(QVariant());
        co_return;
    }
    d->error = failureText(failure);
    d->busy = false;
    d->redraw();
    // On failure the button is enabled again and the focus returns to it for a retry.
    alertError(d->errorText, d->mainButton);
}

}  // namespace

// Opens the invite dialog for the store's current server and resumes once it closes. Without an
// overlay host it returns without showing anything.
QCoro::Task<void> showInviteDialog(QWidget* context, ChatStore& store)
{
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;

    auto d = std::make_shared<InviteDialog>();
    d->store = &store;
    // The id is taken once at opening; serverStillOpen compares against it before each action.
    d->serverId = store.current ? store.current->summary.id : QString();
    const QString serverName = store.current ? store.current->summary.name : QString();
    auto* dialog = new OverlayDialog(QStringLiteral("Invite friends to ") + serverName);
    dialog->setObjectName(QStringLiteral("inviteDialog"));
    dialog->setFixedContentSize(kInviteWidth, kInviteHeight);
    // Kept as a QPointer so open() notices when the dialog is deleted.
    d->dialog = dialog;

    auto* outer = new QVBoxLayout(dialog->body());
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* column = nullptr;
    // scrollingRows hands back the column inside the scroll area through the out-parameter.
    QScrollArea* scroll = scrollingRows(dialog->body(), &column);
    // Its content takes the focus and scrolls itself into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    QWidget* content = scroll->widget();
    // The sections take their own closing stretch, after the list.
    delete column->takeAt(0);
    // The sections below are stacked in this column in display order: link area, choices, create
    // button, error, then the list.
    column->setSpacing(12);

    // The new link, shown once.
    d->linkArea = new QWidget(content);
    auto* linkColumn = new QVBoxLayout(d->linkArea);
    linkColumn->setContentsMargins(0, 0, 0, 0);
    linkColumn->setSpacing(6);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(8);
    auto* box = new QFrame(d->linkArea);
    box->setObjectName(QStringLiteral("inviteLinkBox"));
    box->setStyleSheet(QStringLiteral("QFrame#inviteLinkBox { background: %1; border: 1px solid %2; }")
                           .arg(css(palette::ink), css(palette::rule)));
    auto* boxLine = new QVBoxLayout(box);
    boxLine->setContentsMargins(10, 8, 10, 8);
    d->linkText = plainLabel(QString(), 13, palette::text, false, box);
    d->linkText->setObjectName(QStringLiteral("inviteLink"));
    d->linkText->setWordWrap(true);
    // Selectable text so the link can be copied by hand as well as with the button.
    d->linkText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    d->linkText->setAccessibleDescription(QStringLiteral("Invite link"));
    boxLine->addWidget(d->linkText);
    linkRow->addWidget(box, 1);
    d->copyButton = textButton(QStringLiteral("Copy"), false, d->linkArea);
    d->copyButton->setObjectName(QStringLiteral("copyButton"));
    linkRow->addWidget(d->copyButton, 0, Qt::AlignVCenter);
    linkColumn->addLayout(linkRow);
    QLabel* once = plainLabel(QStringLiteral("Copy it now: for security, a link can only be shown once. Anyone with "
                                             "it can join until it expires or runs out of uses."),
                              12, palette::muted, false, d->linkArea);
    once->setWordWrap(true);
    linkColumn->addWidget(once);
    column->addWidget(d->linkArea);

    // The choices for the next link.
    auto* choices = new QHBoxLayout;
    choices->setSpacing(12);
    auto addChoice = [&](const QString& label, const QString& name, const std::vector<InviteChoice>& values,
                         std::optional<int64_t> initial) {
        auto* part = new QVBoxLayout;
        part->setSpacing(4);
        QLabel* caption = plainLabel(label, 11.5, palette::muted, false, content);
        part->addWidget(caption);
        QComboBox* combo = choiceBox(values, initial, content);
        // A screen reader names a drop-down by its label and reads its choice.
        caption->setBuddy(combo);
        combo->setObjectName(name);
        combo->setAccessibleName(label);
        part->addWidget(combo);
        choices->addLayout(part, 1);
        return combo;
    };
    QComboBox* expiryBox =
        addChoice(QStringLiteral("Expire after"), QStringLiteral("expiryBox"), inviteExpiryChoices(), d->expiry);
    QComboBox* usesBox =
        addChoice(QStringLiteral("Max uses"), QStringLiteral("usesBox"), inviteUseChoices(), d->useLimit);
    column->addLayout(choices);
    // All handlers below capture this weak_ptr; with dialog as the connection context, they stop
    // when the dialog is destroyed.
    std::weak_ptr<InviteDialog> weak = d;
    // A change only updates the struct; nothing shown depends on it until the next create, so no
    // redraw is needed.
    QObject::connect(expiryBox, &QComboBox::currentIndexChanged, dialog, [weak, expiryBox] {
        if (auto s = weak.lock()) s->expiry = choiceOf(expiryBox);
    });
    QObject::connect(usesBox, &QComboBox::currentIndexChanged, dialog, [weak, usesBox] {
        if (auto s = weak.lock()) s->useLimit = choiceOf(usesBox);
    });

    d->createButton = filledButton(QStringLiteral("Create invite link"), false, content);
    d->createButton->setObjectName(QStringLiteral("createInviteButton"));
    d->createButton->setMinimumHeight(32);
    column->addWidget(d->createButton);
    d->errorText = errorLabel(QStringLiteral("inviteError"), content);
    column->addWidget(d->errorText);

    // The active invites.
    column->addWidget(divider(Qt::Horizontal, content));
    QLabel* heading = plainLabel(QStringLiteral("ACTIVE INVITES"), 12, palette::muted, false, content);
    QFont headingFont = heading->font();
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    column->addWidget(heading);
    auto* listArea = new QWidget(content);
    d->pages = new QStackedLayout(listArea);
    d->loading = new QWidget(listArea);
    d->loading->setObjectName(QStringLiteral("invitesLoading"));
    auto* loadingLine = new QHBoxLayout(d->loading);
    loadingLine->setContentsMargins(0, 8, 0, 8);
    loadingLine->addWidget(new Spinner(22, 2, d->loading), 0, Qt::AlignCenter);
    d->empty = plainLabel(QStringLiteral("No active invites."), 13, palette::muted, false, listArea);
    d->empty->setObjectName(QStringLiteral("invitesEmpty"));
    d->list = new QWidget(listArea);
    d->list->setObjectName(QStringLiteral("invitesList"));
    auto* rows = new QVBoxLayout(d->list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    d->inviteRows = KeyedRows(rows);
    // The three pages share one spot; redraw picks which one shows.
    for (QWidget* page : {d->loading, d->empty, d->list}) d->pages->addWidget(page);
    column->addWidget(listArea);
    column->addStretch(1);

    QObject::connect(d->copyButton, &QPushButton::clicked, dialog, [weak] {
        if (auto s = weak.lock()) copyLink(s);
    });
    QObject::connect(d->createButton, &QPushButton::clicked, dialog, [weak] {
        if (auto s = weak.lock()) unawaited(createInvite(s));
    });
    QPushButton* done = dialog->addFilledAction(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("doneButton"));
    d->doneButton = done;
    QObject::connect(done, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });

    // The first redraw runs before opening: link hidden, and loading shown because invites is
    // still nullopt.
    d->redraw(d);
    host->openDialog(dialog);
    // Not awaited so the dialog shows at once; the task's own shared_ptr keeps d alive until it
    // ends.
    unawaited(refreshInvites(d));
    // This frame holds d until the dialog finishes, so the weak_ptr captures can lock throughout.
    co_await dialogResult(dialog);
}

// Opens the join dialog; with a token, the field is prefilled and the lookup starts at once.
// Without an overlay host it returns without showing anything.
QCoro::Task<void> showJoinServerDialog(QWidget* context, ChatStore& store, std::optional<QString> token)
{
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;

    auto d = std::make_shared<JoinDialog>();
    d->store = &store;
    auto* dialog = new OverlayDialog(QStringLiteral("Join a server"));
    dialog->setObjectName(QStringLiteral("join-dialog"));
    dialog->setFixedContentSize(kJoinWidth, 0);
    d->dialog = dialog;
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    d->field = new LabeledField(QStringLiteral("Invite link"), dialog->body());
    d->field->edit()->setObjectName(QStringLiteral("join-link"));
    d->field->edit()->setPlaceholderText(QStringLiteral("Paste the link a friend sent you"));
    if (token) d->field->edit()->setText(*token);
    column->addWidget(d->field);

    d->previewArea = new QWidget(dialog->body());
    auto* previewColumn = new QVBoxLayout(d->previewArea);
    previewColumn->setContentsMargins(0, 4, 0, 4);
    previewColumn->setSpacing(6);
    QLabel* invited =
        plainLabel(QStringLiteral("You've been invited to join"), 13, palette::muted, false, d->previewArea);
    invited->setAlignment(Qt::AlignCenter);
    previewColumn->addWidget(invited);
    d->serverName = plainLabel(QString(), 22, palette::text, true, d->previewArea);
    d->serverName->setObjectName(QStringLiteral("previewServerName"));
    d->serverName->setAlignment(Qt::AlignCenter);
    d->serverName->setWordWrap(true);
    previewColumn->addWidget(d->serverName);
    d->members = plainLabel(QString(), 13, palette::muted, false, d->previewArea);
    d->members->setObjectName(QStringLiteral("previewMembers"));
    d->members->setAlignment(Qt::AlignCenter);
    previewColumn->addWidget(d->members);
    column->addWidget(d->previewArea);

    d->errorText = errorLabel(QStringLiteral("joinError"), dialog->body());
    column->addWidget(d->errorText);

    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    // One button serves both steps; its click handler picks the step from whether a preview
    // exists.
    d->mainButton = dialog->addFilledAction(QStringLiteral("Continue"));
    d->mainButton->setObjectName(QStringLiteral("joinButton"));
    std::weak_ptr<JoinDialog> weak = d;
    QObject::connect(d->mainButton, &QPushButton::clicked, dialog, [weak] {
        auto s = weak.lock();
        if (!s) return;
        if (s->preview)
            unawaited(join(s));
        else
            unawaited(lookUp(s));
    });
    // Enter in the field only looks up; joining takes the main button.
    QObject::connect(d->field->edit(), &QLineEdit::returnPressed, dialog, [weak] {
        if (auto s = weak.lock()) unawaited(lookUp(s));
    });

    // The first redraw shows the field with "Continue", since no preview exists yet.
    d->redraw();
    host->openDialog(dialog);
    if (token) {
        // The lookup disables the button at once; the focus is placed on it so that lookUp's later
        // setFocus lands where the user already is.
        d->mainButton->setFocus(Qt::OtherFocusReason);
        unawaited(lookUp(d));
    } else {
        // Without a token the user starts by pasting a link, so the field takes the focus.
        d->field->edit()->setFocus(Qt::OtherFocusReason);
    }
    co_await dialogResult(dialog);
}

}  // namespace velmarth::screens
