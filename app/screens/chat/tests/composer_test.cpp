// The composer standalone in a window's overlay host, over a real store with
// the real encryption library against a real local service.

#include "chat/composer.h"
#include "common/overlay_host.h"
#include "images/image_send.h"
#include "images/image_view.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"
#include "common/spinner.h"

#include "api.h"
#include "chat_store.h"
#include "store_fixture.h"
#include "run_task.h"
#include "wait_until.h"
#include "voice_call.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevServerProcess;
using testing::accessibleName;
using testing::AccessibleEvents;
using testing::channelNamed;
using testing::describedAs;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::unusableControls;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

// The prompt is the user, the lower-cased server name with its markup kept, and #channel; a
// conversation shows dm/ and the other user's name, or "someone" without one; compact mode or no
// channel leaves only the arrow.
TEST(ComposerRules, PromptByLayoutAndPlace)
{
    const Channel lobby{.id = "c1", .serverId = "s1", .name = "Lobby"};
    const ServerSummary general{.id = "s1", .name = "General <Chat>"};
    const ServerSummary dm{.id = "s2", .name = "", .isDm = true, .dmWithId = "u2", .dmWith = "Bob"};
    const ServerSummary nameless{.id = "s3", .name = "", .isDm = true};
    const struct {
        const char* what;
        bool compact;
        std::optional<Channel> channel;
        std::optional<ServerSummary> server;
        QString me;
        QString want;
    } cases[] = {
        {"server", false, lobby, general, "ann", "ann@general <chat>/#Lobby ❯ "},
        {"no server", false, lobby, std::nullopt, "ann", "ann@/#Lobby ❯ "},
        {"nobody signed in", false, lobby, general, "", "@general <chat>/#Lobby ❯ "},
        {"direct", false, lobby, dm, "ann", "ann@dm/Bob ❯ "},
        {"direct without a name", false, lobby, nameless, "ann", "ann@dm/someone ❯ "},
        {"compact", true, lobby, general, "ann", "❯ "},
        {"no channel", false, std::nullopt, general, "ann", "❯ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(composerPrompt(c.compact, c.channel, c.server, c.me), c.want);
    }
}

TEST(ComposerRules, QueueNotice)
{
    // Titles run "song 1", "song 2" and so on, as the expected texts count them.
    auto songs = [](int n) {
        std::vector<Song> out;
        for (int i = 1; i <= n; ++i) out.push_back(Song{.title = "song " + QString::number(i)});
        return out;
    };
    // No call and an empty state read alike; queued songs are numbered from 1 after the playing
    // one, and past five the rest are only counted: seven leave "…and 2 more".
    const struct {
        const char* what;
        std::optional<MusicState> state;
        QString want;
    } cases[] = {
        {"no call", std::nullopt, "Nothing is playing."},
        {"empty", MusicState{}, "Nothing is playing."},
        {"only playing", MusicState{.nowPlaying = Song{.title = "a"}}, "Now: a"},
        {"queued, nothing playing", MusicState{.queue = songs(2)}, "1. song 1\n2. song 2"},
        {"five", MusicState{.nowPlaying = Song{.title = "a"}, .queue = songs(5)},
         "Now: a\n1. song 1\n2. song 2\n3. song 3\n4. song 4\n5. song 5"},
        {"seven", MusicState{.nowPlaying = Song{.title = "a"}, .queue = songs(7)},
         "Now: a\n1. song 1\n2. song 2\n3. song 3\n4. song 4\n5. song 5\n…and 2 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(queueNotice(c.state), c.want);
    }
}

// A PNG of that size written as "picked.png" in `dir`; its path.
QString writePicked(const QTemporaryDir& dir, int width, int height)
{
    // The file sits in the temporary directory and goes with it when the test ends.
    const QString path = dir.filePath("picked.png");
    QFile file(path);
    // A failed open is recorded but the path is still returned, so the test goes on and fails
    // where the file is used.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // Real PNG bytes of the asked size, so decoding and the stored width and height can be
    // checked.
    file.write(velmarth::testing::testPng(width, height));
    return path;
}

// Each test gets the base fixture's local service, an owner named ann, and a composer alone in an
// overlay host, where its dialogs and snack bars show.
class ComposerFlow : public testing::ScreensTest {
protected:
    std::unique_ptr<Client> ann;
    std::unique_ptr<OverlayHost> host;
    // Added to the page's layout, the composer becomes the page's child, so the fixture keeps only
    // a plain pointer to it.
    Composer* composer = nullptr;

    void SetUp() override
    {
        testing::ScreensTest::SetUp();
        // A fatal failure in the base setup leaves nothing to talk to, so the rest is skipped.
        if (HasFatalFailure()) return;
        ann = owner("ann");
        // The composer needs an open channel where ann may write; the store gets 30 seconds to
        // reach that.
        ASSERT_TRUE(waitUntil([&] { return ann->store->channel && ann->store->canChatInCurrentServer(); }, 30s));
        host = std::make_unique<OverlayHost>();
        composer = new Composer(*ann->store);
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        // The stretch keeps the composer at the bottom of the 300-pixel-high window, with room
        // above for the suggestion list.
        column->addStretch(1);
        column->addWidget(composer);
        host->setContent(page);
        host->resize(1280, 300);
        host->show();
        // Starts enabled; tests that need the disabled state call openContext(false) themselves.
        openContext(true);
    }
    void TearDown() override
    {
        // The host and the composer inside it go before ann's client, whose store the composer was
        // built on.
        host.reset();
        ann.reset();
        testing::ScreensTest::TearDown();
    }

    // Hands the composer the store's current channel and server summary; the flag enables or
    // disables its input.
    void openContext(bool enabled) { composer->setContext(ann->store->channel, ann->store->current->summary, enabled); }
    QLineEdit* field() const { return find<QLineEdit>(composer, "composerField"); }
    void type(const QString& text)
    {
        field()->clear();
        // Key by key, so the field reacts as it does to typing, suggestions included.
        QTest::keyClicks(field(), text);
    }
    // Types and sends with the Return key; waits until the send has ended.
    void submit(const QString& text)
    {
        type(text);
        QTest::keyClick(field(), Qt::Key_Return);
        // Waits for the send to end, success or failure, up to 30 seconds.
        ASSERT_TRUE(waitUntil([&] { return !composer->busy(); }, 30s));
    }
    // Every snack bar text the host holds so far; noticesAfter narrows it to the new ones.
    QStringList notices() const { return host->snackBarTexts(); }
    QString channelPath() const { return "/api/servers/" + ann->store->channel->serverId + "/mls/messages"; }
    // Posts to the local service's test endpoint with the method and path added to the reply, so
    // requests there get the given status and body, or a delay, in place of the real answer.
    void force(const QString& method, const QString& path, Json reply)
    {
        reply["method"] = method.toStdString();
        reply["path"] = path.toStdString();
        runTask(ann->store->api->post(QStringLiteral("/test/force"), reply));
    }
    std::vector<QString> texts() const
    {
        std::vector<QString> out;
        // A channel with nothing stored has no entry; the result is then empty.
        const auto found = ann->store->messages.find(ann->store->channel->id);
        if (found != ann->store->messages.end())
            for (const Message& m : found->second) out.push_back(m.content);
        return out;
    }
    // Notices shown since `before`.
    QStringList noticesAfter(const QStringList& before) const
    {
        QStringList now = notices();
        // removeOne drops one match per earlier entry, so a text shown again afterwards still
        // counts as new.
        for (const QString& text : before) now.removeOne(text);
        return now;
    }
};

TEST_F(ComposerFlow, ASentMessageReachesAnotherMembersStore)
{
    // The invite lets bob join ann's server; registering gets up to 30 seconds and becoming
    // chat-ready up to 45.
    auto invite = runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    auto bob = client();
    runTask(bob->store->registerAccount("bob", "bob-password", true, invite.link), 30s);
    ASSERT_TRUE(waitUntil([&] { return bob->store->canChatInCurrentServer() && bob->store->channel; }, 45s));

    // The prompt lower-cases the server name but keeps the channel name as it is.
    EXPECT_EQ(find<QLabel>(composer, "composerPrompt")->text(),
              "ann@" + ann->store->current->summary.name.toLower() + "/#" + ann->store->channel->name + " ❯ ");
    // Blanks around the text are trimmed; the markup is sent as typed.
    submit("  hello <b>bob</b>  ");
    EXPECT_EQ(field()->text(), "");
    // The field is emptied and keeps focus, ready for the next message.
    EXPECT_TRUE(field()->hasFocus());
    EXPECT_TRUE(notices().isEmpty()) << notices().join("|").toStdString();
    const QString channelId = ann->store->channel->id;
    // Success means bob's store holds the text, decrypted, as its newest message in that channel.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto found = bob->store->messages.find(channelId);
            return found != bob->store->messages.end() && !found->second.empty()
                   && found->second.back().content == "hello <b>bob</b>";
        },
        30s));
}

