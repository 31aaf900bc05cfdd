// The management flows as an owner meets them in the channel sidebar and a
// member in the chat pane, with two real stores against a local service:
// what each dialog asks, when the service is called, and what the other
// member sees afterwards.
//
// "No call" is shown by a tripwire: the service is told to refuse the next
// request of that kind; a flow that made no call leaves it armed for the
// direct call that follows.

#include "channels/channel_rows.h"
#include "channels/channel_sidebar.h"
#include "common/eliding_label.h"
#include "chat/chat_pane.h"
#include "chat/message_list.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "manage/manage_flows.h"
#include "manage/more_menu.h"
#include "manage/tests/key_presses.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "api.h"
#include "async.h"
#include "chat_store.h"
#include "run_task.h"
#include "wait_until.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::categoryNamed;
using testing::channelNamed;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

// Chooses the item labelled `label` in an open menu.
bool pickIn(QMenu* menu, const QString& label)
{
    // A null menu gives false, so callers can pass a menu getter's result straight in without
    // checking it first.
    if (!menu) return false;
    for (QAction* action : menu->actions())
        if (action->text() == label) {
            // Triggering the action runs its handler at once; the menu is closed as well, because
            // the key helpers send keys to any active popup before the focused widget.
            action->trigger();
            menu->close();
            return true;
        }
    // No item carries that exact text: false, and the menu stays as it was.
    return false;
}

// Whether the widget as drawn shows that (saturated) colour somewhere: the
// same hue, strong enough that thin antialiased glyphs still count.
bool drawnIn(QWidget* widget, QRgb color)
{
    // The widget's rendering is grabbed into an image, so the check sees colours as actually
    // painted rather than as set in a palette or style.
    const QImage image = widget->grab().toImage();
    const QColor wanted = QColor::fromRgb(color);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A pixel counts when its saturation and value are both above 128 and its hue is
            // within 8 degrees of the wanted hue. For example, a glyph edge with saturation 200,
            // value 220 and hue 210 matches a wanted hue of 205. Grey and dark pixels fail the
            // first two tests, whatever their hue.
            if (pixel.hsvSaturation() > 128 && pixel.value() > 128 && std::abs(pixel.hsvHue() - wanted.hsvHue()) < 8)
                return true;
        }
    return false;
}

// The dialog's heading text, read from its child label named dialogTitle.
QString titleOf(const OverlayDialog* dialog) { return find<QLabel>(dialog, "dialogTitle")->text(); }

// One store's widget in a window whose root is an overlay host.
struct Desk : testing::HostWindow {
    // The window is 800 by 600 unless a size is given. The chat-pane test asks for 1100 by 700.
    explicit Desk(QWidget* content, QSize size = {800, 600}) : HostWindow(content, size.width(), size.height()) {}
    // Rows are found by object name: "channel-" or "category-" followed by the id. Null when no
    // such row is shown.
    ChannelTile* tile(const QString& channelId) const { return find<ChannelTile>(host.get(), "channel-" + channelId); }
    CategoryHeader* header(const QString& id) const { return find<CategoryHeader>(host.get(), "category-" + id); }
    // The channel's options menu, then the item.
    bool channelOption(const QString& channelId, const QString& label) const
    {
        ChannelTile* row = tile(channelId);
        if (!row) return false;
        // The tile's own menu is opened first, so pickIn gets a live menu. False when the tile is
        // missing or no item has that label.
        row->openOptionsMenu();
        return pickIn(row->pressMenu(), label);
    }
    bool categoryOption(const QString& categoryId, const QString& label) const
    {
        CategoryHeader* row = header(categoryId);
        if (!row) return false;
        // Category headers keep their menu behind an options button, which must be opened before
        // the menu can be searched.
        row->options()->open();
        return pickIn(row->options()->openMenu(), label);
    }
    // The dialog on top once it is up, or null.
    OverlayDialog* dialog() const
    {
        // Waits up to five seconds for the host to hold a dialog. The last one in the list is
        // taken as the one on top.
        if (!waitUntil([&] { return !host->dialogs().empty(); }, 5s)) return nullptr;
        return host->dialogs().back();
    }
    bool closed() const
    {
        // True only once every dialog on the host has gone, within five seconds.
        return waitUntil([&] { return host->dialogs().empty(); }, 5s);
    }
    // Waits for the dialog through dialog(), then clicks its button found by object name.
    void press(const char* button) const { QTest::mouseClick(find<QPushButton>(dialog(), button), Qt::LeftButton); }
    // A click at a point near the scrim's corner dismisses the dialog as a click outside it would.
    void dismiss() const { QTest::mouseClick(find<QWidget>(host.get(), "scrim"), Qt::LeftButton, {}, QPoint(5, 5)); }
    // The snack-bar texts on the host. The tests expect none after a successful flow, because a
    // notice there would mean the flow reported an error.
    QStringList notices() const { return host->snackBarTexts(); }
};

