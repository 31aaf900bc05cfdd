#pragma once
// A row of controls that wraps onto more lines when the width runs out,
// instead of squeezing them until their text is cut. One control may be
// marked trailing: it stands at the right end of the last line.

#include <QLayout>

#include <vector>

namespace velmarth::screens {

class FlowRow : public QLayout {
public:
    explicit FlowRow(int spacing, QWidget* parent = nullptr);
    ~FlowRow() override;

    // Added after every other control, at the right end of the last line.
    void setTrailing(QWidget* widget);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Lays the visible items out in `rect`; moves them only when `apply`.
    int arrange(const QRect& rect, bool apply) const;

    std::vector<QLayoutItem*> items_;
    QLayoutItem* trailing_ = nullptr;
    int spacing_;
};

}  // namespace velmarth::screens
