// Renders the home screen at each width where its layout changes, and the
// status bar in each of its states, into PNG files to look at.

#include "home/tests/home_test_support.h"

#include "home/status_bar.h"
#include "chat_store.h"
#include "updates.h"
#include "voice_call.h"

#include <QScrollArea>

namespace velmarth::screens {
namespace {

using namespace testing;

class HomeSnapshots : public HomeFixture {
protected:
    // What a picture of the home screen at `width` shows: the sidebar inline
    // from 800 (else the channels button), the member panel inline from 1100
    // (below, only the members button).
    static void expectLayoutAt(Client& c, int width)
    {
        // Each width reports under its own trace, so a failure names the width it happened at.
        SCOPED_TRACE(width);
        EXPECT_EQ(c.window()->width(), width);
        QWidget* sidebar = shown(c, "sidebar");
        // The sidebar breakpoint is 800: at 799 only the channels button is shown, and at 800 the
        // sidebar is inline, 256 wide, with the wordmark.
        EXPECT_EQ(sidebar != nullptr, width >= 800);
        if (sidebar) {
            EXPECT_EQ(sidebar->width(), 256);
        }
        EXPECT_EQ(shown(c, "channels-button") != nullptr, width < 800);
        EXPECT_EQ(shown(c, "wordmark") != nullptr, width >= 800);
        QWidget* members = shown(c, "member-panel");
        EXPECT_EQ(members != nullptr, width >= 1100);
        if (members) {
            EXPECT_EQ(members->width(), 248);
        }
        // The members button is checked only below 1100. From 1100 on, its presence is not checked
        // either way.
        if (width < 1100) {
            EXPECT_NE(shown(c, "members-button"), nullptr);
        }
    }
};

// The three tabs expected below are the server from ready() plus the two created here.
TEST_F(HomeSnapshots, HomeAtEachWidth)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    runTask(store.createServer("Night Owls"));
    runTask(store.createServer("Chess Club"));
    runTask(store.suggestFeature("dark mode", ""));
    runTask(store.loadSuggestions());
    runTask(store.selectServer(store.realServers()[0].id));
    // The loop never resizes the window itself. It relies on saveSnapshot leaving the window at
    // `width`, which the width check in expectLayoutAt confirms.
    open(*ann, 1280);
    // Pictures wait until the store is online and has a channel, so no snapshot catches a
    // half-loaded screen.
    ASSERT_TRUE(waitUntil([&] { return store.online && store.channel.has_value(); }));
    for (int width : {799, 800, 1099, 1100, 1280}) {
        saveSnapshot(ann->window(), "home", "server", width);
        expectLayoutAt(*ann, width);
        EXPECT_EQ(tabs(*ann).size(), 3u);
    }

    // At 799 the channels button exists. The drawer is taken as open only once it reports its full
    // 300 width.
    resize(*ann, 799);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "channels-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() && host(*ann).drawer()->width() == 300; }));
    EXPECT_EQ(host(*ann).drawer()->objectName(), "sidebar");
    EXPECT_EQ(host(*ann).drawer()->x(), 0);
    saveSnapshot(ann->window(), "home", "channels-drawer", 799);
    // The drawer is closed so the members drawer below is the only one open.
    host(*ann).closeDrawer();

    // 1099 is the widest width where the member panel is not inline, so the members button is
    // present.
    resize(*ann, 1099);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "members-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() && host(*ann).drawer()->width() == 260; }));
    EXPECT_EQ(host(*ann).drawer()->objectName(), "member-panel");
    saveSnapshot(ann->window(), "home", "members-drawer", 1099);
    host(*ann).closeDrawer();

    // In direct messages, neither the member panel nor its button is shown at either width.
    runTask(store.showDms());
    for (int width : {799, 1280}) {
        saveSnapshot(ann->window(), "home", "dms", width);
        SCOPED_TRACE(width);
        EXPECT_EQ(shown(*ann, "dm-sidebar") != nullptr, width >= 800);
        EXPECT_EQ(shown(*ann, "member-panel"), nullptr);
        EXPECT_EQ(shown(*ann, "members-button"), nullptr);
    }

