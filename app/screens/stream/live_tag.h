#pragma once
// The red "LIVE" tag of a participant who shares their screen.

#include <QLabel>

namespace velmarth::screens {

class LiveTag : public QLabel {
    Q_OBJECT
public:
    explicit LiveTag(QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace velmarth::screens
