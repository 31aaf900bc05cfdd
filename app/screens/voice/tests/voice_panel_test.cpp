// The voice views with real stores against a real local service, meeting in
// the in-process media rooms: the panel's controls reach the call, the
// participant rows show what the call knows, the volume dialog reaches the
// call's tracks without looping; the rules of the hints as tables.

#include "channels/channel_sidebar.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "dms/dm_sidebar.h"
#include "home/home_rules.h"
#include "stream/live_tag.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"
#include "voice/voice_panel.h"
#include "voice/voice_participants.h"
#include "voice/volume_slider.h"

#include "api.h"
#include "in_process_media.h"
#include "chat_store.h"
#include "run_task.h"
#include "wait_until.h"
#include "voice_call.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::AccessibleEvents;
using testing::accessibleActions;
using testing::accessibleName;
using testing::accessibleOf;
using testing::accessibleRole;
using testing::accessibleState;
using testing::accessibleValue;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

TEST(VolumeHint, PercentRoundsHalvesAwayFromZeroAndOneOrMutedShowsNothing)
{
    const struct {
        double volume;
        bool locallyMuted;
        const char* hint;
    } cases[] = {
        {1.0, false, ""},       {0.0, false, "  muted"}, {0.35, false, "  35%"},  {1.5, false, "  150%"},
        {2.0, false, "  200%"}, {0.05, false, "  5%"},   {0.125, false, "  13%"}, {0.625, false, "  63%"},
        {0.35, true, ""},       {0.0, true, ""},         {1.0, true, ""},
    };
    // The streamed volume and flag name the failing row in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(volumeHint(c.volume, c.locallyMuted), QString::fromUtf8(c.hint)) << c.volume << " " << c.locallyMuted;
    EXPECT_EQ(volumePercent(1.0), 100);
    EXPECT_EQ(volumePercent(-0.125), -13);
}

// The length is in seconds: 187 gives 3:07. Parts are joined with " · ", an unknown length drops
// its part, and with nothing playing the detail is empty even with songs queued.
TEST(SongDetail, JoinsLengthRequesterAndQueue)
{
    const Song song{"tune", 187, "ann"};
    const Song unknown{"tune", std::nullopt, "bob"};
    const struct {
        MusicState state;
        const char* detail;
    } cases[] = {
        {MusicState{std::nullopt, {song}}, ""},
        {MusicState{song, {}}, "3:07 · from ann"},
        {MusicState{song, {unknown, unknown}}, "3:07 · from ann · 2 queued"},
        {MusicState{unknown, {song}}, "from bob · 1 queued"},
        {MusicState{unknown, {}}, "from bob"},
    };
    for (const auto& c : cases) EXPECT_EQ(voice::songDetail(c.state), QString::fromUtf8(c.detail)) << c.detail;
}

// An empty name is read as "someone". The volume is said only away from 1.0, including "volume
// 0%", and not at all while muted for you. The states follow the name in a fixed order.
TEST(PersonSpokenName, SaysTheUserAndWhatTheRowShows)
{
    auto state = [](const char* name, bool speaking, double volume, bool live, bool locallyMuted, bool micOff) {
        voice::PersonState s;
        s.participant = {"u1", "d1", name};
        s.speaking = speaking;
        s.volume = volume;
        s.live = live;
        s.locallyMuted = locallyMuted;
        s.micOff = micOff;
        return s;
    };
    const struct {
        voice::PersonState state;
        const char* name;
    } cases[] = {
        {state("bob", false, 1.0, false, false, false), "bob"},
        {state("", false, 1.0, false, false, false), "someone"},
        {state("bob", true, 0.35, false, false, false), "bob, speaking, volume 35%"},
        {state("bob", false, 0.0, false, false, false), "bob, volume 0%"},
        {state("bob", false, 0.35, true, true, true), "bob, muted, muted for you, sharing their screen"},
    };
    for (const auto& c : cases) EXPECT_EQ(voice::spokenName(c.state), QString::fromUtf8(c.name)) << c.name;
}

// A sidebar alone in a window whose root is an overlay host.
template <typename Sidebar>
struct Window : testing::HostWindow {
    // The sidebar is made here on the test's store and handed to the host window as its content.
    Window(ChatStore& store, int width = 300, int height = 640) : HostWindow(new Sidebar(store), width, height) {}
    VoicePanel* panel() const { return find<VoicePanel>(host.get(), "voicePanel"); }
    voice::Toggle* toggle(const char* name) const { return find<voice::Toggle>(host.get(), name); }
    // Each voice channel's list is found by an object name built from its channel id.
    VoiceParticipantList* people(const QString& channelId) const
    {
        return find<VoiceParticipantList>(host.get(), "voice-people-" + channelId);
    }
    // The dialog on top of the host, or null when none is open.
    OverlayDialog* dialog() const { return top(); }
};
using ChannelWindow = Window<ChannelSidebar>;

