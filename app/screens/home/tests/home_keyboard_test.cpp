// The home screen with the keyboard alone, as a screen reader meets it: the
// focus on arrival, the server tabs, what the status bar says, and every
// control of the bars, the sign-in screen and the common dialogs usable.

#include "home/tests/home_test_support.h"

#include "async.h"
#include "common/dialogs.h"
#include "common/focus_frame.h"
#include "common/theme.h"
#include "home/status_bar.h"
#include "sign_in/login_screen.h"
#include "testing/accessibility_probe.h"
#include "chat_store.h"

#include <QLineEdit>

#include <functional>

namespace velmarth::screens {
namespace {

using namespace testing;

class HomeKeyboard : public HomeFixture {
protected:
    static QWidget* focused() { return QApplication::focusWidget(); }
    static QString focusedName() { return focused() ? focused()->objectName() : QString(); }
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(focused(), key, modifiers);
    }
    // Presses Shift+Tab until the focused widget passes `wanted`.
    static bool backTabUntil(const std::function<bool(QWidget*)>& wanted)
    {
        for (int i = 0; i < 80 && !(focused() && wanted(focused())); ++i) press(Qt::Key_Tab, Qt::ShiftModifier);
        return focused() && wanted(focused());
    }
    static bool messageFieldFocused()
    {
        return waitUntil([] { return focusedName() == "composerField"; });
    }
};

TEST_F(HomeKeyboard, TabGoesTheWayTheEyeReadsWithASquareFrameAtEveryStop)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    runTask(store.sendMessage("hello"));
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitUntil([&] { return store.members.size() == 2; }));
    open(*ann, 1280);
    ASSERT_TRUE(messageFieldFocused()) << focusedName().toStdString();

    // From the message field round to it again, one press at a time.
    QWidget* field = focused();
    std::vector<QWidget*> stops = {field};
    for (int i = 0; i < 40; ++i) {
        press(Qt::Key_Tab);
        if (focused() == field) break;
        stops.push_back(focused());
    }
    ASSERT_EQ(focused(), field) << "Tab does not come round";
    const QString server = store.current->summary.name;
    auto names = [](const std::vector<QWidget*>& widgets) {
        QStringList out;
        for (QWidget* w : widgets) out << accessibleName(w);
        return out;
    };
    // Read from the first stop of the screen.
    std::rotate(stops.begin(),
                std::find_if(stops.begin(), stops.end(), [&](QWidget* w) { return accessibleName(w) == server; }),
                stops.end());
    const QStringList order = names(stops);
    const QStringList expected = {
        // the areas, each one stop, as the eye reads them
        server, "channel general", "Messages in #general", "Message #general", "ann, server owner",
        // then the other controls: top bar, sidebar, chat pane, member panel,
        // status bar
        "new server", "join server", "suggest", "inbox 0", "sign out", "Server options", "Channel options for general",
        "members 2", "Send an image", "Send", "Member options for bob", "ann, set status"};
    EXPECT_EQ(order, expected) << order.join(" | ").toStdString();

    // Shift+Tab goes the same way back.
    std::vector<QWidget*> back;
    for (size_t i = 0; i < stops.size(); ++i) {
        back.insert(back.begin(), focused());
        press(Qt::Key_Tab, Qt::ShiftModifier);
    }
    ASSERT_EQ(focused(), field);
    std::rotate(back.begin(), std::find(back.begin(), back.end(), stops.front()), back.end());
    EXPECT_EQ(names(back), order);

    // No stop is invisible: each shows the square accent frame.
    for (QWidget* stop : stops) {
        stop->setFocus(Qt::TabFocusReason);
        if (accessibleName(stop) == "channel general") saveSnapshot(ann->window(), "home", "tab-channels", 1280, 720);
        const QImage drawn = stop->grab().toImage();
        const QString name = accessibleName(stop);
        EXPECT_TRUE(shownFocusFrame(stop)) << name.toStdString();
        for (const QPoint corner : {QPoint(0, 0), QPoint(drawn.width() - 1, drawn.height() - 1)})
            EXPECT_EQ(drawn.pixelColor(corner).rgb(), QColor::fromRgb(palette::accent).rgb()) << name.toStdString();
    }
}

