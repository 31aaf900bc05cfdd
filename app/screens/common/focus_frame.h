#pragma once
// The one mark of the keyboard focus: a square accent frame, the same for
// every kind of control, over whatever control the keyboard has put the
// focus on. A click that focuses a control does not show it.

#include <QtGlobal>

class QApplication;
class QWidget;

namespace velmarth::screens {

inline constexpr int kFocusFrameWidth = 2;

// Follows the focus in every window of `app` from now on. Once per
// application; applyTheme does it.
void installFocusFrame(QApplication& app);

// The frame over `widget` while it shows, else null.
QWidget* shownFocusFrame(const QWidget* widget);

}  // namespace velmarth::screens
