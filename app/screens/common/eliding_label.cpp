#include "screens/channels/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace velmarth::screens {

ElidingLabel::ElidingLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidingLabel::setFullText(const QString& text) {
    if (text == full_ && !QLabel::text().isEmpty()) return;
    full_ = text;
    setAccessibleName(text);
    updateGeometry();
    elide();
}

QSize ElidingLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(full_) + 2, metrics.height()};
}

QSize ElidingLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidingLabel::elide() {
    const QString shown = QFontMetrics(font()).elidedText(full_, Qt::ElideRight, qMax(0, width()));
    if (shown != QLabel::text()) setText(shown);
}

}  // namespace velmarth::screens
