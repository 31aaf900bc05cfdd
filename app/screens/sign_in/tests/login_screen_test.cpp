// The sign-in screen through its widgets, against a real local service with
// the real encryption library.

#include "common/focus_frame.h"
#include "common/overlay_host.h"
#include "sign_in/login_screen.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "api.h"
#include "chat_store.h"
#include "run_task.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <string_view>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::AccessibleEvents;
using testing::accessibleName;
using testing::accessibleRole;
using testing::accessibleState;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;

// Helpers that reach widgets by their object names and send keys the way a user would.
class SignIn : public testing::ScreensTest {
protected:
    // The window of a client that has nothing stored, once the sign-in
    // screen is up.
    LoginScreen* signInScreen(Client& c)
    {
        // The window is built, then started with nothing stored, and the test waits until sign-in
        // is the current kind; the screen is then found by the name its constructor gives it.
        VelmarthApp* window = c.window();
        c.start();
        EXPECT_TRUE(waitUntil([&] { return window->kind() == VelmarthApp::Kind::SignIn; }));
        return find<LoginScreen>(window, "signIn");
    }
    static QLineEdit* field(QWidget* screen, const char* name) { return find<QLineEdit>(screen, name); }
    static QString errorShown(QWidget* screen)
    {
        // Returns an empty string for a hidden label, because refresh() hides the label without
        // clearing its old text.
        auto* label = find<QLabel>(screen, "errorLabel");
        return label->isVisible() ? label->text() : QString();
    }
    void type(QWidget* screen, const char* name, const QString& text)
    {
        // Clearing first means the typed text replaces what was there, and the characters still
        // arrive as key events.
        QLineEdit* edit = field(screen, name);
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    void switchMode(QWidget* screen)
    {
        // Clicked with the mouse; the switch handler itself moves the focus to the user name
        // field.
        QTest::mouseClick(find<QPushButton>(screen, "switchModeButton"), Qt::LeftButton);
    }
    // What a screen reader announces for each named widget.
    static void expectAccessibleNames(QWidget* screen, std::initializer_list<std::pair<const char*, const char*>> names)
    {
        // An ASSERT in a void helper returns only from the helper, so a missing widget or
        // interface skips the remaining names and the test goes on.
        for (const auto& [name, spoken] : names) {
            QWidget* widget = find<QWidget>(screen, name);
            ASSERT_TRUE(widget) << name;
            QAccessibleInterface* access = QAccessible::queryAccessibleInterface(widget);
            ASSERT_TRUE(access) << name;
            EXPECT_EQ(access->text(QAccessible::Name), QString::fromUtf8(spoken)) << name;
        }
    }
    // Keys go where a keyboard user's would: to the focused widget.
    static QWidget* focused() { return QApplication::focusWidget(); }
    static QString focusedName() { return focused() ? focused()->objectName() : QString(); }
    // Keys go to whatever has the focus, so a wrong focus sends them elsewhere, and later checks
    // on field contents or focus catch it.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(focused(), key, modifiers);
    }
    static void typeKeys(const QString& text) { QTest::keyClicks(focused(), text); }
    // Presses Tab until the named widget has the focus; false when it never does.
    static bool tabTo(const char* name)
    {
        // At most 20 presses bound the loop when the name is never reached; from the user name to
        // the switch button in sign-in mode takes three, through the password field and the submit
        // button.
        for (int i = 0; i < 20 && focusedName() != name; ++i) press(Qt::Key_Tab);
        return focusedName() == name;
    }
    // After signing in, the open channel's message field takes the focus.
    static bool messageFieldFocused(Client& c)
    {
        // The kind and the focus are checked together, with up to 30 seconds for the home screen
        // to load.
        return waitUntil(
            [&] { return c.window()->kind() == VelmarthApp::Kind::Home && focusedName() == "composerField"; }, 30s);
    }
    // Raw request to the service's test hooks (they need no sign-in).
    void force(Client& c, const char* method, const char* path, int status, Json body)
    {
        // Called before the action it should affect, so the request that action makes meets the
        // forced reply.
        velmarth::testing::runTask(c.store->api->post(
            QStringLiteral("/test/force"),
            Json{{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}}));
    }
};