TEST_F(ComposerFlow, ARefusedSendKeepsTheTextAndSaysWhy)
{
    // Posts to the channel's message path answer 403 with an error text containing markup.
    force("POST", channelPath(), Json{{"status", 403}, {"body", Json{{"error", "Posting is <i>closed</i>"}}}});
    AccessibleEvents heard;
    submit("keep me");
    // A refused send leaves the text in the field to try again.
    EXPECT_EQ(field()->text(), "keep me");
    // The server's error is quoted as is, markup included, in the snack bar and in the alert a
    // screen reader hears.
    EXPECT_EQ(notices(), QStringList{"Couldn't send: Posting is <i>closed</i>"});
    EXPECT_EQ(heard.alerts(), QStringList{"Couldn't send: Posting is <i>closed</i>"});
    EXPECT_TRUE(field()->hasFocus());
    // ann's store holds nothing for the channel after the refusal.
    EXPECT_TRUE(texts().empty());

    // Blanks only: nothing is sent and nothing gets busy.
    const QStringList before = notices();
    type("    ");
    QTest::keyClick(field(), Qt::Key_Return);
    // Blanks alone don't start a send: no busy state and no notice.
    EXPECT_FALSE(composer->busy());
    EXPECT_EQ(noticesAfter(before), QStringList{});
}