class ManageFlows : public testing::ScreensTest {
protected:
    // ann owns the server and manages it; bob joins it and is the member whose store shows what
    // others see.
    std::unique_ptr<Client> ann;
    std::unique_ptr<Client> bob;

    void SetUp() override
    {
        ScreensTest::SetUp();
        ann = ready(owner("ann"));
        bob = joiner("bob");
        // A failed ASSERT inside the helpers only leaves the helper, so the test is stopped here
        // if setup recorded any failure.
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override
    {
        // The clients are released in the reverse order of their creation, before the base
        // fixture's teardown runs.
        bob.reset();
        ann.reset();
        ScreensTest::TearDown();
    }

    // Returns a copy of the channel from the store's current server. Returns nullopt when there is
    // no current server or no channel with that id. Callers dereference the result, so they rely
    // on the id being present.
    static std::optional<Channel> channelById(ChatStore& store, const QString& id)
    {
        if (store.current)
            for (const Channel& c : store.current->channels)
                if (c.id == id) return c;
        return std::nullopt;
    }
    static std::optional<Category> categoryById(ChatStore& store, const QString& id)
    {
        if (store.current)
            for (const Category& c : store.current->categories)
                if (c.id == id) return c;
        return std::nullopt;
    }
    // The service path of ann's current server. It requires that server to be set.
    QString serverPath() const { return "/api/servers/" + ann->store->current->summary.id; }

    // The next `method` request of `path` fails with 418 "tripwire".
    void arm(const QString& method, const QString& path)
    {
        // The service answers the next matching request with status 418 and the error text
        // "tripwire". After that, requests of that kind go through as normal again.
        force(*ann, method, path, 418, Json{{"error", "tripwire"}});
    }
    // Whether the tripwire was still armed: this call then met it.
    static bool stillArmed(QCoro::Task<void>&& call)
    {
        // runTask rethrows the call's failure here. Only an ApiException with status 418 counts as
        // the wire still armed.
        try {
            runTask(std::move(call), 15s);
        } catch (const ApiException& e) {
            return e.statusCode() == 418;
        }
        // The call succeeded, which means the flow already used up the tripwire. Other exception
        // types are not caught and fail the test. Callers choose arguments equal to the current
        // state, such as the old name, so a successful direct call changes nothing.
        return false;
    }
    // Category "ops" holding text "alpha" and voice "lounge".
    void buildTree()
    {
        // The category's id is only known once the store has it, so the test waits before reading
        // it.
        runTask(ann->store->createCategory("ops"));
        ASSERT_TRUE(waitUntil([&] { return categoryNamed(*ann->store, "ops").has_value(); }));
        const QString ops = categoryNamed(*ann->store, "ops")->id;
        runTask(ann->store->createChannel("alpha", "text", ops));
        runTask(ann->store->createChannel("lounge", "voice", ops));
        // bob's store must hold all three entries before any test checks bob's view, or those
        // later checks would race the service's updates.
        ASSERT_TRUE(waitUntil([&] {
            return channelNamed(*bob->store, "alpha") && channelNamed(*bob->store, "lounge")
                   && categoryNamed(*bob->store, "ops");
        }));
    }
};

TEST_F(ManageFlows, RenameSavesOnlyAChangedName)
{
    buildTree();
    Desk desk(new ChannelSidebar(*ann->store));
    const QString alphaId = channelNamed(*ann->store, "alpha")->id;
    const QString opsId = categoryNamed(*ann->store, "ops")->id;

    struct Case {
        const char* name;
        bool isCategory;
        const char* typed;   // replaces the field's text; null leaves it
        const char* button;  // "submitButton" or "cancelButton"
        const char* after;   // the name both stores end with; null: unchanged, no call
    };
    const Case cases[] = {
        {"channel saved unchanged", false, nullptr, "submitButton", nullptr},
        {"channel cancelled", false, "renamed", "cancelButton", nullptr},
        {"channel renamed", false, "<b>x</b>", "submitButton", "<b>x</b>"},
        {"category saved unchanged", true, nullptr, "submitButton", nullptr},
        {"category cancelled", true, "renamed", "cancelButton", nullptr},
        {"category renamed", true, "<i>ops</i> & co", "submitButton", "<i>ops</i> & co"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case acts on either the ops category or the alpha channel. Both were made by
        // buildTree.
        const QString id = c.isCategory ? opsId : alphaId;
        const QString before = c.isCategory ? categoryById(*ann->store, id)->name : channelById(*ann->store, id)->name;
        const QString path = serverPath() + (c.isCategory ? "/categories/" : "/channels/") + id;
        // Cases that must not call the service arm a tripwire on that entry's PATCH.
        if (!c.after) arm("PATCH", path);

        ASSERT_TRUE(c.isCategory ? desk.categoryOption(id, "Rename category")
                                 : desk.channelOption(id, "Rename channel"));
        OverlayDialog* dialog = desk.dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(titleOf(dialog), c.isCategory ? "Rename category" : "Rename channel");
        auto* field = find<QLineEdit>(dialog, "promptField");
        ASSERT_TRUE(field);
        EXPECT_EQ(field->accessibleName(), c.isCategory ? "Category name" : "Channel name");
        // The prompt opens holding the current name.
        EXPECT_EQ(field->text(), before);
        EXPECT_EQ(find<QPushButton>(dialog, "submitButton")->text(), "Save");
        // Blanks cannot be saved: the dialog stays.
        field->setText("   ");
        desk.press("submitButton");
        settle();
        ASSERT_EQ(desk.host->dialogs().size(), 1u);
        // The field goes back to the old name after the blank attempt. A case with nothing typed
        // then submits exactly the old name, which must make no call.
        field->setText(before);
        if (c.typed) field->setText(c.typed);
        desk.press(c.button);
        ASSERT_TRUE(desk.closed());

        // A name in bob's store can only come from the service, so this shows the PATCH went
        // through.
        if (c.after) {
            const QString after = c.after;
            EXPECT_TRUE(waitUntil([&] {
                return c.isCategory ? categoryById(*bob->store, id)->name == after
                                    : channelById(*bob->store, id)->name == after;
            }));
            if (c.isCategory) {
                // Headers show the name upper-cased with a trailing slash. For example,
                // "<i>ops</i> & co" is shown as "<I>OPS</I> & CO/".
                ASSERT_TRUE(waitUntil([&] { return desk.header(id)->shownName() == after.toUpper() + "/"; }));
            } else {
                ASSERT_TRUE(waitUntil([&] { return desk.tile(id)->shownName() == after; }));
                // Plain-text format keeps the markup in the name as literal characters rather than
                // rendering it.
                EXPECT_EQ(desk.tile(id)->findChild<ElidingLabel*>("channelName")->textFormat(), Qt::PlainText);
            }
        } else {
            settle();  // the flow's queued steps have run; the tripwire shows whether they called
            EXPECT_TRUE(desk.notices().isEmpty()) << desk.notices().join("|").toStdString();
            // Renaming to the old name keeps the tree unchanged even if the tripwire turns out to
            // be spent.
            EXPECT_TRUE(c.isCategory ? stillArmed(ann->store->renameCategory(*categoryById(*ann->store, id), before))
                                     : stillArmed(ann->store->renameChannel(*channelById(*ann->store, id), before)));
        }
    }
}

TEST_F(ManageFlows, RetentionMarksTheCurrentPeriodAndTheOtherSideSeesIt)
{
    const QString id = ann->store->channel->id;
    // Markup in the channel name checks that the title and tiles show it literally.
    runTask(ann->store->renameChannel(*channelById(*ann->store, id), "<b>x</b>"));
    Desk desk(new ChannelSidebar(*ann->store));
    Desk seen(new ChannelSidebar(*bob->store));
    ASSERT_TRUE(waitUntil([&] { return seen.tile(id) && seen.tile(id)->shownName() == "<b>x</b>"; }));
    // An empty mark means the channel has no retention period yet.
    EXPECT_EQ(seen.tile(id)->retentionMark(), "");

    const QStringList texts{"Off: keep messages", "After 1 month",    "After 1 week",     "After 1 day",
                            "After 1 hour",       "After 30 minutes", "After 15 minutes", "After 5 minutes"};
    // The same order as the texts above: 0 is off, 2592000 is 30 days, 604800 is 7 days, 86400 is
    // a day, and then 3600, 1800, 900 and 300 seconds.
    const int64_t seconds[] = {0, 2592000, 604800, 86400, 3600, 1800, 900, 300};

    struct Case {
        const char* name;
        int64_t marked;    // the period marked "● " when the dialog opens
        int64_t pick;      // -1 dismisses
        const char* mark;  // the other store's tile afterwards
        const char* tip;
        bool calls;
    };
    // The cases run in sequence on one channel. Each case's marked value is the period left by the
    // case before it.
    const Case cases[] = {
        {"no period: off is marked, picking it again is no change", 0, 0, "", "", false},
        {"dismissed", 0, -1, "", "", false},
        {"an hour", 0, 3600, "⏱1h", "Messages here disappear after 1 hour", true},
        {"the same hour again", 3600, 3600, "⏱1h", "Messages here disappear after 1 hour", false},
        {"five minutes", 3600, 300, "⏱5m", "Messages here disappear after 5 minutes", true},
        {"back to off", 300, 0, "", "", true},
    };
    // Only the first opening of the dialog is saved as a snapshot.
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = serverPath() + "/channels/" + id;
        if (!c.calls) arm("PATCH", path);
        ASSERT_TRUE(desk.channelOption(id, "Disappearing messages…"));
        OverlayDialog* dialog = desk.dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->objectName(), "retentionDialog");
        EXPECT_EQ(titleOf(dialog), "Disappearing messages in #<b>x</b>");
        EXPECT_EQ(find<QLabel>(dialog, "dialogTitle")->textFormat(), Qt::PlainText);
        EXPECT_EQ(find<QLabel>(dialog, "retentionNote")->text(),
                  "Messages and images older than this are deleted for everyone: from the server and from every "
                  "member's device. (Someone could still have copied or photographed them before then.)");
        // The eight periods in order, each with its mark in the accent colour.
        const auto options = dialog->body()->findChildren<QPushButton*>();
        // The dialog body holds exactly eight buttons, one for each period, in the same order as
        // the texts.
        ASSERT_EQ(options.size(), 8);
        for (int i = 0; i < 8; ++i) {
            QPushButton* option = options[i];
            // Each option is named "retention-" followed by its seconds. For example, the one-hour
            // option is "retention-3600".
            EXPECT_EQ(option->objectName(), "retention-" + QString::number(seconds[i]));
            auto* mark = option->findChild<QLabel*>("optionMark");
            EXPECT_EQ(mark->text(), seconds[i] == c.marked ? "● " : "○ ") << i;
            // Only the mark is drawn in the accent colour; the option text is not.
            EXPECT_TRUE(drawnIn(mark, palette::accent)) << i;
            EXPECT_FALSE(drawnIn(option->findChild<QLabel*>("optionText"), palette::accent)) << i;
            EXPECT_EQ(option->findChild<QLabel*>("optionText")->text(), texts[i]);
            // A radio button read by its text, its mark as its checked state.
            EXPECT_EQ(testing::accessibleRole(option), QAccessible::RadioButton) << i;
            EXPECT_EQ(testing::accessibleName(option), texts[i]);
            EXPECT_EQ(testing::accessibleState(option).checked, seconds[i] == c.marked) << i;
        }
        // It opens on the period set now. (Offscreen, the closed menu leaves
        // no window active: activated as a window manager would.)
        desk.host->activateWindow();
        // The window must be active before the focus check, because the focus lookup depends on
        // the active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(desk.host.get()));
        // Focus starts on the period currently set, not on the first option.
        EXPECT_EQ(testing::focusedName(), "retention-" + QString::number(c.marked));
        if (first) saveSnapshot(desk.host.get(), "manage", "retention-dialog", 800, 600);
        first = false;

        // Picked with the arrows and Enter.
        if (c.pick < 0) {
            desk.dismiss();
        } else {
            // Home moves to the first option, then Down is pressed until the wanted period is
            // reached. For example, picking 300 takes seven presses. The loop relies on the picked
            // value being one of the eight.
            testing::press(Qt::Key_Home);
            for (int i = 0; seconds[i] != c.pick; ++i) testing::press(Qt::Key_Down);
            EXPECT_EQ(testing::focusedName(), "retention-" + QString::number(c.pick));
            testing::press(Qt::Key_Return);
        }
        ASSERT_TRUE(desk.closed());
        if (c.calls) {
            // The pick is copied before the wait. bob's store treats an absent period as 0, so
            // "back to off" passes whether the service clears the field or sets it to zero.
            const int64_t wanted = c.pick;
            EXPECT_TRUE(
                waitUntil([&] { return channelById(*bob->store, id)->retentionSeconds.value_or(0) == wanted; }));
        } else {
            settle();
            // Setting the period that was marked leaves the channel as it is even if this call
            // goes through.
            EXPECT_TRUE(stillArmed(ann->store->setRetention(*channelById(*ann->store, id), c.marked)));
        }
        // The mark shown on bob's tile, for example "⏱1h" for 3600 seconds. It is empty when
        // retention is off.
        EXPECT_TRUE(waitUntil([&] { return seen.tile(id)->retentionMark() == c.mark; }))
            << seen.tile(id)->retentionMark().toStdString();
        // A tooltip exists exactly when a text is expected, and it must contain that text.
        EXPECT_EQ(seen.tile(id)->findChild<QLabel*>("retentionMark")->toolTip().isEmpty(), QString(c.tip).isEmpty());
        if (*c.tip) {
            EXPECT_TRUE(seen.tile(id)->findChild<QLabel*>("retentionMark")->toolTip().contains(c.tip));
        }
        EXPECT_TRUE(desk.notices().isEmpty()) << desk.notices().join("|").toStdString();
    }
}

