/*
 * A single-line, plain-text label that keeps the full text aside and shows it cut with a trailing
 * ellipsis to fit the width it is given. The size hint comes from the full text, and the minimum
 * width from a chosen number of ellipsis characters. The Ignored horizontal policy lets a layout
 * give it any width. Each resize or font change elides the text again, while the accessible name
 * carries the full text.
 */
#include "common/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

ElidingLabel::ElidingLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidingLabel::setFullText(const QString& text)
{
    // Skips only when the text is equal and something is shown. An equal text while nothing is
    // shown, as in a new label or one elided to nothing at zero width, is set again.
    if (text == full_ && !QLabel::text().isEmpty()) return;
    full_ = text;
    setAccessibleName(text);
    updateGeometry();
    elide();
}

void ElidingLabel::setMinimumEllipses(int count)
{
    minimumEllipses_ = std::max(count, 0);
    updateGeometry();
}

QSize ElidingLabel::sizeHint() const
{
    // Fractional widths, rounded up: eliding measures them that way.
    const qreal text = QFontMetricsF(font()).horizontalAdvance(full_);
    const QMargins margins = contentsMargins();
    return {static_cast<int>(std::ceil(text)) + margins.left() + margins.right() + 2, lineHeight()};
}

int ElidingLabel::lineHeight() const
{
    const QMargins margins = contentsMargins();
    // Taking the larger of the two keeps the height from dropping below one line of the font plus
    // the margins.
    return std::max(QLabel::sizeHint().height(), QFontMetrics(font()).height() + margins.top() + margins.bottom());
}

QSize ElidingLabel::minimumSizeHint() const
{
    // Example: an ellipsis advance of 8 with minimumEllipses_ 2 gives 16. The std::min keeps a
    // short text from asking for more than its own width.
    const int dots = QFontMetrics(font()).horizontalAdvance(QStringLiteral("…")) * minimumEllipses_;
    return {std::min(sizeHint().width(), dots), lineHeight()};
}

void ElidingLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidingLabel::elide()
{
    const int room = std::max(contentsRect().width(), 0);
    const QString shown = QFontMetrics(font()).elidedText(full_, Qt::ElideRight, room);
    // The text is compared first, so an unchanged result does not reset QLabel's text and redo its
    // layout.
    if (shown != QLabel::text()) QLabel::setText(shown);
}

}  // namespace velmarth::screens
