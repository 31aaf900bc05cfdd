/*
 * Shows one message's text in a QTextLayout and lets the left mouse select a span of it, painted
 * with a highlight and copied with the copy key or, on release, to the selection clipboard where
 * the system has one. A press starts a single-shot 500 ms timer, and if it fires before the
 * pointer has moved more than 8 pixels, the long-press callback gets the press point. The
 * selection is two indices into the text, anchor and cursor, with anchor -1 meaning nothing
 * chosen, and hit turns a point into such an index from the laid-out lines.
 */
#include "chat/selectable_text.h"

#include "chat/message_text_layout.h"
#include "common/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace velmarth::screens {

using namespace message_text;

SelectableText::SelectableText(const QString& text, std::function<void(QPoint)> longPress, QWidget* parent)
    : QWidget(parent), text_(text), longPress_(std::move(longPress))
{
    hold_.setSingleShot(true);
    hold_.setInterval(500);
    // mapToParent turns the press point, kept in this widget's coordinates, into the parent's.
    QObject::connect(&hold_, &QTimer::timeout, this, [this] {
        if (longPress_) longPress_(mapToParent(pressAt_));
    });
    setObjectName(QStringLiteral("message-text"));
    setAccessibleName(text);
    setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::ClickFocus);
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);  // one for one: positions match the text
    layout_.setText(shown);
    layout_.setFont(monoFont(kTextSize));
}

void SelectableText::setTextWidth(int width)
{
    // width_ starts at -1, so the first call with any real width lays the text out.
    if (width == width_) return;
    width_ = width;
    layoutText(layout_, width_, placeLine);
    update();
}

QString SelectableText::selectedText() const
{
    // The ends can come in either order: anchor 7 and cursor 3 give mid(3, 4).
    if (anchor_ < 0 || anchor_ == cursor_) return {};
    const auto [a, b] = std::minmax(anchor_, cursor_);
    return text_.mid(a, b - a);
}

void SelectableText::select(int from, int to)
{
    // Nothing is clamped here, so callers keep both ends within the text, as the double click and
    // select-all do with 0 and its size.
    anchor_ = from;
    cursor_ = to;
    update();
}

void SelectableText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QColor(palette::text));
    QList<QTextLayout::FormatRange> selection;
    // Layout positions match text_ one for one, so the same range indexes both: anchor 7 and
    // cursor 3 highlight start 3, length 4.
    if (anchor_ >= 0 && anchor_ != cursor_) {
        QTextLayout::FormatRange range;
        range.start = std::min(anchor_, cursor_);
        range.length = std::abs(cursor_ - anchor_);
        range.format.setBackground(QColor(palette::outline));
        range.format.setForeground(QColor(palette::text));
        selection << range;
    }
    layout_.draw(&painter, QPointF(0, 0), selection);
}

void SelectableText::mousePressEvent(QMouseEvent* event)
{
    // Ignored events go on to the parent widget.
    if (event->button() != Qt::LeftButton) return event->ignore();
    pressAt_ = event->position().toPoint();
    hold_.start();
    // A press makes both ends one point, which clears any earlier selection.
    anchor_ = cursor_ = hit(event->position().toPoint());
    update();
}

void SelectableText::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton)) return event->ignore();
    // Selecting, not holding.
    if ((event->position().toPoint() - pressAt_).manhattanLength() > 8) hold_.stop();
    cursor_ = hit(event->position().toPoint());
    update();
}

void SelectableText::mouseReleaseEvent(QMouseEvent* event)
{
    // Stopped before the button test, so a release of any button ends a pending long press.
    hold_.stop();
    if (event->button() != Qt::LeftButton) return event->ignore();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!selectedText().isEmpty() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void SelectableText::mouseDoubleClickEvent(QMouseEvent*) { select(0, int(text_.size())); }

void SelectableText::keyPressEvent(QKeyEvent* event)
{
    // Copy goes to the main clipboard; keys that match neither shortcut are ignored and go on to
    // the parent.
    if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty())
        QGuiApplication::clipboard()->setText(selectedText());
    else if (event->matches(QKeySequence::SelectAll))
        select(0, int(text_.size()));
    else
        event->ignore();
}

int SelectableText::hit(const QPoint& pos) const
{
    const int lines = layout_.lineCount();
    // The first line, from the top, whose bottom lies below the point takes it, and the last line
    // takes any point further down; with no lines the result is 0.
    for (int i = 0; i < lines; ++i) {
        const QTextLine line = layout_.lineAt(i);
        if (pos.y() < int(line.y()) + lineHeight() || i == lines - 1) return line.xToCursor(pos.x());
    }
    return 0;
}

}  // namespace velmarth::screens
