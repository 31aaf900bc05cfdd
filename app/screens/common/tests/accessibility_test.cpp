/*
 * Checks the keyboard and screen-reader helpers. Rows made into keyboard items move focus with the
 * arrow, Home and End keys, and run their open or menu callbacks. They report their role, states
 * and actions to the accessibility probe, and they raise a state-change event only when a state
 * really changes. The announcement checks confirm that polite messages and alerts reach the probe
 * and that an empty message is dropped. They also confirm that an error alert moves focus to its
 * field.
 */
#include "common/accessibility.h"
#include "testing/accessibility_probe.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace velmarth::screens;
using namespace velmarth::screens::testing;

namespace {

// Three rows in a column; each remembers what its keys did.
struct Rows {
    QWidget window;
    std::vector<QWidget*> rows;
    QStringList did;

    Rows()
    {
        auto* column = new QVBoxLayout(&window);
        // The row "music" is given an empty menu callback, so it has no ShowMenu action and the
        // Menu key does nothing on it.
        for (const char* name : {"general", "random", "music"}) {
            auto* row = new QLabel(QString::fromLatin1(name), &window);
            row->setObjectName(QString::fromLatin1(name));
            row->setAccessibleName(QStringLiteral("channel ") + QString::fromLatin1(name));
            column->addWidget(row);
            const QString n = QString::fromLatin1(name);
            // Each callback adds to did through the captured this, so a Rows object must stay
            // where it was built while its rows exist.
            makeKeyboardItem(row,
                             {QAccessible::ListItem, [this, n] { did << "open " + n; },
                              n == "music" ? std::function<void()>() : [this, n] { did << "menu " + n; }, &window});
            rows.push_back(row);
        }
        window.resize(200, 200);
        window.show();
        window.activateWindow();
        // Key clicks go to QApplication::focusWidget, which is set only once the window is active.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

}  // namespace

TEST(KeyboardItems, ArrowsMoveAmongTheRowsAndKeysActOnTheFocusedOne)
{
    Rows list;
    // Focus starts on "general", the first row, so Up in the first step has nowhere to go.
    list.rows[0]->setFocus(Qt::TabFocusReason);

    struct Step {
        int key;
        Qt::KeyboardModifiers mods;
        const char* focusAfter;
        const char* did;  // empty: nothing done
    };
    // Each step presses one key on whichever row has focus. For example, End from "random" lands
    // on "music", and Shift+F10 does the same as the Menu key.
    const Step steps[] = {
        {Qt::Key_Up, Qt::NoModifier, "general", ""},  // stays at the top
        {Qt::Key_Down, Qt::NoModifier, "random", ""},
        {Qt::Key_Return, Qt::NoModifier, "random", "open random"},
        {Qt::Key_Space, Qt::NoModifier, "random", "open random"},
        {Qt::Key_Menu, Qt::NoModifier, "random", "menu random"},
        {Qt::Key_F10, Qt::ShiftModifier, "random", "menu random"},
        {Qt::Key_End, Qt::NoModifier, "music", ""},
        {Qt::Key_Down, Qt::NoModifier, "music", ""},  // stays at the bottom
        {Qt::Key_Menu, Qt::NoModifier, "music", ""},  // has no menu
        {Qt::Key_Home, Qt::NoModifier, "general", ""},
    };
    for (const Step& s : steps) {
        // did is cleared before each step, so it holds only what that one key did, and an empty
        // join matches the empty expected text.
        list.did.clear();
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(s.key), s.mods);
        ASSERT_TRUE(QApplication::focusWidget());
        EXPECT_EQ(QApplication::focusWidget()->objectName(), s.focusAfter) << s.key;
        EXPECT_EQ(list.did.join(","), s.did) << s.key;
    }
}

TEST(KeyboardItems, AScreenReaderSeesTheRoleStatesAndActions)
{
    Rows list;
    QWidget* row = list.rows[1];
    // This is declared before the state changes below, and the count further down relies on it
    // hearing their events.
    AccessibleEvents heard;

    EXPECT_EQ(accessibleRole(row), QAccessible::ListItem);
    EXPECT_EQ(accessibleName(row), "channel random");
    EXPECT_TRUE(accessibleState(row).focusable);
    EXPECT_TRUE(accessibleState(row).selectable);
    EXPECT_FALSE(accessibleState(row).selected);
    EXPECT_TRUE(accessibleActions(row).contains("Press"));
    EXPECT_TRUE(accessibleActions(row).contains("ShowMenu"));
    EXPECT_FALSE(accessibleActions(list.rows[2]).contains("ShowMenu"));

    setItemState(row, ItemState::Selected, true);
    setItemState(row, ItemState::Selected, true);  // no change, no event
    EXPECT_TRUE(accessibleState(row).selected);
    int changes = 0;
    // Only StateChanged events on this row are counted, so events from other rows or of other
    // types do not change the expected total of 1.
    for (const auto& h : heard.heard()) changes += h.type == QAccessible::StateChanged && h.object == row;
    EXPECT_EQ(changes, 1);

    setItemState(row, ItemState::Expanded, true);
    EXPECT_TRUE(accessibleState(row).expanded);
    setItemState(row, ItemState::Expanded, false);
    EXPECT_FALSE(accessibleState(row).expanded);

    // Press and ShowMenu run the same callbacks as the keys, so did records both, in order.
    ASSERT_TRUE(doAccessibleAction(row, "Press"));
    ASSERT_TRUE(doAccessibleAction(row, "ShowMenu"));
    EXPECT_EQ(list.did, (QStringList{"open random", "menu random"}));
}

TEST(Announcements, PoliteOnesAndAlertsAreHeardAndAnErrorTakesItsFieldsFocus)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    auto* other = new QLineEdit(&window);
    auto* error = new QLabel(&window);
    column->addWidget(field);
    column->addWidget(other);
    column->addWidget(error);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Focus starts on other, so that alertError's move of focus to field can be seen.
    other->setFocus();

    AccessibleEvents heard;
    announce(field, QStringLiteral("ann: hello"));
    announce(field, QStringLiteral("Reconnecting…"));
    announce(field, QString());  // nothing to say
    EXPECT_EQ(heard.announcements(), (QStringList{"ann: hello", "Reconnecting…"}));
    EXPECT_TRUE(heard.alerts().isEmpty());

    error->setText(QStringLiteral("That doesn't look like an invite link."));
    // The alert carries the text set on the label just above.
    alertError(error, field);
    EXPECT_EQ(heard.alerts(), QStringList{"That doesn't look like an invite link."});
    EXPECT_EQ(accessibleRole(error), QAccessible::AlertMessage);
    EXPECT_EQ(QApplication::focusWidget(), field);

    // Assertive urgency sends the message to the alerts rather than to the polite announcements.
    announce(field, QStringLiteral("Invalid password"), Urgency::Assertive);
    EXPECT_EQ(heard.alerts().last(), "Invalid password");
}
