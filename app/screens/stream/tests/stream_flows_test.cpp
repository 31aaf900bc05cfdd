// The stream views against the local service: a stand-in participant in the
// watcher's media room shares its screen and sends frames; the share dialog
// lists the capture sources of the sharer's machine and hands its choice to
// the call.
#include "home/tests/home_test_support.h"

#include "api.h"
#include "async.h"
#include "in_process_media.h"
#include "network_media.h"
#include "common/spinner.h"
#include "stream/live_tag.h"
#include "stream/share_dialog.h"
#include "stream/source_tile.h"
#include "stream/stream_view.h"
#include "stream/video_surface.h"
#include "testing/accessibility_probe.h"
#include "voice/voice_panel.h"
#include "voice/voice_participants.h"
#include "voice/volume_slider.h"
#include "voice_call.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImageWriter>
#include <QToolButton>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::AccessibleEvents;
using testing::accessibleName;
using testing::accessibleOf;
using testing::accessibleRole;
using testing::accessibleState;
using testing::accessibleValue;
using testing::Client;
using testing::find;
using testing::HomeFixture;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

QImage solid(QColor colour, int width = 320, int height = 180)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QByteArray png(QColor colour)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(solid(colour));
    return bytes;
}

std::shared_ptr<media::InProcessMediaClient> mediaOf(Client& c)
{
    return std::dynamic_pointer_cast<media::InProcessMediaClient>(c.parts.media);
}

// The colour in the middle of what the widget shows now.
QRgb centreColour(QWidget* widget)
{
    const QImage shot = widget->grab().toImage();
    return shot.pixel(shot.width() / 2, shot.height() / 2);
}

void press(Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); }
QString focusedName() { return accessibleName(QApplication::focusWidget()); }
// Tab until the focus is on the control of that name; false after a round.
bool tabTo(const QString& name)
{
    for (int i = 0; i < 30 && focusedName() != name; ++i) press(Qt::Key_Tab);
    return focusedName() == name;
}

OverlayDialog* shareDialogOf(OverlayHost& host)
{
    for (OverlayDialog* open : host.dialogs())
        if (open->objectName() == "shareDialog") return open;
    return nullptr;
}

QCoro::Task<void> pickShare(QWidget* window, ChatStore* store, std::optional<std::optional<ScreenShareChoice>>* out)
{
    *out = co_await showShareDialog(window, *store);
}

class StreamFlows : public HomeFixture {
protected:
    Channel voiceChannel(Client& c)
    {
        runTask(c.store->createChannel("lounge", "voice", std::nullopt), 30s);
        std::optional<Channel> lounge;
        EXPECT_TRUE(waitUntil([&] {
            for (const Channel& channel : c.store->current->channels)
                if (channel.isVoice()) lounge = channel;
            return lounge.has_value();
        }));
        return lounge.value_or(Channel{});
    }
    // In the call of a new voice channel, the window open at 1280.
    QWidget* inCall(Client& c)
    {
        const Channel lounge = voiceChannel(c);
        QWidget* window = &open(c, 1280);
        runTask(c.store->joinVoice(lounge), 30s);
        return window;
    }
    static QString identityOf(Client& c) { return c.store->user->id + "/" + *c.store->e2ee->deviceId(); }

    // A machine that meets the others through the service's media relay.
    struct Machine {
        std::shared_ptr<media::TestAudioDevices> devices = std::make_shared<media::TestAudioDevices>(440);
        std::shared_ptr<media::TestScreenCapture> screen = std::make_shared<media::TestScreenCapture>();
        std::shared_ptr<media::NetworkMediaClient> media = std::make_shared<media::NetworkMediaClient>(devices, screen);
    };
    // Signed up on `machine` through `link` (the service's own invite when
    // empty), its server open.
    std::unique_ptr<Client> onRelay(Machine& machine, const QString& name, const QString& link = {})
    {
        auto c = std::make_unique<Client>(origin(), nullptr, machine.media);
        c->start();
        EXPECT_TRUE(waitUntil([&] { return !c->store->restoring; }));
        runTask(c->store->registerAccount(name, name + "-password", true, link.isEmpty() ? server->inviteLink() : link),
                30s);
        EXPECT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer() && c->store->channel; }, 60s));
        return c;
    }
};

