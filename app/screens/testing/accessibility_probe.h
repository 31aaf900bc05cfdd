#pragma once
// The screens as a screen reader meets them: names, states, actions and
// values through QAccessibleInterface, and what was announced.
//
//     AccessibleEvents heard;
//     QTest::keyClick(row, Qt::Key_Return);
//     EXPECT_TRUE(accessibleState(row).selected);
//     EXPECT_EQ(heard.alerts(), QStringList{"That doesn't look like an invite link."});

#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;

namespace velmarth::screens::testing {

QAccessibleInterface* accessibleOf(QWidget* widget);
QString accessibleName(QWidget* widget);
QAccessible::Role accessibleRole(QWidget* widget);
QAccessible::State accessibleState(QWidget* widget);
QStringList accessibleActions(QWidget* widget);
// Runs the named action ("Press", "ShowMenu", …); false when the widget has none.
bool doAccessibleAction(QWidget* widget, const QString& action);
// The current value of a value interface (a slider), or an invalid variant.
QVariant accessibleValue(QWidget* widget);

// The visible widgets under `root` a keyboard can reach (Tab focus) that a
// screen reader could not use: no accessible name, or neither an action nor
// editable text (a list acts through its items). Each entry names the
// widget by object name and class.
QStringList unusableControls(QWidget* root);

// Records every accessibility event the screens send while it lives.
class AccessibleEvents {
public:
    AccessibleEvents();
    ~AccessibleEvents();
    AccessibleEvents(const AccessibleEvents&) = delete;
    AccessibleEvents& operator=(const AccessibleEvents&) = delete;

    struct Heard {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
        QPointer<QObject> object;
    };
    const std::vector<Heard>& heard() const { return heard_; }
    // What was said politely (announcements) and at once (alerts), in order.
    QStringList announcements() const;
    QStringList alerts() const;
    void clear() { heard_.clear(); }

private:
    static void handle(QAccessibleEvent* event);
    std::vector<Heard> heard_;
    void (*previous_)(QAccessibleEvent*) = nullptr;
};

}  // namespace velmarth::screens::testing
