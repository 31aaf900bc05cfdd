#pragma once
// Lists that follow a changing source in place: rows are kept by id, so a
// refresh leaves hover, focus, selection and scroll position as they were.

#include <QString>

#include <functional>
#include <map>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velmarth::screens {

// The rows of one QVBoxLayout, by id. A refresh asks for each wanted row in
// order (row()), then finish() deletes the rows not asked for and puts the
// others at the top of the layout in that order.
class KeyedRows {
public:
    explicit KeyedRows(QVBoxLayout* layout) : layout_(layout) {}

    // The row of `id`, made by `make` when it has none yet. A repeated id
    // in one pass gets the same row.
    QWidget* row(const QString& id, const std::function<QWidget*()>& make);
    // The rows shown, in order.
    std::vector<QWidget*> finish();

private:
    QVBoxLayout* layout_;
    std::map<QString, QWidget*> rows_;
    std::map<QString, QWidget*> asked_;
    std::vector<QWidget*> order_;
};

// A frameless vertical scroll area on a transparent background whose column
// (returned in `rows`, ending with a stretch) takes the rows.
QScrollArea* scrollingRows(QWidget* parent, QVBoxLayout** rows);

}  // namespace velmarth::screens