TEST_F(ComposerFlow, TextTypedDuringASendIsKept)
{
    // A 1.5-second delay keeps the send running long enough to type during it.
    force("POST", channelPath(), Json{{"delay_ms", 1500}});
    type("first");
    QTest::keyClick(field(), Qt::Key_Return);
    ASSERT_TRUE(composer->busy());
    // The sent text isn't selected, so the next keys add to it rather than replace it.
    EXPECT_FALSE(field()->hasSelectedText());
    // Busy: the image button waits, the field and the send button do not.
    EXPECT_FALSE(find<QToolButton>(composer, "imageButton")->isEnabled());
    EXPECT_TRUE(field()->isEnabled());
    EXPECT_TRUE(find<QToolButton>(composer, "sendButton")->isEnabled());
    QTest::keyClicks(field(), " and more");
    // Snapshots of the busy state at two widths, 120 pixels high.
    for (int width : {800, 1280}) saveSnapshot(host.get(), "composer", "busy", width, 120);
    // A second send while busy does nothing.
    QTest::keyClick(field(), Qt::Key_Return);
    // The second Return started nothing: one send ends and the store holds one message.
    ASSERT_TRUE(waitUntil([&] { return !composer->busy(); }, 30s));
    // The field keeps "first and more" after this send, whereas a send with nothing typed during
    // it empties the field.
    EXPECT_EQ(field()->text(), "first and more");
    EXPECT_EQ(texts(), std::vector<QString>{"first"});
    // The image button comes back once the send has ended.
    EXPECT_TRUE(find<QToolButton>(composer, "imageButton")->isEnabled());
}

TEST_F(ComposerFlow, IdleAndDisabledStates)
{
    EXPECT_EQ(field()->placeholderText(), "type a message, or / for commands");
    // As a screen reader meets them: named for what they do, described in plain text.
    EXPECT_EQ(accessibleName(field()), "Message #" + ann->store->channel->name);
    EXPECT_EQ(describedAs(field()), "type a message, or / for commands");
    EXPECT_EQ(accessibleName(find<QToolButton>(composer, "imageButton")), "Send an image");
    EXPECT_EQ(describedAs(find<QToolButton>(composer, "imageButton")), "Send an image");
    EXPECT_EQ(accessibleName(find<QToolButton>(composer, "sendButton")), "Send");
    EXPECT_EQ(describedAs(find<QToolButton>(composer, "sendButton")), "Send");
    // Nothing reachable by keyboard lacks what a screen reader needs.
    EXPECT_EQ(unusableControls(composer), QStringList{});
    for (int width : {800, 1280}) saveSnapshot(host.get(), "composer", "idle", width, 120);

    // Disabled, the field drops its placeholder and both buttons are off.
    openContext(false);
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_EQ(field()->placeholderText(), "");
    EXPECT_FALSE(find<QToolButton>(composer, "imageButton")->isEnabled());
    EXPECT_FALSE(find<QToolButton>(composer, "sendButton")->isEnabled());
    for (int width : {800, 1280}) saveSnapshot(host.get(), "composer", "disabled", width, 120);

    composer->setCompact(true);
    // Compact mode shrinks the prompt to the arrow alone.
    EXPECT_EQ(find<QLabel>(composer, "composerPrompt")->text(), "❯ ");
}