// Returns an empty string both when the label is missing and when it is hidden, so "shows nothing"
// checks pass either way.
QString labelText(const QWidget* root, const char* name)
{
    const QLabel* label = find<QLabel>(root, name);
    return label && label->isVisible() ? label->text() : QString();
}

class VoicePanelE2e : public testing::ScreensTest {
protected:
    void SetUp() override
    {
        testing::ScreensTest::SetUp();
        // Set right after the base SetUp and before any client is made, so every client in these
        // tests joins the same in-process media rooms.
        mediaHub = media::InProcessMediaHub::create();
    }

    static media::InProcessMediaClient& mediaOf(Client& c)
    {
        // Casts to the in-process media client to reach its rooms and its call recorder.
        return static_cast<media::InProcessMediaClient&>(*c.parts.media);
    }
    // User id and device id joined by "/", the form in which the hub lists room participants and
    // the store names what it watches.
    static QString identity(Client& c) { return c.store->user->id + "/" + *c.store->e2ee->deviceId(); }
    static Channel voiceChannel(ChatStore& store, const QString& name)
    {
        // Creating a channel returns before the channel appears in the store. The wait below lasts
        // until the current server lists a channel of that name.
        runTask(store.createChannel(name, "voice", std::nullopt));
        EXPECT_TRUE(waitUntil([&] {
            for (const Channel& c : store.current->channels)
                if (c.name == name) return true;
            return false;
        }));
        for (const Channel& c : store.current->channels)
            if (c.name == name) return c;
        // Reached only when the wait timed out and already failed the test.
        return {};
    }
    struct Seat {
        QString userId;
        QString deviceId;
        QString name;
        bool streaming = false;
    };
    // What the media server reports of the room; the service tells everyone.
    void seat(ChatStore& store, const Channel& channel, const std::vector<Seat>& seats)
    {
        Json list = Json::array();
        for (const Seat& s : seats)
            list.push_back(Json{{"user_id", s.userId.toStdString()},
                                {"device_id", s.deviceId.toStdString()},
                                {"username", s.name.toStdString()},
                                {"streaming", s.streaming}});
        // runTask blocks until the post has been answered, so callers only need to wait for the
        // update to arrive.
        runTask(store.api->post("/test/voice", Json{{"server_id", channel.serverId.toStdString()},
                                                    {"channel_id", channel.id.toStdString()},
                                                    {"participants", list}}));
    }
    static Seat seatOf(Client& c, bool streaming = false)
    {
        // Uses the client's own user id, device id and username, so the seat matches the room
        // identity.
        return {c.store->user->id, *c.store->e2ee->deviceId(), c.store->user->username, streaming};
    }
};

