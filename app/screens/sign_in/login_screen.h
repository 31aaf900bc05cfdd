#pragma once
// The front door while nobody is signed in: sign in with a user name and a
// password, or create an account with an invite link and the terms accepted.
// Success is not handled here: the root view swaps in the home screen when
// the store has a user.

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class LabeledField;
class Spinner;

class LoginScreen : public QWidget {
    Q_OBJECT
public:
    explicit LoginScreen(ChatStore& store, QWidget* parent = nullptr);
    ~LoginScreen() override;

    bool creatingAccount() const { return creatingAccount_; }
    bool busy() const { return busy_; }
    std::optional<QString> errorText() const { return error_; }

    // Signs in or creates the account with what is typed.
    QCoro::Task<void> _submit();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void fitCard();
    // Shows and alerts `text`; `field`, when given, takes the focus.
    void setError(const QString& text, QWidget* field);

    ChatStore& store_;
    bool creatingAccount_ = false;
    bool agreed_ = false;
    bool busy_ = false;
    bool focused_ = false;
    std::optional<QString> error_;

    QFrame* card_ = nullptr;
    QLabel* mode_ = nullptr;
    QLabel* inviteNotice_ = nullptr;
    LabeledField* username_ = nullptr;
    LabeledField* password_ = nullptr;
    LabeledField* invite_ = nullptr;
    QWidget* termsRow_ = nullptr;
    QCheckBox* agree_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* submit_ = nullptr;
    Spinner* submitSpinner_ = nullptr;
    QPushButton* switchMode_ = nullptr;
};

}  // namespace velmarth::screens
