#pragma once
// "What are you playing?": the typed activity and the automatic game
// detection.

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QWidget>

class QLabel;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// A switch with a title and a subtitle; the whole row toggles it.
class SwitchRow : public QAbstractButton {
    Q_OBJECT
public:
    SwitchRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect trackRect() const;
    QLabel* title_;
    QLabel* subtitle_;
};

// Completes when the dialog closes. Saving runs after the dialog has
// closed; a failure shows as a notice over `context` while it is shown.
QCoro::Task<void> showActivityDialog(QWidget* context, ChatStore& store);

}  // namespace velmarth::screens