TEST_F(ComposerFlow, SuggestionsFollowTheTypedPrefix)
{
    auto shown = [&] {
        QStringList out;
        // The four suggestion rows in a fixed order, so the expected lists compare in that order.
        for (const char* name : {"suggestionplay", "suggestionskip", "suggestionstop", "suggestionqueue"})
            if (find<QPushButton>(composer, name)->isVisible()) out << name;
        return out;
    };
    const struct {
        const char* text;
        QStringList rows;
    } cases[] = {
        {"/", {"suggestionplay", "suggestionskip", "suggestionstop", "suggestionqueue"}},
        {"/p", {"suggestionplay"}},
        {"/S", {"suggestionskip", "suggestionstop"}},
        {"/sto", {"suggestionstop"}},
        {"/play x", {}},
        {"/x", {}},
        {"hello /", {}},
        {"", {}},
    };
    // Matching goes by prefix of the command word and ignores case ("/S" gives skip and stop);
    // once a blank follows the command, or the slash isn't first, or nothing is typed, no row
    // shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        type(c.text);
        EXPECT_EQ(shown(), c.rows);
        // The suggestion panel shows exactly when at least one row does.
        EXPECT_EQ(find<QWidget>(composer, "commandSuggestions")->isVisible(), !c.rows.isEmpty());
    }
    type("/");
    for (int width : {800, 1280}) saveSnapshot(host.get(), "composer", "suggestions", width, 300);

    // A command with an argument gets a blank after it, one without none.
    QTest::mouseClick(find<QPushButton>(composer, "suggestionplay"), Qt::LeftButton);
    // /play takes an argument, so a blank follows and the cursor, at 6, sits after it.
    EXPECT_EQ(field()->text(), "/play ");
    EXPECT_EQ(field()->cursorPosition(), 6);
    EXPECT_TRUE(field()->hasFocus());
    // Taking a suggestion closes the list and gives focus back to the field.
    EXPECT_FALSE(find<QWidget>(composer, "commandSuggestions")->isVisible());
    type("/q");
    QTest::mouseClick(find<QPushButton>(composer, "suggestionqueue"), Qt::LeftButton);
    // /queue takes none, so no blank.
    EXPECT_EQ(field()->text(), "/queue");

    // By keyboard: Up from the field to the nearest suggestion, on along
    // them, Enter takes one.
    type("/s");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "suggestionstop");
    // The name joins command and help with two blanks, a middle dot and two blanks.
    EXPECT_EQ(accessibleName(QApplication::focusWidget()), "/stop  ·  stop the music and clear the queue");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "suggestionskip");
    // Return takes the focused row; /skip takes no argument, so no blank.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(field()->text(), "/skip");
    EXPECT_TRUE(field()->hasFocus());
}

