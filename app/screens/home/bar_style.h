#pragma once
// Small drawing helpers of the home screen's bars.

#include <QIcon>
#include <QLabel>
#include <QRgb>
#include <QString>

namespace velmarth::screens {

// Style sheets: a flat button with text in `colour`, a filled one, a label.
QString flatButtonStyle(QRgb colour, bool bold);
QString filledButtonStyle(QRgb background, QRgb colour);
QString labelStyle(QRgb colour, bool bold);
// Sets the style sheet only when it differs: a new sheet re-polishes the
// widget, and the bars refresh on every change of the store.
void restyle(QWidget* widget, const QString& sheet);

// A power symbol (sign out), drawn so no icon theme is needed.
QIcon powerIcon(int side, const QColor& colour);
// Three bars (the channels drawer).
QIcon menuIcon(int side, const QColor& colour);

}  // namespace velmarth::screens