// Starts with an invite: the form opens in create-account mode with the link filled in, shows its
// busy state while the request runs, and ends on Home with the invite already used up.
TEST_F(SignIn, StartedWithAnInviteCreatesTheAccountAndOpensHomeWithoutTheInvite)
{
    auto c = client();
    // As a start address would: set before the sign-in screen shows.
    c->store->pendingInvite = server->inviteToken();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->creatingAccount());
    EXPECT_EQ(find<QLabel>(screen, "modeLabel")->text(), "new account");
    EXPECT_TRUE(find<QLabel>(screen, "inviteNotice")->isVisible());
    EXPECT_EQ(find<QLabel>(screen, "inviteNotice")->text(), "> you have an invite: create an account to join");
    // The field holds the link built from the token: the service origin, then "/#/invite/", then
    // the token.
    EXPECT_EQ(field(screen, "inviteField")->text(), origin() + "/#/invite/" + server->inviteToken());
    EXPECT_TRUE(field(screen, "usernameField")->hasFocus());
    EXPECT_EQ(find<QPushButton>(screen, "submitButton")->text(), "create account ↵");
    EXPECT_EQ(find<QPushButton>(screen, "switchModeButton")->text(), "have an account? sign in");
    for (int width : {799, 800, 1280}) saveSnapshot(c->window(), "sign_in", "invite", width);

    std::optional<bool> pendingWhenHomeCame;
    // Records whether the invite was still pending at the moment Home appeared, since home must
    // not see the invite that created the account.
    QObject::connect(c->window(), &VelmarthApp::kindChanged, c->window(), [&](VelmarthApp::Kind kind) {
        if (kind == VelmarthApp::Kind::Home) pendingWhenHomeCame = c->store->pendingInvite.has_value();
    });
    type(screen, "usernameField", "ann");
    type(screen, "passwordField", "ann-password");
    // Clicked at a fixed point near the box's top-left corner, then checked to make sure the click
    // ticked it.
    QTest::mouseClick(find<QCheckBox>(screen, "agreeBox"), Qt::LeftButton, {}, QPoint(7, 7));
    EXPECT_TRUE(find<QCheckBox>(screen, "agreeBox")->isChecked());
    saveSnapshot(c->window(), "sign_in", "create_filled", 1280);
    QTest::mouseClick(find<QPushButton>(screen, "submitButton"), Qt::LeftButton);

    // Busy: spinner in the button, the switch and the submit key do nothing.
    EXPECT_TRUE(screen->busy());
    EXPECT_FALSE(find<QPushButton>(screen, "submitButton")->isEnabled());
    EXPECT_TRUE(find<QWidget>(screen, "submitSpinner")->isVisible());
    EXPECT_FALSE(find<QPushButton>(screen, "switchModeButton")->isEnabled());
    saveSnapshot(c->window(), "sign_in", "busy", 1280);
    // Return during the busy state does nothing, because _submit() returns at once while busy.
    QTest::keyClick(field(screen, "passwordField"), Qt::Key_Return);

    ASSERT_TRUE(waitUntil([&] { return c->window()->kind() == VelmarthApp::Kind::Home; }, 30s));
    ASSERT_TRUE(pendingWhenHomeCame.has_value());
    EXPECT_FALSE(*pendingWhenHomeCame) << "home saw the invite that made the account";
    EXPECT_EQ(c->store->user->username, "ann");
    EXPECT_TRUE(find<QWidget>(c->window(), "home"));
    EXPECT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer(); }, 30s));
    // The old sign-in screen must be either gone or hidden.
    EXPECT_FALSE(find<QWidget>(c->window(), "signIn") && find<QWidget>(c->window(), "signIn")->isVisible());
}

