/*
 * Sets up a sidebar frame as one column: a 40-pixel header row with a 1px bottom rule, a hint
 * block of centred, wrapped labels, and a scroll area that holds a rows layout. The hint and the
 * scroll area both take stretch 1 below the header, so they share the spare height, or one gets
 * all of it when the other is hidden. The returned struct gives back the header row, the hint, the
 * scroll area and the rows layout for the caller to fill or toggle. Every widget and layout is
 * parented to the sidebar.
 */
#include "common/sidebar_panel.h"

#include "common/theme.h"
#include "common/widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmarth::screens {

SidebarPanel buildSidebarPanel(QFrame* sidebar, const QString& headerName, const QString& hintName,
                               const QStringList& hintLines, const QString& listName)
{
    SidebarPanel panel;
    // The Window role is painted only when auto-fill is on, so without this the panel colour would
    // not show.
    sidebar->setAutoFillBackground(true);
    QPalette p = sidebar->palette();
    p.setColor(QPalette::Window, QColor::fromRgb(palette::panel));
    sidebar->setPalette(p);

    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(sidebar);
    header->setObjectName(headerName);
    header->setFixedHeight(40);
    // The rule names the header by its object name, so the bottom border does not spread to any
    // QFrame placed inside the header.
    header->setStyleSheet(
        QStringLiteral("QFrame#%1 { border-bottom: 1px solid %2; }").arg(headerName, css(palette::rule)));
    panel.headerRow = new QHBoxLayout(header);
    // The bottom margin of 1 matches the 1px rule, so the header's contents sit above the border
    // line.
    panel.headerRow->setContentsMargins(14, 0, 6, 1);
    column->addWidget(header);

    panel.hint = new QWidget(sidebar);
    panel.hint->setObjectName(hintName);
    auto* hintColumn = new QVBoxLayout(panel.hint);
    hintColumn->setContentsMargins(16, 0, 16, 0);
    // A stretch before and after the labels centres them vertically in the hint's height.
    hintColumn->addStretch(1);
    for (const QString& line : hintLines) {
        QLabel* label = plainLabel(line, 12, palette::muted, false, panel.hint);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        hintColumn->addWidget(label);
    }
    hintColumn->addStretch(1);
    column->addWidget(panel.hint, 1);

    panel.scroll = new QScrollArea(sidebar);
    panel.scroll->setObjectName(listName);
    panel.scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget tracks the viewport width, and the horizontal bar is off, so rows are
    // never wider than the sidebar.
    panel.scroll->setWidgetResizable(true);
    panel.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panel.scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget(panel.scroll);
    list->setAutoFillBackground(false);
    panel.rows = new QVBoxLayout(list);
    panel.rows->setContentsMargins(0, 6, 0, 6);
    panel.rows->setSpacing(0);
    // This trailing stretch keeps the rows packed at the top. A row added with addWidget lands
    // below it, so callers must insert rows before it.
    panel.rows->addStretch(1);
    panel.scroll->setWidget(list);
    column->addWidget(panel.scroll, 1);
    return panel;
}

}  // namespace velmarth::screens
