/*
 * Draws one capture source as a checkable tile: a frame whose border shows selection, the decoded
 * thumbnail scaled into the upper area (or a drawn window icon when there is none), and the elided
 * name below. The dialog decides the selection and calls setSelected, which keeps the checked
 * state and the accessible selected state together. keyPressEvent lets Left and Right move focus
 * among the visible sibling tiles.
 */
#include "stream/source_tile.h"

#include "common/accessibility.h"
#include "common/theme.h"
#include "stream/video_surface.h"

#include <QKeyEvent>
#include <QPainter>

namespace velmarth::screens {

namespace {

// The padding surrounds everything, and the name strip sits at the bottom inside it.
constexpr int kNameHeight = 22;
constexpr int kPadding = 8;

// A window outline with its title bar, for sources without a picture.
void drawWindowIcon(QPainter& p, QPointF centre)
{
    // A 40 by 30 outline centred on the point, with a bar 8 px below its top.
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
    // Empty or undecodable data leaves thumbnail_ null, so the icon is drawn.
    if (!source.thumbnail.isEmpty()) thumbnail_ = QImage::fromData(source.thumbnail);
    setFont(monoFont(11.5));
    setCursor(Qt::PointingHandCursor);
    // One list with the other tiles of the grid; Enter and Space pick it.
    makeKeyboardItem(this, {QAccessible::ListItem, [this] { click(); }, {}, parent});
    setCheckable(true);
    setSelected(selected);
    setAccessibleName(source.name);
    setPlainToolTip(this, source.name);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height is fixed to the hint's 140 px; the width stretches with the grid column.
    setFixedHeight(sizeHint().height());
}

void SourceTile::setSelected(bool selected)
{
    setChecked(selected);
    setItemState(this, ItemState::Selected, selected);
}

void SourceTile::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Other keys, modified arrows and tiles without a parent keep the button's usual handling.
    if ((key != Qt::Key_Left && key != Qt::Key_Right) || event->modifiers() != Qt::NoModifier || !parentWidget())
        return QAbstractButton::keyPressEvent(event);
    QList<SourceTile*> tiles;
    // Sibling tiles in child order; hidden ones are skipped.
    for (SourceTile* tile : parentWidget()->findChildren<SourceTile*>(Qt::FindDirectChildrenOnly))
        if (tile->isVisible()) tiles << tile;
    const qsizetype at = tiles.indexOf(this);
    const qsizetype next = at + (key == Qt::Key_Right ? 1 : -1);
    // Example: on the first tile Left gives next -1, so focus stays.
    if (at >= 0 && next >= 0 && next < tiles.size()) tiles[next]->setFocus(Qt::OtherFocusReason);
    event->accept();  // at either end the key stays in the grid
}

void SourceTile::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    // The outer fill shows through as a border: 2 px of accent when selected, 1 px of the rule
    // colour otherwise.
    const int border = selected ? 2 : 1;
    p.fillRect(rect(), QColor::fromRgb(selected ? palette::accent : palette::rule));
    p.fillRect(rect().adjusted(border, border, -border, -border), QColor::fromRgb(palette::ink));
    // The focus outline is drawn only on unselected tiles.
    if (hasFocus() && !selected) {
        p.setPen(QColor::fromRgb(palette::outline));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }

    // Example: a 196 by 140 tile gives a 180 by 102 picture area.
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