// The first attempt fails on the trailing blank in the password; the second succeeds with the user
// name still padded with blanks, which shows that only the user name is trimmed.
TEST_F(SignIn, SignsInWithTheNameTrimmedAndThePasswordAsTyped)
{
    auto ann = owner("ann");
    auto c = client();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->creatingAccount());
    EXPECT_EQ(find<QLabel>(screen, "modeLabel")->text(), "sign in");
    EXPECT_FALSE(find<QLabel>(screen, "inviteNotice")->isVisible());
    EXPECT_FALSE(field(screen, "inviteField")->isVisible());
    EXPECT_EQ(field(screen, "passwordField")->echoMode(), QLineEdit::Password);
    for (int width : {799, 800, 1280}) saveSnapshot(c->window(), "sign_in", "empty", width);
    // The submit button's accessible name leaves out the "↵" shown in its text.
    expectAccessibleNames(screen, {{"usernameField", "username"},
                                   {"passwordField", "password"},
                                   {"submitButton", "sign in"},
                                   {"switchModeButton", "need an account? create one"}});

    // A trailing blank is part of the password.
    type(screen, "usernameField", "  ann  ");
    // Return in the user name field only moves the focus to the password field.
    QTest::keyClick(field(screen, "usernameField"), Qt::Key_Return);
    EXPECT_TRUE(field(screen, "passwordField")->hasFocus());
    type(screen, "passwordField", "ann-password ");
    QTest::keyClick(field(screen, "passwordField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(errorShown(screen), "! Wrong user name or password");
    // The label shows the message as plain text, so markup in a service message is never rendered.
    EXPECT_EQ(find<QLabel>(screen, "errorLabel")->textFormat(), Qt::PlainText);
    saveSnapshot(c->window(), "sign_in", "wrong_password", 1280);

    // Typed fields survive the store's notifications while the screen stays.
    emit c->store->changed();
    EXPECT_EQ(find<LoginScreen>(c->window(), "signIn"), screen);
    EXPECT_EQ(field(screen, "usernameField")->text(), "  ann  ");

    type(screen, "passwordField", "ann-password");
    // The user name field still holds "  ann  ", so getting to Home here shows it was trimmed
    // before sending.
    QTest::mouseClick(find<QPushButton>(screen, "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return c->window()->kind() == VelmarthApp::Kind::Home; }, 30s));
    EXPECT_EQ(c->store->user->username, "ann");
    EXPECT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer(); }, 30s));
}

// The form's own checks run before any request: an empty or blank invite fails first, even with
// the terms agreed, and a link without agreement then fails on the terms.
TEST_F(SignIn, CreatingAnAccountChecksTheInviteBeforeTheTerms)
{
    auto c = client();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    type(screen, "usernameField", "bob");
    type(screen, "passwordField", "bob-password");
    switchMode(screen);
    ASSERT_TRUE(screen->creatingAccount());
    EXPECT_TRUE(field(screen, "inviteField")->isVisible());
    EXPECT_EQ(find<QLabel>(screen, "modeLabel")->text(), "new account");
    for (int width : {800, 1280}) saveSnapshot(c->window(), "sign_in", "create_empty", width);
    expectAccessibleNames(screen, {{"inviteField", "invite link"},
                                   {"agreeBox", "I agree to the terms of use"},
                                   {"readTermsButton", "read the terms of use"},
                                   {"submitButton", "create account"}});

    const struct {
        const char* invite;
        bool agreed;
        const char* error;
    } cases[] = {
        {"", false, "! Paste the invite link a friend sent you"},
        {"   ", true, "! Paste the invite link a friend sent you"},
        {"http://x/#/invite/abc", false, "! Please agree to the terms of use"},
    };
    auto* agree = find<QCheckBox>(screen, "agreeBox");
    for (const auto& k : cases) {
        type(screen, "inviteField", k.invite);
        // setChecked() emits toggled, which is what updates the screen's own agreement flag.
        agree->setChecked(k.agreed);
        QTest::mouseClick(find<QPushButton>(screen, "submitButton"), Qt::LeftButton);
        // Not busy and the error already shown right after the click: _submit() returns before its
        // first await when a check fails.
        EXPECT_FALSE(screen->busy()) << k.error;
        EXPECT_EQ(errorShown(screen), k.error);
    }
    saveSnapshot(c->window(), "sign_in", "create_error", 1280);
    // None of the refused attempts created an account.
    EXPECT_FALSE(c->store->user);

    // Switching keeps every field and clears only the error.
    switchMode(screen);
    EXPECT_FALSE(screen->creatingAccount());
    EXPECT_EQ(errorShown(screen), "");
    switchMode(screen);
    EXPECT_EQ(field(screen, "usernameField")->text(), "bob");
    EXPECT_EQ(field(screen, "passwordField")->text(), "bob-password");
    EXPECT_EQ(field(screen, "inviteField")->text(), "http://x/#/invite/abc");
}

