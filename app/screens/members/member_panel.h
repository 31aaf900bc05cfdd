#pragma once
// Who is in the open server, grouped by role, with what each one plays and
// the options the signed-in user has on them.

#include "activity.h"
#include "models.h"
#include "common/eliding_label.h"

#include <QPointer>
#include <QScrollArea>
#include <QStringList>

#include <map>

class QLabel;
class QVBoxLayout;

namespace velmarth {
class ChatStore;
class Clock;
}  // namespace velmarth

namespace velmarth::screens {

class MoreMenu;
class UserAvatar;

// "↳ playing " + the game, cut with an ellipsis; the tooltip tells for how
// long, read from the clock when it shows.
class ActivityLine : public ElidingLabel {
    Q_OBJECT
public:
    ActivityLine(const Clock& clock, const Activity& activity, QWidget* parent = nullptr);

    void setActivity(const Activity& activity);
    const Activity& activity() const { return activity_; }
    // "Playing " + game + " for " + since(...), as of now.
    QString toolTipText() const;

    // Whole minutes from `started` to `now`, truncated toward zero: "less
    // than a minute", "N min", or "H h M min".
    static QString since(UtcTime started, UtcTime now);

protected:
    bool event(QEvent* event) override;

private:
    const Clock& clock_;
    Activity activity_;
};

// One member: avatar, name with its marks, activity, options.
// Object names: "member-" + user id; inside it "memberName", "pendingMark",
// "ownerMark", "adminMark", "activityLine", "memberOptions".
class MemberTile : public QWidget {
    Q_OBJECT
public:
    MemberTile(ChatStore& store, const Member& member, QWidget* parent = nullptr);

    void sync(const Member& member, const Activity* activity);
    const Member& member() const { return member_; }
    MoreMenu* options() const { return options_; }
    ActivityLine* activityLine() const { return activity_; }
    QString shownName() const { return name_->fullText(); }
    bool pendingShown() const;

private:
    void run(const QString& value);

    ChatStore& store_;
    Member member_;
    UserAvatar* avatar_ = nullptr;
    ElidingLabel* name_ = nullptr;
    QLabel* pending_ = nullptr;
    QLabel* ownerMark_ = nullptr;
    QLabel* adminMark_ = nullptr;
    QVBoxLayout* text_ = nullptr;
    ActivityLine* activity_ = nullptr;
    MoreMenu* options_ = nullptr;
};

// Connects to ChatStore::changed itself and refreshes in place, keeping
// each tile by user id. Object name "member-panel"; headings are
// "members-heading-" + role.
class MemberPanel : public QScrollArea {
    Q_OBJECT
public:
    explicit MemberPanel(ChatStore& store, QWidget* parent = nullptr);

    void refresh();
    // Headings and names from top to bottom ("OWNER · 1", "ann", ...).
    QStringList shownRows() const;
    MemberTile* tile(const QString& userId) const;
    QSize sizeHint() const override;

protected:
    // Focus given to the panel (the drawer opening) goes to a member.
    void focusInEvent(QFocusEvent* event) override;

private:
    QLabel* heading(const QString& role);

    ChatStore& store_;
    QVBoxLayout* rows_ = nullptr;
    // "h:" + role or "m:" + user id.
    std::map<QString, QPointer<QWidget>> byKey_;
};

}  // namespace velmarth::screens