TEST_F(StreamFlows, WatchAShareFromConnectingToItsEnd)
{
    auto ann = ready("ann");
    const Channel lounge = voiceChannel(*ann);
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitUntil([&] { return bob->store->canChatInCurrentServer() && bob->store->channel; }, 60s));
    ChatStore& store = *bob->store;
    open(*bob, 1280);
    QWidget* window = bob->window();
    runTask(store.joinVoice(lounge), 30s);
    ASSERT_TRUE(store.call);

    // Ann's device, standing in: it shares; the track is still being
    // negotiated, so the watcher first sees "Connecting".
    auto hub = mediaOf(*bob)->hub();
    auto room = mediaOf(*bob)->lastRoom();
    const QString annId = identityOf(*ann);
    auto annShare = hub->addPuppet(room->url(), annId, "ann");
    hub->holdSubscriptions(true);
    const QString sid = annShare->publish(media::TrackSource::screenShareVideo, media::TrackKind::video);
    ASSERT_TRUE(waitUntil([&] { return store.call->streams().size() == 1; }));
    EXPECT_EQ(store.call->streams()[0].userId, ann->store->user->id);
    EXPECT_EQ(shown(window, "stream-view-content"), nullptr);

    runTask(store.watchStream(lounge, annId));
    ASSERT_TRUE(waitUntil([&] { return shown(window, "stream-view-content") != nullptr; }));
    EXPECT_EQ(shown(window, "protected-area"), nullptr);
    auto* view = window->findChild<StreamView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_NE(shown<LiveTag>(window, "live-tag"), nullptr);
    EXPECT_EQ(labelText(window, "stream-message"), "Connecting to the stream\u2026");
    EXPECT_EQ(shown<QLabel>(window, "stream-name")->accessibleName(), "ann");
    auto* slider = shown<VolumeSlider>(window, "stream-volume");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->width(), 110);
    EXPECT_DOUBLE_EQ(slider->volume(), 1.0);
    EXPECT_EQ(shown<QToolButton>(window, "stream-quality")->text(), "auto");
    // Nothing to show full screen yet.
    QTest::mouseClick(shown<QToolButton>(window, "stream-fullscreen"), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->fullScreenPage(), nullptr);
    saveSnapshot(window, "stream", "connecting", 1280);

    // Subscribed, then a frame: the picture is painted.
    hub->holdSubscriptions(false);
    ASSERT_TRUE(waitUntil([&] { return shown(window, "stream-video") != nullptr; }));
    auto* video = shown<VideoSurface>(window, "stream-video");
    EXPECT_EQ(centreColour(video), QColor(Qt::black).rgb());
    annShare->pushFrame(sid, solid(QColor(200, 40, 40), 180, 180));
    ASSERT_TRUE(waitUntil([&] { return centreColour(video) == QColor(200, 40, 40).rgb(); }));
    // Fitted with its shape kept: the sides of a wide area stay black.
    EXPECT_EQ(video->grab().toImage().pixel(2, video->height() / 2), QColor(Qt::black).rgb());
    saveSnapshot(window, "stream", "frame", 1280);
    resize(*bob, 799);
    saveSnapshot(window, "stream", "frame", 799);
    resize(*bob, 1280);

    // The share's sound volume goes straight to the call.
    slider->setValue(30);
    ASSERT_TRUE(waitUntil([&] { return store.call->streamVolume() == 1.5; }));

    // Quality: the menu marks the current choice; a choice shows at once and
    // is asked of the publication; a failed one keeps its label.
    auto remotePublication = room->remote(annId)->publication(sid);
    auto* quality = view->qualityMenu();
    ASSERT_NE(quality, nullptr);
    struct Step {
        const char* item;
        const char* label;
        std::optional<media::VideoQuality> asked;
        const char* failure;
    };
    const Step steps[] = {
        {"Max 360p", "max 360p", media::VideoQuality::low, nullptr},
        {"Auto (best for your connection)", "auto", media::VideoQuality::high, nullptr},
        {"Max 720p", "max 720p", media::VideoQuality::high, "the media server is gone"},
    };
    QString current = "Auto (best for your connection)";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.item);
        if (step.failure) mediaOf(*bob)->recorder().failNext("setVideoQuality", step.failure);
        QTest::mouseClick(quality, Qt::LeftButton);
        QMenu* menu = quality->openMenu();
        ASSERT_NE(menu, nullptr);
        QStringList items;
        QAction* wanted = nullptr;
        for (QAction* action : menu->actions()) {
            items << action->text();
            EXPECT_EQ(action->isChecked(), action->text() == current) << action->text().toStdString();
            if (action->text() == step.item) wanted = action;
        }
        EXPECT_EQ(items, (QStringList{"Auto (best for your connection)", "Max 720p", "Max 360p"}));
        ASSERT_NE(wanted, nullptr);
        wanted->trigger();
        menu->close();
        ASSERT_TRUE(waitUntil([&] { return quality->text() == step.label; }));
        settle();
        EXPECT_EQ(remotePublication->requestedQuality(), step.asked);
        if (step.failure) {
            EXPECT_TRUE(waitUntil([&] { return host(*bob).snackBarTexts().contains(step.failure); }));
        }
        current = step.item;
    }
    EXPECT_EQ(quality->quality(), media::VideoQuality::medium);

    // Full screen: the same picture alone; a click closes it.
    QTest::mouseClick(shown<QToolButton>(window, "stream-fullscreen"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->fullScreenPage() && view->fullScreenPage()->isVisible(); }));
    QPointer<FullScreenPage> page = view->fullScreenPage();
    EXPECT_TRUE(page->isFullScreen());
    ASSERT_TRUE(waitUntil([&] { return centreColour(page) == QColor(200, 40, 40).rgb(); }));
    annShare->pushFrame(sid, solid(QColor(40, 90, 200), 160, 120));
    ASSERT_TRUE(waitUntil([&] { return centreColour(page) == QColor(40, 90, 200).rgb(); }));
    saveSnapshot(page, "stream", "fullscreen", 1280);
    QTest::mouseClick(page, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));

    // The share ends while watched, with a full-screen page open: the view
    // says so, the page keeps its last picture until closed.
    QTest::mouseClick(shown<QToolButton>(window, "stream-fullscreen"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->fullScreenPage() != nullptr; }));
    page = view->fullScreenPage();
    annShare->unpublish(sid);
    ASSERT_TRUE(waitUntil([&] { return labelText(window, "stream-message") == "They stopped sharing."; }));
    EXPECT_EQ(shown<QLabel>(window, "stream-name")->accessibleName(), "stream ended");
    for (const char* gone : {"stream-volume", "stream-quality", "stream-fullscreen", "stream-vol-label"})
        EXPECT_EQ(shown(window, gone), nullptr) << gone;
    EXPECT_NE(shown(window, "stream-close"), nullptr);
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(centreColour(page), QColor(40, 90, 200).rgb());
    saveSnapshot(window, "stream", "stopped", 1280);

    // Back to the chat: the page goes with the view that opened it (as on a
    // hang-up or a sign-out, which take the view too).
    QTest::mouseClick(shown<QToolButton>(window, "stream-close"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !store.watching && shown(window, "protected-area") != nullptr; }));
    EXPECT_EQ(shown(window, "stream-view-content"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
    runTask(store.leaveVoice());
}

// By keyboard alone, read through the accessibility interface: the LIVE tag
// opens the share, the view's controls, full screen and back, each time
// with the focus back where it was.
TEST_F(StreamFlows, WatchAShareByKeyboardAndComeBack)
{
    auto ann = ready("ann");
    const Channel lounge = voiceChannel(*ann);
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitUntil([&] { return bob->store->canChatInCurrentServer() && bob->store->channel; }, 60s));
    ChatStore& store = *bob->store;
    open(*bob, 1280);
    QWidget* window = bob->window();
    runTask(store.joinVoice(lounge), 30s);
    ASSERT_TRUE(store.call);

    // Ann shares from a stand-in device; the service lists her as sharing.
    auto hub = mediaOf(*bob)->hub();
    auto room = mediaOf(*bob)->lastRoom();
    const QString annDevice = *ann->store->e2ee->deviceId();
    auto annShare = hub->addPuppet(room->url(), identityOf(*ann), "ann");
    const QString sid = annShare->publish(media::TrackSource::screenShareVideo, media::TrackKind::video);
    Json seats = Json::array();
    seats.push_back(Json{{"user_id", ann->store->user->id.toStdString()},
                         {"device_id", annDevice.toStdString()},
                         {"username", "ann"},
                         {"streaming", true}});
    seats.push_back(Json{{"user_id", store.user->id.toStdString()},
                         {"device_id", store.e2ee->deviceId()->toStdString()},
                         {"username", "bob"},
                         {"streaming", false}});
    runTask(store.api->post("/test/voice", Json{{"server_id", lounge.serverId.toStdString()},
                                                {"channel_id", lounge.id.toStdString()},
                                                {"participants", seats}}));
    voice::Person* annRow = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        auto* people = shown<VoiceParticipantList>(window, ("voice-people-" + lounge.id).toUtf8().constData());
        annRow = people ? people->person(ann->store->user->id) : nullptr;
        return annRow && annRow->liveTag()->isVisible();
    }));

    // From ann's row, Tab reaches her LIVE tag: a button named for what it does.
    AccessibleEvents heard;
    annRow->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tabTo("Watch ann's stream"));
    LiveTag* live = annRow->liveTag();
    EXPECT_EQ(QApplication::focusWidget(), live);
    EXPECT_EQ(accessibleRole(live), QAccessible::Button);
    EXPECT_EQ(accessibleOf(live)->text(QAccessible::Description), "Watch ann's stream");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shown(window, "stream-view-content") != nullptr; }));
    auto* view = window->findChild<StreamView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(heard.announcements().contains("Watching ann's stream"));

    // The focus went with the user: the share's volume, in percent.
    auto* slider = shown<VolumeSlider>(window, "stream-volume");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), slider);
    EXPECT_EQ(focusedName(), "Volume of ann's stream");
    EXPECT_EQ(accessibleValue(slider).toInt(), 100);
    press(Qt::Key_Left);
    EXPECT_EQ(accessibleValue(slider).toInt(), 95);
    ASSERT_TRUE(waitUntil([&] { return store.call->streamVolume() == 0.95; }));
    // Then the header in the order it stands, each control named plainly.
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Stream quality: auto");
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Full screen");
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Back to the chat");
    for (const char* button : {"stream-fullscreen", "stream-close"}) {
        const QString description = accessibleOf(shown(window, button))->text(QAccessible::Description);
        EXPECT_FALSE(description.isEmpty() || description.contains('<')) << description.toStdString();
    }

    // Full screen once there is a picture: the page has the keys; Escape
    // leaves it and the focus is back on its button.
    ASSERT_TRUE(waitUntil([&] { return shown(window, "stream-video") != nullptr; }));
    annShare->pushFrame(sid, solid(QColor(200, 40, 40), 180, 180));
    ASSERT_TRUE(waitUntil([&] { return centreColour(shown(window, "stream-video")) == QColor(200, 40, 40).rgb(); }));
    press(Qt::Key_Backtab);
    ASSERT_EQ(focusedName(), "Full screen");
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return view->fullScreenPage() && view->fullScreenPage()->isVisible(); }));
    QPointer<FullScreenPage> page = view->fullScreenPage();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == page; }));
    EXPECT_EQ(focusedName(), "ann's stream, full screen");
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
    ASSERT_TRUE(waitUntil([&] { return focusedName() == "Full screen"; }));

    // Back to the chat: the focus returns to the LIVE tag that opened the view.
    ASSERT_TRUE(tabTo("Back to the chat"));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !store.watching && shown(window, "stream-view-content") == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == live; }));
    runTask(store.leaveVoice());
}