TEST_F(ManageFlows, ProtectAndRemoveProtection)
{
    const QString id = ann->store->channel->id;
    const QString name = ann->store->channel->name;
    Desk desk(new ChannelSidebar(*ann->store));
    const QString protectBody =
        "Images in this channel can't be saved, and screenshots and screen recordings of it come out black in the "
        "Windows and Android apps. Browsers (including iPhone) can't block screenshots: there the chat only blacks "
        "out when the page is hidden. Nothing stops a camera.";
    struct Case {
        const char* name;
        const char* item;
        QString title;
        QString body;
        const char* action;
        const char* button;
        bool protectedAfter;
    };
    // The four cases run in order on one channel. The two cancels leave protection as the case
    // before left it, and the two confirms flip it.
    const Case cases[] = {
        {"cancelled", "Protect channel…", "Protect #" + name + "?", protectBody, "Protect", "cancelButton", false},
        {"protected", "Protect channel…", "Protect #" + name + "?", protectBody, "Protect", "confirmButton", true},
        {"kept", "Unprotect channel…", "Remove protection from #" + name + "?",
         "Members will be able to save images and take screenshots again.", "Remove protection", "cancelButton", true},
        {"unprotected", "Unprotect channel…", "Remove protection from #" + name + "?",
         "Members will be able to save images and take screenshots again.", "Remove protection", "confirmButton",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the confirm button should reach the service. A cancel arms the tripwire on the
        // channel's PATCH.
        const bool calls = QString(c.button) == "confirmButton";
        if (!calls) arm("PATCH", serverPath() + "/channels/" + id);
        ASSERT_TRUE(desk.channelOption(id, c.item));
        OverlayDialog* dialog = desk.dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->objectName(), "confirmDialog");
        EXPECT_EQ(titleOf(dialog), c.title);
        EXPECT_EQ(find<QLabel>(dialog, "confirmBody")->text(), c.body);
        EXPECT_EQ(find<QPushButton>(dialog, "confirmButton")->text(), c.action);
        if (QString(c.name) == "protected") saveSnapshot(desk.host.get(), "manage", "protect-confirm", 800, 600);
        desk.press(c.button);
        ASSERT_TRUE(desk.closed());
        if (calls) {
            EXPECT_TRUE(waitUntil([&] { return channelById(*bob->store, id)->isProtected == c.protectedAfter; }));
        } else {
            settle();
            // The value passed matches the current state, so a direct call that goes through
            // changes nothing.
            EXPECT_TRUE(stillArmed(ann->store->setProtected(*channelById(*ann->store, id), c.protectedAfter)));
        }
        // ann's own store matches the expected state in every case, whether a call was made or
        // not.
        EXPECT_EQ(channelById(*ann->store, id)->isProtected, c.protectedAfter);
    }
}

