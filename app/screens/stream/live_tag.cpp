/*
 * Shows a fixed-size "LIVE" label, white text on the error colour, and turns a left-button release
 * inside its bounds into the clicked signal. A press that is dragged off the tag before it is
 * released emits nothing.
 */
#include "stream/live_tag.h"

#include "common/theme.h"

#include <QMouseEvent>

namespace velmarth::screens {

LiveTag::LiveTag(QWidget* parent) : QLabel(QStringLiteral("LIVE"), parent)
{
    setObjectName(QStringLiteral("live-tag"));
    setTextFormat(Qt::PlainText);
    QFont font = monoFont(10, true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    setFont(font);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(
        QStringLiteral("QLabel { color: #ffffff; background: %1; padding: 1px 4px; }").arg(css(palette::error)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LiveTag::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

}  // namespace velmarth::screens
