/*
 * Builds the sign-in and create-account form on a centred card inside a scroll area and submits it
 * to ChatStore. Both modes share the same widgets: creatingAccount_ decides in refresh() which
 * parts show and what the labels say, and refresh() runs after every change of mode, busy state or
 * error and on each store notification. _submit() checks the account-creation extras locally, then
 * awaits login or registerAccount with busy_ set, and reports any failure through setError(),
 * which shows the message, raises an accessibility alert and moves the focus. On success it only
 * clears busy_ and refreshes.
 */
#include "sign_in/login_screen.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "api.h"
#include "async.h"
#include "chat_store.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmarth::screens {

namespace {

// The card is at most 400 wide and keeps 16 on each side of the window; fitCard() applies both
// limits.
constexpr int kCardWidth = 400;
constexpr int kSideMargin = 16;

// Shown for any failure that is not an ApiException, where there is no service message to show.
const QString kNoServer = QStringLiteral("Couldn't reach the server. Is it running?");

}  // namespace

LoginScreen::LoginScreen(ChatStore& store, QWidget* parent) : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("signIn"));
    setAccessibleName(QStringLiteral("Sign in"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor::fromRgb(palette::ink));
    setPalette(p);

    // Read only here: a pending invite at construction opens the form in create-account mode,
    // while later changes to pendingInvite affect only the notice's visibility.
    creatingAccount_ = store_.pendingInvite.has_value();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("signInScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    // The fields inside take the focus; the area itself would be a nameless stop.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(kSideMargin, 24, kSideMargin, 24);
    pageColumn->addStretch(1);
    card_ = new QFrame;
    card_->setObjectName(QStringLiteral("signInCard"));
    card_->setProperty("role", QStringLiteral("card"));
    // No alignment flag: a centred item would get its plain size hint, too
    // short for the wrapped texts at the card's width.
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(card_);
    centre->addStretch(1);
    pageColumn->addLayout(centre);
    pageColumn->addStretch(1);
    scroll->setWidget(page);

    auto* cardColumn = new QVBoxLayout(card_);
    cardColumn->setContentsMargins(1, 1, 1, 1);
    cardColumn->setSpacing(0);

    // Top strip: which mode, with a rule under it.
    auto* strip = new QWidget;
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(20, 10, 20, 10);
    mode_ = plainLabel(QString(), 11, palette::muted, true);
    mode_->setObjectName(QStringLiteral("modeLabel"));
    QFont modeFont = mode_->font();
    modeFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    mode_->setFont(modeFont);
    stripRow->addWidget(mode_);
    cardColumn->addWidget(strip);
    auto* stripLine = new QFrame;
    stripLine->setFixedHeight(1);
    stripLine->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(palette::outline)));
    cardColumn->addWidget(stripLine);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 22, 20, 22);
    column->setSpacing(12);
    cardColumn->addWidget(body);

    auto* brand = new QHBoxLayout;
    brand->setSpacing(12);
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("emblem"));
    mark->setPixmap(emblem(44));
    mark->setFixedSize(44, 44);
    mark->setAccessibleName(QStringLiteral("Velmarth emblem"));
    brand->addWidget(mark);
    auto* name = plainLabel(QStringLiteral("velmarth"), 30, palette::accent, true);
    brand->addWidget(name);
    brand->addStretch(1);
    column->addLayout(brand);

    auto* tagline =
        plainLabel(QStringLiteral("private chat · end-to-end encrypted · invite only"), 11.5, palette::muted);
    tagline->setWordWrap(true);
    column->addWidget(tagline);

    inviteNotice_ = plainLabel(QStringLiteral("> you have an invite: create an account to join"), 12.5, palette::amber);
    inviteNotice_->setObjectName(QStringLiteral("inviteNotice"));
    inviteNotice_->setWordWrap(true);
    column->addWidget(inviteNotice_);
    column->addSpacing(4);

    username_ = new LabeledField(QStringLiteral("username"));
    username_->edit()->setObjectName(QStringLiteral("usernameField"));
    column->addWidget(username_);

    password_ = new LabeledField(QStringLiteral("password"));
    password_->edit()->setObjectName(QStringLiteral("passwordField"));
    password_->edit()->setEchoMode(QLineEdit::Password);
    column->addWidget(password_);

    invite_ = new LabeledField(QStringLiteral("invite link"));
    invite_->edit()->setObjectName(QStringLiteral("inviteField"));
    invite_->setHelp(QStringLiteral("accounts are invite-only: paste the link a friend sent you"));
    // Caps the help text at two lines plus 2 pixels; with a line spacing of 15 that is a maximum
    // height of 32.
    invite_->help()->setMaximumHeight(2 * invite_->help()->fontMetrics().lineSpacing() + 2);
    if (store_.pendingInvite) {
        // The field holds the full link built by the api from the token, and the cursor is put
        // back at 0 so the start of a long link is what shows.
        invite_->edit()->setText(store_.api->inviteLink(*store_.pendingInvite));
        invite_->edit()->setCursorPosition(0);
    }
    column->addWidget(invite_);

    termsRow_ = new QWidget;
    auto* termsLayout = new QHBoxLayout(termsRow_);
    termsLayout->setContentsMargins(0, 0, 0, 0);
    termsLayout->setSpacing(4);
    agree_ = new QCheckBox(QStringLiteral("I agree to the terms of use"));
    agree_->setObjectName(QStringLiteral("agreeBox"));
    agree_->setFont(monoFont(13));
    termsLayout->addWidget(agree_);
    auto* readTerms = textButton(QStringLiteral("read them"));
    readTerms->setObjectName(QStringLiteral("readTermsButton"));
    readTerms->setAccessibleName(QStringLiteral("read the terms of use"));
    termsLayout->addWidget(readTerms);
    termsLayout->addStretch(1);
    column->addWidget(termsRow_);

    errorLabel_ = plainLabel(QString(), 13, palette::error);
    errorLabel_->setObjectName(QStringLiteral("errorLabel"));
    errorLabel_->setWordWrap(true);
    // The alert role lets screen readers treat the label as an alert; setError() also sends the
    // alert event.
    setAccessibleRole(errorLabel_, QAccessible::AlertMessage);
    column->addWidget(errorLabel_);

    submit_ = filledButton(QString());
    submit_->setObjectName(QStringLiteral("submitButton"));
    submit_->setFixedHeight(40);
    // The spinner is laid out inside the button itself, centred; refresh() shows it only while
    // busy, when the button's text is empty.
    auto* submitInner = new QHBoxLayout(submit_);
    submitInner->setContentsMargins(0, 0, 0, 0);
    submitSpinner_ = new Spinner(16, 2);
    submitSpinner_->setObjectName(QStringLiteral("submitSpinner"));
    submitInner->addWidget(submitSpinner_, 0, Qt::AlignCenter);
    column->addWidget(submit_);

    switchMode_ = textButton(QString(), true);
    switchMode_->setObjectName(QStringLiteral("switchModeButton"));
    column->addWidget(switchMode_, 0, Qt::AlignHCenter);

    // Return in the user name field only moves on to the password; only the password field and the
    // button submit.
    connect(username_->edit(), &QLineEdit::returnPressed, this, [this] { password_->edit()->setFocus(); });
    // Both routes start _submit() without waiting for it, since a slot cannot await; a repeat
    // while a request is pending returns at once because of busy_.
    connect(password_->edit(), &QLineEdit::returnPressed, this, [this] { unawaited(_submit()); });
    connect(submit_, &QPushButton::clicked, this, [this] { unawaited(_submit()); });
    // _submit() reads agreed_ rather than the box, so a setChecked() call counts as well, since it
    // also emits toggled.
    connect(agree_, &QCheckBox::toggled, this, [this](bool on) { agreed_ = on; });
    connect(readTerms, &QPushButton::clicked, this,
            [this] { unawaited(showTermsDialog(this, store_.api->webAppUrl())); });
    connect(switchMode_, &QPushButton::clicked, this, [this] {
        // The button is also disabled while busy; this check covers a click that arrives anyway.
        if (busy_) return;
        creatingAccount_ = !creatingAccount_;
        // Only the error is cleared on switching; every typed field keeps its text.
        error_.reset();
        refresh();
        // The other form starts at its first field.
        username_->edit()->setFocus(Qt::OtherFocusReason);
    });
    // Only the invite line follows the store; typed fields are this screen's.
    connect(&store_, &ChatStore::changed, this, &LoginScreen::refresh);
    refresh();
}

