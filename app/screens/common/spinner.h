/*
 * A fixed square widget, side by side pixels, drawn with the given stroke. Its size hint returns
 * that same square, and show and hide start and stop its timer.
 */
#pragma once
// An indeterminate progress spinner in the accent colour.

#include <QWidget>

class QTimer;

namespace velmarth::screens {

class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int side = 28, int stroke = 3, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int side_;
    int stroke_;
    int angle_ = 0;
    QTimer* timer_;
};

}  // namespace velmarth::screens