TEST_F(HomeKeyboard, ServerTabsAreOneStopMovedWithTheArrowsAndSaySelected)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    const QString first = store.current->summary.id;
    const QString firstName = store.current->summary.name;
    open(*ann, 1280);
    // A tab made while the screen is up takes its place in the Tab order too.
    runTask(store.createServer("Second"));
    ASSERT_TRUE(waitUntil([&] { return store.current && store.current->summary.id != first; }));
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann).size() == 2; }));
    ASSERT_TRUE(messageFieldFocused()) << focusedName().toStdString();
    // The new server's rows are shown.
    settle();

    // Back from the message field, the strip's one stop is the open server.
    ASSERT_TRUE(backTabUntil([](QWidget* w) { return accessibleRole(w) == QAccessible::PageTab; }));
    EXPECT_EQ(accessibleName(focused()), "Second");
    EXPECT_TRUE(accessibleState(focused()).selected);
    EXPECT_TRUE(accessibleActions(focused()).contains("Press"));
    // The strip around the tabs is no stop of its own, and Tab goes on to
    // the channels below it.
    QWidget* open = focused();
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_NE(focusedName(), "tab-strip");
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), open);
    press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(focused()), "channel general");
    press(Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(focused(), open);
    // Made late, the tab still stands in the Tab order where it is shown.
    QWidget* w = shown(*ann, "dms-tab");
    while (w != open && w->objectName() != "new-server-button") w = w->nextInFocusChain();
    EXPECT_EQ(w, open) << "the tab comes after what follows the strip";

    AccessibleEvents heard;
    press(Qt::Key_Left);
    QWidget* firstTab = focused();
    EXPECT_EQ(accessibleName(firstTab), firstName);
    EXPECT_FALSE(accessibleState(firstTab).selected);
    EXPECT_TRUE(accessibleState(firstTab).selectable);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return store.current->summary.id == first && accessibleState(firstTab).selected; }));
    EXPECT_FALSE(accessibleState(tabs(*ann)[1]).selected);
    EXPECT_EQ(focused(), firstTab);
    const bool heardSelected = std::any_of(heard.heard().begin(), heard.heard().end(), [&](const auto& h) {
        return h.type == QAccessible::StateChanged && h.object == firstTab;
    });
    EXPECT_TRUE(heardSelected) << "the new selection was not told";

    // Home reaches "@ dms"; Space opens the direct messages.
    press(Qt::Key_Home);
    QWidget* dms = focused();
    EXPECT_EQ(dms->objectName(), "dms-tab");
    EXPECT_EQ(accessibleName(dms), "direct messages");
    EXPECT_EQ(accessibleRole(dms), QAccessible::PageTab);
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return store.showingDms && accessibleState(dms).selected; }));
    EXPECT_FALSE(accessibleState(firstTab).selected);

    // Tab leaves the strip at once: with no conversation yet, no list,
    // messages or field stand before the bar's buttons. Shift+Tab comes
    // back to the open tab.
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "new-server-button");
    EXPECT_EQ(accessibleName(focused()), "new server");
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), dms);
}

