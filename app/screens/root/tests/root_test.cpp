// The root chooser through the window: restoring, its retry text and the way
// out, and the update-required screen above everything else.

#include "common/overlay_host.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "api.h"
#include "chat_store.h"
#include "run_task.h"
#include "updates.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using Kind = VelmarthApp::Kind;
using testing::AccessibleEvents;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;

// Adds nothing to ScreensTest; each test below builds its own client and drives the real window
// against the local service.
class Root : public testing::ScreensTest {};

// Traces a failed restore from start to finish: the Restoring state before start(), the first
// retry text with its alert and focus, a second failure that updates the same view, and the
// keyboard way out to sign-in with the stored session gone.
TEST_F(Root, AFailingRestoreSaysRetryingAndCanBeAbandoned)
{
    auto c = client();
    // With a token already stored, start() has a session to restore, so the window stays on
    // Restoring instead of moving on to sign-in as a client with nothing stored does.
    runTask(c->parts.secureStore->write("session_token", "stale-token"));
    // The service's text goes on the screen as it stands.
    runTask(c->store->api->post(
        "/test/force",
        Json{{"method", "GET"}, {"path", "/api/me"}, {"status", 503}, {"body", Json{{"error", "<b>x</b> is down"}}}}));
    VelmarthApp* window = c->window();
    // Before start() the window already shows Restoring, and neither the error label nor the
    // abandon button is visible yet.
    EXPECT_EQ(window->kind(), Kind::Restoring);
    EXPECT_EQ(window->accessibleName(), "Velmarth Chat");
    EXPECT_FALSE(find<QLabel>(window, "restoreError")->isVisible());
    EXPECT_FALSE(find<QPushButton>(window, "abandonRestoreButton")->isVisible());
    for (int width : {800, 1280}) saveSnapshot(window, "root", "restoring", width);

    // Created before start() so that the alert raised by the first failure is among the alerts it
    // reports.
    AccessibleEvents heard;
    c->start();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(window, "restoreError")->isVisible(); }));
    auto* error = find<QLabel>(window, "restoreError");
    // The service's error goes inside the parentheses unchanged, markup and all, and the label's
    // plain-text format keeps it from being rendered as bold.
    EXPECT_EQ(error->text(), "Couldn't reach the server (<b>x</b> is down).\nRetrying…");
    EXPECT_EQ(heard.alerts(), QStringList{error->text()});
    // The abandon button has the focus once the failure shows, so a keyboard user can leave at
    // once; the Return pressed further down relies on this.
    EXPECT_EQ(QApplication::focusWidget(), find<QPushButton>(window, "abandonRestoreButton"));
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_EQ(window->kind(), Kind::Restoring);
    // Kept to compare after the next failure: the same widget pointer means the view was updated
    // in place rather than replaced.
    QWidget* restoringView = find<QWidget>(window, "restoring");
    for (int width : {800, 1280}) saveSnapshot(window, "root", "restore_retrying", width);

    // The next attempt fails the same way: the view stays and is not rebuilt.
    runTask(c->store->api->post(
        "/test/force",
        Json{{"method", "GET"}, {"path", "/api/me"}, {"status", 503}, {"body", Json{{"error", "still down"}}}}));
    // The second forced 503 is registered first, so the attempt that follows this 5-second advance
    // of the clock fails with the new text.
    c->parts.clock->advance(5s);
    ASSERT_TRUE(waitUntil([&] { return error->text().startsWith("Couldn't reach the server (still down)"); }));
    EXPECT_EQ(find<QWidget>(window, "restoring"), restoringView);
    // One alert for each failed attempt: the first failure and this one make two.
    EXPECT_EQ(heard.alerts().size(), 2);

    // The way out, by keyboard.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window->kind() == Kind::SignIn; }));
    EXPECT_TRUE(find<QWidget>(window, "signIn")->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), find<QWidget>(window, "usernameField"));
    // Abandoning also removes the stored session token, so the secure store ends with no entries
    // at all.
    EXPECT_TRUE(c->parts.secureStore->entries().empty());
}

// The new client shares ann's secure store and so finds her session; it goes straight to Home
// without a sign-in screen, with up to 30 seconds allowed for the restore.
TEST_F(Root, AStoredSessionOpensHome)
{
    auto ann = owner("ann");
    auto c = client(ann->parts.secureStore);
    VelmarthApp* window = c->window();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return window->kind() == Kind::Home; }, 30s));
    EXPECT_EQ(c->store->user->username, "ann");
    // Nothing had the focus before: the open channel's message field takes it.
    EXPECT_TRUE(waitUntil(
        [&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == "composerField"; },
        30s));
}

