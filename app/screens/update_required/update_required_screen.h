#pragma once
// The only screen once the service refused this version: what is out, and a
// button that installs it.

#include <QWidget>

class QLabel;
class QPushButton;

namespace velmarth {
class Updates;
}

namespace velmarth::screens {

class Spinner;

class UpdateRequiredScreen : public QWidget {
    Q_OBJECT
public:
    explicit UpdateRequiredScreen(Updates& updates, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    Updates& updates_;
    QLabel* line_;
    Spinner* spinner_;
    QPushButton* update_;
    QLabel* error_;
};

}  // namespace velmarth::screens