TEST_F(VoicePanelE2e, TwoPeopleMeetMuteDeafenAndSetAVolume)
{
    auto ann = ready(owner("ann"));
    const Channel lounge = voiceChannel(*ann->store, "lounge");
    auto bob = joiner("bob");
    ASSERT_TRUE(waitUntil([&] { return ann->store->online && bob->store->online; }));
    // The den is created after bob joined. The wait lasts until bob's channel list is as long as
    // ann's, so both sidebars list both voice channels.
    const Channel den = voiceChannel(*ann->store, "den");
    ASSERT_TRUE(
        waitUntil([&] { return bob->store->current->channels.size() == ann->store->current->channels.size(); }));

    ChannelWindow annWindow(*ann->store);
    ChannelWindow bobWindow(*bob->store);
    // Without a call the voice panel stays hidden.
    EXPECT_FALSE(annWindow.panel()->isVisible());

    runTask(ann->store->joinVoice(lounge), 20s);
    runTask(bob->store->joinVoice(lounge), 20s);
    ASSERT_TRUE(ann->store->call && bob->store->call);
    const QString annId = identity(*ann);
    const QString bobId = identity(*bob);
    // The room ann joined last is the lounge; its URL keys the hub's participant queries below.
    const QString url = mediaOf(*ann).lastRoom()->url();
    // Joining is asynchronous on the media side, so the test waits until the hub lists both
    // identities in join order.
    ASSERT_TRUE(waitUntil([&] { return mediaHub->participants(url) == QStringList({annId, bobId}); }));

    // Bob is on a second device as well: listed once, by the first entry.
    seat(*ann->store, lounge, {seatOf(*ann), seatOf(*bob), {bob->store->user->id, "phone", "bob-phone"}});
    for (auto* window : {&annWindow, &bobWindow}) {
        // Both sidebars must show the same two names in the same order.
        ASSERT_TRUE(waitUntil([&] { return window->people(lounge.id)->names() == QStringList({"ann", "bob"}); }));
        EXPECT_TRUE(window->panel()->isVisible());
        EXPECT_EQ(window->panel()->heading(), "VOICE // lounge");
    }
    EXPECT_EQ(labelText(annWindow.host.get(), "encryptedLine"), "encrypted · key from your server group");

    // Own row: no mute, no volume dialog, no watch; the other's row has them.
    VoiceParticipantList* annList = annWindow.people(lounge.id);
    voice::Person* annSelf = annList->person(ann->store->user->id);
    voice::Person* annSeesBob = annList->person(bob->store->user->id);
    ASSERT_TRUE(annSelf && annSeesBob);
    EXPECT_FALSE(annSelf->muteControl()->isVisible());
    EXPECT_FALSE(annSelf->state().volumeAction);
    EXPECT_TRUE(annSelf->toolTip().isEmpty());
    EXPECT_TRUE(annSeesBob->muteControl()->isVisible());
    EXPECT_EQ(annSeesBob->muteControl()->text(), "[mute]");
    EXPECT_EQ(annSeesBob->muteControl()->toolTip(), plainToolTip("Mute bob for you"));
    EXPECT_EQ(annSeesBob->toolTip(), plainToolTip("Change how loud bob is for you"));
    EXPECT_EQ(annList->layout()->contentsMargins().left(), 30);

    // Someone speaking is marked.
    mediaHub->setActiveSpeakers(url, {bobId});
    ASSERT_TRUE(waitUntil([&] { return labelText(annSeesBob, "personMarker") == "▶ "; }));
    EXPECT_EQ(labelText(annSelf, "personMarker"), "· ");

    // Mute reaches ann's call; her own row and bob's view of her say "mic off".
    voice::Toggle* mute = annWindow.toggle("muteToggle");
    EXPECT_EQ(mute->text(), "mute");
    EXPECT_FALSE(mute->active());
    EXPECT_FALSE(labelText(annSelf, "personMicOff").size());
    // A click on the toggle mutes the call. The label then flips to "unmute" and the toggle shows
    // as active.
    QTest::mouseClick(mute, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return ann->store->call->muted(); }));
    ASSERT_TRUE(waitUntil([&] { return mute->text() == "unmute"; }));
    EXPECT_TRUE(mute->active());
    EXPECT_EQ(labelText(annSelf, "personMicOff"), "  mic off");
    voice::Person* bobSeesAnn = bobWindow.people(lounge.id)->person(ann->store->user->id);
    // Bob sees ann's mic-off state only after it has travelled through the service.
    ASSERT_TRUE(waitUntil([&] { return labelText(bobSeesAnn, "personMicOff") == "  mic off"; }));
    QTest::mouseClick(mute, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->call->muted(); }));
    ASSERT_TRUE(waitUntil([&] { return labelText(bobSeesAnn, "personMicOff").isEmpty(); }));
    // A failing step shows its text as a notice.
    mediaOf(*ann).recorder().failNext("microphone", "the device is busy");
    QTest::mouseClick(mute, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annWindow.host->snackBarTexts().contains("the device is busy"); }));
    // A second click must still leave the call unmuted, so the failure leaves no stuck state.
    QTest::mouseClick(mute, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->call->muted(); }));

    // Deafen reaches bob's call (and mutes him, as deafening does).
    voice::Toggle* deafen = bobWindow.toggle("deafenToggle");
    EXPECT_EQ(deafen->text(), "deafen");
    QTest::mouseClick(deafen, Qt::LeftButton);
    // Deafening also mutes, so both flags are awaited together.
    ASSERT_TRUE(waitUntil([&] { return bob->store->call->deafened() && bob->store->call->muted(); }));
    ASSERT_TRUE(waitUntil([&] { return deafen->text() == "undeafen" && deafen->active(); }));
    // Ann sees bob as "mic off" because deafening muted him.
    ASSERT_TRUE(waitUntil([&] { return labelText(annSeesBob, "personMicOff") == "  mic off"; }));
    QTest::mouseClick(deafen, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !bob->store->call->deafened(); }));

    // Muting bob for herself: "[muted]", and no volume hint meanwhile.
    runTask(ann->store->setUserVolume(bob->store->user->id, 0.35));
    ASSERT_TRUE(waitUntil([&] { return labelText(annSeesBob, "personVolume") == "  35%"; }));
    // Muting bob for herself also hides the volume hint, like the locally-muted rows of the table.
    QTest::mouseClick(annSeesBob->muteControl(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annSeesBob->muteControl()->text() == "[muted]"; }));
    EXPECT_TRUE(ann->store->call->mutedUsers().count(bob->store->user->id));
    EXPECT_EQ(annSeesBob->muteControl()->toolTip(), plainToolTip("Unmute bob for you"));
    EXPECT_TRUE(labelText(annSeesBob, "personVolume").isEmpty());
    QTest::mouseClick(annSeesBob->muteControl(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annSeesBob->muteControl()->text() == "[mute]"; }));
    saveSnapshot(annWindow.host.get(), "voice", "in-call", 300, 640);

    // The volume dialog from bob's row: its changes reach the store, the
    // call and the track that plays bob.
    QTest::mouseClick(annSeesBob, Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog() != nullptr; }));
    OverlayDialog* dialog = annWindow.dialog();
    EXPECT_EQ(labelText(dialog, "dialogTitle"), "Volume: bob");
    auto* slider = find<VolumeSlider>(dialog, "userVolume");
    auto* content = find<QWidget>(dialog, "volumeContent");
    ASSERT_TRUE(slider && content);
    EXPECT_EQ(content->width(), 360);
    EXPECT_EQ(find<QLabel>(dialog, "volumePercent")->width(), 48);
    EXPECT_DOUBLE_EQ(slider->volume(), 0.35);
    EXPECT_EQ(labelText(dialog, "volumePercent"), "35%");

    // Finds bob among the remote participants of ann's room, then his microphone publication and
    // its audio track. Returns null until both have arrived.
    auto bobTrack = [&]() -> std::shared_ptr<media::InProcessAudioTrack> {
        auto remote = mediaOf(*ann).lastRoom()->remote(bobId);
        if (!remote) return nullptr;
        for (const auto& p : remote->trackPublications())
            if (p->source() == media::TrackSource::microphone)
                return std::static_pointer_cast<media::InProcessRemotePublication>(p)->audioTrack();
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return bobTrack() != nullptr; }));
    int notified = 0;
    // Counts the store's changed notifications. The slider is the connection's context, so the
    // count stops when the slider goes.
    QObject::connect(ann->store.get(), &ChatStore::changed, slider, [&] { ++notified; });
    // The user drags the thumb.
    slider->setSliderDown(true);
    slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    ASSERT_TRUE(waitUntil([&] { return bobTrack()->volume() == std::optional<double>(0.4); }));
    EXPECT_EQ(ann->store->userVolumes.at(bob->store->user->id), 0.4);
    EXPECT_EQ(ann->store->call->volumes().at(bob->store->user->id), 0.4);
    EXPECT_EQ(labelText(dialog, "volumePercent"), "40%");
    EXPECT_EQ(labelText(annSeesBob, "personVolume"), "  40%");
    // Store changes while the thumb is held move the same slider in place
    // and send nothing back: one setUserVolume from elsewhere sets the
    // track once, and a bare notification sets nothing.
    auto volumeCalls = [&] { return mediaOf(*ann).recorder().calls().filter("setVolume").size(); };
    const auto calls = volumeCalls();
    runTask(ann->store->setUserVolume(bob->store->user->id, 0.75));
    settle();  // an echo from the slider would be queued by now
    // Exactly one more call: the store's own change sets the track, and the slider following the
    // store adds none.
    EXPECT_EQ(volumeCalls(), calls + 1);
    EXPECT_EQ(ann->store->userVolumes.at(bob->store->user->id), 0.75);
    // The slider is the same object as before, so it was updated in place while held rather than
    // rebuilt.
    EXPECT_EQ(find<VolumeSlider>(dialog, "userVolume"), slider);
    EXPECT_DOUBLE_EQ(slider->volume(), 0.75);
    EXPECT_EQ(labelText(dialog, "volumePercent"), "75%");
    const int before = notified;
    // A notification with no real change must reach listeners but set no volume.
    ann->store->notifyListeners();
    settle();
    EXPECT_EQ(notified, before + 1);
    EXPECT_EQ(volumeCalls(), calls + 1);
    EXPECT_EQ(find<VolumeSlider>(dialog, "userVolume"), slider);
    // The thumb is still held after both updates, which a rebuilt slider would have lost.
    EXPECT_TRUE(slider->isSliderDown());
    slider->setSliderDown(false);
    saveSnapshot(annWindow.host.get(), "voice", "volume-dialog", 480, 640);

    // "Reset" puts bob back to 100 % (the stored entry goes) and keeps the
    // dialog open; "Done" closes it.
    QTest::mouseClick(find<QPushButton>(dialog, "resetButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->userVolumes.count(bob->store->user->id); }));
    ASSERT_TRUE(waitUntil([&] { return bobTrack()->volume() == std::optional<double>(1.0); }));
    EXPECT_EQ(annWindow.dialog(), dialog);
    EXPECT_DOUBLE_EQ(slider->volume(), 1.0);
    EXPECT_EQ(labelText(dialog, "volumePercent"), "100%");
    EXPECT_TRUE(labelText(annSeesBob, "personVolume").isEmpty());
    QTest::mouseClick(find<QPushButton>(dialog, "doneButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog() == nullptr; }));

    // A tap on ann's own row opens nothing.
    QTest::mouseClick(annSelf, Qt::LeftButton, {}, QPoint(20, 10));
    settle();
    EXPECT_EQ(annWindow.dialog(), nullptr);
    // The marker: the same tap on bob's row opens his.
    QTest::mouseClick(annSeesBob, Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog() != nullptr; }));
    EXPECT_EQ(annWindow.host->dialogs().size(), 1u);
    // Finishing with an empty value closes the dialog as a dismissal.
    annWindow.dialog()->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog() == nullptr; }));

    // Bob shares: LIVE with a watch action for ann, none on his own row.
    seat(*ann->store, lounge, {seatOf(*ann), seatOf(*bob, true)});
    ASSERT_TRUE(waitUntil([&] { return annSeesBob->liveTag()->isVisible(); }));
    EXPECT_EQ(annSeesBob->liveTag()->toolTip(), plainToolTip("Watch bob's stream"));
    voice::Person* bobSelf = bobWindow.people(lounge.id)->person(bob->store->user->id);
    ASSERT_TRUE(waitUntil([&] { return bobSelf->liveTag()->isVisible(); }));
    EXPECT_FALSE(bobSelf->state().watchAction);
    EXPECT_EQ(bobSelf->liveTag()->toolTip(), plainToolTip("Sharing their screen"));
    saveSnapshot(annWindow.host.get(), "voice", "live", 300, 640);
    // The tag's click starts watching bob's identity. It does not reach the row below it, so no
    // volume dialog opens.
    QTest::mouseClick(annSeesBob->liveTag(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return ann->store->watching == std::optional<QString>(bobId); }));
    EXPECT_EQ(annWindow.dialog(), nullptr);  // the tag's tap is not a tap on the row
    ann->store->stopWatching();
    // From the narrow layout's drawer: the drawer closes, then the stream shows.
    annWindow.host->openDrawer(new ChannelSidebar(*ann->store), Qt::LeftEdge, 280);
    auto* inDrawer = find<VoiceParticipantList>(annWindow.host->drawer(), "voice-people-" + lounge.id);
    ASSERT_TRUE(inDrawer && inDrawer->person(bob->store->user->id));
    QTest::mouseClick(inDrawer->person(bob->store->user->id)->liveTag(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return ann->store->watching == std::optional<QString>(bobId); }));
    EXPECT_EQ(annWindow.host->drawer(), nullptr);

    // Outside the call: no marker, no microphone state, no actions but watching.
    seat(*ann->store, den, {{"u-cid", "d1", "cid", true}});
    ASSERT_TRUE(waitUntil([&] { return annWindow.people(den.id)->names() == QStringList({"cid"}); }));
    voice::Person* cid = annWindow.people(den.id)->person("u-cid");
    EXPECT_FALSE(cid->muteControl()->isVisible());
    EXPECT_FALSE(cid->state().volumeAction);
    EXPECT_TRUE(cid->state().watchAction);
    EXPECT_EQ(labelText(cid, "personMarker"), "· ");
    EXPECT_TRUE(labelText(cid, "personMicOff").isEmpty());

    // Hang up: bob's call ends and his panel goes.
    QTest::mouseClick(bobWindow.toggle("hangUpToggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !bob->store->call; }));
    EXPECT_FALSE(bobWindow.panel()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return mediaHub->participants(url) == QStringList({annId}); }));
}