TEST_F(ComposerFlow, EveryCommandsNotice)
{
    // Without a call: nothing reaches the service.
    const struct {
        const char* typed;
        QStringList want;
    } noCall[] = {
        {"/play song", {"Join a voice channel first, then use music commands."}},
        {"/skip", {"Join a voice channel first, then use music commands."}},
        {"/STOP", {"Join a voice channel first, then use music commands."}},
        {"/queue", {"Nothing is playing."}},
        {"/dance now", {"Unknown command. Try /play, /skip, /stop or /queue."}},
    };
    // Without a call the music commands only say to join one, in any case of letters; /queue
    // answers with the no-call queue text, and an unknown word gets the list of commands.
    for (const auto& c : noCall) {
        SCOPED_TRACE(c.typed);
        const QStringList before = notices();
        submit(c.typed);
        EXPECT_EQ(noticesAfter(before), c.want);
        EXPECT_EQ(field()->text(), "") << "a command leaves the field before it runs";
    }

    // A voice channel in ann's server, to join for the music commands.
    runTask(ann->store->createChannel("lounge", "voice", std::nullopt));
    std::optional<Channel> lounge;
    // Waits until the new voice channel appears among the open server's channels; the last voice
    // channel found is kept.
    ASSERT_TRUE(waitUntil([&] {
        for (const Channel& c : ann->store->current->channels)
            if (c.isVoice()) lounge = c;
        return lounge.has_value();
    }));
    runTask(ann->store->joinVoice(*lounge), 30s);
    // A call now exists, so the music commands reach the service.
    ASSERT_TRUE(ann->store->call);

    const struct {
        const char* typed;
        QStringList want;
    } inCall[] = {
        {"/play   ", {"Say what to play: /play song name, or a YouTube or Spotify link."}},
        {"/PLAY   song  one ", {"Looking for \"song  one\"…", "Now playing: song  one"}},
        {"/play two", {"Looking for \"two\"…", "Queued: two (#1)"}},
        {"/skip", {"Skipped: song  one"}},
        {"/play three", {"Looking for \"three\"…", "Queued: three (#1)"}},
    };
    // A blank-only argument asks what to play; the argument is trimmed at both ends but its inner
    // double blank kept; the first song plays at once and the next is queued as #1; after the skip
    // song two plays, so three is again #1.
    for (const auto& c : inCall) {
        SCOPED_TRACE(c.typed);
        const QStringList before = notices();
        submit(c.typed);
        EXPECT_EQ(noticesAfter(before), c.want);
    }
    // The queue as the service's music state says it.
    const QString loungeId = lounge->id;
    // Waits for the service's music state for the lounge to show one queued song, so /queue reads
    // a settled state.
    ASSERT_TRUE(waitUntil([&] {
        const auto found = ann->store->music.find(loungeId);
        return found != ann->store->music.end() && found->second.queue.size() == 1;
    }));
    QStringList before = notices();
    submit("/queue");
    // Two is playing and three is first in the queue.
    EXPECT_EQ(noticesAfter(before), QStringList{"Now: two\n1. three"});
    before = notices();
    submit("/stop");
    EXPECT_EQ(noticesAfter(before), QStringList{"Stopped the music"});

    // A refused command shows the failure's text alone.
    force("POST", "/api/servers/" + lounge->serverId + "/music",
          Json{{"status", 400}, {"body", Json{{"error", "The bot is asleep"}}}});
    before = notices();
    submit("/skip");
    // A refused command's notice is the service's text alone, without the prefix a refused send
    // gets.
    EXPECT_EQ(noticesAfter(before), QStringList{"The bot is asleep"});
    // The field is empty even so: a command leaves it before it runs.
    EXPECT_EQ(field()->text(), "");
    // Leaves the call so the test ends outside it.
    runTask(ann->store->leaveVoice());
}

