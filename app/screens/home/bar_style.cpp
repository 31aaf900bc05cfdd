/*
 * Builds Qt style sheet strings for the home bars' buttons and labels from palette colours,
 * applies a sheet only when it differs from the widget's current one, and paints the power and
 * menu icons as pen strokes into a shared double-resolution transparent canvas.
 */
#include "home/bar_style.h"

#include "common/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace velmarth::screens {

QString flatButtonStyle(QRgb colour, bool bold)
{
    return QStringLiteral(
               "QPushButton { background: transparent; color: %1; border: none; padding: 0 10px; font-weight: %2; }"
               "QPushButton:hover { background: %3; }"
               "QPushButton:focus { background: %3; }")
        .arg(css(colour), bold ? QStringLiteral("bold") : QStringLiteral("normal"), css(palette::hover));
}

QString filledButtonStyle(QRgb background, QRgb colour)
{
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; padding: 0 10px; font-weight: bold; }")
        .arg(css(background), css(colour));
}

QString labelStyle(QRgb colour, bool bold)
{
    return QStringLiteral("QLabel { background: transparent; color: %1; font-weight: %2; }")
        .arg(css(colour), bold ? QStringLiteral("bold") : QStringLiteral("normal"));
}

void restyle(QWidget* widget, const QString& sheet)
{
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

namespace {
// Allocates twice `side` pixels each way and sets a device pixel ratio of 2, so painters still
// work in `side` logical units; side 24 gives a 48×48 pixmap drawn on as 24×24. Filling with
// transparent leaves only the strokes visible.
QPixmap canvas(int side)
{
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    return pixmap;
}
}  // namespace

QIcon powerIcon(int side, const QColor& colour)
{
    QPixmap pixmap = canvas(side);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Stroke width scales with the icon: side 18 gives a 2-unit pen, and round caps soften the
    // stroke's ends.
    QPen pen(colour, side / 9.0, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // An 18% margin on every side; side 20 gives a ring box from 3.6 to 16.4.
    const qreal m = side * 0.18;
    const QRectF ring(m, m, side - 2 * m, side - 2 * m);
    // The ring open at the top, with the stroke through the gap.
    p.drawArc(ring, 120 * 16, 300 * 16);
    // Drawn from 8% to 48% of the height at the centre, so it starts above the ring and reaches
    // into it through the gap.
    p.drawLine(QPointF(side / 2.0, side * 0.08), QPointF(side / 2.0, side * 0.48));
    p.end();
    return QIcon(pixmap);
}

QIcon menuIcon(int side, const QColor& colour)
{
    QPixmap pixmap = canvas(side);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, side / 9.0, Qt::SolidLine, Qt::FlatCap));
    // Three lines at 28%, 50% and 72% of the height, each from 15% to 85% of the width; flat caps
    // end them exactly at those points.
    for (qreal y : {0.28, 0.5, 0.72}) p.drawLine(QPointF(side * 0.15, side * y), QPointF(side * 0.85, side * y));
    p.end();
    return QIcon(pixmap);
}

}  // namespace velmarth::screens