TEST_F(ManageFlows, DeleteCategoryThenChannelsVoiceWithoutHash)
{
    buildTree();
    Desk desk(new ChannelSidebar(*ann->store));
    const QString opsId = categoryNamed(*ann->store, "ops")->id;
    const QString alphaId = channelNamed(*ann->store, "alpha")->id;
    const QString loungeId = channelNamed(*ann->store, "lounge")->id;
    struct Case {
        const char* name;
        QString id;
        bool isCategory;
        const char* item;
        const char* title;
        const char* body;
        const char* action;
    };
    // The category is deleted first: its case then checks that alpha and lounge still exist
    // outside it, which the later cases would make impossible. The voice channel's title has no
    // '#'.
    const Case cases[] = {
        {"category", opsId, true, "Delete category", "Delete the ops category?",
         "Its channels (and their messages) stay; they just move out of the category.", "Delete category"},
        {"text channel", alphaId, false, "Delete channel", "Delete #alpha?",
         "Every message in it will be deleted for everyone. This can't be undone.", "Delete channel"},
        {"voice channel", loungeId, false, "Delete channel", "Delete lounge?",
         "Anyone in this voice channel will be disconnected. This can't be undone.", "Delete channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = serverPath() + (c.isCategory ? "/categories/" : "/channels/") + c.id;
        // Opens the same menu item again for the confirm pass after the cancelled pass.
        auto open = [&]() -> OverlayDialog* {
            const bool opened = c.isCategory ? desk.categoryOption(c.id, c.item) : desk.channelOption(c.id, c.item);
            return opened ? desk.dialog() : nullptr;
        };
        // Cancelled first: nothing goes.
        arm("DELETE", path);
        OverlayDialog* dialog = open();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(titleOf(dialog), c.title);
        EXPECT_EQ(find<QLabel>(dialog, "confirmBody")->text(), c.body);
        EXPECT_EQ(find<QPushButton>(dialog, "confirmButton")->text(), c.action);
        if (QString(c.name) == "voice channel")
            saveSnapshot(desk.host.get(), "manage", "delete-voice-confirm", 800, 600);
        desk.press("cancelButton");
        ASSERT_TRUE(desk.closed());
        settle();
        EXPECT_TRUE(c.isCategory ? stillArmed(ann->store->deleteCategory(*categoryById(*ann->store, c.id)))
                                 : stillArmed(ann->store->deleteChannel(*channelById(*ann->store, c.id))));

        // The second pass confirms, and the deletion must then reach bob's store and the sidebar.
        ASSERT_TRUE(open());
        desk.press("confirmButton");
        ASSERT_TRUE(desk.closed());
        if (c.isCategory) {
            EXPECT_TRUE(waitUntil([&] { return !categoryById(*bob->store, c.id); }));
            // Its channels stay, out of the category.
            EXPECT_FALSE(channelById(*bob->store, alphaId)->categoryId.has_value());
            EXPECT_FALSE(channelById(*bob->store, loungeId)->categoryId.has_value());
        } else {
            EXPECT_TRUE(waitUntil([&] { return !channelById(*bob->store, c.id); }));
        }
        // The sidebar drops the row once ann's store no longer has the entry.
        EXPECT_TRUE(waitUntil([&] { return c.isCategory ? !desk.header(c.id) : !desk.tile(c.id); }));
        EXPECT_TRUE(desk.notices().isEmpty()) << desk.notices().join("|").toStdString();
    }
}

TEST_F(ManageFlows, NothingHappensOnceTheCallingViewHasGone)
{
    // A copy, so the name can be compared after the flow ends.
    const Channel general = *ann->store->channel;
    auto* content = new QWidget;
    Desk desk(content);
    // A bare child widget stands in as the row the flow was started from.
    auto* row = new QWidget(content);
    row->show();
    arm("PATCH", serverPath() + "/channels/" + general.id);
    // The flow runs without being awaited, so the test can reach its dialog while the flow waits
    // for an answer.
    unawaited(renameChannelFlow(row, *ann->store, general));
    OverlayDialog* dialog = desk.dialog();
    ASSERT_TRUE(dialog);
    find<QLineEdit>(dialog, "promptField")->setText("elsewhere");
    // The calling row is destroyed while the dialog is still open, before the submit.
    delete row;  // the list was rebuilt without it
    desk.press("submitButton");
    ASSERT_TRUE(desk.closed());
    settle();
    // The submit after the row's deletion changes nothing: the name is the old one, and the
    // tripwire is still armed.
    EXPECT_EQ(ann->store->channel->name, general.name);
    EXPECT_TRUE(stillArmed(ann->store->renameChannel(general, general.name)));
}

TEST_F(ManageFlows, LeavingActsOnlyOnTheServerTheConfirmNamed)
{
    // Bob is a member of two of ann's servers, so either could be left.
    const QString annServer = ann->store->current->summary.id;
    const QString annName = ann->store->current->summary.name;
    // A second server for ann, with an invite that bob accepts, so bob belongs to two servers.
    runTask(ann->store->createServer("second"), 30s);
    const auto invite = runTask(ann->store->createInvite(std::nullopt, std::nullopt), 15s);
    runTask(bob->store->acceptInvite(*parseInviteToken(invite.link)), 15s);
    ASSERT_TRUE(waitUntil([&] { return bob->store->realServers().size() == 2; }));
    // The server that was not ann's first one is taken as the other server; the assertion below
    // checks that the two ids differ.
    const QString otherServer = bob->store->realServers().back().id;
    ASSERT_NE(otherServer, annServer);
    runTask(bob->store->selectServer(annServer), 15s);
    Desk desk(new ChannelSidebar(*bob->store));

    struct Case {
        const char* name;
        bool switchMeanwhile;
        size_t serversAfter;
    };
    const Case cases[] = {
        {"another server opened during the confirm: nothing", true, 2},
        {"confirmed with it still open: left", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves bob on the other server, so each case starts by selecting ann's
        // server again.
        if (bob->store->current->summary.id != annServer) runTask(bob->store->selectServer(annServer), 15s);
        // The server options button shows once the sidebar has the selected server.
        ASSERT_TRUE(waitUntil([&] { return find<MoreMenu>(desk.host.get(), "serverOptions")->isVisible(); }));
        auto* options = find<MoreMenu>(desk.host.get(), "serverOptions");
        options->open();
        ASSERT_TRUE(pickIn(options->openMenu(), "Leave server"));
        OverlayDialog* dialog = desk.dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(titleOf(dialog), "Leave " + annName + "?");
        EXPECT_EQ(find<QPushButton>(dialog, "confirmButton")->text(), "Leave");
        // Switching servers while the confirm is still open tests that the leave acts on the
        // server the dialog named.
        if (c.switchMeanwhile) {
            runTask(bob->store->selectServer(otherServer), 15s);
            ASSERT_EQ(bob->store->current->summary.id, otherServer);
        }
        desk.press("confirmButton");
        ASSERT_TRUE(desk.closed());
        EXPECT_TRUE(waitUntil([&] { return bob->store->realServers().size() == c.serversAfter; }));
        // The marker: the list as the service has it, asked for after.
        settle();
        runTask(bob->store->loadServers(), 15s);
        EXPECT_EQ(bob->store->realServers().size(), c.serversAfter);
    }
    // After both cases bob has left ann's first server and kept only the other one.
    ASSERT_EQ(bob->store->realServers().size(), 1u);
    EXPECT_EQ(bob->store->realServers().front().id, otherServer);
}

// Both in the encrypted chat, each with a pane: bob reports ann's message.
class ReportFlow : public ManageFlows {
protected:
    void SetUp() override
    {
        ManageFlows::SetUp();
        // Both stores must be able to chat and bob needs a current channel. The timeout is 60
        // seconds, longer than the five used elsewhere.
        ASSERT_TRUE(waitUntil([&] { return ann->store->canChatInCurrentServer(); }, 60s));
        ASSERT_TRUE(waitUntil([&] { return bob->store->canChatInCurrentServer() && bob->store->channel; }, 60s));
    }
    // Bob's copy of the message with this text, once it is listed.
    std::optional<Message> held(const QString& text) const
    {
        // Messages are grouped by channel id. Returns nullopt until bob's channel has any
        // messages, and otherwise gives the first message with exactly that content.
        const auto channel = bob->store->messages.find(bob->store->channel->id);
        if (channel == bob->store->messages.end()) return std::nullopt;
        for (const Message& m : channel->second)
            if (m.content == text) return m;
        return std::nullopt;
    }
    // "Report message" from the message's own menu (a right click on it).
    static bool startReport(MessageListView* list, const Message& message)
    {
        // A negative row means the message is not listed yet.
        const int row = list->messages()->rowOf(message.id);
        if (row < 0) return false;
        const QPoint at = list->visualRect(list->messages()->index(row)).center();
        // A mouse context-menu event at the centre of the message's row, with the matching global
        // position, as a right click would send.
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        // sendEvent delivers the event synchronously, so the message menu exists by the time it is
        // searched for.
        QApplication::sendEvent(list->viewport(), &click);
        return pickIn(list->findChild<QMenu*>("message-menu"), "Report message");
    }
    std::vector<Report> reports()
    {
        // The reports are reloaded from the service each time, so the count reflects what the
        // admins receive.
        runTask(ann->store->loadReports(), 15s);
        return ann->store->reports;
    }
};

TEST_F(ReportFlow, TheReportReachesTheAdminsWithItsTrimmedReason)
{
    // Markup and an ampersand in the message check that the quote and the report keep the text
    // exactly.
    const QString text = "<b>rude</b> & loud";
    runTask(ann->store->sendMessage(text), 30s);
    auto* pane = new ChatPane(*bob->store);
    Desk desk(pane, {1100, 700});
    std::optional<Message> message;
    // The predicate also stores the message it found. It waits until bob holds the message and the
    // list shows a row for it.
    ASSERT_TRUE(waitUntil(
        [&] { return (message = held(text)) && pane->messageList()->messages()->rowOf(message->id) >= 0; }, 30s));
    // Reports go to bob's current server, which is ann's server.
    const QString reportsPath = "/api/servers/" + bob->store->current->summary.id + "/reports";
    const QString thanks = "Reported. Thanks for letting us know.";

    struct Case {
        const char* name;
        const char* typed;
        const char* button;
        bool failing;                   // the service refuses it
        std::optional<QString> reason;  // what the admins get; none: no report
        QString notice;
    };
    const Case cases[] = {
        {"cancelled", "never sent", "cancelButton", false, std::nullopt, ""},
        {"with a reason", "  too <i>loud</i>\n ", "reportButton", false, QString("too <i>loud</i>"), thanks},
        {"without a reason", "", "reportButton", false, QString(""), thanks},
        {"refused", "again", "reportButton", true, std::nullopt, "tripwire"},
    };
    // The number of reports made so far. It goes up only in cases that produce a report: 0 after
    // the cancel, 1 and then 2 after the two sends, and still 2 after the refusal.
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The notices of this case as they are raised; the last case's
        // thank-you may still be on screen.
        testing::AccessibleEvents heard;
        const bool calls = QString(c.button) == "reportButton";
        // Both the cancel and the refused case arm the POST. For the refusal, the flow's own
        // request meets the tripwire and the dialog's notice shows its error text.
        if (c.failing || !calls) arm("POST", reportsPath);
        ASSERT_TRUE(startReport(pane->messageList(), *message));
        OverlayDialog* dialog = desk.dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->objectName(), "reportDialog");
        EXPECT_EQ(find<QLabel>(dialog, "reportQuote")->text(), "ann: " + text);
        // The field starts empty, so the inserted text is all of it.
        find<QPlainTextEdit>(dialog, "reasonField")->insertPlainText(c.typed);
        desk.press(c.button);
        ASSERT_TRUE(desk.closed());
        if (!c.notice.isEmpty()) {
            EXPECT_TRUE(waitUntil([&] { return heard.alerts().contains(c.notice); }))
                << heard.alerts().join("|").toStdString();
        } else {
            settle();
        }
        if (c.failing) {
            // A refused report must not also show the thank-you.
            EXPECT_FALSE(heard.alerts().contains(thanks));
        }
        if (!calls) {
            EXPECT_TRUE(heard.alerts().isEmpty());
            // A probe report sent directly meets the tripwire only if the cancelled flow made no
            // POST.
            Message probe;
            probe.channelId = bob->store->channel->id;
            probe.seq = 1;
            EXPECT_TRUE(stillArmed(bob->store->reportMessage(probe, "probe")));
        }
        const auto got = reports();
        if (c.reason) {
            ASSERT_EQ(got.size(), ++count);
            EXPECT_EQ(got.back().reporterUsername, "bob");
            EXPECT_EQ(got.back().authorUsername, "ann");
            EXPECT_EQ(got.back().content, text);
            // The reason is stored trimmed. For example, "  too <i>loud</i>\n " arrives as "too
            // <i>loud</i>", with the inner markup kept.
            EXPECT_EQ(got.back().reason, *c.reason);
        } else {
            EXPECT_EQ(got.size(), count);
        }
    }
}

}  // namespace
}  // namespace velmarth::screens