    // More tabs than fit: the strip is cut, the buttons stay.
    for (int i = 4; i <= 11; ++i) runTask(store.createServer(QStringLiteral("Server number %1").arg(i)));
    // Servers 4 to 11 join the three already there, for eleven tabs in all.
    for (int width : {799, 1280}) {
        saveSnapshot(ann->window(), "home", "many-servers", width);
        SCOPED_TRACE(width);
        // The strip holds more than it shows; the buttons after it (narrow:
        // the one menu button) end inside the window.
        auto* strip = shown<QScrollArea>(*ann, "tab-strip");
        ASSERT_NE(strip, nullptr);
        // The strip's content being wider than its viewport is what shows that the tabs are cut.
        EXPECT_GT(strip->widget()->width(), strip->viewport()->width());
        // The last control differs by width: the narrow bar ends in the menu button, the wide one
        // in sign out.
        QWidget* last = shown(*ann, width < 800 ? "more-button" : "sign-out-button");
        ASSERT_NE(last, nullptr);
        const QRect lastAt(last->mapTo(ann->window(), QPoint(0, 0)), last->size());
        // QRect::right() is inclusive, so at 1280 the button's last column must be at most 1279.
        EXPECT_LE(lastAt.right(), width - 1);
        // The strip's last pixel column must not pass the button's left edge, so the strip never
        // covers it.
        EXPECT_LE(strip->mapTo(ann->window(), QPoint(strip->width() - 1, 0)).x(), lastAt.left());
    }
}

// What a picture of the status bar shows: its segments in one row, within
// the bar's width, none over another.
void expectSegmentsFit(QWidget* bar, const QString& state)
{
    SCOPED_TRACE(state.toStdString());
    std::vector<QRect> segments;
    // Only visible direct children count as segments. Nested widgets inside a segment are ignored.
    for (QWidget* w : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisible()) segments.push_back(w->geometry());
    ASSERT_FALSE(segments.empty());
    // Sorting by left edge lets overlap be checked between neighbours only.
    std::sort(segments.begin(), segments.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
    for (size_t i = 0; i < segments.size(); ++i) {
        const QRect& r = segments[i];
        EXPECT_GE(r.left(), 0) << i;
        EXPECT_LE(r.right(), bar->width() - 1) << i;
        if (i > 0) {
            // The comparison is strict: a segment ending at 99 and the next starting at 99 share a
            // column and fail, while a start at 100 passes.
            EXPECT_GT(segments[i].left(), segments[i - 1].right()) << i;
        }
    }
}

TEST_F(HomeSnapshots, StatusBarStates)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    Updates& updates = *ann->updates;
    // The bar is looked up in this separate window over the same store and Updates, not in the
    // client's own window.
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
    // 799 and 800 straddle the sidebar breakpoint.
    for (int width : {799, 800}) {
        window->resize(width, 720);
        saveSnapshot(bar, "status", "call-playing", width);
        expectSegmentsFit(bar, QStringLiteral("call-playing at ") + QString::number(width));
        EXPECT_NE(shown(bar, "status-voice"), nullptr) << width;
    }
    // The call and activity are cleared so the steps below start from a plain online state.
    runTask(store.leaveVoice());
    runTask(store.setManualActivity(""));

    // States set on the store and Updates by hand, as their operations leave them.
    struct Step {
        const char* state;
        std::function<void()> apply;
    };
    // The steps are cumulative: each clears only the field the previous one needs gone. The
    // version set at update-available stays set through updating and update-failed.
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
        // The fields were written directly, so listeners are notified and changed is emitted by
        // hand for the bar to redraw.
        store.notifyListeners();
        emit updates.changed();
        for (int width : {799, 800}) {
            window->resize(width, 720);
            saveSnapshot(bar, "status", step.state, width);
            expectSegmentsFit(bar, QString::fromLatin1(step.state) + QStringLiteral(" at ") + QString::number(width));
        }
    }
}

}  // namespace
}  // namespace velmarth::screens
