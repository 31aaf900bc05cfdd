/*
 * Draws a user's square avatar: a translucent fill and a border in the user's own colour, with the
 * upper-cased first grapheme of the name centred in a monospace font. setUser stores the id and
 * the initial and asks for a repaint only when one of them changes; paintEvent reads both on every
 * paint.
 */
#include "common/avatar.h"

#include "common/theme.h"

#include <QPainter>
#include <QTextBoundaryFinder>

namespace velmarth::screens {

QString avatarInitial(const QString& name)
{
    if (name.isEmpty()) return {};
    // Grapheme boundaries keep a base letter together with its combining marks, so a decomposed
    // accented letter is taken whole rather than as a bare letter.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    // toNextBoundary gives -1 when no boundary follows; the whole name is taken then.
    return name.left(end < 0 ? name.size() : end).toUpper();
}

UserAvatar::UserAvatar(const QString& userId, const QString& name, int size, QWidget* parent)
    : QWidget(parent), size_(size)
{
    setFixedSize(size, size);
    setUser(userId, name);
}

void UserAvatar::setUser(const QString& userId, const QString& name)
{
    const QString initial = avatarInitial(name);
    // The initial is compared, not the name, so the accessible name and the repaint follow only a
    // change of id or initial.
    if (userId == userId_ && initial == initial_) return;
    userId_ = userId;
    initial_ = initial;
    setAccessibleName(name);
    update();
}

void UserAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QColor color = AppColors::userColor(userId_);
    QColor fill = color;
    fill.setAlphaF(0.14);
    QColor border = color;
    border.setAlphaF(0.6);
    const QRectF box(0, 0, size_, size_);
    p.fillRect(box, fill);
    p.setPen(QPen(border, 1));
    // The half-pixel inset puts the 1-pixel pen on pixel centres, so the border stays sharp and
    // inside the box.
    p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
    if (initial_.isEmpty()) return;
    p.setPen(color);
    p.setFont(monoFont(0.55 * size_, true));
    p.drawText(box, Qt::AlignCenter, initial_);
}

}  // namespace velmarth::screens
