#pragma once
// The hovered message's text, laid out and drawn exactly as the delegate
// draws it, but selectable with the mouse and copied with the copy key.

#include <QPoint>
#include <QString>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace velmarth::screens {

class SelectableText : public QWidget {
public:
    // `longPress` gets the place of a long press, in the parent's coordinates:
    // the text takes the press, and the menu must still open.
    SelectableText(const QString& text, std::function<void(QPoint)> longPress, QWidget* parent);
    void setTextWidth(int width);
    QString selectedText() const;
    void select(int from, int to);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int hit(const QPoint& pos) const;
    QString text_;
    std::function<void(QPoint)> longPress_;
    QTimer hold_;
    QPoint pressAt_;
    QTextLayout layout_;
    int width_ = -1;
    int anchor_ = -1;
    int cursor_ = -1;
};

}  // namespace velmarth::screens
