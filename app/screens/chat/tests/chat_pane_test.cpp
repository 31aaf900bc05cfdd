// The chat pane over a store the test writes directly: what locks it, the
// header, the reconnect banner, the placeholders, and snapshots of each.

#include "chat/tests/local_chat.h"

#include "chat/chat_rules.h"
#include "chat/composer.h"
#include "common/accessibility.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

namespace velmarth::screens::testing {
namespace {

// Reads the label the pane fills with lock texts and placeholders; every notice check in this file
// goes through it.
QString noticeText(LocalChat& chat) { return find<QLabel>(chat.pane, "chat-notice")->text(); }
// True only while the stacked body shows the message list itself, so any notice page counts as the
// list being hidden.
bool listShown(LocalChat& chat) { return find<QStackedWidget>(chat.pane, "chat-body")->currentWidget() == chat.list(); }
// A control that isn't found counts as not visible, so checks can name widgets that only some
// states show.
bool visible(LocalChat& chat, const char* name)
{
    QWidget* w = findWidget(chat.pane, name);
    return w && w->isVisible();
}

TEST(ChatPane, LockTextsThroughThePane)
{
    // Each case breaks one condition of a writable chat: set writes the store, starts is the
    // expected opening of the text and state names the snapshot.
    struct Case {
        const char* name;
        const char* state;
        std::function<void(ChatStore&)> set;
        QString starts;
    };
    const Case cases[] = {
        {"pending", "locked-pending",
         [](ChatStore& s) {
             // Pending on the server list entry and on the open server alike, with encryption gone
             // too, so the pending text must win over the failed-start text.
             s.servers[0].status = "pending";
             s.current->summary.status = "pending";
             s.e2ee.reset();
         },
         "You're in! Unlocking the encrypted chat for you."},
        {"pending in the open server's own copy only", "locked-pending-open-copy",
         [](ChatStore& s) {
             // Only the open server's summary says pending and the lock still shows, so the pane
             // goes by the open server's copy.
             s.current->summary.status = "pending";
             s.e2ee.reset();
         },
         "You're in! Unlocking the encrypted chat for you."},
        {"no encryption", "locked-no-e2ee", [](ChatStore& s) { s.e2ee.reset(); },
         "End-to-end encryption couldn't start on this device. Try reloading the app."},
        {"no encryption, with its error", "locked-no-e2ee-error",
         [](ChatStore& s) {
             s.e2ee.reset();
             // The error text is shown inside parentheses in the lock message, as the expected
             // text shows.
             s.e2eeError = "keystore locked";
         },
         "End-to-end encryption couldn't start on this device (keystore locked). Try reloading the app."},
        {"encrypted, not held", "locked-not-held",
         [](ChatStore& s) { static_cast<velmarth::testing::FakeE2ee&>(*s.e2ee).held.clear(); },
         "Unlocking the encrypted chat on this device."},
        {"not encrypted yet", "locked-switching",
         [](ChatStore& s) {
             // As the store keeps them: the list entry and the open server alike.
             s.servers[0].encrypted = false;
             s.current->summary.encrypted = false;
         },
         "This server is being switched to end-to-end encryption."},
    };
    // Each case gets a fresh LocalChat, so no write from an earlier case carries over.
    for (const Case& c : cases) {
        LocalChat chat;
        // With one held message the list would show if nothing were locked, so the hidden list
        // below is due to the lock alone.
        chat.messages().push_back(heldMessage(1, "bob", kStart));
        c.set(*chat.store);
        // The test writes the store directly, so changed() is what makes the pane read it again;
        // every check in this file follows such a call.
        chat.changed();
        EXPECT_TRUE(noticeText(chat).startsWith(c.starts)) << c.name << ": " << noticeText(chat).toStdString();
        // The pane's text must equal lockText's for the same store word for word, not just open
        // the same way, so the pane and the pure rule stay in step.
        EXPECT_EQ(noticeText(chat), *lockText(*chat.store)) << c.name;
        EXPECT_TRUE(visible(chat, "notice-tag")) << c.name;
        EXPECT_EQ(find<QLabel>(chat.pane, "notice-tag")->text(), "LOCKED");
        EXPECT_FALSE(listShown(chat)) << c.name;
        // The channel still names the header.
        EXPECT_EQ(find<QLabel>(chat.pane, "chat-title")->text(), "general") << c.name;
        // One snapshot per lock state, 1100 pixels wide.
        saveSnapshot(chat.host.get(), "chat", c.state, 1100);
    }
}

TEST(ChatPane, PlaceholdersAndTheList)
{
    LocalChat chat;
    // An open channel without messages.
    EXPECT_EQ(noticeText(chat), "-- start of #general --\nMessages here are end-to-end encrypted.");
    // An open, empty channel is no lock, so the LOCKED tag stays hidden.
    EXPECT_FALSE(visible(chat, "notice-tag"));
    // Two lines, each 1.6 times the 13-pixel text.
    auto* notice = find<QLabel>(chat.pane, "chat-notice");
    // 13 × 1.6 = 20.8, which comes to 21 pixels per line, so two lines give 42.
    EXPECT_EQ(notice->height(), 2 * 21);
    // The height reported for a 440-pixel width must match the laid-out height, or a layout asking
    // for it would size the label differently.
    EXPECT_EQ(notice->heightForWidth(440), 2 * 21);
    saveSnapshot(chat.host.get(), "chat", "empty-channel", 1100);
    // Messages: the list.
    chat.messages().push_back(heldMessage(1, "bob", kStart));
    chat.changed();
    // One message is enough to swap the placeholder for the list.
    EXPECT_TRUE(listShown(chat));
    // No channel open.
    chat.store->channel.reset();
    chat.changed();
    // With no channel open the notice asks for one even though a message is still held, and the
    // header falls back to the server's name.
    EXPECT_EQ(noticeText(chat), "Pick a text channel.");
    EXPECT_EQ(find<QLabel>(chat.pane, "chat-title")->text(), "Guild");
    // Without a channel there is no prefix before the title.
    EXPECT_FALSE(visible(chat, "title-prefix"));
    // No server at all.
    chat.store->current.reset();
    chat.changed();
    // With neither server nor channel the title falls back to "velmarth".
    EXPECT_EQ(find<QLabel>(chat.pane, "chat-title")->text(), "velmarth");
}

TEST(ChatPane, DirectMessageViewWithoutAConversation)
{
    LocalChat chat;
    chat.store->showingDms = true;
    chat.store->online = false;  // even offline: no banner here
    chat.changed();
    EXPECT_EQ(noticeText(chat), "No conversation open.\nStart one with + in the list, or from someone's name in a "
                                "server's member list.");
    EXPECT_EQ(find<QLabel>(chat.pane, "chat-title")->text(), "velmarth");
    // With no conversation open there is nothing to write into, so the composer and the encryption
    // tag are hidden.
    EXPECT_FALSE(visible(chat, "composer"));
    EXPECT_FALSE(visible(chat, "reconnect-banner"));
    EXPECT_FALSE(visible(chat, "tag-e2ee"));

    // A conversation open: "@" and the other user's name.
    ServerSummary dm = chat.store->servers[0];
    // The conversation's fields are set on the list entry and the open server's copy both, as the
    // store keeps them.
    dm.isDm = true;
    dm.dmWith = "bob";
    dm.dmWithId = "bob-id";
    chat.store->servers[0] = dm;
    chat.store->current->summary = dm;
    chat.store->online = true;
    chat.changed();
    EXPECT_EQ(find<QLabel>(chat.pane, "title-prefix")->text(), "@");
    EXPECT_EQ(find<QLabel>(chat.pane, "chat-title")->text(), "bob");
    // Once a conversation is open the composer returns.
    EXPECT_TRUE(visible(chat, "composer"));
}

TEST(ChatPane, ReconnectBannerOnlyAfterTheFirstReady)
{
    LocalChat chat;
    chat.messages().push_back(heldMessage(1, "bob", kStart));
    struct Case {
        bool online, hadReady, banner;
    };
    // All four combinations of online and hadReady: only offline after a first ready shows the
    // banner, so a first connection that hasn't come up yet shows nothing.
    const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, false}, {false, true, true}};
    // Records screen-reader events from here on, including any the loop below would raise.
    AccessibleEvents heard;
    for (const Case& c : cases) {
        chat.store->online = c.online;
        chat.store->hadReady = c.hadReady;
        chat.changed();
        EXPECT_EQ(visible(chat, "reconnect-banner"), c.banner) << c.online << c.hadReady;
    }
    // The status bar says it; the pane stays quiet (the marker went the same
    // way after it).
    chat.changed();
    announce(chat.pane, QStringLiteral("marker"));
    // The banner was turned on in the last case and refreshed once more, yet the only event heard
    // is the marker, so the pane announces nothing about the lost connection.
    EXPECT_EQ(heard.announcements(), QStringList{"marker"});
    // The text uses a middle dot and a single ellipsis character, not three dots.
    EXPECT_EQ(find<QLabel>(chat.pane, "reconnect-banner")->text(), "connection lost \u00b7 reconnecting\u2026");
    saveSnapshot(chat.host.get(), "chat", "reconnecting", 1100);
}

