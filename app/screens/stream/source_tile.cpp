#include "screens/stream/source_tile.h"

#include "screens/common/theme.h"
#include "screens/stream/video_surface.h"

#include <QPainter>

namespace velmarth::screens {

namespace {

constexpr int kNameHeight = 22;
constexpr int kPadding = 8;

// A window outline with its title bar, for sources without a picture.
void drawWindowIcon(QPainter& p, QPointF centre)
{
    const QRectF frame(centre.x() - 20, centre.y() - 15, 40, 30);
    p.setPen(QPen(QColor::fromRgb(palette::muted), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame, 3, 3);
    p.drawLine(QPointF(frame.left(), frame.top() + 8), QPointF(frame.right(), frame.top() + 8));
}

}  // namespace

SourceTile::SourceTile(const media::CaptureSource& source, bool selected, QWidget* parent)
    : QAbstractButton(parent), id_(source.id), name_(source.name)
{
    setObjectName(QStringLiteral("source-tile"));
    if (!source.thumbnail.isEmpty()) thumbnail_ = QImage::fromData(source.thumbnail);
    setFont(monoFont(11.5));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setCheckable(true);
    setChecked(selected);
    setAccessibleName(source.name);
    setToolTip(plainToolTip(source.name));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(sizeHint().height());
}

void SourceTile::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    const int border = selected ? 2 : 1;
    p.fillRect(rect(), QColor::fromRgb(selected ? palette::accent : palette::rule));
    p.fillRect(rect().adjusted(border, border, -border, -border), QColor::fromRgb(palette::ink));
    if (hasFocus() && !selected) {
        p.setPen(QColor::fromRgb(palette::outline));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }

    const QRect picture = rect().adjusted(kPadding, kPadding, -kPadding, -kPadding - kNameHeight);
    if (hasThumbnail()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(fitFrame(thumbnail_.size(), picture), thumbnail_);
    } else {
        drawWindowIcon(p, QRectF(picture).center());
    }

    const QRect nameArea(kPadding, height() - kPadding - kNameHeight, width() - 2 * kPadding, kNameHeight);
    p.setFont(font());
    p.setPen(QColor::fromRgb(palette::text));
    p.drawText(nameArea, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(name_, Qt::ElideRight, nameArea.width()));
}

}  // namespace velmarth::screens