TEST_F(ComposerFlow, AnImageGoesThroughTheConfirmationAndOpensFullSize)
{
    QTemporaryDir dir;
    const QString path = writePicked(dir, 900, 600);
    int asked = 0;
    // Counts how often a file is asked for; the same path comes back each time.
    composer->setImageFileSource([&](QWidget*) -> QCoro::Task<std::optional<QString>> {
        ++asked;
        co_return path;
    });
    // Room for the confirmation dialog and, later, the full-size view.
    host->resize(1280, 720);

    // Cancelled first: nothing is sent.
    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().size() == 1; }));
    OverlayDialog* dialog = host->dialogs().back();
    EXPECT_EQ(dialog->accessibleName(), "Send this image?");
    // The preview appears after the dialog, once the image is loaded, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(dialog, "previewImage") != nullptr; }));
    const QPixmap preview = find<QLabel>(dialog, "previewImage")->pixmap();
    // Scaled to 420 wide keeping its 3:2 shape: 600 × 420 / 900 = 280.
    EXPECT_EQ(preview.size(), QSize(420, 280));
    for (int width : {800, 1280}) saveSnapshot(host.get(), "images", "confirm", width);
    QTest::mouseClick(find<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().empty(); }));
    // Lets pending events run, so a send started by the cancel would show here.
    settle();
    EXPECT_FALSE(composer->busy());
    EXPECT_TRUE(texts().empty());

    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().size() == 1; }));
    QTest::mouseClick(find<QPushButton>(host->dialogs().back(), "sendButton"), Qt::LeftButton);
    // Waiting for busy first makes sure the send has started; otherwise the next wait could pass
    // before it began.
    ASSERT_TRUE(waitUntil([&] { return composer->busy(); }));
    ASSERT_TRUE(waitUntil([&] { return !composer->busy(); }, 30s));
    // The file is asked for on each press, the cancelled one included.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(notices().isEmpty()) << notices().join("|").toStdString();
    const auto& held = ann->store->messages.at(ann->store->channel->id);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(held.back().image);
    const MessageImage image = *held.back().image;
    EXPECT_EQ(image.width, 900);
    // The stored message keeps the picked image's own size, 900×600, not the preview's.
    EXPECT_EQ(image.height, 600);

    // Full size, with the save button where saving is allowed; saving writes
    // the decrypted bytes unchanged.
    const QString saved = dir.filePath("saved.jpg");
    QString suggested;
    bool closed = false;
    // Runs the full view as a coroutine; closed turns true only once showImageView returns, that
    // is when the view has closed. The chooser records the suggested file name and answers with
    // saved.
    auto view = [&]() -> QCoro::Task<void> {
        SaveLocationChooser chooser = [&](QWidget*, QString name) -> QCoro::Task<std::optional<QString>> {
            suggested = name;
            co_return saved;
        };
        co_await showImageView(composer, *ann->store, image, true, chooser);
        closed = true;
    };
    // The started task is kept in running for the rest of the test.
    auto running = view();
    ASSERT_TRUE(waitUntil([&] { return find<QWidget>(host.get(), "imageView") != nullptr; }));
    QWidget* full = find<QWidget>(host.get(), "imageView");
    // The view covers the whole host.
    EXPECT_EQ(full->geometry(), host->rect());
    auto* save = find<QPushButton>(full, "saveImageButton");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->text(), "[ save image ]");
    // Saving needs the picture: it is there when the spinner has gone.
    ASSERT_TRUE(waitUntil([&] { return full->findChild<Spinner*>()->isHidden(); }));
    for (int width : {800, 1280}) saveSnapshot(host.get(), "images", "full_view", width);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(saved); }));
    // The decrypted image bytes from the store, which the save must have written unchanged.
    const QByteArray jpeg = runTask(ann->store->imageFor(image));
    QFile written(saved);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), jpeg);
    // The suggested name starts with "velmarth-" and ends in .jpg.
    EXPECT_TRUE(suggested.startsWith("velmarth-") && suggested.endsWith(".jpg")) << suggested.toStdString();
    EXPECT_FALSE(closed) << "the view stays open after a save";

    // Escape closes the view and lets the coroutine finish.
    QTest::keyClick(full, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
}