TEST(ChatPane, HeaderTagsAndMembers)
{
    LocalChat chat;
    int membersPressed = 0;
    chat.pane->setMembersAction([&] { ++membersPressed; });
    // Two members, so the button reads "members 2" below.
    chat.store->members = {Member{"me", "me", "owner", "active"}, Member{"bob", "bob", "member", "active"}};
    struct Case {
        std::optional<int64_t> retention;
        bool isProtected;
        const char* disappears;  // empty: no tag
        const char* tip;
    };
    // Both an unset retention and 0 mean no tag. 2592000 seconds is 30 × 86400, shown as 30D on
    // the tag yet as 1 month in its tip, so the two are worded apart.
    const Case cases[] = {
        {std::nullopt, false, "", ""},
        {0, false, "", ""},
        {3600, true, "DISAPPEARS 1H", "Messages here are deleted for everyone after 1 hour"},
        {1800, false, "DISAPPEARS 30M", "Messages here are deleted for everyone after 30 minutes"},
        {2592000, false, "DISAPPEARS 30D", "Messages here are deleted for everyone after 1 month"},
    };
    for (const Case& c : cases) {
        // The same channel serves every case and each pass overwrites both fields, so no case
        // leans on the one before.
        chat.store->channel->retentionSeconds = c.retention;
        chat.store->channel->isProtected = c.isProtected;
        chat.changed();
        const bool tagged = *c.disappears != 0;
        EXPECT_EQ(visible(chat, "tag-disappears"), tagged);
        if (tagged) {
            EXPECT_EQ(find<QLabel>(chat.pane, "tag-disappears")->text(), c.disappears);
            // The long wording is the description; the capital tag text is only what is drawn.
            EXPECT_EQ(find<QLabel>(chat.pane, "tag-disappears")->accessibleDescription(), c.tip);
            // Read as words, not as the capitals shown.
            EXPECT_EQ(accessibleName(find<QLabel>(chat.pane, "tag-disappears")),
                      QString(c.tip).replace("Messages here are deleted for everyone after", "disappears after"));
        }
        // The protected tag follows the flag alone; the encryption tag shows in every case.
        EXPECT_EQ(visible(chat, "tag-protected"), c.isProtected);
        EXPECT_TRUE(visible(chat, "tag-e2ee"));
    }
    // The last case leaves the channel unprotected, so this checks the name the hidden tag keeps
    // for when it shows.
    EXPECT_EQ(accessibleName(find<QLabel>(chat.pane, "tag-protected")), "protected");
    EXPECT_EQ(describedAs(find<QLabel>(chat.pane, "tag-protected")),
              "Images can't be saved; screenshots come out black");
    EXPECT_EQ(accessibleName(find<QLabel>(chat.pane, "tag-e2ee")), "end-to-end encrypted");
    // The title is exposed as a heading, so screen readers can jump to it.
    EXPECT_EQ(accessibleRole(find<QWidget>(chat.pane, "chat-title")), QAccessible::Heading);
    auto* members = find<QPushButton>(chat.pane, "members-button");
    ASSERT_TRUE(members && members->isVisible());
    EXPECT_EQ(members->text(), "members 2");
    members->click();
    EXPECT_EQ(membersPressed, 1);
    chat.pane->setMembersAction(nullptr);
    // Clearing the action hides the button: it shows only while pressing it can do something.
    EXPECT_FALSE(members->isVisible());
    // The channels button only in the narrow layout.
    int opened = 0;
    chat.pane->setOpenChannelsAction([&] { ++opened; });
    // An action alone doesn't show the channels button in the wide layout; compact mode is needed
    // too.
    EXPECT_FALSE(visible(chat, "channels-button"));
    chat.pane->setCompact(true);
    ASSERT_TRUE(visible(chat, "channels-button"));
    find<QToolButton>(chat.pane, "channels-button")->click();
    EXPECT_EQ(opened, 1);
    // Everything the keyboard reaches can be used by a screen reader; the
    // message list is Qt's list, whose items (not the list) are what acts.
    chat.pane->setMembersAction([] {});
    chat.messages().push_back(heldMessage(1, "bob", kStart));
    chat.changed();
    // An empty list means every control the keyboard reaches passed the probe.
    EXPECT_EQ(unusableControls(chat.pane), QStringList{});
}

