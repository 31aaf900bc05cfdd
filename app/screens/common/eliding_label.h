#pragma once
// A one-line plain-text label that cuts its text with "…" to the room it is
// given; the full text stays its accessible name. Layouts may squeeze it to
// nothing unless it keeps a few ellipsis widths (setMinimumEllipses).

#include <QLabel>

namespace velmarth::screens {

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // The narrowest it asks for, in widths of "…" (never more than the text).
    void setMinimumEllipses(int count);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    int lineHeight() const;
    QString full_;
    int minimumEllipses_ = 0;
};

}  // namespace velmarth::screens