// The share dialog by keyboard alone: it opens on the first source, the
// arrows move through the sources, Enter picks one, a failed listing is
// read as an alert, and the focus comes back to the share control.
TEST_F(StreamFlows, PickAShareSourceByKeyboard)
{
    auto ann = ready("ann");
    ChatStore& store = *ann->store;
    QWidget* window = inCall(*ann);
    ASSERT_TRUE(store.call);
    auto media = mediaOf(*ann);
    media->hub()->setCaptureSources({
        {"w-editor", "Editor", png(QColor(30, 120, 200)), media::CaptureSourceType::window},
        {"w-none", "A <b>window</b> without a picture", {}, media::CaptureSourceType::window},
        {"w-term", "Terminal", png(QColor(20, 20, 20)), media::CaptureSourceType::window},
    });
    QWidget* shareToggle = shown(window, "shareToggle");
    ASSERT_NE(shareToggle, nullptr);
    AccessibleEvents heard;

    // The listing fails: its text is an alert; Escape goes back.
    media->recorder().failNext("captureSources", "the screen portal said no");
    shareToggle->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return shareDialogOf(host(*ann)) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return !heard.alerts().isEmpty(); }));
    EXPECT_EQ(heard.alerts(), QStringList{"Couldn't list your screens: the screen portal said no"});
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return shareDialogOf(host(*ann)) == nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), shareToggle);

    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<SourceTile*>(QApplication::focusWidget()) != nullptr; }));
    auto* first = qobject_cast<SourceTile*>(QApplication::focusWidget());
    EXPECT_EQ(focusedName(), "Editor");
    EXPECT_EQ(accessibleRole(first), QAccessible::ListItem);
    EXPECT_FALSE(accessibleState(first).selected);
    // Down and Right go on, Up and Left back, through all the sources.
    press(Qt::Key_Down);
    EXPECT_EQ(focusedName(), "A <b>window</b> without a picture");
    EXPECT_EQ(accessibleOf(QApplication::focusWidget())->text(QAccessible::Description),
              "A <b>window</b> without a picture");
    press(Qt::Key_Right);
    EXPECT_EQ(focusedName(), "Terminal");
    press(Qt::Key_Right);  // the last keeps the focus
    EXPECT_EQ(focusedName(), "Terminal");
    press(Qt::Key_Left);
    EXPECT_EQ(focusedName(), "A <b>window</b> without a picture");
    auto* picked = QApplication::focusWidget();
    press(Qt::Key_Return);
    EXPECT_TRUE(accessibleState(picked).selected);
    press(Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), first);
    EXPECT_FALSE(accessibleState(first).selected);

    // Tab leaves the sources for the dialog's other controls, each usable.
    heard.clear();
    press(Qt::Key_End);
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), find<QWidget>(shareDialogOf(host(*ann)), "share-sound"));
    EXPECT_EQ(testing::unusableControls(shareDialogOf(host(*ann))), QStringList());
    ASSERT_TRUE(tabTo("Share"));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return store.call->sharing(); }));
    auto options = media->lastRoom()->local()->lastScreenShareOptions();
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->sourceId, QString("w-none"));
    ASSERT_TRUE(waitUntil([&] { return accessibleState(shareToggle).checked; }));
    EXPECT_EQ(QApplication::focusWidget(), shareToggle);
    EXPECT_EQ(focusedName(), "share your screen");
    EXPECT_TRUE(heard.announcements().contains("You're sharing your screen"));
    // Space again stops it.
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !store.call->sharing() && !accessibleState(shareToggle).checked; }));
    runTask(store.leaveVoice());
}

