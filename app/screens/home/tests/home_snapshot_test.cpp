// Renders the home screen at each width where its layout changes, and the
// status bar in each of its states, into PNG files to look at.

#include "screens/home/tests/home_test_support.h"

#include "screens/home/status_bar.h"
#include "store/chat_store.h"
#include "updates.h"
#include "voice/voice_call.h"

namespace velmarth::screens {
namespace {

using namespace testing;

class HomeSnapshots : public HomeFixture {};

TEST_F(HomeSnapshots, HomeAtEachWidth)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    runTask(store.createServer("Night Owls"));
    runTask(store.createServer("Chess Club"));
    runTask(store.suggestFeature("dark mode", ""));
    runTask(store.loadSuggestions());
    runTask(store.selectServer(store.realServers()[0].id));
    open(*ann, 1280);
    ASSERT_TRUE(waitUntil([&] { return store.online && store.channel.has_value(); }));
    for (int width : {799, 800, 1099, 1100, 1280}) saveSnapshot(ann->window(), "home", "server", width);

    resize(*ann, 799);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "channels-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() != nullptr; }));
    QTest::qWait(300);  // the drawer slides in
    saveSnapshot(ann->window(), "home", "channels-drawer", 799);
    host(*ann).closeDrawer();

    resize(*ann, 1099);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "members-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() != nullptr; }));
    QTest::qWait(300);
    saveSnapshot(ann->window(), "home", "members-drawer", 1099);
    host(*ann).closeDrawer();

    runTask(store.showDms());
    for (int width : {799, 1280}) saveSnapshot(ann->window(), "home", "dms", width);

    // More tabs than fit: the strip is cut, the buttons stay.
    for (int i = 4; i <= 11; ++i) runTask(store.createServer(QStringLiteral("Server number %1").arg(i)));
    for (int width : {799, 1280}) saveSnapshot(ann->window(), "home", "many-servers", width);
}

TEST_F(HomeSnapshots, StatusBarStates)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    Updates& updates = *ann->updates;
    std::unique_ptr<OverlayHost> window = openAnother(*ann, 1280);
    ASSERT_TRUE(waitUntil([&] { return store.online && store.currentEpoch().has_value(); }));
    auto* bar = window->findChild<StatusBar*>();
    ASSERT_NE(bar, nullptr);

    // A call, muted and deafened, and a game, through the store.
    runTask(store.createChannel("lounge", "voice", std::nullopt));
    for (const Channel& c : store.current->channels)
        if (c.name == "lounge") runTask(store.joinVoice(c), std::chrono::seconds(20));
    ASSERT_TRUE(store.call);
    runTask(store.call->toggleMute());
    runTask(store.call->toggleDeafen());
    runTask(store.setManualActivity("Factorio"));
    for (int width : {799, 800}) {
        window->resize(width, 720);
        saveSnapshot(bar, "status", "call-playing", width);
    }
    runTask(store.leaveVoice());
    runTask(store.setManualActivity(""));

    // States set on the store and Updates by hand, as their operations leave them.
    struct Step {
        const char* state;
        std::function<void()> apply;
    };
    const std::vector<Step> steps = {
        {"online", [] {}},
        {"reconnecting", [&] { store.online = false; }},
        {"voice-connecting",
         [&] {
             store.online = true;
             store.joiningVoice = QStringLiteral("c1");
         }},
        {"voice-note",
         [&] {
             store.joiningVoice.reset();
             store.voiceNote = QStringLiteral("Microphone not available");
         }},
        {"update-available",
         [&] {
             store.voiceNote.reset();
             updates.version = QStringLiteral("1.05");
         }},
        {"updating", [&] { updates.installing = true; }},
        {"update-failed",
         [&] {
             updates.installing = false;
             updates.error = QStringLiteral("Couldn't update: Unsupported operation: Get the new version");
         }},
    };
    for (const Step& step : steps) {
        step.apply();
        store.notifyListeners();
        emit updates.changed();
        for (int width : {799, 800}) {
            window->resize(width, 720);
            saveSnapshot(bar, "status", step.state, width);
        }
    }
}

}  // namespace
}  // namespace velmarth::screens