TEST_F(HomeKeyboard, TheNarrowBarsMenuByKeyboardAndBackToIt)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    open(*ann, 799);
    ASSERT_TRUE(messageFieldFocused()) << focusedName().toStdString();
    ASSERT_TRUE(backTabUntil([](QWidget* w) { return w->objectName() == "more-button"; }));
    EXPECT_EQ(accessibleName(focused()), "More");
    QWidget* more = focused();

    press(Qt::Key_Space);
    TopBar* bar = ann->window()->findChild<TopBar*>();
    ASSERT_TRUE(waitUntil([&] { return bar->menu() && bar->menu()->isVisible(); }));
    // The first entry, "+ new server": the prompt opens on its field.
    QTest::keyClick(bar->menu(), Qt::Key_Down);
    QTest::keyClick(bar->menu(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "promptDialog"); }));
    // Offscreen, a closed popup leaves no window active; a desktop gives the
    // activation back.
    QWidget* window = ann->window();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    ASSERT_TRUE(window->focusWidget());
    EXPECT_EQ(window->focusWidget()->objectName(), "promptField");
    EXPECT_EQ(accessibleName(window->focusWidget()), "Server name");
    QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).dialogs().empty(); }));
    EXPECT_EQ(window->focusWidget(), more);

    // Escape closes the menu itself and leaves the focus on its button.
    QTest::keyClick(more, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return bar->menu() && bar->menu()->isVisible(); }));
    QTest::keyClick(bar->menu(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !bar->menu() || !bar->menu()->isVisible(); }));
    EXPECT_EQ(window->focusWidget(), more);
    EXPECT_EQ(store.realServers().size(), 1u);
}

TEST_F(HomeKeyboard, TheChannelsDrawerTakesTheFocusAndGivesItBack)
{
    auto ann = ready();
    open(*ann, 799);
    ASSERT_TRUE(messageFieldFocused()) << focusedName().toStdString();
    ASSERT_TRUE(backTabUntil([](QWidget* w) { return w->objectName() == "channels-button"; }));
    QWidget* opener = focused();
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() != nullptr; }));
    QWidget* drawer = host(*ann).drawer();
    EXPECT_TRUE(focused() && drawer->isAncestorOf(focused())) << focusedName().toStdString();
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() == nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return focused() == opener; })) << focusedName().toStdString();
}

TEST_F(HomeKeyboard, OwnNameOpensTheActivityDialogWithReturnAndGetsTheFocusBack)
{
    auto ann = ready();
    open(*ann, 1280);
    ASSERT_TRUE(messageFieldFocused()) << focusedName().toStdString();
    ASSERT_TRUE(backTabUntil([](QWidget* w) { return w->objectName() == "status-own"; }));
    QWidget* own = focused();
    EXPECT_EQ(accessibleName(own), "ann, set status");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "activity-dialog"); }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).dialogs().empty(); }));
    EXPECT_EQ(focused(), own);
}

TEST_F(HomeKeyboard, ConnectionAndEncryptionChangesAreSaidOnceEach)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    open(*ann, 1280);
    QWidget* window = ann->window();
    ASSERT_TRUE(waitUntil([&] { return store.currentEpoch().has_value() && store.hadReady; }));
    const int64_t epoch = *store.currentEpoch();
    ASSERT_TRUE(waitUntil([&] { return labelText(window, "status-e2ee-label").endsWith(QString::number(epoch)); }));

    AccessibleEvents heard;
    // The connection drops and comes back; each notification refreshes the bar.
    store.online = false;
    for (int i = 0; i < 3; ++i) emit store.changed();
    EXPECT_EQ(accessibleName(shown(window, "status-connection")), "reconnecting");
    store.online = true;
    for (int i = 0; i < 3; ++i) emit store.changed();

    // Someone joins: the group moves to a new epoch.
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitUntil([&] { return store.currentEpoch() && *store.currentEpoch() > epoch; }));
    const QString now = "e2ee: mls, epoch " + QString::number(*store.currentEpoch());
    ASSERT_TRUE(waitUntil([&] { return accessibleName(shown(window, "status-e2ee")) == now; }));
    for (int i = 0; i < 3; ++i) emit store.changed();

    // Another server opens: its encryption line is its state, not news.
    const QString before = accessibleName(shown(window, "status-e2ee"));
    runTask(store.createServer("Elsewhere"));
    ASSERT_TRUE(waitUntil([&] {
        QWidget* e2ee = shown(window, "status-e2ee");
        return e2ee && accessibleName(e2ee) != before;
    }));

    // The marker: one more drop, said after all of the above.
    store.online = false;
    emit store.changed();
    const QStringList said = heard.announcements();
    ASSERT_GE(said.size(), 4) << said.join(" | ").toStdString();
    EXPECT_EQ(said.mid(0, 2), (QStringList{"connection lost, reconnecting", "online"}));
    EXPECT_EQ(said.back(), "connection lost, reconnecting");
    QStringList epochs = said.mid(2, said.size() - 3);
    EXPECT_EQ(epochs.back(), now);
    EXPECT_EQ(epochs.removeDuplicates(), 0) << said.join(" | ").toStdString();
    for (const QString& e : epochs) EXPECT_TRUE(e.startsWith("e2ee: mls, epoch ")) << e.toStdString();
    store.online = true;
    emit store.changed();
}