TEST_F(StreamFlows, ShareDialogChoosesWhatTheCallCaptures)
{
    auto ann = ready("ann");
    ChatStore& store = *ann->store;
    // The dialog opens over the screen it is asked from.
    QWidget* window = inCall(*ann);
    ASSERT_TRUE(store.call);
    auto media = mediaOf(*ann);
    media->hub()->setCaptureSources({
        {"w-self", "Velmarth Chat", png(Qt::green), media::CaptureSourceType::window},
        {"w-editor", "Editor", png(QColor(30, 120, 200)), media::CaptureSourceType::window},
        {"w-none", "A window without a picture", {}, media::CaptureSourceType::window},
        {"w-broken", "A window whose picture cannot be read and whose name is far too long to show",
         QByteArray("not an image"), media::CaptureSourceType::window},
        {"s-1", "Screen 1", png(QColor(90, 60, 160)), media::CaptureSourceType::screen},
        {"s-2", "Screen 2", png(QColor(160, 90, 60)), media::CaptureSourceType::screen},
    });

    struct Opened {
        std::optional<std::optional<ScreenShareChoice>> result;
        OverlayDialog* dialog = nullptr;
    };
    auto openDialog = [&](Opened& o) {
        unawaited(pickShare(window, &store, &o.result));
        ASSERT_TRUE(waitUntil([&] {
            for (OverlayDialog* open : host(*ann).dialogs())
                if (open->objectName() == "shareDialog" && !open->isFinished()) o.dialog = open;
            return o.dialog != nullptr;
        }));
        settle();
    };
    auto tiles = [](QWidget* dialog) {
        QStringList names;
        for (auto* tile : dialog->findChildren<SourceTile*>())
            if (tile->isVisible()) names << tile->accessibleName();
        return names;
    };
    auto tile = [](QWidget* dialog, const QString& name) -> SourceTile* {
        for (auto* t : dialog->findChildren<SourceTile*>())
            if (t->isVisible() && t->accessibleName() == name) return t;
        return nullptr;
    };

    // Apps first, without the program's own window; the sources are listed
    // once, with thumbnails of 320 × 180.
    Opened first;
    openDialog(first);
    QWidget* d = first.dialog;
    EXPECT_EQ(tiles(d), (QStringList{"Editor", "A window without a picture",
                                     "A window whose picture cannot be read and whose name is far too long to show"}));
    EXPECT_EQ(media->recorder().calls().filter("captureSources"), QStringList{"captureSources 320x180"});
    EXPECT_TRUE(tile(d, "Editor")->hasThumbnail());
    EXPECT_FALSE(tile(d, "A window without a picture")->hasThumbnail());
    EXPECT_FALSE(
        tile(d, "A window whose picture cannot be read and whose name is far too long to show")->hasThumbnail());
    auto* share = find<QPushButton>(d, "shareButton");
    auto* sound = find<QCheckBox>(d, "share-sound");
    auto* quality = find<QComboBox>(d, "share-quality");
    EXPECT_FALSE(share->isEnabled());
    EXPECT_TRUE(sound->isChecked());
    EXPECT_EQ(sound->text(), "Include that app's sound");
    QStringList qualities;
    for (int i = 0; i < quality->count(); ++i) qualities << quality->itemText(i);
    EXPECT_EQ(qualities, (QStringList{"Native (up to 4K)", "1440p", "1080p"}));
    EXPECT_EQ(quality->currentText(), "Native (up to 4K)");

    QTest::mouseClick(tile(d, "Editor"), Qt::LeftButton);
    EXPECT_TRUE(share->isEnabled());
    EXPECT_TRUE(tile(d, "Editor")->selected());
    saveSnapshot(ann->window(), "share_dialog", "app-selected", 1280);

    // Another kind clears the choice.
    QTest::mouseClick(find<QPushButton>(d, "share-kind-screen"), Qt::LeftButton);
    EXPECT_EQ(tiles(d), (QStringList{"Screen 1", "Screen 2"}));
    EXPECT_FALSE(share->isEnabled());
    EXPECT_EQ(sound->text(), "Include your PC's sound (not this app's)");
    QTest::mouseClick(tile(d, "Screen 2"), Qt::LeftButton);
    ASSERT_TRUE(share->isEnabled());
    // Pressing the kind already shown changes nothing.
    QTest::mouseClick(find<QPushButton>(d, "share-kind-screen"), Qt::LeftButton);
    EXPECT_TRUE(share->isEnabled());
    EXPECT_TRUE(tile(d, "Screen 2")->selected());
    QTest::mouseClick(find<QPushButton>(d, "share-kind-app"), Qt::LeftButton);
    EXPECT_FALSE(share->isEnabled());
    QTest::mouseClick(find<QPushButton>(d, "share-kind-screen"), Qt::LeftButton);
    EXPECT_FALSE(share->isEnabled());
    for (const QString& name : tiles(d)) EXPECT_FALSE(tile(d, name)->selected()) << name.toStdString();

    QTest::mouseClick(tile(d, "Screen 2"), Qt::LeftButton);
    quality->setCurrentIndex(2);
    saveSnapshot(ann->window(), "share_dialog", "screen-selected", 1280);
    QTest::mouseClick(share, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return first.result.has_value(); }));
    ASSERT_TRUE(first.result->has_value());
    const ScreenShareChoice chosen = **first.result;
    EXPECT_EQ(chosen.quality, ShareQuality::q1080);
    EXPECT_EQ(chosen.sourceId, QString("s-2"));
    EXPECT_TRUE(chosen.withSound);

    // The call captures what was chosen.
    runTask(store.call->startShare(chosen.quality, chosen.sourceId, chosen.withSound));
    EXPECT_TRUE(store.call->sharing());
    auto options = media->lastRoom()->local()->lastScreenShareOptions();
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->sourceId, QString("s-2"));
    EXPECT_TRUE(options->captureScreenAudio);
    EXPECT_EQ(options->params.height, parameters(ShareQuality::q1080).height);
    runTask(store.call->stopShare());

    // Defaults: native quality, with sound; a cleared box gives no sound.
    for (bool clearSound : {false, true}) {
        Opened again;
        openDialog(again);
        QTest::mouseClick(tile(again.dialog, "Editor"), Qt::LeftButton);
        if (clearSound) find<QCheckBox>(again.dialog, "share-sound")->setChecked(false);
        QTest::mouseClick(find<QPushButton>(again.dialog, "shareButton"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return again.result.has_value(); }));
        ASSERT_TRUE(again.result->has_value());
        EXPECT_EQ((*again.result)->quality, ShareQuality::native);
        EXPECT_EQ((*again.result)->sourceId, QString("w-editor"));
        EXPECT_EQ((*again.result)->withSound, !clearSound);
    }

    // Cancel answers nothing.
    Opened cancelled;
    openDialog(cancelled);
    QTest::mouseClick(find<QPushButton>(cancelled.dialog, "cancelButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return cancelled.result.has_value(); }));
    EXPECT_FALSE(cancelled.result->has_value());

    // A kind with no sources.
    media->hub()->setCaptureSources({{"w-editor", "Editor", png(Qt::blue), media::CaptureSourceType::window}});
    Opened sparse;
    openDialog(sparse);
    QTest::mouseClick(find<QPushButton>(sparse.dialog, "share-kind-screen"), Qt::LeftButton);
    EXPECT_EQ(labelText(sparse.dialog, "share-empty"), "Nothing to share here.");
    EXPECT_TRUE(tiles(sparse.dialog).isEmpty());
    saveSnapshot(ann->window(), "share_dialog", "nothing", 1280);
    sparse.dialog->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return sparse.result.has_value(); }));

    // The list fails: its text in place of the grid, nothing to share.
    media->recorder().failNext("captureSources", "the screen portal said no");
    Opened failed;
    openDialog(failed);
    EXPECT_EQ(labelText(failed.dialog, "share-load-error"), "Couldn't list your screens: the screen portal said no");
    EXPECT_TRUE(tiles(failed.dialog).isEmpty());
    EXPECT_FALSE(find<QPushButton>(failed.dialog, "shareButton")->isEnabled());
    saveSnapshot(ann->window(), "share_dialog", "load-error", 1280);
    failed.dialog->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return failed.result.has_value(); }));
    runTask(store.leaveVoice());
}