// A service message containing markup is shown literally after the "! " mark, and a user name with
// markup stays as typed; the terms come from the service in a dialog that closes with its button.
TEST_F(SignIn, TheServiceTextShowsLiterallyAndTheTermsComeFromTheService)
{
    auto c = client();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    force(*c, "POST", "/api/auth/login", 403, Json{{"error", "<b>x</b> is <i>banned</i>"}});
    type(screen, "usernameField", "<b>x</b>");
    type(screen, "passwordField", "<b>x</b>-password");
    QTest::keyClick(field(screen, "passwordField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(errorShown(screen), "! <b>x</b> is <i>banned</i>");
    EXPECT_EQ(field(screen, "usernameField")->text(), "<b>x</b>");
    saveSnapshot(c->window(), "sign_in", "markup_error", 1280);

    // The read-them button exists only in create-account mode, so the form is switched first.
    switchMode(screen);
    QTest::mouseClick(find<QPushButton>(screen, "readTermsButton"), Qt::LeftButton);
    OverlayHost& host = c->window()->overlays();
    ASSERT_EQ(host.dialogs().size(), 1u);
    // The terms load after the dialog opens, hence the wait for the text widget.
    ASSERT_TRUE(waitUntil([&] { return find<QTextEdit>(host.dialogs().back(), "termsText") != nullptr; }));
    EXPECT_TRUE(find<QTextEdit>(host.dialogs().back(), "termsText")->toPlainText().contains("terms of use"));
    saveSnapshot(c->window(), "sign_in", "terms", 1280);
    QTest::mouseClick(find<QPushButton>(host.dialogs().back(), "closeButton"), Qt::LeftButton);
    EXPECT_TRUE(host.dialogs().empty());
}

// With no service at all, the sign-in failure shows the fixed no-server message, and the terms
// dialog falls back to a link built from the service address.
TEST_F(SignIn, NoServiceAtAll)
{
    // Nothing listens on port 1: every request fails at once.
    Client c(QStringLiteral("http://127.0.0.1:1"));
    LoginScreen* screen = signInScreen(c);
    ASSERT_TRUE(screen);
    type(screen, "usernameField", "ann");
    type(screen, "passwordField", "ann-password");
    QTest::keyClick(field(screen, "passwordField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(errorShown(screen), "! Couldn't reach the server. Is it running?");
    for (int width : {800, 1280}) saveSnapshot(c.window(), "sign_in", "no_server", width);

    switchMode(screen);
    QTest::mouseClick(find<QPushButton>(screen, "readTermsButton"), Qt::LeftButton);
    OverlayHost& host = c.window()->overlays();
    ASSERT_EQ(host.dialogs().size(), 1u);
    // Here the dialog holds a QLabel with the fallback, where a working service gives a QTextEdit.
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(host.dialogs().back(), "termsText") != nullptr; }));
    EXPECT_EQ(find<QLabel>(host.dialogs().back(), "termsText")->text(),
              "Couldn't load the terms. Read them at http://127.0.0.1:1/terms.html");
    saveSnapshot(c.window(), "sign_in", "terms_fallback", 800);
}

// Creates an account using only keys, from the first field through the mode switch and the invite
// to Home's message field.
TEST_F(SignIn, CreatingAnAccountByKeyboardAloneEndsInTheMessageField)
{
    auto c = client();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    // QApplication::focusWidget(), which press() and focusedName() rely on, reports the focused
    // widget of the active window, so the window is activated first.
    c->window()->activateWindow();
    ASSERT_EQ(focusedName(), "usernameField");
    typeKeys("bob");
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), "passwordField");
    typeKeys("bob-password");
    press(Qt::Key_Tab);
    // In sign-in mode the hidden invite field and terms row are skipped, so Tab goes straight from
    // the password to the submit button.
    ASSERT_EQ(focusedName(), "submitButton");
    EXPECT_EQ(accessibleName(focused()), "sign in");
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), "switchModeButton");
    // Space activates the switch, whose handler puts the focus back on the user name field.
    press(Qt::Key_Space);
    ASSERT_TRUE(screen->creatingAccount());

    // The new form starts at its first field, what was typed still there;
    // the invite field follows the password.
    for (const char* expected : {"usernameField", "passwordField", "inviteField"}) {
        ASSERT_EQ(focusedName(), expected);
        if (std::string_view(expected) != "inviteField") press(Qt::Key_Tab);
    }
    EXPECT_EQ(field(screen, "usernameField")->text(), "bob");
    typeKeys(server->inviteLink());
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), "agreeBox");
    press(Qt::Key_Space);
    EXPECT_TRUE(accessibleState(focused()).checked);
    press(Qt::Key_Tab);
    // From the agree box the first Tab reaches the read-them button and the second reaches the
    // submit button.
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), "submitButton");
    EXPECT_EQ(accessibleName(focused()), "create account");
    press(Qt::Key_Return);
    ASSERT_TRUE(messageFieldFocused(*c)) << focusedName().toStdString();
    EXPECT_EQ(c->store->user->username, "bob");
}

