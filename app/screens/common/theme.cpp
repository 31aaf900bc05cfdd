/*
 * Builds the application's look and installs it. buildTheme fills one palette for all three colour
 * groups, picks a monospace font sized from pixels, and produces a style sheet whose @role
 * placeholders are replaced with palette colours. applyTheme installs the Fusion-based proxy style
 * first, then the palette, font, sheet and focus frame. The remaining free functions are
 * independent helpers: a stable per-user colour from a hash of the id, escaping so user text shows
 * literally in tooltips and labels, and an emblem pixmap scaled for the screen's pixel ratio.
 */
#include "common/theme.h"

#include "common/focus_frame.h"

#include <QApplication>
#include <QWidget>
#include <QPixmap>
#include <QScreen>
#include <QProxyStyle>
#include <QStyleFactory>

#include <array>

namespace velmarth::screens {

namespace {

// Fusion draws square, flat controls that follow the palette; tooltips show
// after the pointer rests 400 ms.
class ThemeStyle : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it wraps and passes every hint and primitive
    // not handled below to it.
    ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay) return 400;
        // Once a tooltip closes, another one shown within this 2000 ms skips the 400 ms wake-up
        // delay.
        if (hint == SH_ToolTip_FallAsleepDelay) return 2000;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        // The focus frame marks the keyboard focus for every control alike;
        // Fusion's own marks are rounded and differ by kind.
        if (element == PE_FrameFocusRect) return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// userColor indexes this array with hash % 6, so every id gets one of these six colours.
constexpr std::array<QRgb, 6> kUserPalette = {0xFF16FB7B, 0xFFF0B43C, 0xFF6FC3D3, 0xFFD98BE3, 0xFFE3936B, 0xFF8FA8F0};

// Writes alpha as a rounded integer from 0 to 255, the form used in the style sheet; 0.28 gives
// 71.4 + 0.5, truncated to 71.
QString rgba(QRgb rgb, double alpha)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(qRed(rgb))
        .arg(qGreen(rgb))
        .arg(qBlue(rgb))
        .arg(static_cast<int>(alpha * 255 + 0.5));
}

