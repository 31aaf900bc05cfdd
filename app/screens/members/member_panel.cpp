/*
 * Builds the member list panel for the open server. MemberPanel refreshes on every
 * ChatStore::changed: it asks memberGroups for the role groups, then reuses or creates one heading
 * label per group and one MemberTile per member, tracking each row by key in byKey_ and reordering
 * the layout to match. Each MemberTile::sync pushes in the member's name, marks, activity and the
 * option entries that memberOptions allows. Picking an option reaches run, which starts an
 * asynchronous store call for a direct message, a kick after confirmation, or a role change.
 * ActivityLine shows a member's game and works out the time played from the store's clock.
 */
#include "members/member_panel.h"

#include "common/accessibility.h"
#include "common/avatar.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/more_menu.h"
#include "manage/row_keys.h"
#include "members/member_rules.h"

#include "async.h"
#include "clock.h"
#include "roles.h"
#include "chat_store.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace velmarth::screens {

namespace {

// Only the width of sizeHint is fixed; the height comes from the scroll area.
constexpr int kPanelWidth = 248;
// Used both for the options button and for a spacer, so rows without options keep the same height.
constexpr int kOptionsHeight = 32;

// The member as the open server lists it now; none when they are gone or
// another server is open.
std::optional<Member> listedMember(const ChatStore& store, const QString& serverId, const QString& userId)
{
    // store.members belongs to whichever server is open now, so a server id captured earlier must
    // still match before the list is searched; a match returns a copy.
    if (!store.current || store.current->summary.id != serverId) return std::nullopt;
    for (const Member& m : store.members)
        if (m.userId == userId) return m;
    return std::nullopt;
}

// The Fixed horizontal policy keeps each mark at full width, so the eliding name is what gives way
// in a narrow row.
QLabel* mark(const QString& objectName, const QString& text, qreal size, QRgb colour, const QString& tip,
             QWidget* parent)
{
    QLabel* label = plainLabel(text, size, colour, false, parent);
    label->setObjectName(objectName);
    setPlainToolTip(label, tip);
    // The mark's glyph says nothing to a screen reader; its meaning does.
    label->setAccessibleName(tip);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return label;
}

void showIf(QWidget* widget, bool shown)
{
    // Calls setVisible only when the state actually changes, so an unchanged row triggers no show
    // or hide work on each refresh.
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

// Kicking asks first; the member can have gone, or another server can be
// open, by the time the answer comes.
QCoro::Task<void> kickAfterConfirm(QPointer<MemberTile> tile, ChatStore* store, QString serverId, Member member)
{
    // The member arrives by value because the tile, and its member_, may be gone once the
    // confirmation returns.
    const QString title = QStringLiteral("Kick ") + member.username + QStringLiteral("?");
    const QString body =
        QStringLiteral("They will lose access to this server. They can only come back with a new invite.");
    const QString action = QStringLiteral("Kick");
    QWidget* context = tile.data();
    const bool confirmed = co_await confirm(context, title, body, action);
    // Three ways the kick is dropped: the user declined, refresh deleted the tile meanwhile, or
    // the member is no longer listed in the server whose id was captured before asking.
    if (!confirmed || !alive(tile) || !listedMember(*store, serverId, member.userId)) co_return;
    const QString userId = member.userId;
    // The lambda holds only the store pointer and a copy of the id, not the tile or its member_.
    std::function<QCoro::Task<void>()> kick = [store, userId]() { return store->kick(userId); };
    co_await runGuarded(tile.data(), kick);
}

}  // namespace

// ---- activity line ---------------------------------------------------------

ActivityLine::ActivityLine(const Clock& clock, const Activity& activity, QWidget* parent)
    : ElidingLabel(parent), clock_(clock)
{
    setObjectName(QStringLiteral("activityLine"));
    setFont(monoFont(11.5));
    setLabelColor(this, palette::muted);
    // setActivity fills the text, the accessible name and the tooltip; without this call the line
    // would start empty.
    setActivity(activity);
}

void ActivityLine::setActivity(const Activity& activity)
{
    activity_ = activity;
    // setFullText keeps the whole string; the eliding label decides how much fits.
    setFullText(QStringLiteral("↳ playing ") + activity.game);
    // The screen reader name leaves out the arrow glyph.
    setAccessibleName(QStringLiteral("playing ") + activity.game);
    setPlainToolTip(this, toolTipText());
}

QString ActivityLine::toolTipText() const
{
    // Reads clock_ each time it is called, so the duration shown is current rather than frozen at
    // construction.
    return QStringLiteral("Playing ") + activity_.game + QStringLiteral(" for ") + since(activity_.since, clock_.now());
}

QString ActivityLine::since(UtcTime started, UtcTime now)
{
    // Integer division by 60,000,000 microseconds truncates. Example: 3,725 s played gives 62
    // minutes, shown as "1 h 2 min"; 59 s gives 0, shown as "less than a minute". A start after
    // now gives zero or a negative count and takes the first branch.
    const int64_t minutes = (now.micros() - started.micros()) / (int64_t{60} * 1'000'000);
    if (minutes < 1) return QStringLiteral("less than a minute");
    if (minutes < 60) return QString::number(minutes) + QStringLiteral(" min");
    return QString::number(minutes / 60) + QStringLiteral(" h ") + QString::number(minutes % 60)
           + QStringLiteral(" min");
}

bool ActivityLine::event(QEvent* event)
{
    // The time played grows while the line stands still: read it as it shows.
    if (event->type() == QEvent::ToolTip) setPlainToolTip(this, toolTipText());
    return ElidingLabel::event(event);
}

// ---- member tile -----------------------------------------------------------

MemberTile::MemberTile(ChatStore& store, const Member& member, QWidget* parent)
    : QWidget(parent), store_(store), member_(member)
{
    // The user id in the object name is how a tile is found by name.
    setObjectName(QStringLiteral("member-") + member.userId);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 3, 6, 3);
    row->setSpacing(10);
    avatar_ = new UserAvatar(member.userId, member.username, 24, this);
    row->addWidget(avatar_, 0, Qt::AlignVCenter);

