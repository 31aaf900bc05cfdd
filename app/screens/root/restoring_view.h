#pragma once
// Shown while a saved session is being restored: a spinner and, while the
// attempts fail, why and a way out.

#include <QWidget>

class QLabel;
class QPushButton;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class RestoringView : public QWidget {
    Q_OBJECT
public:
    explicit RestoringView(ChatStore& store, QWidget* parent = nullptr);

private:
    void refresh();
    ChatStore& store_;
    QLabel* error_;
    QPushButton* abandon_;
};

}  // namespace velmarth::screens