LoginScreen::~LoginScreen() = default;

void LoginScreen::refresh()
{
    mode_->setText(creatingAccount_ ? QStringLiteral("new account") : QStringLiteral("sign in"));
    inviteNotice_->setVisible(store_.pendingInvite.has_value());
    password_->setHelp(creatingAccount_ ? QStringLiteral("at least 8 characters") : QString());
    invite_->setVisible(creatingAccount_);
    termsRow_->setVisible(creatingAccount_);
    // A hidden label keeps its old text; the "! " mark is added only to the visible text, not to
    // the stored error.
    errorLabel_->setVisible(error_.has_value());
    if (error_) errorLabel_->setText(QStringLiteral("! ") + *error_);

    const QString action = creatingAccount_ ? QStringLiteral("create account") : QStringLiteral("sign in");
    // While busy the button is disabled with no text, its accessible name becomes "working", and
    // the spinner takes the text's place.
    submit_->setEnabled(!busy_);
    // The return sign only says which key submits; it is not read.
    submit_->setText(busy_ ? QString() : action + QStringLiteral(" ↵"));
    setAccessibleNameIfChanged(submit_, busy_ ? QStringLiteral("working") : action);
    submitSpinner_->setVisible(busy_);

    const QString other =
        creatingAccount_ ? QStringLiteral("have an account? sign in") : QStringLiteral("need an account? create one");
    switchMode_->setText(other);
    switchMode_->setAccessibleName(other);
    switchMode_->setEnabled(!busy_);
    // The card width is recomputed on each refresh as well as on resize.
    fitCard();
}

