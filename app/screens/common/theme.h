#pragma once
// The one theme of the client: the palette roles every view names its
// colours by, the fonts, and the per-user colours.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRgb>
#include <QString>

class QApplication;
class QWidget;
// Declared here so that the "class QPixmap" below names Qt's class.
class QPixmap;

namespace velmarth::screens {

namespace palette {
inline constexpr QRgb ink = 0xFF090B09;
inline constexpr QRgb panel = 0xFF0E110E;
inline constexpr QRgb surface = 0xFF121512;
inline constexpr QRgb raised = 0xFF191D18;
inline constexpr QRgb hover = 0xFF1D241B;
inline constexpr QRgb rule = 0xFF242A22;
inline constexpr QRgb outline = 0xFF3A4336;
inline constexpr QRgb faint = 0xFF4B5447;
inline constexpr QRgb muted = 0xFF7E8975;
inline constexpr QRgb text = 0xFFD4DCCB;
inline constexpr QRgb accent = 0xFF16FB7B;
inline constexpr QRgb amber = 0xFFF0B43C;
inline constexpr QRgb error = 0xFFEF6A5E;
inline constexpr QRgb teal = 0xFF6FC3D3;
}  // namespace palette

// "#rrggbb" of a palette value, for style sheets.
QString css(QRgb rgb);

struct AppColors {
    // Fixed across runs and processes: FNV-1a over the UTF-8 id, mod 6.
    static QColor userColor(const QString& userId);
};

// The application's theme: palette, style sheet and default font.
struct Theme {
    QPalette palette;
    QString styleSheet;
    QFont font;
};
Theme buildTheme();
// Installs the theme on the application (palette, style sheet, font, tooltip
// delay, the keyboard focus frame).
void applyTheme(QApplication& app, const Theme& theme);

// The monospace face at a pixel size; falls back to DejaVu Sans Mono.
QFont monoFont(qreal pixelSize, bool bold = false);

// Text for a QToolTip or any rich-text place: user text escaped.
QString plainToolTip(const QString& text);
// Sets the escaped tooltip and, for assistive technology (which would read
// the tooltip's markup otherwise), the raw text as the description.
void setPlainToolTip(QWidget* widget, const QString& text);
// A button or menu label showing `text` literally ('&' doubled).
QString literalLabel(const QString& text);

// The app emblem, ":/images/emblem.png", scaled to `side` logical pixels.
class QPixmap emblem(int side);

}  // namespace velmarth::screens