// The service accepts 1.10 and newer; this client is 1.04.
class Outdated : public testing::ScreensTest {
protected:
    // Both values are 1.10: the minimum makes the service refuse this client, and the release is
    // the version the update screen and its button name.
    velmarth::devserver::testing::DevServerProcess::Config serverConfig() override
    {
        velmarth::devserver::testing::DevServerProcess::Config config;
        config.extraArgs = {"--min-version", "1.10", "--release-version", "1.10"};
        return config;
    }

    // Shared by both refusal paths: waits for the UpdateRequired kind, checks the version Updates
    // recorded and the screen's texts, then waits separately for the button, which is enabled only
    // once the release check has finished.
    void expectUpdateScreen(VelmarthApp* window, Client& c)
    {
        ASSERT_TRUE(waitUntil([&] { return window->kind() == Kind::UpdateRequired; }));
        EXPECT_EQ(c.updates->updateRequired, "1.10");
        EXPECT_EQ(find<QLabel>(window, "updateTitle")->text(), "Update required");
        EXPECT_EQ(find<QLabel>(window, "updateLine")->text(),
                  "Velmarth Chat v1.10 is out. This is v1.04, which can't connect anymore.");
        // The refusal starts a check, which finds the release and enables the button.
        ASSERT_TRUE(waitUntil([&] { return find<QPushButton>(window, "updateButton")->isEnabled(); }));
        EXPECT_EQ(find<QPushButton>(window, "updateButton")->text(), "update to v1.10");
    }
};

TEST_F(Outdated, ARefusedRestoreShowsTheUpdateScreen)
{
    auto c = client();
    runTask(c->parts.secureStore->write("session_token", "some-token"));
    VelmarthApp* window = c->window();
    c->start();
    expectUpdateScreen(window, *c);
    // The update screen ranks above Restoring when the window chooses, so the store can keep
    // retrying while the window shows only the update screen.
    EXPECT_TRUE(c->store->restoring);  // still retrying behind it
    for (int width : {800, 1280}) saveSnapshot(window, "update_required", "ready", width);

    // This platform has no installer: the failure stays on the screen, read
    // at once, and the button keeps the focus for another try.
    auto* button = find<QPushButton>(window, "updateButton");
    ASSERT_EQ(QApplication::focusWidget(), button);
    AccessibleEvents heard;
    // Space activates the focused push button, as a keyboard user would.
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(window, "updateError")->isVisible(); }));
    // Only the prefix is compared; the rest of the message comes from the platform's error.
    EXPECT_TRUE(find<QLabel>(window, "updateError")->text().startsWith("Couldn't update: Unsupported operation: "));
    EXPECT_EQ(heard.alerts(), QStringList{find<QLabel>(window, "updateError")->text()});
    EXPECT_EQ(QApplication::focusWidget(), button);
    EXPECT_EQ(window->kind(), Kind::UpdateRequired);
    for (int width : {800, 1280}) saveSnapshot(window, "update_required", "failed", width);

    // Whatever the store does next, the update screen stays: the next
    // attempt is refused too and tells the listeners so.
    int notified = 0;
    // Context object for the connection: it is disconnected when `listening` goes out of scope, so
    // the lambda, which captures locals by reference, cannot run after the test returns.
    QObject listening;
    QObject::connect(c->store.get(), &ChatStore::changed, &listening, [&] { ++notified; });
    // The clock advance starts another restore attempt; its refusal makes the store emit changed,
    // yet the window's choice stays UpdateRequired because Updates still requires an update.
    c->parts.clock->advance(5s);
    ASSERT_TRUE(waitUntil([&] { return notified > 0; }));
    EXPECT_TRUE(c->store->restoring);
    EXPECT_EQ(window->kind(), Kind::UpdateRequired);
}

// The refusal can come from signing in as well: with nothing stored the window first shows
// sign-in, and submitting the form there is what brings up the update screen.
TEST_F(Outdated, SigningInIsRefusedWithTheUpdateScreen)
{
    auto c = client();
    VelmarthApp* window = c->window();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return window->kind() == Kind::SignIn; }));
    QTest::keyClicks(find<QLineEdit>(window, "usernameField"), "ann");
    QTest::keyClicks(find<QLineEdit>(window, "passwordField"), "ann-password");
    QTest::keyClick(find<QLineEdit>(window, "passwordField"), Qt::Key_Return);
    expectUpdateScreen(window, *c);
}