void LoginScreen::fitCard()
{
    // For a window 360 wide the card gets 360 − 32 = 328; at 900 it is capped at 400; at 20 the
    // difference is −12 and std::max gives 0.
    card_->setFixedWidth(std::max(0, std::min(kCardWidth, this->width() - 2 * kSideMargin)));
}

void LoginScreen::setError(const QString& text, QWidget* field)
{
    error_ = text;
    // refresh() runs first so the label is visible and holds the text before the alert about it is
    // sent.
    refresh();
    // Read at once without the "! " mark, and the field to correct takes the
    // focus.
    errorLabel_->setAccessibleName(text);
    QAccessibleEvent alert(errorLabel_, QAccessible::Alert);
    notifyAccessibility(alert);
    if (field) field->setFocus(Qt::OtherFocusReason);
}

void LoginScreen::resizeEvent(QResizeEvent* event)
{
    fitCard();
    QWidget::resizeEvent(event);
}

void LoginScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // focused_ limits this to the first show, so hiding and showing the screen again does not pull
    // the focus back to the user name.
    if (!focused_) {
        focused_ = true;
        username_->edit()->setFocus(Qt::OtherFocusReason);
    }
}

QCoro::Task<void> LoginScreen::_submit()
{
    // A second submit while one is pending is ignored.
    if (busy_) co_return;
    // The invite is checked before the terms and only in create-account mode; a link of only
    // blanks counts as empty after trimming.
    if (creatingAccount_ && invite_->edit()->text().trimmed().isEmpty()) {
        setError(QStringLiteral("Paste the invite link a friend sent you"), invite_->edit());
        co_return;
    }
    if (creatingAccount_ && !agreed_) {
        setError(QStringLiteral("Please agree to the terms of use"), agree_);
        co_return;
    }
    // The busy state is shown before the first await, so the button, the switch and the Return key
    // are already inert when the request goes out.
    busy_ = true;
    error_.reset();
    refresh();

    // The values are copied before the await; the user name is trimmed and the password kept
    // exactly as typed, trailing blanks included.
    const QString username = username_->edit()->text().trimmed();
    const QString password = password_->edit()->text();
    const QString invite = invite_->edit()->text();
    const bool creating = creatingAccount_;
    const bool agreed = agreed_;
    // The QPointer is null if the screen is destroyed during the await; the store pointer is
    // copied so the call itself does not go through this.
    QPointer<LoginScreen> self = this;
    ChatStore* store = &store_;
    std::optional<QString> failure;
    try {
        if (creating)
            co_await store->registerAccount(username, password, agreed, invite);
        else
            co_await store->login(username, password);
    } catch (const ApiException& e) {
        // The service's own message is shown as it stands; the label's plain text keeps any markup
        // in it from being rendered.
        failure = e.message();
    } catch (...) {
        failure = kNoServer;
    }
    // Every line after this one touches members of this, so nothing past here runs unless
    // alive(self) holds.
    if (!alive(self)) co_return;
    busy_ = false;
    // The service does not say which field it refused: the form starts over
    // at its first one.
    if (failure)
        setError(*failure, username_->edit());
    else
        refresh();
}

}  // namespace velmarth::screens