// Each switch, to create-account and then back to sign-in, must leave the focus on the user name
// field with a visible focus frame.
TEST_F(SignIn, SwitchingFormsPutsTheFocusOnTheFirstFieldWithItsFrame)
{
    auto c = client();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    c->window()->activateWindow();
    for (const bool creating : {true, false}) {
        ASSERT_TRUE(tabTo("switchModeButton"));
        press(Qt::Key_Return);
        ASSERT_EQ(screen->creatingAccount(), creating);
        EXPECT_EQ(focusedName(), "usernameField") << creating;
        EXPECT_TRUE(shownFocusFrame(focused())) << creating;
    }
}

// Service refusals and the form's own checks each raise one alert with the bare message and send
// the focus to the field to correct; the corrected form then reaches Home.
TEST_F(SignIn, AnErrorIsReadAtOnceAndTheFocusGoesToTheFieldToCorrect)
{
    auto ann = owner("ann");
    auto c = client();
    LoginScreen* screen = signInScreen(*c);
    ASSERT_TRUE(screen);
    c->window()->activateWindow();
    auto* errorLabel = find<QLabel>(screen, "errorLabel");

    // Refused by the service: which field was wrong is not said, so the form
    // starts over at the user name.
    AccessibleEvents heard;
    // Return in the user name field moves to the password, and Return there submits.
    typeKeys("ann");
    press(Qt::Key_Return);
    typeKeys("not-her-password");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    // The alert carries the message without the "! " mark shown on screen.
    EXPECT_EQ(heard.alerts(), QStringList{"Wrong user name or password"});
    EXPECT_EQ(accessibleRole(errorLabel), QAccessible::AlertMessage);
    EXPECT_EQ(focusedName(), "usernameField");

    // The form's own checks, each with the field that needs the fix.
    ASSERT_TRUE(tabTo("switchModeButton"));
    press(Qt::Key_Space);
    ASSERT_TRUE(screen->creatingAccount());
    // The first case leaves the invite empty; the second fills it while the agree box is still
    // unticked from the start.
    const struct {
        const char* invite;
        const char* alert;
        const char* field;
    } cases[] = {
        {"", "Paste the invite link a friend sent you", "inviteField"},
        {"http://x/#/invite/abc", "Please agree to the terms of use", "agreeBox"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(tabTo("inviteField"));
        // Ctrl+A selects the whole field and Delete empties it before the case's text is typed.
        press(Qt::Key_A, Qt::ControlModifier);
        press(Qt::Key_Delete);
        typeKeys(k.invite);
        ASSERT_TRUE(tabTo("submitButton"));
        // Cleared so that only the alert from this press is compared.
        heard.clear();
        press(Qt::Key_Return);
        EXPECT_EQ(heard.alerts(), QStringList{k.alert}) << k.field;
        EXPECT_EQ(accessibleName(errorLabel), k.alert);
        EXPECT_EQ(focusedName(), k.field);
    }

    // Corrected, the next try goes through and home takes the focus.
    press(Qt::Key_Space);
    ASSERT_TRUE(tabTo("inviteField"));
    // Ctrl+A selects the old link, so the typed link replaces it.
    press(Qt::Key_A, Qt::ControlModifier);
    typeKeys(server->inviteLink());
    // From the invite field Tab has to go round the whole focus chain to reach the user name,
    // which fits within tabTo's 20 presses.
    ASSERT_TRUE(tabTo("usernameField"));
    press(Qt::Key_A, Qt::ControlModifier);
    typeKeys("carl");
    press(Qt::Key_Tab);
    press(Qt::Key_A, Qt::ControlModifier);
    typeKeys("carl-password");
    // Return in the password field submits in create-account mode too, now with a new name, a real
    // invite and the terms agreed.
    press(Qt::Key_Return);
    ASSERT_TRUE(messageFieldFocused(*c)) << focusedName().toStdString();
    EXPECT_EQ(c->store->user->username, "carl");
}

}  // namespace
}  // namespace velmarth::screens