    // Kept as a member because sync appends the activity line to it later, only when one is first
    // needed.
    text_ = new QVBoxLayout;
    text_->setContentsMargins(0, 0, 0, 0);
    text_->setSpacing(1);
    auto* nameRow = new QHBoxLayout;
    nameRow->setContentsMargins(0, 0, 0, 0);
    nameRow->setSpacing(0);
    name_ = new ElidingLabel(this);
    name_->setObjectName(QStringLiteral("memberName"));
    name_->setFont(monoFont(13));
    // As wide as the name, narrower (with an ellipsis) when the marks need room.
    name_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    nameRow->addWidget(name_);
    // The three marks are built once and only shown or hidden by sync.
    pending_ = mark(QStringLiteral("pendingMark"), QStringLiteral(" pending"), 11, palette::faint,
                    QStringLiteral("Waiting to be added to the encrypted chat"), this);
    ownerMark_ = mark(QStringLiteral("ownerMark"), QStringLiteral(" ★"), 12, palette::amber,
                      QStringLiteral("Server owner"), this);
    adminMark_ =
        mark(QStringLiteral("adminMark"), QStringLiteral(" ▲"), 10, palette::amber, QStringLiteral("Admin"), this);
    nameRow->addWidget(pending_);
    nameRow->addWidget(ownerMark_);
    nameRow->addWidget(adminMark_);
    nameRow->addStretch(1);
    text_->addLayout(nameRow);
    row->addLayout(text_, 1);

    // Starts with no entries; sync fills them. A chosen entry's value is handed to run.
    options_ = new MoreMenu(
        {}, [this](const QString& value) { run(value); }, QStringLiteral("Member options"), this);
    options_->setObjectName(QStringLiteral("memberOptions"));
    options_->setFixedHeight(kOptionsHeight);
    row->addWidget(options_, 0, Qt::AlignVCenter);
    // The row keeps the button's height on the user's own row, which has none.
    row->addSpacerItem(new QSpacerItem(0, kOptionsHeight, QSizePolicy::Fixed, QSizePolicy::Fixed));
    makeKeyboardItem(this, {QAccessible::ListItem, {}, {}, parent});
    // With a null activity, no activity line is created until a later sync brings one.
    sync(member, nullptr);
}

