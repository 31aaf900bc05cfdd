/*
 * Draws one 36-pixel sidebar row: an avatar, a name that elides, and a painted selected state. The
 * constructor makes the row a keyboard list item in its parent's group and calls sync with
 * selected_ set to the opposite value, so the first sync applies the font, colour and selected
 * state. Later syncs update the name and avatar every time but restyle only when the selection
 * flips. A left click released inside the row, or keyboard activation, runs onTap_.
 */
#include "dms/dm_tile.h"

#include "common/accessibility.h"
#include "common/avatar.h"
#include "common/eliding_label.h"
#include "common/theme.h"
#include "common/widgets.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

namespace velmarth::screens {

QString dmLabel(const std::optional<QString>& otherName)
{
    // A missing name and an empty name both give "someone".
    return otherName && !otherName->isEmpty() ? *otherName : QStringLiteral("someone");
}

DmTile::DmTile(const QString& label, const QString& avatarId, bool selected, std::function<void()> onTap,
               QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap))
{
    setFixedHeight(36);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 10, 0);
    row->setSpacing(10);
    avatar_ = new UserAvatar(avatarId, label, 22, this);
    row->addWidget(avatar_);
    label_ = new ElidingLabel(this);
    label_->setObjectName(QStringLiteral("dmLabel"));
    row->addWidget(label_, 1);
    makeKeyboardItem(this, {.role = QAccessible::ListItem,
                            .activate =
                                [this] {
                                    if (onTap_) onTap_();
                                },
                            .group = parent});
    selected_ = !selected;  // so that sync paints the first state
    sync(label, avatarId, selected);
}

void DmTile::sync(const QString& label, const QString& avatarId, bool selected)
{
    avatar_->setUser(avatarId, label);
    label_->setFullText(label);
    setAccessibleNameIfChanged(this, label);
    // The name and avatar are refreshed on every call; the restyle below runs only when the
    // selection changes.
    if (selected == selected_) return;
    selected_ = selected;
    setItemState(this, ItemState::Selected, selected);
    label_->setFont(monoFont(13, selected));
    setLabelColor(label_, selected ? palette::text : palette::muted);
    update();
}

QString DmTile::label() const { return label_->fullText(); }

void DmTile::mouseReleaseEvent(QMouseEvent* event)
{
    // The release must land inside the row, so dragging out of it before letting go does not tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) {
        event->accept();
        onTap_();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void DmTile::paintEvent(QPaintEvent*)
{
    // Unselected rows paint nothing. A selected row gets the hover fill and a 2-pixel accent bar
    // on its left edge.
    if (!selected_) return;
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgb(palette::hover));
    painter.fillRect(QRect(0, 0, 2, height()), QColor::fromRgb(palette::accent));
}

}  // namespace velmarth::screens