TEST_F(StreamFlows, AShareOverTheRelayIsDecodedOnlyWhileItIsWatched)
{
    Machine annMachine;
    Machine bobMachine;
    auto ann = onRelay(annMachine, "ann");
    const Channel lounge = voiceChannel(*ann);
    const CreatedInvite invite = runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    auto bob = onRelay(bobMachine, "bob", invite.link);
    ChatStore& store = *bob->store;
    open(*bob, 1280);
    QWidget* window = bob->window();
    runTask(ann->store->joinVoice(lounge), 30s);
    runTask(store.joinVoice(lounge), 30s);
    runTask(ann->store->call->startShare(ShareQuality::q1080, QStringLiteral("screen:0"), false));
    std::shared_ptr<media::NetworkVideoTrack> video;
    ASSERT_TRUE(waitUntil([&] {
        if (store.call->streams().size() == 1)
            video = std::dynamic_pointer_cast<media::NetworkVideoTrack>(store.call->streams()[0].track());
        return video != nullptr;
    }));

    // Bob is in the call but not watching: the frames reach his track, and
    // not one of them goes to the decoder.
    ASSERT_TRUE(waitUntil([&] { return video->framesReceived() >= 10; }));
    EXPECT_EQ(video->framesQueued(), 0);
    EXPECT_EQ(video->framesDecoded(), 0);

    // Watching: pictures arrive fitted to the view, which paints them as they are.
    runTask(store.watchStream(lounge, identityOf(*ann)));
    ASSERT_TRUE(waitUntil([&] { return shown(window, "stream-video") != nullptr; }));
    auto* surface = shown<VideoSurface>(window, "stream-video");
    ASSERT_TRUE(waitUntil([&] { return video->framesDecoded() >= 3; }));
    const QSize fitted =
        annMachine.screen->size.scaled(surface->size() * surface->devicePixelRatio(), Qt::KeepAspectRatio);
    ASSERT_TRUE(waitUntil([&] { return video->lastFrame().size() == fitted; }));
    // The left half of Ann's screen is white.
    const QImage shot = surface->grab().toImage();
    const QRect picture = fitFrame(fitted, surface->rect());
    EXPECT_GT(qGray(shot.pixel(picture.left() + picture.width() / 4, picture.center().y())), 200);

    // Back to the chat: the frames go on arriving, none is decoded.
    store.stopWatching();
    ASSERT_TRUE(waitUntil([&] { return !video->watched(); }));
    const int queued = video->framesQueued();
    const int received = video->framesReceived();
    ASSERT_TRUE(waitUntil([&] { return video->framesReceived() >= received + 10; }));
    EXPECT_EQ(video->framesQueued(), queued);
    runTask(ann->store->call->stopShare());
    runTask(store.leaveVoice());
    runTask(ann->store->leaveVoice());
}

