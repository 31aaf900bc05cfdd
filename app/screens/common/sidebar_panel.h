#pragma once
// The frame both sidebars share: a panel column with a 40-high header, a
// centred hint for an empty list, and a scrolling column of rows.

#include <QString>
#include <QStringList>

class QFrame;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velmarth::screens {

struct SidebarPanel {
    QHBoxLayout* headerRow = nullptr;  // the header's contents go here
    QWidget* hint = nullptr;
    QScrollArea* scroll = nullptr;
    QVBoxLayout* rows = nullptr;  // ends with a stretch
};

// Lays out `sidebar`; the names are the object names of the header, the hint
// and the list.
SidebarPanel buildSidebarPanel(QFrame* sidebar, const QString& headerName, const QString& hintName,
                               const QStringList& hintLines, const QString& listName);

}  // namespace velmarth::screens