TEST(ChatPane, ChannelNamesAndMessagesShowLiterally)
{
    LocalChat chat;
    chat.store->channel->name = "<b>bold</b>";
    chat.changed();
    // A channel named with markup is shown as typed, in the notice and, through plain-text format,
    // in the title.
    EXPECT_EQ(noticeText(chat), "-- start of #<b>bold</b> --\nMessages here are end-to-end encrypted.");
    EXPECT_EQ(find<QLabel>(chat.pane, "chat-notice")->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>(chat.pane, "chat-title")->textFormat(), Qt::PlainText);
}

// A conversation of two and three people over two days, for looking at.
void fillForSnapshots(LocalChat& chat)
{
    auto& m = chat.messages();
    int i = 0;
    // Ids count up from 1 in the order added; a minute offset is multiplied by 60,000,000, so
    // times go in microseconds past kStart.
    auto add = [&](const char* author, int64_t minute, QString text, bool edited = false) {
        auto msg = heldMessage(++i, author, kStart + minute * 60'000'000, text);
        msg.edited = edited;
        m.push_back(msg);
    };
    add("bob", 0, "morning! anyone up for a round later?");
    add("bob", 1, "thinking 8pm");
    // Three minutes after bob's second message but by another author, so a new header.
    add("me", 3, "sure, 8 works");
    // Six minutes after the last own message, past the five-minute grouping window, so its own
    // header.
    add("me", 9, "after five minutes this one has its own header");
    add("carl_with_a_really_long_user_name", 10, "count me in. bringing the <b>snacks</b> & drinks", true);
    // One minute after carl's first message, so grouped under it.
    add("carl_with_a_really_long_user_name", 11,
        "a longer message that wraps over more than one line so the layout of wrapped text and the time column can be "
        "checked at a glance, with a long unbroken token too: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    // 900 minutes, 15 hours, after kStart: the expected rows show a day rule before it.
    add("bob", 15 * 60, "next day already", true);
    // Two minutes after the message above by the same author, so grouped; the line break makes its
    // text two lines.
    add("bob", 15 * 60 + 2, "line one\nline two");
}

TEST(ChatPane, SnapshotsWideAndCompact)
{
    // compact starts below 800, so 800 is the last wide width and 799 the first compact one.
    for (int width : {1280, 1100, 800, 799}) {
        const bool compact = width < 800;
        LocalChat chat(QStringLiteral("owner"), width, 720);
        chat.store->channel->retentionSeconds = 86400;
        chat.store->channel->isProtected = true;
        chat.store->members = {Member{"me", "me", "owner", "active"}};
        chat.pane->setMembersAction([] {});
        chat.pane->setOpenChannelsAction([] {});
        chat.pane->setCompact(compact);
        fillForSnapshots(chat);
        chat.changed();
        MessageListView* list = chat.list();
        // Hover the third message: time, hover bar.
        const QString hovered = chat.messages()[1].id;  // grouped: its time shows on hover
        QMouseEvent move(QEvent::MouseMove,
                         list->visualRect(list->messages()->index(list->messages()->rowOf(hovered))).center(),
                         QPointF(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // The move is delivered synchronously to the viewport, so the hover state is set before
        // the snapshot is taken.
        QApplication::sendEvent(list->viewport(), &move);
        saveSnapshot(chat.host.get(), "chat", compact ? "compact" : "wide", width);

        // What the picture shows: day rules and headers by the grouping rule,
        // rows one under the other, each row's parts side by side (wide) or
        // the name over the text (compact), nothing past the row's end, and
        // the hover bar on the hovered row.
        SCOPED_TRACE(width);
        MessageListModel* model = list->messages();
        QStringList rows;
        // The lowest int, so the first row always passes the overlap check.
        int previousBottom = std::numeric_limits<int>::min();
        std::map<QString, MessageDelegate::Geometry> parts;
        for (int r = 0; r < model->rowCount(); ++r) {
            const MessageListModel::Row* row = model->rowAt(r);
            const QRect rect = list->visualRect(model->index(r));
            // Each row starts below the previous row's bottom: rows never overlap.
            EXPECT_GT(rect.top(), previousBottom) << "row " << r;
            previousBottom = rect.bottom();
            if (row->isDay) {
                rows << QStringLiteral("rule");
                continue;
            }
            // The key's text from its third '-'-separated field on, which the expected list reads
            // as the message number.
            const QString n = row->key.section('-', 2);
            rows << n + (row->showHeader ? QStringLiteral("+header") : QString());
            // The delegate's part rectangles for this row as drawn in rect.
            const MessageDelegate::Geometry g = list->delegate()->geometry(*row, rect);
            parts[n] = g;
            EXPECT_TRUE(rect.contains(g.content)) << "row " << r;
            // The rule is left of the text in either layout.
            EXPECT_LT(g.rule.right(), g.content.left()) << "row " << r;
            if (compact) {
                if (row->showHeader) {
                    EXPECT_LT(g.author.bottom(), g.content.top()) << "row " << r;
                }
            } else {
                // Wide rows run time, author, rule, text from left to right, with the time level
                // with the text's first line.
                EXPECT_LT(g.time.right(), g.author.left()) << "row " << r;
                EXPECT_LT(g.author.right(), g.rule.left()) << "row " << r;
                EXPECT_EQ(g.time.top(), g.content.top()) << "row " << r;
            }
        }
        // Messages 1 and 2 are one group; 3 is another author; 4 comes six minutes on; 5 is
        // another author; 6 groups with 5; then a new day for 7, and 8 groups with it.
        EXPECT_EQ(rows.join(", "), "rule, 1+header, 2, 3+header, 4+header, 5+header, 6, rule, 7+header, 8");
        // The long message wraps and the two-line one takes two lines; a short
        // one takes one.
        const int oneLine = parts["2"].content.height();
        EXPECT_GT(parts["6"].content.height(), oneLine);
        // Message 8 holds one line break, so exactly two of message 2's lines.
        EXPECT_EQ(parts["8"].content.height(), 2 * oneLine);
        ASSERT_TRUE(list->hoverBar());
        EXPECT_TRUE(list->hoverBar()->isVisible());
        const QRect hoveredRect = list->visualRect(model->index(model->rowOf(hovered)));
        // The hover bar sits on the hovered row, its centre within one pixel of the row's centre,
        // and ends before the row's right edge.
        EXPECT_LE(std::abs(list->hoverBar()->geometry().center().y() - hoveredRect.center().y()), 1);
        EXPECT_LT(list->hoverBar()->geometry().right(), hoveredRect.right());
    }
}

}  // namespace
}  // namespace velmarth::screens::testing