void MemberTile::sync(const Member& member, const Activity* activity)
{
    // Stored so run acts on the member as last synced.
    member_ = member;
    const bool pending = member.status == QLatin1String("pending");
    avatar_->setUser(member.userId, member.username);
    name_->setFullText(member.username);
    // A pending member's name is muted; everyone else gets a colour derived from their user id.
    setLabelColor(name_, pending ? palette::muted : AppColors::userColor(member.userId).rgba());
    showIf(pending_, pending);
    // roleOf yields none for an unknown role string, so neither the owner mark nor the admin mark
    // shows.
    const std::optional<Role> memberRole = roleOf(member.role);
    showIf(ownerMark_, memberRole == Role::owner);
    showIf(adminMark_, memberRole == Role::admin);

    // The activity line is created on the first activity and is never deleted afterwards: it is
    // updated when the activity differs and hidden when there is none, so activityLine() stays
    // non-null from then on.
    if (activity) {
        if (!activity_) {
            activity_ = new ActivityLine(store_.clock(), *activity, this);
            text_->addWidget(activity_);
        } else if (!(activity_->activity() == *activity)) {
            activity_->setActivity(*activity);
        }
    }
    if (activity_) showIf(activity_, activity != nullptr);

    // The viewer's own role in the open server. With no server open it is none, and memberOptions
    // then offers only the direct message.
    const std::optional<QString> role =
        store_.current ? std::optional<QString>(store_.current->summary.role) : std::nullopt;
    const QString self = store_.user ? store_.user->id : QString();
    options_->setEntries(memberOptions(role, self, member));
    setAccessibleNameIfChanged(options_, QStringLiteral("Member options for ") + member.username);
    // Enter and the menu key open the options, on the first one.
    if (options_->entries().empty()) {
        setItemActions(this, {}, {});
    } else {
        // A QPointer so the key action does nothing if the menu is gone by the time it fires.
        QPointer<MoreMenu> options = options_;
        auto open = [options] {
            if (!options) return;
            options->open();
            activateFirstItem(options->openMenu());
        };
        setItemActions(this, open, open);
    }

    // Built from the same facts as the visible marks. Example: an admin playing chess is read as
    // "ann, admin, playing chess".
    QString described = member.username;
    if (memberRole == Role::owner) described += QStringLiteral(", server owner");
    if (memberRole == Role::admin) described += QStringLiteral(", admin");
    if (pending) described += QStringLiteral(", pending");
    if (activity) described += QStringLiteral(", playing ") + activity->game;
    setAccessibleNameIfChanged(this, described);
}

bool MemberTile::pendingShown() const { return !pending_->isHidden(); }

void MemberTile::run(const QString& value)
{
    // The async lambdas capture this store pointer and a copy of the id, not the tile's fields.
    ChatStore* store = &store_;
    const QString userId = member_.userId;
    // A direct message is handled before the open-server check because it does not depend on one.
    if (value == QLatin1String("dm")) {
        std::function<QCoro::Task<void>()> open = [store, userId]() { return store->openDm(userId); };
        unawaited(runGuarded(this, open));
        return;
    }
    if (!store_.current) return;
    // Captured now so kickAfterConfirm can tell, after its await, whether another server has been
    // opened.
    const QString serverId = store_.current->summary.id;
    if (value == QLatin1String("kick")) {
        unawaited(kickAfterConfirm(QPointer<MemberTile>(this), store, serverId, member_));
        return;
    }
    // A role change only when the role differs from the one listed now
    // (someone else may have changed it while the menu was open).
    const std::optional<Member> listed = listedMember(store_, serverId, userId);
    // A member no longer listed gets no role change. The value is the role name that memberOptions
    // put on the entry.
    if (!listed || listed->role == value) return;
    const QString role = value;
    std::function<QCoro::Task<void>()> change = [store, userId, role]() { return store->setRole(userId, role); };
    unawaited(runGuarded(this, change));
}

// ---- member panel ----------------------------------------------------------

MemberPanel::MemberPanel(ChatStore& store, QWidget* parent) : QScrollArea(parent), store_(store)
{
    setObjectName(QStringLiteral("member-panel"));
    setAccessibleName(QStringLiteral("Members"));
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The members take the focus and scroll themselves into view.
    setFocusPolicy(Qt::NoFocus);
    // The theme keeps scroll areas see-through; the panel colour goes on the
    // viewport.
    QPalette shade = viewport()->palette();
    shade.setColor(QPalette::Window, QColor::fromRgb(palette::panel));
    viewport()->setPalette(shade);
    viewport()->setAutoFillBackground(true);

    // The trailing stretch keeps the rows at the top. refresh inserts rows at indices 0 to n-1, so
    // the stretch stays last.
    auto* content = new QWidget;
    rows_ = new QVBoxLayout(content);
    rows_->setContentsMargins(0, 4, 0, 12);
    rows_->setSpacing(0);
    rows_->addStretch(1);
    setWidget(content);

    // Every store change updates the rows in place; the direct call fills them the first time.
    connect(&store_, &ChatStore::changed, this, &MemberPanel::refresh);
    refresh();
}

QSize MemberPanel::sizeHint() const { return {kPanelWidth, QScrollArea::sizeHint().height()}; }