TEST_F(HomeKeyboard, EveryControlOfTheSignInScreenBarsAndDialogsHasANameAndAnAction)
{
    auto c = started();
    VelmarthApp* window = c->window();
    ASSERT_TRUE(waitUntil([&] { return window->kind() == VelmarthApp::Kind::SignIn; }));
    auto signIn = [&] { return std::vector<QWidget*>{window->findChild<LoginScreen*>()}; };
    auto bars = [&] { return std::vector<QWidget*>{window->findChild<TopBar*>(), window->findChild<StatusBar*>()}; };
    auto topDialog = [&] { return std::vector<QWidget*>{host(*c).dialogs().back()}; };
    auto spaceOn = [&](const char* name) { QTest::keyClick(shown(*c, name), Qt::Key_Space); };
    auto closeDialog = [&] {
        host(*c).dialogs().back()->finish(QVariant());
        ASSERT_TRUE(waitUntil([&] { return host(*c).dialogs().empty(); }));
    };

    const struct {
        const char* state;
        std::function<void()> enter;
        std::function<std::vector<QWidget*>()> roots;
    } states[] = {
        {"sign in", [] {}, signIn},
        {"sign in refused",
         [&] {
             QTest::keyClicks(shown(*c, "usernameField"), "nobody");
             QTest::keyClicks(shown(*c, "passwordField"), "nothing-at-all");
             QTest::keyClick(shown(*c, "passwordField"), Qt::Key_Return);
             ASSERT_TRUE(waitUntil([&] { return shown(*c, "errorLabel") != nullptr; }));
         },
         signIn},
        {"create account", [&] { spaceOn("switchModeButton"); }, signIn},
        {"terms",
         [&] {
             spaceOn("readTermsButton");
             ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*c), "termsDialog"); }));
             ASSERT_TRUE(waitUntil([&] { return shown(host(*c).dialogs().back(), "termsText") != nullptr; }));
         },
         topDialog},
        {"home wide",
         [&] {
             closeDialog();
             runTask(c->store->registerAccount("ann", "ann-password", true, server->inviteLink()),
                     std::chrono::seconds(30));
             window->resize(1280, 720);
             ASSERT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer() && !tabs(*c).empty(); }));
         },
         bars},
        {"create a server", [&] { spaceOn("new-server-button"); }, topDialog},
        {"confirm",
         [&] {
             closeDialog();
             unawaited(confirm(window->findChild<TopBar*>(), "Leave server", "Leave it?", "Leave"));
         },
         topDialog},
        {"home narrow",
         [&] {
             closeDialog();
             resize(*c, 799);
         },
         bars},
    };
    for (const auto& s : states) {
        s.enter();
        settle();
        for (QWidget* root : s.roots()) {
            ASSERT_TRUE(root) << s.state;
            EXPECT_EQ(unusableControls(root), QStringList()) << s.state;
        }
    }
}

}  // namespace
}  // namespace velmarth::screens