QString styleSheet()
{
    using namespace palette;
    // Named rules only: a bare "QWidget { background }" would paint every
    // container and break the overlays' transparency.
    QString s = QStringLiteral(R"(
QLineEdit, QPlainTextEdit, QTextEdit, QComboBox {
    background: @raised; color: @text; border: 1px solid @outline; border-radius: 0;
    padding: 5px 8px; selection-background-color: @selection; selection-color: @text;
}
QLineEdit { lineedit-password-character: 42; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus { border-color: @accent; }
QLineEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled { color: @faint; }
QTextEdit[readOnlyText="true"] { background: transparent; border: none; padding: 0; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox::down-arrow { image: url(:/images/chevron.png); width: 10px; height: 10px; }
QComboBox QAbstractItemView {
    background: @raised; color: @text; border: 1px solid @outline;
    selection-background-color: @hover; selection-color: @text; outline: none;
}
QPushButton { border-radius: 0; }
QPushButton[variant="filled"] {
    background: @accent; color: @ink; border: none; padding: 6px 16px;
}
QPushButton[variant="filled"]:hover { background: @accentHover; }
QPushButton[variant="filled"]:disabled { background: @faint; color: @ink; }
QPushButton[variant="filled"][destructive="true"] { background: @error; }
QPushButton[variant="text"] {
    background: transparent; color: @accent; border: none; padding: 6px 8px;
}
QPushButton[variant="text"]:hover { background: @hover; }
QPushButton[variant="text"]:disabled { color: @faint; }
QPushButton[variant="text"][tone="muted"] { color: @muted; }
QPushButton[variant="text"][tone="muted"]:disabled { color: @faint; }
QPushButton[variant="segment"] {
    background: @raised; color: @muted; border: 1px solid @outline; padding: 6px 12px;
}
QPushButton[variant="segment"]:checked { background: @hover; color: @accent; border-color: @accent; }
QPushButton:focus { outline: none; }
QToolButton { background: transparent; color: @muted; border: none; border-radius: 0; padding: 4px; }
QToolButton:hover { background: @hover; }
QCheckBox { color: @text; spacing: 8px; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid @muted; background: transparent; }
QCheckBox::indicator:checked { background: @accent; border-color: @accent; image: url(:/images/tick.png); }
QMenu { background: @raised; color: @text; border: 1px solid @outline; padding: 2px 0; }
QMenu::item { padding: 5px 16px; }
QMenu::item:selected { background: @hover; }
QMenu::separator { height: 1px; background: @rule; }
QToolTip { background: @raised; color: @text; border: 1px solid @outline; font-size: 12px; padding: 3px 6px; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { width: 4px; background: transparent; margin: 0; }
QScrollBar:horizontal { height: 4px; background: transparent; margin: 0; }
QScrollBar::handle { background: @outline; min-height: 20px; min-width: 20px; border-radius: 0; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QFrame[role="divider"] { background: @rule; border: none; }
velmarth--screens--OverlayDialog { background: @panel; border: 1px solid @outline; }
QFrame[role="snackBar"] { background: @raised; border: 1px solid @outline; }
QFrame[role="drawer"] { background: @panel; }
QFrame[role="card"] { background: @panel; border: 1px solid @outline; }
)");
    // "@accentHover" must be replaced before "@accent", because "@accent" is a prefix of it;
    // reversing the order would leave the accent's hex digits followed by "Hover". A placeholder
    // missing from this table stays in the sheet, which the theme test catches by looking for any
    // '@'.
    const std::pair<const char*, QString> roles[] = {
        {"@accentHover", css(qRgb(0x3C, 0xFC, 0x93))},
        {"@selection", rgba(accent, 0.28)},
        {"@ink", css(ink)},
        {"@panel", css(panel)},
        {"@surface", css(surface)},
        {"@raised", css(raised)},
        {"@hover", css(hover)},
        {"@rule", css(rule)},
        {"@outline", css(outline)},
        {"@faint", css(faint)},
        {"@muted", css(muted)},
        {"@text", css(text)},
        {"@accent", css(accent)},
        {"@amber", css(amber)},
        {"@error", css(error)},
        {"@teal", css(teal)},
    };
    // QString::replace swaps every occurrence of each placeholder, in the order of the table.
    for (const auto& [name, value] : roles) s.replace(QLatin1String(name), value);
    return s;
}

}  // namespace

// Gives "#rrggbb" in lower case and drops alpha.
QString css(QRgb rgb) { return QColor::fromRgb(rgb).name(QColor::HexRgb); }

QColor AppColors::userColor(const QString& userId)
{
    // FNV-1a, 32 bits, unsigned: no sign to strip, and the same on every run
    // (qHash is seeded per process).
    quint32 hash = 2166136261u;
    // Hashes the UTF-8 bytes, so the colour does not depend on how the platform stores strings
    // internally. An empty id skips the loop and keeps the starting value.
    const QByteArray bytes = userId.toUtf8();
    for (const char c : bytes) {
        // Casting through quint8 keeps bytes above 0x7F from being sign-extended where char is
        // signed, which would change the hash of every non-ASCII id.
        hash ^= static_cast<quint8>(c);
        // Unsigned multiplication wraps modulo 2^32, which is well defined.
        hash *= 16777619u;
    }
    return QColor::fromRgba(kUserPalette[hash % kUserPalette.size()]);
}

QFont monoFont(qreal pixelSize, bool bold)
{
    QFont font;
    // The named face first; Debian has no package of it. Emoji and symbols
    // come from the faces that carry them, colour emoji before Symbola's
    // outlines so that modifier and joiner sequences draw as one glyph.
    font.setFamilies({QStringLiteral("CascadiaMono"), QStringLiteral("Cascadia Mono"),
                      QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Color Emoji"),
                      QStringLiteral("Symbola")});
    font.setStyleHint(QFont::TypeWriter);
    // Point sizes carry fractions (11.5, 12.5); pixel sizes would round.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, 96 dpi is assumed.
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // Turns pixels into points at the screen's dpi: 13 px at 96 dpi gives 13 × 72 / 96 = 9.75 pt.
    // Sizes below 1 px, including zero and negative ones, are raised to 1.
    font.setPointSizeF(qMax<qreal>(1, pixelSize) * 72.0 / dpi);
    font.setBold(bold);
    return font;
}

Theme buildTheme()
{
    using namespace palette;
    Theme theme;
    QPalette& p = theme.palette;
    // The same 0.28 alpha as @selection in the sheet, so widget-drawn and sheet-drawn selections
    // match.
    const QColor selection = [] {
        QColor c = QColor::fromRgb(accent);
        c.setAlphaF(0.28);
        return c;
    }();
    // All three groups get the same colours, so an inactive window looks just like an active one.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, QColor::fromRgb(surface));
        p.setColor(group, QPalette::WindowText, QColor::fromRgb(text));
        p.setColor(group, QPalette::Base, QColor::fromRgb(raised));
        p.setColor(group, QPalette::AlternateBase, QColor::fromRgb(panel));
        p.setColor(group, QPalette::Text, QColor::fromRgb(text));
        p.setColor(group, QPalette::Button, QColor::fromRgb(raised));
        p.setColor(group, QPalette::ButtonText, QColor::fromRgb(text));
        p.setColor(group, QPalette::BrightText, QColor::fromRgb(ink));
        p.setColor(group, QPalette::Highlight, selection);
        p.setColor(group, QPalette::HighlightedText, QColor::fromRgb(text));
        p.setColor(group, QPalette::ToolTipBase, QColor::fromRgb(raised));
        p.setColor(group, QPalette::ToolTipText, QColor::fromRgb(text));
        p.setColor(group, QPalette::PlaceholderText, QColor::fromRgb(faint));
        p.setColor(group, QPalette::Link, QColor::fromRgb(accent));
        p.setColor(group, QPalette::LinkVisited, QColor::fromRgb(accent));
        p.setColor(group, QPalette::Light, QColor::fromRgb(outline));
        p.setColor(group, QPalette::Midlight, QColor::fromRgb(rule));
        p.setColor(group, QPalette::Mid, QColor::fromRgb(rule));
        p.setColor(group, QPalette::Dark, QColor::fromRgb(ink));
        p.setColor(group, QPalette::Shadow, QColor::fromRgb(ink));
    }
    // These disabled text colours are set after the loop so they override the values it wrote.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgb(faint));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgb(faint));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgb(faint));
    theme.styleSheet = styleSheet();
    theme.font = monoFont(13);
    return theme;
}

void applyTheme(QApplication& app, const Theme& theme)
{
    // Changing the application style resets the palette, so the palette must be set after the
    // style. QApplication takes ownership of the new style.
    QApplication::setStyle(new ThemeStyle);
    QApplication::setPalette(theme.palette);
    QApplication::setFont(theme.font);
    app.setStyleSheet(theme.styleSheet);
    // The focus frame is installed last, after the style and sheet it is drawn over.
    installFocusFrame(app);
}

QString plainToolTip(const QString& text)
{
    // QToolTip treats text that looks like HTML as rich text; escaping and
    // wrapping it in a <p> keeps user text literal.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void setPlainToolTip(QWidget* widget, const QString& text)
{
    // Empty text clears the tooltip rather than leaving an empty paragraph. The accessible
    // description gets the raw text, so a screen reader reads the words and not the markup.
    widget->setToolTip(text.isEmpty() ? QString() : plainToolTip(text));
    widget->setAccessibleDescription(text);
}

QString literalLabel(const QString& text)
{
    QString out = text;
    // In label and button text a single & marks a mnemonic and is not drawn; doubling each one
    // shows it literally, so "Tom & Jerry" becomes "Tom && Jerry".
    out.replace(u'&', QStringLiteral("&&"));
    return out;
}

QPixmap emblem(int side)
{
    // Loaded once, on the first call, and kept for the rest of the process.
    static const QPixmap source(QStringLiteral(":/images/emblem.png"));
    // Before a QApplication exists, qApp is null and a ratio of 1 is used.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Scaled in device pixels and then tagged with the ratio, so the logical size is side × side:
    // side 44 at ratio 2 gives an 88 × 88 pixmap that reports 44 × 44. A source that is not square
    // comes out smaller on one axis.
    QPixmap scaled = source.scaled(QSize(side, side) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    return scaled;
}

}  // namespace velmarth::screens