TEST_F(VoicePanelE2e, AtTheSidebarsWidthTheControlsStandInOneRow)
{
    auto ann = ready(owner("ann"));
    const Channel lounge = voiceChannel(*ann->store, "lounge");
    // The window is exactly the sidebar's width, the narrowest the panel normally gets.
    ChannelWindow window(*ann->store, kSidebarWidth, 680);
    runTask(ann->store->joinVoice(lounge), 20s);
    VoicePanel* panel = window.panel();
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    std::shared_ptr<VoiceCall> call = ann->store->call;
    // As it starts, muted, and deafened (which mutes too): the longest
    // labels but those of a share, which may wrap.
    const struct {
        bool muted, deafened;
        const char* label;
    } states[] = {{false, false, "mute"}, {true, false, "unmute"}, {false, true, "unmute"}};
    for (const auto& state : states) {
        // Deafen is set first. Mute is toggled only when not deafened, since deafening already
        // sets and clears the muted state.
        if (call->deafened() != state.deafened) runTask(call->toggleDeafen());
        if (!state.deafened && call->muted() != state.muted) runTask(call->toggleMute());
        ASSERT_TRUE(waitUntil([&] {
            return window.toggle("muteToggle")->text() == state.label
                   && window.toggle("deafenToggle")->text() == (state.deafened ? "undeafen" : "deafen");
        }));
        // Lets the new labels lay the row out again before the geometry is measured.
        settle();
        const int top = window.toggle("muteToggle")->y();
        for (const char* name : {"muteToggle", "deafenToggle", "shareToggle", "hangUpToggle"}) {
            voice::Toggle* toggle = window.toggle(name);
            const std::string what =
                std::string(name) + (state.muted ? " muted" : "") + (state.deafened ? " deafened" : "");
            EXPECT_TRUE(toggle->isVisible()) << what;
            // Every toggle has the same y as the first one, so all four sit in a single row.
            EXPECT_EQ(toggle->y(), top) << what << ": not on the first row";
            // A width below the size hint would cut the label.
            EXPECT_GE(toggle->width(), toggle->sizeHint().width()) << what << " is cut";
            EXPECT_LE(toggle->geometry().right(), panel->contentsRect().right()) << what;
        }
        if (state.deafened) saveSnapshot(window.host.get(), "voice", "panel-deafened", kSidebarWidth, 680);
    }
}