TEST_F(StreamFlows, TheShareDialogSpinsWhileTheSourcesAreListedAndOpensOnTheKindThereIs)
{
    Machine machine;
    auto ann = onRelay(machine, "ann");
    ChatStore& store = *ann->store;
    QWidget* window = &open(*ann, 1280);
    machine.screen->holdSources();

    std::optional<std::optional<ScreenShareChoice>> result;
    unawaited(pickShare(window, &store, &result));
    OverlayDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (OverlayDialog* open : host(*ann).dialogs())
            if (open->objectName() == "shareDialog" && !open->isFinished()) dialog = open;
        return dialog != nullptr;
    }));
    // The listing has begun and is still held: the dialog is up, spinning.
    ASSERT_TRUE(waitUntil([&] { return machine.screen->listings() == 1; }));
    settle();
    EXPECT_NE(shown<Spinner>(dialog, "share-loading"), nullptr);
    EXPECT_TRUE(dialog->findChildren<SourceTile*>().isEmpty());
    EXPECT_FALSE(find<QPushButton>(dialog, "shareButton")->isEnabled());

    // The sources arrive. This desktop lists only screens, so the dialog
    // shows that kind rather than an empty "An app".
    machine.screen->releaseSources();
    ASSERT_TRUE(waitUntil([&] { return !dialog->findChildren<SourceTile*>().isEmpty(); }));
    settle();
    EXPECT_EQ(shown<Spinner>(dialog, "share-loading"), nullptr);
    EXPECT_TRUE(find<QPushButton>(dialog, "share-kind-screen")->isChecked());
    QStringList names;
    for (auto* tile : dialog->findChildren<SourceTile*>())
        if (tile->isVisible()) names << tile->accessibleName();
    EXPECT_EQ(names, QStringList{"Test screen"});
    dialog->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
}

}  // namespace
}  // namespace velmarth::screens