void MemberPanel::focusInEvent(QFocusEvent* event)
{
    QScrollArea::focusInEvent(event);
    // Headings are skipped; the first tile in layout order takes the focus with the same reason.
    // With no tiles the focus stays on the panel.
    for (int i = 0; i < rows_->count(); ++i) {
        if (auto* tile = qobject_cast<MemberTile*>(rows_->itemAt(i)->widget())) {
            tile->setFocus(event->reason());
            return;
        }
    }
}

QLabel* MemberPanel::heading(const QString& role)
{
    // The text starts empty; refresh sets the group heading.
    QLabel* label = plainLabel(QString(), 11, palette::muted, true, widget());
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    label->setFont(font);
    label->setObjectName(QStringLiteral("members-heading-") + role);
    label->setContentsMargins(12, 14, 12, 4);
    return label;
}

void MemberPanel::refresh()
{
    // A copy of the activities, taken once per refresh and looked up by user id.
    const std::map<QString, Activity> activities = store_.activities();
    std::map<QString, QPointer<QWidget>> next;
    std::vector<QWidget*> order;
    // The row kept under `key`, or a new one.
    auto row = [&](const QString& key, const std::function<QWidget*()>& make) {
        auto found = byKey_.find(key);
        QWidget* w = found != byKey_.end() && found->second ? found->second.data() : make();
        next.emplace(key, w);
        order.push_back(w);
        return w;
    };
    for (const MemberGroup& group : memberGroups(store_.members)) {
        // The static_casts rely on the key prefix: "h:" keys only ever hold headings and "m:" keys
        // only tiles.
        auto* label = static_cast<QLabel*>(row(QStringLiteral("h:") + group.role, [&] { return heading(group.role); }));
        if (label->text() != group.heading) label->setText(group.heading);
        for (const Member& m : group.members) {
            auto* tile = static_cast<MemberTile*>(
                row(QStringLiteral("m:") + m.userId, [&] { return new MemberTile(store_, m, widget()); }));
            const auto playing = activities.find(m.userId);
            // Every tile, new or reused, is synced on each refresh, so the name, marks, options
            // and activity follow the store.
            tile->sync(m, playing != activities.end() ? &playing->second : nullptr);
        }
    }
    // A focused member who goes hands the focus to the one in their place.
    std::vector<QWidget*> tilesBefore;
    // The tiles are gathered before any row is removed, so the focused one's old position can
    // still be found.
    for (int i = 0; i < rows_->count(); ++i)
        if (auto* tile = qobject_cast<MemberTile*>(rows_->itemAt(i)->widget())) tilesBefore.push_back(tile);
    size_t focusAt = 0;
    QWidget* focused = rowWithFocus(tilesBefore, &focusAt);
    // Rows no longer listed leave the layout now; they are deleted after the
    // event that led here, which may be one of their own.
    for (const auto& [key, gone] : byKey_) {
        // Skips rows already deleted and rows still listed.
        if (!gone || next.count(key)) continue;
        rows_->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    byKey_ = std::move(next);
    int at = 0;
    std::vector<QWidget*> tiles;
    for (QWidget* w : order) {
        // A row moves only when it is out of place. Example: the layout [h:owner, h:admin, m:ann]
        // with the order [h:owner, m:ann, h:admin] moves m:ann from 2 to 1, after which h:admin is
        // already at 2. A new row has index -1 and is inserted at its slot.
        if (rows_->indexOf(w) != at) {
            rows_->removeWidget(w);
            rows_->insertWidget(at, w);
        }
        ++at;
        if (qobject_cast<MemberTile*>(w)) tiles.push_back(w);
    }
    keepFocusNear(focused, focusAt, tiles, nullptr);
    // Tiles made later would come last in the Tab order.
    chainRows(nullptr, tiles);
    // The list is one stop for Tab, entered at the first member until one
    // had the focus; the arrows move inside.
    keepOneTabStop(widget(), tiles.empty() ? nullptr : tiles.front());
}

QStringList MemberPanel::shownRows() const
{
    QStringList out;
    for (int i = 0; i < rows_->count(); ++i) {
        QWidget* w = rows_->itemAt(i)->widget();
        // The stretch item has no widget.
        if (!w) continue;
        if (auto* tile = qobject_cast<MemberTile*>(w))
            out << tile->shownName();
        else if (auto* label = qobject_cast<QLabel*>(w))
            out << label->text();
    }
    return out;
}

MemberTile* MemberPanel::tile(const QString& userId) const
{
    // Null when the member is not listed or their tile has already been deleted.
    auto it = byKey_.find(QStringLiteral("m:") + userId);
    return it == byKey_.end() ? nullptr : qobject_cast<MemberTile*>(it->second.data());
}

}  // namespace velmarth::screens