TEST_F(ComposerFlow, AnImageGoesToTheChannelItWasPickedInOrNowhere)
{
    QTemporaryDir dir;
    const QString path = writePicked(dir, 300, 200);
    ChatStore& store = *ann->store;
    // A copy of the current channel, taken before any other one opens.
    const Channel general = *store.channel;
    runTask(store.createChannel("elsewhere", "text", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return channelNamed(store, "elsewhere").has_value(); }));
    const Channel elsewhere = *channelNamed(store, "elsewhere");
    runTask(store.selectChannel(general));
    // The composer is told general is open again after the new channel was created.
    openContext(true);
    // Another channel opens while the file is being chosen.
    composer->setImageFileSource([&](QWidget*) -> QCoro::Task<std::optional<QString>> {
        // The source itself opens another channel before handing back the file, as a user could
        // while the file picker is open.
        co_await store.selectChannel(elsewhere);
        co_return path;
    });
    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().size() == 1; }));
    QTest::mouseClick(find<QPushButton>(host->dialogs().back(), "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !notices().isEmpty(); }));
    // The image isn't sent to the channel open now: the send is refused with this notice.
    EXPECT_EQ(notices(), QStringList{"Couldn't send the image: the channel it was picked in is no longer open."});
    saveSnapshot(host.get(), "images", "picked-in-another-channel", 1280, 300);
    EXPECT_FALSE(composer->busy());
    // A text sent after it is the first message there: no image went.
    submit("after the image");
    EXPECT_EQ(texts(), std::vector<QString>{"after the image"});
    EXPECT_EQ(store.channel->id, elsewhere.id);
    const auto inGeneral = store.messages.find(general.id);
    // General holds no messages either.
    EXPECT_TRUE(inGeneral == store.messages.end() || inGeneral->second.empty());
}

TEST_F(ComposerFlow, AFileLargerThanTheAppCanPrepareIsRefusedUnread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("huge.png");
    {
        // Sparse: it takes no room on the disk.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over kMaxImageFileBytes; resizing sets the length without writing data.
        ASSERT_TRUE(file.resize(kMaxImageFileBytes + 1));
    }
    composer->setImageFileSource([&](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return path; });
    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !notices().isEmpty(); }));
    // The size alone refuses it: the notice comes before any dialog and the composer never gets
    // busy.
    EXPECT_EQ(notices(), QStringList{QStringLiteral("Couldn't send the image: ") + kImageFileTooLarge});
    EXPECT_TRUE(host->dialogs().empty());
    EXPECT_FALSE(composer->busy());

    // Cancelling the file choice does nothing at all.
    composer->setImageFileSource([&](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    const QStringList before = notices();
    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    // settle lets any work from the press run before checking that nothing came of it.
    settle();
    EXPECT_TRUE(host->dialogs().empty());
    EXPECT_EQ(noticesAfter(before), QStringList{});
}

TEST_F(ComposerFlow, AFileThatIsNoImageCannotBePreviewedAndIsNotSent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("notes.png");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Text bytes under a .png name.
        file.write("shopping: bread, milk");
    }
    composer->setImageFileSource([&](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return path; });
    host->resize(800, 600);
    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().size() == 1; }));
    OverlayDialog* dialog = host->dialogs().back();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(dialog, "previewUnavailable") != nullptr; }));
    // The dialog still opens, with a text in place of the preview.
    EXPECT_EQ(find<QLabel>(dialog, "previewUnavailable")->text(), "Can't preview this file");
    // Send stays possible; the refusal comes after, as a notice.
    QTest::mouseClick(find<QPushButton>(dialog, "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !notices().isEmpty(); }, 30s));
    EXPECT_EQ(notices(), QStringList{"Couldn't send the image: That file isn't an image this app can read"});
    EXPECT_FALSE(composer->busy());
    EXPECT_TRUE(texts().empty());
}

class ComposerImageRules : public ComposerFlow {
protected:
    // The base fixture starts its service with this configuration, which passes these extra
    // arguments.
    DevServerProcess::Config serverConfig() override
    {
        DevServerProcess::Config config;
        // The store's clock runs ahead of the service's: a long pause still
        // lies ahead of it.
        config.extraArgs = {"--image-policy", "block", "--warnings-per-pause", "1", "--pause-days", "100"};
        return config;
    }
};

TEST_F(ComposerImageRules, ARefusedImageAndAPausedStandingShowTheirNotices)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("picked.png");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(velmarth::testing::testPng(64, 64));
    }
    int asked = 0;
    composer->setImageFileSource([&](QWidget*) -> QCoro::Task<std::optional<QString>> {
        ++asked;
        co_return path;
    });
    host->resize(800, 600);
    // Alerts from here on are recorded.
    AccessibleEvents heard;

    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().size() == 1; }));
    QTest::mouseClick(find<QPushButton>(host->dialogs().back(), "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return !host->dialogs().empty() && host->dialogs().back()->objectName() == "imageNotice"; }, 30s));
    // The refusal shows as a dialog named imageNotice, not as a snack bar.
    OverlayDialog* notice = host->dialogs().back();
    ASSERT_EQ(notice->accessibleName(), "Image not sent");
    // The same text is raised as an alert for screen readers.
    EXPECT_EQ(heard.alerts(), QStringList{"That image breaks the rules; sending images is paused for 100 days."});
    EXPECT_EQ(find<QLabel>(notice, "imageNoticeText")->text(),
              "That image breaks the rules; sending images is paused for 100 days.");
    EXPECT_FALSE(composer->busy());
    saveSnapshot(host.get(), "images", "not_sent", 800, 600);
    QTest::mouseClick(find<QPushButton>(notice, "okButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().empty(); }));

    // Paused now: asked again, still paused, so no file is chosen.
    QTest::mouseClick(find<QToolButton>(composer, "imageButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().size() == 1; }));
    notice = host->dialogs().back();
    ASSERT_EQ(notice->accessibleName(), "Can't send images");
    // The second notice gives when the pause ends.
    EXPECT_TRUE(find<QLabel>(notice, "imageNoticeText")->text().startsWith("Sending images is paused for you until "));
    // asked is still 1: the pause is known before a file is asked for, so no picker opened.
    EXPECT_EQ(asked, 1);
    QTest::keyClick(notice, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().empty(); }));
    // Nothing reached the channel in either attempt.
    EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace velmarth::screens