// No service needed: the refusal is handed to Updates as the service
// client would.
class Offline : public ::testing::Test {
protected:
    // Loopback port 1, where nothing is expected to answer; every test here drives Updates and the
    // store by hand instead of through a service.
    Client c{QStringLiteral("http://127.0.0.1:1")};
};

// With no version known, the screen shows "v?" in both texts and leaves the button disabled, since
// there is nothing to update to.
TEST_F(Offline, AnUnknownVersionShowsQuestionMarkAndADisabledButton)
{
    VelmarthApp* window = c.window();
    c.updates->mustUpdate(std::nullopt);
    EXPECT_EQ(window->kind(), Kind::UpdateRequired);
    EXPECT_EQ(find<QLabel>(window, "updateLine")->text(),
              "Velmarth Chat v? is out. This is v1.04, which can't connect anymore.");
    auto* button = find<QPushButton>(window, "updateButton");
    EXPECT_EQ(button->text(), "update to v?");
    EXPECT_FALSE(button->isEnabled());
    for (int width : {800, 1280}) saveSnapshot(window, "update_required", "unknown_version", width);

    // Installing shows a spinner in place of the button.
    c.updates->version = "1.10";
    c.updates->installing = true;
    emit c.updates->changed();
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(find<QWidget>(window, "updateSpinner")->isVisible());
    saveSnapshot(window, "update_required", "installing", 1280);
}

// The version is known before mustUpdate, so the button is enabled when the screen is built;
// QWidget::focusWidget reports the widget holding the window's focus even if the window is not
// active.
TEST_F(Offline, TheUpdateButtonHasTheFocusWhenTheScreenComes)
{
    VelmarthApp* window = c.window();
    c.updates->version = "1.10";
    c.updates->mustUpdate("1.10");
    ASSERT_EQ(window->kind(), Kind::UpdateRequired);
    auto* button = find<QPushButton>(window, "updateButton");
    ASSERT_TRUE(button->isEnabled());
    EXPECT_EQ(window->focusWidget(), button);
}

// The German default is in force only while the window is built, then restored so other tests keep
// the real default; the window and the sign-in field created later must still be US English.
TEST_F(Offline, EveryScreenIsInEnglishUnitedStatesWhateverTheSystemSays)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    VelmarthApp* window = c.window();
    QLocale::setDefault(before);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(window->locale(), english);
    // Leaving restoring with no user makes the next changed signal select SignIn, with no service
    // involved.
    c.store->restoring = false;
    emit c.store->changed();
    ASSERT_EQ(window->kind(), Kind::SignIn);
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->locale(), english);
}

// Walks every kind: a changed signal that leaves the kind the same keeps the very same content
// widget and what was typed, while any change of kind builds a fresh screen.
TEST_F(Offline, TheKindDecidesTheScreenAndOnlyAChangeOfKindSwaps)
{
    VelmarthApp* window = c.window();
    EXPECT_EQ(window->kind(), Kind::Restoring);
    QWidget* restoring = window->overlays().content();
    emit c.store->changed();
    EXPECT_EQ(window->overlays().content(), restoring);

    c.store->restoring = false;
    emit c.store->changed();
    EXPECT_EQ(window->kind(), Kind::SignIn);
    QWidget* signIn = window->overlays().content();
    QTest::keyClicks(find<QLineEdit>(window, "usernameField"), "typed");
    emit c.store->changed();
    EXPECT_EQ(window->overlays().content(), signIn);
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), "typed");

    // A default-constructed User is enough for the store to count as signed in.
    c.store->user = User{};
    emit c.store->changed();
    EXPECT_EQ(window->kind(), Kind::Home);
    c.store->user.reset();
    emit c.store->changed();
    EXPECT_EQ(window->kind(), Kind::SignIn);
    // The way back from Home is a newly built sign-in screen, so the "typed" text from before is
    // gone.
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), "");  // a new screen

    // Once an update is required, no state of the store brings back another screen, even restoring
    // again.
    c.updates->mustUpdate(QStringLiteral("2.0"));
    EXPECT_EQ(window->kind(), Kind::UpdateRequired);
    c.store->restoring = true;
    emit c.store->changed();
    EXPECT_EQ(window->kind(), Kind::UpdateRequired);
}

}  // namespace
}  // namespace velmarth::screens
