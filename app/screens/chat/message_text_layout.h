#pragma once
// How the chat list lays out a message's text: its delegate draws it so, and
// the hovered message's selectable text repeats it exactly.

#include "models.h"
#include "common/theme.h"

#include <QFontMetrics>
#include <QString>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmarth::screens::message_text {

inline constexpr qreal kTextSize = 13;

inline int lineHeight()
{
    static const int h = std::max(QFontMetrics(monoFont(kTextSize)).height(), int(std::lround(kTextSize * 1.45)));
    return h;
}

// Lays the text out at `width`; calls `line(l, y)` per line. Returns the
// height and the width of the last line.
template <typename F>
std::pair<int, qreal> layoutText(QTextLayout& layout, int width, F&& line)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int y = 0;
    qreal last = 0;
    const int lh = lineHeight();
    for (;;) {
        QTextLine l = layout.createLine();
        if (!l.isValid()) break;
        l.setLineWidth(width);
        line(l, y);
        last = l.naturalTextWidth();
        y += lh;
    }
    layout.endLayout();
    return {std::max(y, lh), last};
}

inline void placeLine(QTextLine& l, int y) { l.setPosition(QPointF(0, y + (lineHeight() - l.height()) / 2)); }

inline QString authorName(const Message& m)
{
    return m.authorUsername.isEmpty() ? QStringLiteral("someone") : m.authorUsername;
}

}  // namespace velmarth::screens::message_text