TEST_F(VoicePanelE2e, MusicMicrophoneNoteShareAndTheDirectMessageView)
{
    auto ann = ready(owner("ann"));
    const Channel lounge = voiceChannel(*ann->store, "lounge");
    auto bob = joiner("bob");
    ChannelWindow window(*ann->store, 300, 680);

    // A microphone that cannot open: listen only, "mute" dimmed, the note
    // in amber, "deafen" still works.
    mediaOf(*ann).recorder().failAlways("microphone", "no input device");
    runTask(ann->store->joinVoice(lounge), 20s);
    ASSERT_TRUE(ann->store->call && ann->store->call->micNote());
    VoicePanel* panel = window.panel();
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    voice::Toggle* mute = window.toggle("muteToggle");
    EXPECT_FALSE(mute->isEnabled());
    EXPECT_EQ(mute->text(), "unmute");
    EXPECT_EQ(labelText(panel, "micNote"), "Your microphone couldn't be used, so you're listening only");
    EXPECT_EQ(find<QLabel>(panel, "micNote")->palette().color(QPalette::WindowText), QColor::fromRgb(palette::amber));
    // Clicking the disabled toggle changes nothing; the call stays muted.
    QTest::mouseClick(mute, Qt::LeftButton);
    settle();
    EXPECT_TRUE(ann->store->call->muted());
    QTest::mouseClick(window.toggle("deafenToggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return ann->store->call->deafened(); }));
    QTest::mouseClick(window.toggle("deafenToggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->call->deafened(); }));
    // With no music in the channel, the music section is hidden.
    EXPECT_FALSE(find<QWidget>(panel, "musicSection")->isVisible());
    saveSnapshot(window.host.get(), "voice", "panel", 300, 680);

    // Share: the control follows the call's sharing; a cancelled choice
    // starts nothing.
    voice::Toggle* share = window.toggle("shareToggle");
    ASSERT_TRUE(share->isVisible());
    EXPECT_EQ(share->text(), "share");
    // Share first opens a choice dialog. Finishing it with an empty value cancels, so no
    // screenShare call reaches the recorder.
    QTest::mouseClick(share, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    window.dialog()->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return window.dialog() == nullptr; }));
    settle();
    EXPECT_FALSE(ann->store->call->sharing());
    EXPECT_TRUE(mediaOf(*ann).recorder().calls().filter("screenShare").isEmpty());
    // Starts a share directly on the call; the toggle must follow the call's state to "stop
    // share".
    runTask(ann->store->call->startShare(ShareQuality::native, QString("screen-1"), true));
    ASSERT_TRUE(waitUntil([&] { return share->text() == "stop share" && share->active(); }));
    // At the sidebar's real width the longest labels wrap onto a second
    // line rather than being cut.
    window.host->resize(256, 680);
    QApplication::processEvents();
    for (const char* name : {"muteToggle", "deafenToggle", "shareToggle", "hangUpToggle"}) {
        voice::Toggle* toggle = window.toggle(name);
        EXPECT_GE(toggle->width(), toggle->sizeHint().width()) << name;
        EXPECT_LE(toggle->geometry().right(), panel->contentsRect().right()) << name;
    }
    saveSnapshot(window.host.get(), "voice", "panel-sharing", 256, 680);
    window.host->resize(300, 680);
    QApplication::processEvents();
    QTest::mouseClick(share, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->call->sharing() && share->text() == "share"; }));

    // Where the platform cannot share there is no control, and hang-up
    // keeps the right end.
    panel->setCanShare([] { return false; });
    EXPECT_FALSE(share->isVisible());
    voice::Toggle* hangUp = window.toggle("hangUpToggle");
    settle();  // the row lays itself out again
    EXPECT_GE(hangUp->geometry().right(), panel->contentsRect().right() - 12);
    EXPECT_TRUE(hangUp->danger());

    // Music in the call's channel: the section above the heading and the
    // song under the people.
    runTask(ann->store->musicCommand("play", "lofi beats"));
    runTask(ann->store->musicCommand("play", "sea shanties"));
    ASSERT_TRUE(waitUntil([&] {
        auto it = ann->store->music.find(lounge.id);
        return it != ann->store->music.end() && it->second.nowPlaying && it->second.queue.size() == 1;
    }));
    const Song playing = *ann->store->music.at(lounge.id).nowPlaying;
    ASSERT_TRUE(waitUntil([&] { return find<QWidget>(panel, "musicSection")->isVisible(); }));
    EXPECT_EQ(labelText(panel, "musicTitle"), "♪ " + playing.title);
    EXPECT_EQ(labelText(panel, "musicDetail"), voice::songDetail(ann->store->music.at(lounge.id)));
    EXPECT_TRUE(labelText(panel, "musicDetail").endsWith("from ann · 1 queued"));
    // Seats ann in the lounge so its participant list exists, with the song line under the people.
    seat(*ann->store, lounge, {seatOf(*ann)});
    QLabel* songLine = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (songLine = find<QLabel>(window.people(lounge.id), "voiceMusic")) && songLine->isVisible(); }));
    EXPECT_EQ(songLine->text(), "♪ " + playing.title);
    EXPECT_EQ(songLine->toolTip(), plainToolTip("Requested by ann"));
    saveSnapshot(window.host.get(), "voice", "panel-music", 300, 680);

    // Between songs.
    ann->store->music[lounge.id].nowPlaying.reset();
    ann->store->notifyListeners();
    EXPECT_EQ(labelText(panel, "musicTitle"), "loading next song…");
    EXPECT_TRUE(labelText(panel, "musicDetail").isEmpty());
    EXPECT_FALSE(songLine->isVisible());
    // Reloading the server's music from the service brings the playing song back.
    runTask(ann->store->_loadMusic(lounge.serverId));
    ASSERT_TRUE(waitUntil([&] { return labelText(panel, "musicTitle") == "♪ " + playing.title; }));

    // The music slider goes to the store and the call; "skip" shows the reply.
    auto* musicSlider = find<VolumeSlider>(panel, "musicVolume");
    // One step down from the starting 1.0 gives 0.95, in both the store and the call.
    musicSlider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    ASSERT_TRUE(waitUntil([&] { return ann->store->musicVolume == 0.95 && ann->store->call->musicVolume() == 0.95; }));
    // The skip reply shows as a snack-bar notice naming the skipped song.
    QTest::mouseClick(find<voice::Toggle>(panel, "skipToggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.host->snackBarTexts().contains("Skipped: " + playing.title); }));
    QTest::mouseClick(find<voice::Toggle>(panel, "stopToggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !find<QWidget>(panel, "musicSection")->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return !songLine->isVisible(); }));

    // The direct-message view holds the panel too; the open conversation
    // does not hold the call's channel, so the heading says "connected".
    Window<DmSidebar> dms(*ann->store);
    runTask(ann->store->openDm(bob->store->user->id), 20s);
    ASSERT_TRUE(waitUntil([&] { return ann->store->current && ann->store->current->summary.isDm; }));
    ASSERT_TRUE(waitUntil([&] { return dms.panel()->isVisible(); }));
    EXPECT_EQ(dms.panel()->heading(), "VOICE // connected");
    EXPECT_EQ(panel->heading(), "VOICE // connected");

    // Hanging up from the DM view ends the call and hides that panel too.
    QTest::mouseClick(dms.toggle("hangUpToggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->call && !dms.panel()->isVisible(); }));
}

// The same call by keyboard alone, read as a screen reader reads it: the
// panel's controls and their states, the rows of the people, a volume set
// from a row, a share watched from its LIVE tag.
TEST_F(VoicePanelE2e, KeyboardAloneReadsThePanelAndSetsAVolume)
{
    auto ann = ready(owner("ann"));
    const Channel lounge = voiceChannel(*ann->store, "lounge");
    auto bob = joiner("bob");
    ASSERT_TRUE(waitUntil([&] { return ann->store->online && bob->store->online; }));
    ChannelWindow window(*ann->store);
    // The window must be active for key clicks sent to the focus widget to land where a user's
    // would.
    window.host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.host.get()));
    // Sends the key to whatever holds the focus now, as a keyboard user would.
    auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    auto focused = [] { return accessibleName(QApplication::focusWidget()); };

    // Listening starts before joining, so the "Joined voice" announcement is caught.
    AccessibleEvents heard;
    runTask(ann->store->joinVoice(lounge), 20s);
    ASSERT_TRUE(waitUntil([&] { return window.panel()->isVisible(); }));
    EXPECT_EQ(heard.announcements(), QStringList{"Joined voice: lounge"});
    const struct {
        const char* object;
        const char* name;
        bool checkable;
    } controls[] = {
        {"muteToggle", "mute", true},
        {"deafenToggle", "deafen", true},
        {"shareToggle", "share your screen", true},
        {"hangUpToggle", "hang up", false},
    };
    // Each control: its spoken name, whether it is checkable, unchecked at the start, and the
    // matching action, Toggle for checkable controls and Press for hang-up.
    for (const auto& c : controls) {
        QWidget* toggle = window.toggle(c.object);
        EXPECT_EQ(accessibleName(toggle), c.name);
        EXPECT_EQ(accessibleState(toggle).checkable, c.checkable) << c.object;
        EXPECT_FALSE(accessibleState(toggle).checked) << c.object;
        EXPECT_TRUE(accessibleActions(toggle).contains(c.checkable ? "Toggle" : "Press")) << c.object;
    }
    EXPECT_EQ(testing::unusableControls(window.panel()), QStringList());

    // Space mutes: the same name, now checked.
    window.toggle("muteToggle")->setFocus(Qt::TabFocusReason);
    // Space on the focused toggle mutes. The name stays "mute", its state becomes checked, and the
    // focus stays on it.
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return ann->store->call->muted(); }));
    ASSERT_TRUE(waitUntil([&] { return accessibleState(window.toggle("muteToggle")).checked; }));
    EXPECT_EQ(focused(), "mute");

    // The rows: one list, each named with what it shows.
    runTask(bob->store->joinVoice(lounge), 20s);
    seat(*ann->store, lounge, {seatOf(*ann), seatOf(*bob, true)});
    VoiceParticipantList* people = window.people(lounge.id);
    ASSERT_TRUE(waitUntil([&] { return people->names() == QStringList({"ann", "bob"}); }));
    voice::Person* self = people->person(ann->store->user->id);
    voice::Person* other = people->person(bob->store->user->id);
    ASSERT_TRUE(waitUntil([&] { return accessibleName(other) == "bob, sharing their screen"; }));
    // Ann's own row says "muted" because she muted above.
    EXPECT_EQ(accessibleName(self), "ann, muted");
    EXPECT_EQ(accessibleRole(other), QAccessible::ListItem);
    // Bob's row offers Press and ShowMenu first, the two ways to open his volume.
    EXPECT_EQ(accessibleActions(other).mid(0, 2), QStringList({"Press", "ShowMenu"}));
    EXPECT_FALSE(accessibleActions(self).contains("Press"));  // no volume of one's own
    EXPECT_EQ(testing::unusableControls(people), QStringList());

    // Tooltips reach screen readers as plain descriptions.
    const struct {
        QWidget* widget;
        const char* description;
    } tips[] = {
        {other, "Change how loud bob is for you"},
        {other->muteControl(), "Mute bob for you"},
        {other->liveTag(), "Watch bob's stream"},
    };
    for (const auto& t : tips)
        EXPECT_EQ(accessibleOf(t.widget)->text(QAccessible::Description), QString(t.description));

    // From ann's row, Down reaches bob's; Enter opens his volume on the
    // slider, read in percent; the arrows move it, Escape comes back.
    self->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), other);
    press(Qt::Key_Down);  // the last row keeps the focus
    EXPECT_EQ(QApplication::focusWidget(), other);
    // Return opens bob's volume dialog with the focus on its slider, which is read in percent and
    // starts at 100.
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    auto* slider = qobject_cast<VolumeSlider*>(QApplication::focusWidget());
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(accessibleName(slider), "Volume of bob");
    EXPECT_EQ(accessibleValue(slider).toInt(), 100);
    heard.clear();
    // Each Right press adds 5: three give 115, stored as 1.15, on a scale up to 200.
    for (int i = 0; i < 3; ++i) press(Qt::Key_Right);
    EXPECT_EQ(accessibleValue(slider).toInt(), 115);
    ASSERT_TRUE(waitUntil([&] { return ann->store->userVolumes.count(bob->store->user->id); }));
    EXPECT_DOUBLE_EQ(ann->store->userVolumes.at(bob->store->user->id), 1.15);
    EXPECT_EQ(accessibleOf(slider)->valueInterface()->maximumValue().toInt(), 200);
    ASSERT_FALSE(heard.heard().empty());
    // The last accessible event is the slider's value change.
    EXPECT_EQ(heard.heard().back().type, QAccessible::ValueChanged);
    // Escape closes the dialog and gives the focus back to bob's row. The row's name now includes
    // his new volume.
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() == nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), other);
    ASSERT_TRUE(waitUntil([&] { return focused() == "bob, sharing their screen, volume 115%"; }));
    // The menu key opens the same.
    press(Qt::Key_Menu);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() == nullptr; }));

    // Tab goes on through the row's own controls to the LIVE tag, a button
    // that watches.
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "Mute bob for you");
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), other->liveTag());
    EXPECT_EQ(focused(), "Watch bob's stream");
    EXPECT_EQ(accessibleRole(other->liveTag()), QAccessible::Button);
    // Return on the LIVE tag starts watching bob.
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return ann->store->watching == std::optional<QString>(identity(*bob)); }));
    ann->store->stopWatching();

    // Hanging up is said too.
    heard.clear();
    window.toggle("hangUpToggle")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !ann->store->call; }));
    EXPECT_EQ(heard.announcements(), QStringList{"Left voice"});
}

}  // namespace
}  // namespace velmarth::screens
