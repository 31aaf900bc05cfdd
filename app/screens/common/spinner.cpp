/*
 * Draws a 270-degree accent arc and turns it with a 40 ms timer, 24 degrees per tick. That is 15
 * ticks per turn, one turn per 600 ms. The timer runs only while the widget is shown.
 */
#include "common/spinner.h"

#include "common/theme.h"

#include <QPainter>
#include <QTimer>

namespace velmarth::screens {

Spinner::Spinner(int side, int stroke, QWidget* parent)
    : QWidget(parent), side_(side), stroke_(stroke), timer_(new QTimer(this))
{
    setFixedSize(side, side);
    setAccessibleName(QStringLiteral("loading"));
    timer_->setInterval(40);
    connect(timer_, &QTimer::timeout, this, [this] {
        // With steps of 24, the modulo keeps the angle among 0, 24, …, 336.
        angle_ = (angle_ + 24) % 360;
        update();
    });
}

// The timer starts on show and stops on hide, so a hidden spinner schedules no repaints.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgb(palette::accent), stroke_);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    // The inset is half the stroke plus half a pixel, so the pen stays inside the widget; for
    // example, stroke 3 gives 2.0 on each side.
    const qreal inset = stroke_ / 2.0 + 0.5;
    const QRectF arc = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt angles are in 1/16 degree, counter-clockwise.
    p.drawArc(arc, -angle_ * 16, 270 * 16);
}

}  // namespace velmarth::screens
