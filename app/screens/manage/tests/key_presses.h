#pragma once
// Keys as the user presses them, on whatever has the keyboard: an open
// menu, else the focused widget.

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace velmarth::screens::testing {

inline QWidget* focused()
{
    if (QWidget* popup = QApplication::activePopupWidget()) return popup;
    if (QWidget* focus = QApplication::focusWidget()) return focus;
    // Offscreen, a closed menu can leave no window active; the keyboard
    // meets the window's own focus once it is active again.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->focusWidget()) return top->focusWidget();
    return nullptr;
}

inline QString focusedName()
{
    QWidget* w = focused();
    return w ? w->objectName() : QStringLiteral("(nothing)");
}

inline void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QWidget* target = focused();
    ASSERT_TRUE(target) << "nothing has the focus";
    QTest::keyClick(target, static_cast<Qt::Key>(key), mods);
}

}  // namespace velmarth::screens::testing
