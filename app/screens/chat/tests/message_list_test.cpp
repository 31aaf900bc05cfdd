// The chat list over a long held history (messages put into the store's map
// directly): rows change by id, the place in the list is kept, hover follows
// the message, and the model tells assistive technology who said what.

#include "chat/tests/local_chat.h"

#include "prepare_image.h"
#include "chat/chat_rules.h"
#include "testing/screens_fixture.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QBuffer>
#include <QClipboard>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace velmarth::screens::testing {
namespace {

// Enough messages that only a window of the newest gets rows at first, so growing the window and
// keeping the place can be checked.
constexpr int kMany = 10000;

// A move with no buttons held is hover only: it drives the hover bar and the live text, never a
// press or a drag.
void hoverAt(MessageListView* list, const QPoint& pos)
{
    QMouseEvent move(QEvent::MouseMove, pos, list->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
}

// The centre of the row showing message `id`.
QPoint rowCentre(MessageListView* list, const QString& id)
{
    return list->visualRect(list->messages()->index(list->messages()->rowOf(id))).center();
}

// Counts the model's structural signals so a test can tell an in-place update from a reset; each
// spy only counts from the moment it is built.
struct ModelSpy {
    explicit ModelSpy(QAbstractItemModel* model)
        : resets(model, &QAbstractItemModel::modelAboutToBeReset), inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), changed(model, &QAbstractItemModel::dataChanged)
    {}
    QSignalSpy resets, inserted, removed, changed;
};

TEST(MessageList, AppendingAtTheBottomStaysAtTheBottom)
{
    LocalChat chat;
    chat.fill(kMany);
    chat.changed();
    MessageListView* list = chat.list();
    // The newest messages have rows; older ones get them on the way up.
    const int rows = list->messages()->rowCount();
    // The row count is the window's messages plus a day rule for each day they span, so it sits
    // between kWindowStep and kWindowStep + 2.
    ASSERT_GE(rows, MessageListView::kWindowStep);
    ASSERT_LE(rows, MessageListView::kWindowStep + 2);  // and their day rules
    ASSERT_TRUE(list->atBottom());
    // A scroll range over 5000 leaves room for the ScrolledUp test to sit exactly 5000 above the
    // bottom.
    ASSERT_GT(list->verticalScrollBar()->maximum(), 5000);

    ModelSpy spy(list->messages());
    const int maxBefore = list->verticalScrollBar()->maximum();
    chat.messages().push_back(heldMessage(kMany, QStringLiteral("carl"), kStart + int64_t(kMany) * 60'000'000));
    chat.changed();
    EXPECT_GT(list->verticalScrollBar()->maximum(), maxBefore);
    EXPECT_TRUE(list->atBottom());
    EXPECT_EQ(list->distanceFromBottom(), 0);
    EXPECT_EQ(spy.resets.count(), 0);
    ASSERT_EQ(spy.inserted.count(), 1);
    // Argument 1 of rowsInserted is the first new row; it equals the old row count, so the new
    // message was added after every existing row.
    EXPECT_EQ(spy.inserted[0][1].toInt(), rows);
    EXPECT_EQ(spy.removed.count(), 0);
    EXPECT_EQ(spy.changed.count(), 0) << "no other row changed";
}

TEST(MessageList, ScrolledUpKeepsTheDistanceFromTheBottom)
{
    LocalChat chat;
    chat.fill(kMany);
    chat.changed();
    MessageListView* list = chat.list();
    QScrollBar* bar = list->verticalScrollBar();
    // 5000 from the bottom; every step below has to leave exactly this distance.
    bar->setValue(bar->maximum() - 5000);
    ASSERT_EQ(list->distanceFromBottom(), 5000);

    struct Step {
        const char* name;
        std::function<void(std::vector<Message>&)> change;
    };
    // The steps run one after another on the same list, so each starts from the state the previous
    // one left, and the offsets from the end shift as rows come and go.
    const Step steps[] = {
        {"a new message", [](auto& m) { m.push_back(heldMessage(kMany + 1, "carl", kStart + 20000LL * 60'000'000)); }},
        {"an older message arrives",
         [](auto& m) { m.insert(m.begin(), heldMessage(-1, "carl", kStart - 30'000'000)); }},
        {"a message above the view is edited to three lines",
         [](auto& m) { m[m.size() - 350] = m[m.size() - 350].copyWith(QStringLiteral("one\ntwo\nthree")); }},
        {"a message above the view is deleted", [](auto& m) { m.erase(m.end() - 340); }},
        {"a message far up is deleted", [](auto& m) { m.erase(m.begin() + 20); }},
        {"nothing changed", [](auto&) {}},
    };
    for (const Step& step : steps) {
        step.change(chat.messages());
        chat.changed();
        // The distance is a whole number, so a difference below one means the place is kept
        // exactly.
        EXPECT_LT(std::abs(list->distanceFromBottom() - 5000), 1) << step.name;
        EXPECT_FALSE(list->atBottom()) << step.name;
    }
}

TEST(MessageList, OlderMessagesGetRowsNearTheTopWithoutAJump)
{
    LocalChat chat;
    chat.fill(kMany);
    chat.changed();
    MessageListView* list = chat.list();
    QScrollBar* bar = list->verticalScrollBar();
    // Scroll to the very top again and again: the whole history arrives, and
    // each time what was on screen stays where it was.
    for (int round = 0; round < 40 && list->messages()->rowCount() < kMany; ++round) {
        const int rows = list->messages()->rowCount();
        bar->setValue(0);
        // Read before the older rows arrive: inserting rows above must leave the distance from the
        // bottom unchanged, so the visible rows do not move.
        const int distance = list->distanceFromBottom();
        ASSERT_TRUE(waitUntil([&] { return list->messages()->rowCount() > rows; }, std::chrono::seconds(2)));
        EXPECT_LT(std::abs(list->distanceFromBottom() - distance), 1);
    }
    // 10000 minutes is 166 h 40 m. From 09:00 the first day has 15 h, then 6 full days use 144 h,
    // and the remaining 7 h 40 m fall on an eighth day: eight day rules on top of 10000 message
    // rows.
    EXPECT_EQ(list->messages()->rowCount(), kMany + 8);  // a minute apart from 09:00: eight days
    EXPECT_EQ(list->messages()->index(0).data(MessageListModel::KindRole).toString(), "day");
}

TEST(MessageList, RowsChangeByIdAndGroupingFollows)
{
    LocalChat chat;
    auto& m = chat.messages();
    // bob, bob (grouped), me, me (grouped), next day: me.
    m.push_back(heldMessage(1, "bob", kStart));
    m.push_back(heldMessage(2, "bob", kStart + 60'000'000));
    m.push_back(heldMessage(3, "me", kStart + 120'000'000));
    m.push_back(heldMessage(4, "me", kStart + 180'000'000));
    m.push_back(heldMessage(5, "me", kStart + 24LL * 3600 * 1'000'000));
    chat.changed();
    MessageListModel* model = chat.list()->messages();
    // Describes the rows as text: a rule with its day text, or the message number taken from its
    // id ("e2ee-s1-3".section('-', 2) is "3"), marked when the row shows a header.
    auto kinds = [&] {
        QStringList out;
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex i = model->index(r);
            out << (i.data(MessageListModel::KindRole).toString() == "day"
                        ? "rule " + i.data(MessageListModel::DayTextRole).toString()
                        : i.data(MessageListModel::IdRole).toString().section('-', 2)
                              + (i.data(MessageListModel::ShowHeaderRole).toBool() ? "+header" : ""));
        }
        return out.join(", ");
    };
    // A run by one author shows the header only on its first message; a new day adds a rule, and
    // the first message after it has a header again.
    EXPECT_EQ(kinds(), "rule Fri 6 Mar 2026, 1+header, 2, 3+header, 4, rule Sat 7 Mar 2026, 5+header");

    ModelSpy spy(model);
    // Deleting 3 gives 4 the header; only that row changes.
    m.erase(m.begin() + 2);
    chat.changed();
    EXPECT_EQ(kinds(), "rule Fri 6 Mar 2026, 1+header, 2, 4+header, rule Sat 7 Mar 2026, 5+header");
    // One removal and one dataChanged, for 4's header, show the update touches only the affected
    // rows.
    EXPECT_EQ(spy.removed.count(), 1);
    EXPECT_EQ(spy.changed.count(), 1);
    // Deleting the only message of a day removes its rule too.
    m.pop_back();
    chat.changed();
    EXPECT_EQ(kinds(), "rule Fri 6 Mar 2026, 1+header, 2, 4+header");
    // An edit updates its row in place.
    m[0] = m[0].copyWith(QStringLiteral("changed"));
    chat.changed();
    EXPECT_EQ(model->index(1).data(MessageListModel::TextRole).toString(), "changed");
    EXPECT_EQ(spy.resets.count(), 0);
    EXPECT_EQ(spy.inserted.count(), 0);
}

// After the swap the rows must follow the vector's new order even though the stamps are then out
// of order; 7 rows are the six messages plus one day rule, since all six fall within seconds of
// each other.
TEST(MessageList, ReorderedMessagesStillEndInOrder)
{
    LocalChat chat;
    auto& m = chat.messages();
    for (int i = 0; i < 6; ++i) m.push_back(heldMessage(i, "bob", kStart + i * 1'000'000));
    chat.changed();
    std::swap(m[1], m[4]);
    chat.changed();
    MessageListModel* model = chat.list()->messages();
    ASSERT_EQ(model->rowCount(), 7);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(model->index(i + 1).data(MessageListModel::IdRole).toString(), m[size_t(i)].id);
}

// The rows as a plain rebuild makes them: kind, key, day text, message and
// header, one line per row.
QStringList rowsOf(const MessageListModel& model)
{
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r) {
        const auto* row = model.rowAt(r);
        if (row->isDay)
            out << QStringLiteral("day %1 %2").arg(row->key, row->dayText);
        else
            out << QStringLiteral("msg %1 %2 %3 %4 %5")
                       .arg(row->key, row->message.authorId, row->message.content)
                       .arg(row->message.createdAt.micros())
                       .arg(row->showHeader ? "header" : "grouped");
    }
    return out;
}

// A model that fails loudly where a wrong update would loop or corrupt it.
struct CheckedModel {
    MessageListModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    int changes = 0;
    CheckedModel()
    {
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeInserted, [this](const QModelIndex&, int a, int b) {
            if (b < a || ++changes > 100000) throw std::logic_error("the update stopped advancing");
        });
    }
};

TEST(MessageList, UpdatesMatchAPlainRebuildWhateverTheClocks)
{
    constexpr int64_t kMinute = 60'000'000;
    constexpr int64_t kDay = 24 * 60 * kMinute;
    // Rows [day1, Z, A, day2, B]; then Z goes and C, stamped on day 1 by a
    // clock behind the service's, arrives in the same refresh.
    {
        // Kept in order: A on day 1, B on day 2, then C back on day 1. C's day differs from B's,
        // so it needs a rule of its own: three rules and three messages make the expected six
        // rows.
        CheckedModel checked;
        std::vector<Message> m{heldMessage(1, "zed", kStart), heldMessage(2, "amy", kStart + kMinute),
                               heldMessage(3, "bob", kStart + kDay)};
        checked.model.setMessages(m);
        m.erase(m.begin());
        m.push_back(heldMessage(4, "me", kStart + 2 * kMinute));
        checked.model.setMessages(m);
        MessageListModel plain;
        plain.setMessages(m);
        EXPECT_EQ(rowsOf(checked.model), rowsOf(plain));
        EXPECT_EQ(checked.model.rowCount(), 6);
    }

    // Random refreshes: removals (deletions, purges), arrivals stamped by
    // either clock, edits, reorders, repeated ids and a moving window.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // An integer in [0, n).
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    const QStringList authors{"amy", "bob", "me"};
    for (int run = 0; run < 30; ++run) {
        CheckedModel checked;
        std::vector<Message> m;
        int next = 0;
        size_t from = 0;
        auto arrival = [&] {
            // Mostly after the newest, sometimes behind it (a slow clock),
            // across a few days and around the five-minute grouping bound.
            const int64_t newest = m.empty() ? kStart : m.back().createdAt.micros();
            // In eighths of a minute: pick(240) gives 0 to 29.9 minutes ahead, and one time in
            // four 180 eighths (22.5 minutes) are taken off, putting the stamp behind the newest.
            // For example pick(240) = 40 gives exactly 5 minutes, the grouping bound. One time in
            // six a day is added, one time in ten a day is taken off.
            const int64_t offset = int64_t(pick(4 * 60) - (pick(4) == 0 ? 3 * 60 : 0)) * kMinute / 8
                                   + (pick(6) == 0 ? kDay : 0) - (pick(10) == 0 ? kDay : 0);
            Message msg = heldMessage(next++, authors[pick(3)], newest + offset);
            // One arrival in forty takes the id of an existing message, so the model must still
            // give every row a distinct key.
            if (pick(40) == 0 && !m.empty()) msg.id = m[size_t(pick(int(m.size())))].id;  // a repeated id
            return msg;
        };
        for (int step = 0; step < 60; ++step) {
            const int changes = 1 + pick(4);
            for (int c = 0; c < changes; ++c) {
                // An empty list can only be appended to; otherwise two cases in six append and one
                // each inserts, removes, edits or swaps.
                switch (m.empty() ? 0 : pick(6)) {
                case 0:
                case 1:
                    m.push_back(arrival());
                    break;
                case 2:
                    m.insert(m.begin() + pick(int(m.size()) + 1), arrival());
                    break;
                case 3:
                    m.erase(m.begin() + pick(int(m.size())));
                    break;
                case 4: {
                    Message& e = m[size_t(pick(int(m.size())))];
                    e = e.copyWith(e.content + QStringLiteral(" (edited)"));
                    break;
                }
                default:
                    std::swap(m[size_t(pick(int(m.size())))], m[size_t(pick(int(m.size())))]);
                }
            }
            // One step in five moves the window's start; the clamp keeps it inside the list after
            // removals have shortened it.
            if (pick(5) == 0) from = size_t(pick(int(m.size()) + 1));
            from = std::min(from, m.size());
            checked.model.setMessages(m, from);
            MessageListModel plain;
            plain.setMessages(m, from);
            // The model updated step by step must equal a fresh model built from the same messages
            // and start.
            ASSERT_EQ(rowsOf(checked.model), rowsOf(plain)) << "run " << run << ", step " << step;
            // Keys must be distinct and rowOf must be the exact inverse of rowAt for every row.
            QSet<QString> keys;
            for (int r = 0; r < checked.model.rowCount(); ++r) keys.insert(checked.model.rowAt(r)->key);
            ASSERT_EQ(keys.size(), checked.model.rowCount()) << "keys are unique";
            for (int r = 0; r < checked.model.rowCount(); ++r)
                ASSERT_EQ(checked.model.rowOf(checked.model.rowAt(r)->key), r);
        }
    }
}

TEST(MessageList, RolesCarryAuthorTimeAndText)
{
    LocalChat chat;
    // Markup in the text must come back unchanged as plain text, in the text role and in the
    // accessible text alike.
    auto msg = heldMessage(1, "bob", kStart + 5LL * 60'000'000, "<img src=x> & co");
    msg.edited = true;
    chat.messages().push_back(msg);
    auto pic = heldMessage(2, "me", kStart + 6LL * 60'000'000);
    pic.image = MessageImage{"a1", "k", 10, 10};
    chat.messages().push_back(pic);
    chat.changed();
    MessageListModel* model = chat.list()->messages();
    const QModelIndex i = model->index(1);
    EXPECT_EQ(i.data(MessageListModel::AuthorRole).toString(), "bob");
    // kStart plus five minutes, shown as hours and minutes.
    EXPECT_EQ(i.data(MessageListModel::TimeRole).toString(), "09:05");
    EXPECT_EQ(i.data(MessageListModel::TextRole).toString(), "<img src=x> & co");
    // The accessible text joins author, time and text, and adds "(edited)" for an edited message.
    EXPECT_EQ(i.data(Qt::AccessibleTextRole).toString(), "bob, 09:05: <img src=x> & co (edited)");
    // A message with only an image gives "[image]" as its text.
    EXPECT_EQ(model->index(2).data(MessageListModel::TextRole).toString(), "[image]");
    // A day rule's accessible text is its day text.
    EXPECT_EQ(model->index(0).data(Qt::AccessibleTextRole).toString(), "Fri 6 Mar 2026");

    // As a screen reader meets the list.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(chat.list());
    ASSERT_TRUE(view);
    QStringList names;
    for (int k = 0; k < view->childCount(); ++k)
        if (QAccessibleInterface* child = view->child(k)) names << child->text(QAccessible::Name);
    EXPECT_TRUE(names.contains("bob, 09:05: <img src=x> & co (edited)")) << names.join(" | ").toStdString();
}

TEST(MessageList, HoverFollowsTheMessageAcrossRefreshes)
{
    LocalChat chat;
    chat.fill(kMany);
    chat.changed();
    MessageListView* list = chat.list();
    // The fourth message from the end is near the bottom, so its row is on screen to hover.
    const QString target = chat.messages()[kMany - 4].id;
    hoverAt(list, rowCentre(list, target));
    ASSERT_EQ(list->hoveredId(), target);
    ASSERT_TRUE(list->hoverBar());
    // QPointer turns null if the bar is deleted, so the comparison below shows the same widget was
    // kept rather than rebuilt.
    QPointer<QWidget> bar = list->hoverBar();

    chat.messages().push_back(heldMessage(kMany, "carl", kStart + int64_t(kMany) * 60'000'000));
    chat.changed();
    chat.messages()[kMany - 4] = chat.messages()[kMany - 4].copyWith("edited text");
    chat.changed();
    EXPECT_EQ(list->hoveredId(), target);
    EXPECT_EQ(list->hoverBar(), bar.data()) << "the live widgets stay";
    EXPECT_TRUE(list->hoverBar()->isVisible());
    // The bar sits on the hovered row.
    const QRect row = list->visualRect(list->messages()->index(list->messages()->rowOf(target)));
    EXPECT_TRUE(row.contains(list->hoverBar()->geometry().center()));

    // The hovered message goes: so does the bar.
    chat.messages().erase(chat.messages().begin() + (kMany - 4));
    chat.changed();
    EXPECT_TRUE(list->hoveredId().isEmpty());
    EXPECT_EQ(list->hoverBar(), nullptr);
}

TEST(MessageList, HoverBarOffersTheActionsByRights)
{
    struct Case {
        const char* role;
        const char* author;
        bool image;
        QStringList buttons;
    };
    // Each case gives the viewer's role, the author and whether the message is an image, with the
    // hover-bar button texts expected in order.
    const Case cases[] = {
        {"owner", "me", false, {"edit", "del"}},   {"member", "me", true, {"del"}},
        {"member", "bob", false, {"report"}},      {"admin", "bob", false, {"del", "report"}},
        {"owner", "bob", true, {"del", "report"}},
    };
    for (const Case& c : cases) {
        LocalChat chat(c.role);
        auto m = heldMessage(1, c.author, kStart);
        if (c.image) m.image = MessageImage{"a1", "k", 0, 0};
        chat.messages().push_back(m);
        chat.changed();
        MessageListView* list = chat.list();
        hoverAt(list, rowCentre(list, m.id));
        ASSERT_TRUE(list->hoverBar()) << c.role << " " << c.author;
        QStringList texts;
        for (auto* b : list->hoverBar()->findChildren<QPushButton*>()) texts << b->text();
        EXPECT_EQ(texts, c.buttons) << c.role << " " << c.author;
        // The same list on a right-click, in the same order.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, rowCentre(list, m.id),
                                    list->viewport()->mapToGlobal(rowCentre(list, m.id)));
        QApplication::sendEvent(list->viewport(), &menuEvent);
        auto* menu = list->findChild<QMenu*>("message-menu");
        ASSERT_TRUE(menu);
        QStringList labels;
        for (QAction* a : menu->actions()) labels << a->text();
        QStringList expected;
        // actionsFor yields pairs of value and label; the context menu must list the same labels
        // in the same order as the rights allow.
        for (const auto& [value, label] : list->actionsFor(m)) expected << label;
        EXPECT_EQ(labels, expected);
        // Closed and settled before the next case, whose LocalChat starts a new pane.
        menu->close();
        LocalChat::settle();
    }
}

TEST(MessageList, TheHoveredTextCanBeSelectedAndCopied)
{
    LocalChat chat;
    auto m = heldMessage(1, "bob", kStart, "copy <this> & that");
    chat.messages().push_back(m);
    chat.changed();
    MessageListView* list = chat.list();
    EXPECT_EQ(list->liveText(), nullptr);
    // A point 300 px left of the row centre, still inside the row; hovering it puts a live text
    // widget over the row.
    hoverAt(list, rowCentre(list, m.id) + QPoint(-300, 0));
    QWidget* text = list->liveText();
    ASSERT_TRUE(text);
    const auto g =
        list->delegate()->geometry(*list->messages()->rowAt(1), list->visualRect(list->messages()->index(1)));
    // The live widget must lie exactly on the content rect the delegate paints, so selecting it
    // looks like selecting the painted text.
    EXPECT_EQ(text->geometry(), g.content) << "over the painted text, in its place";
    // Drag from the start of the text to its end, then copy.
    const int y = text->height() / 2;
    QTest::mousePress(text, Qt::LeftButton, {}, QPoint(0, y));
    QMouseEvent drag(QEvent::MouseMove, QPointF(text->width() - 1, y), text->mapToGlobal(QPointF(text->width() - 1, y)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(text, &drag);
    QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(text->width() - 1, y));
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "copy <this> & that");
    // Leaving the row takes it away.
    hoverAt(list, QPoint(5, 2));
    EXPECT_EQ(list->liveText(), nullptr);
}

TEST(MessageList, LongPressOpensTheMenuAtTheTile)
{
    // On the row, and on its text, which takes the press to select.
    for (const bool onText : {false, true}) {
        SCOPED_TRACE(onText ? "on the text" : "on the row");
        LocalChat chat(QStringLiteral("member"));
        auto m = heldMessage(1, "bob", kStart);
        chat.messages().push_back(m);
        chat.changed();
        MessageListView* list = chat.list();
        QWidget* target = list->viewport();
        QPoint pos = rowCentre(list, m.id);
        if (onText) {
            hoverAt(list, pos);
            target = list->liveText();
            ASSERT_NE(target, nullptr);
            pos = QPoint(4, target->height() / 2);
        }
        QMouseEvent press(QEvent::MouseButtonPress, pos, target->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        // Right after the press there is no menu yet; only a press held long enough opens one.
        EXPECT_EQ(list->findChild<QMenu*>("message-menu"), nullptr) << "not before the press is long";
        ASSERT_TRUE(
            waitUntil([&] { return list->findChild<QMenu*>("message-menu") != nullptr; }, std::chrono::seconds(2)));
        auto* menu = list->findChild<QMenu*>("message-menu");
        // The menu opens within 40 px, in Manhattan distance, of the point pressed.
        EXPECT_LT((menu->pos() - target->mapToGlobal(pos)).manhattanLength(), 40);
        // A member viewing bob's message gets only the report action, as in the hover-bar case for
        // member and bob.
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions()[0]->text(), "Report message");
        menu->close();
        QMouseEvent release(QEvent::MouseButtonRelease, pos, target->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }
}

TEST(MessageList, InlinePicturesLeaveLargePhotosSendable)
{
    // The preparation has run once, then the list decodes a picture.
    prepareImageNow(velmarth::testing::testPng(10, 10));
    LocalChat chat;
    chat.fake->images["a1"] = velmarth::testing::testPng(800, 400);
    auto m = heldMessage(1, "bob", kStart);
    m.image = MessageImage{"a1", "k", 800, 400};
    chat.messages() = {m};
    chat.changed();
    ASSERT_TRUE(waitUntil([&] { return chat.list()->picture("a1") != nullptr; }));
    ASSERT_FALSE(chat.list()->picture("a1")->isNull());

    // A 24-megapixel photo (96 MB of pixels) is still prepared for sending.
    QImage photo(6000, 4000, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer sink(&jpeg);
    sink.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&sink, "jpeg", 50));
    photo = QImage();
    // 6000 × 4000 at 4 bytes a pixel is 96 MB. Scaled so the long side is 1600, the height is 4000
    // × 1600 / 6000 = 1066.7, rounded to 1067.
    const PreparedImage prepared = prepareImageNow(jpeg);
    EXPECT_EQ(prepared.width, 1600);
    EXPECT_EQ(prepared.height, 1067);
}

// An inline picture may take no more pixels than its own budget, far below
// what the process may decode for a photo being sent.
TEST(MessageList, AnInlinePictureOverItsBudgetIsNotDecoded)
{
    // 4,200 × 4,200: 70.6 MB of pixels, over the 64 MB an inline picture gets.
    QImage big(4200, 4200, QImage::Format_RGB32);
    big.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer sink(&jpeg);
    sink.open(QIODevice::WriteOnly);
    ASSERT_TRUE(big.save(&sink, "jpeg", 50));
    big = QImage();

    LocalChat chat;
    chat.fake->images["big"] = jpeg;
    auto m = heldMessage(1, "bob", kStart);
    m.image = MessageImage{"big", "k", 4200, 4200};
    chat.messages() = {m};
    chat.changed();
    MessageListView* list = chat.list();
    // picture returns non-null once the fetch is settled, even when decoding is refused;
    // pictureFailed then tells the refusal apart.
    ASSERT_TRUE(waitUntil([&] { return list->picture("big") != nullptr; }));
    EXPECT_TRUE(list->pictureFailed("big"));
    // A refused picture holds no bytes against the budget.
    EXPECT_EQ(list->pictureBytes(), 0);

    // The same picture is still a photo that can be sent.
    const PreparedImage prepared = prepareImageNow(jpeg);
    // The same square 4200 × 4200 scales to 1600 on both sides when prepared for sending.
    EXPECT_EQ(prepared.width, 1600);
    EXPECT_EQ(prepared.height, 1600);
}

TEST(MessageList, InlinePicturesKeepToTheirBoxAndToABudgetOfBytes)
{
    LocalChat chat;
    MessageListView* list = chat.list();
    // The sender declared 800 × 400; the picture is 100 × 4000. What is kept
    // is the part the 360 × 180 box shows: 100 × 50 of it.
    chat.fake->images["odd"] = velmarth::testing::testPng(100, 4000);
    auto m = heldMessage(1, "bob", kStart);
    m.image = MessageImage{"odd", "k", 800, 400};
    chat.messages() = {m};
    chat.changed();
    ASSERT_TRUE(waitUntil([&] { return list->picture("odd") != nullptr; }));
    // The declared 800 × 400 gives a 360 × 180 box of aspect 2:1; at the picture's 100 px width
    // that aspect keeps 50 rows, so 100 × 50 is kept, not the whole 4000 rows.
    EXPECT_EQ(list->picture("odd")->size(), QSize(100, 50));
    // Over the picture the pointer is a magnifier, not a hand.
    const auto* row = list->messages()->rowAt(1);
    hoverAt(list, list->delegate()->geometry(*row, list->visualRect(list->messages()->index(1))).content.center());
    // A bitmap cursor with a pixmap, not a stock shape, is shown over the picture.
    EXPECT_EQ(list->viewport()->cursor().shape(), Qt::BitmapCursor);
    EXPECT_FALSE(list->viewport()->cursor().pixmap().isNull());
    saveSnapshot(chat.host.get(), "chat", "inline-odd-shape", 1100);

    // Sixty pictures of 432 KB each, one after another: the decoded ones keep
    // to a budget of bytes.
    const int count = 60;
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("p%1").arg(i);
        chat.fake->images[id] = velmarth::testing::testPng(720, 600);
        // Each picture is requested for a 360 × 300 box though the file is 720 × 600; at 4 bytes a
        // pixel that box is 432,000 bytes, the 432 KB above.
        list->requestPicture(MessageImage{id, "k", 360, 300});
        ASSERT_TRUE(waitUntil([&] { return list->picture(id) != nullptr; })) << i;
    }
    qint64 held = 0;
    int kept = 0;
    // Sums what is still held; pictures evicted for the budget return null and are skipped.
    for (int i = 0; i < count; ++i) {
        if (const QImage* picture = list->picture(QStringLiteral("p%1").arg(i))) {
            held += picture->sizeInBytes();
            ++kept;
        }
    }
    EXPECT_LE(held, MessageListView::kPictureBudget);
    // More than ten kept shows the budget evicts only what it must.
    EXPECT_GT(kept, 10);
    // The newest is kept; the oldest went first.
    EXPECT_NE(list->picture(QStringLiteral("p%1").arg(count - 1)), nullptr);
    EXPECT_EQ(list->picture("p0"), nullptr);
    // The one on screen stays.
    EXPECT_NE(list->picture("odd"), nullptr);
}

TEST(MessageList, AFailedPictureIsAskedForAgainWhenItComesBackIntoView)
{
    LocalChat chat;
    // One minute before kStart, pushed before fill, so it is the first message and sits at the top
    // of the list.
    auto picture = heldMessage(-1, "bob", kStart - 60'000'000);
    picture.image = MessageImage{"late", "k", 300, 200};  // unknown to the double at first: fails
    chat.messages().push_back(picture);
    chat.fill(80);
    chat.changed();
    MessageListView* list = chat.list();
    QScrollBar* bar = list->verticalScrollBar();
    bar->setValue(0);
    // Scrolling to the top brings it into view; the double has no image "late" yet, so the fetch
    // fails.
    ASSERT_TRUE(waitUntil([&] { return list->pictureFailed("late"); }));

    // Away and back, with the picture now there: it shows.
    chat.fake->images["late"] = velmarth::testing::testPng(300, 200);
    // Scrolling away and back is what must make the failed picture be asked for again.
    bar->setValue(bar->maximum());
    LocalChat::settle();
    bar->setValue(0);
    ASSERT_TRUE(waitUntil([&] { return list->picture("late") && !list->picture("late")->isNull(); }));
    EXPECT_FALSE(list->pictureFailed("late"));
}

TEST(MessageList, InlineImageBoxAndPicture)
{
    LocalChat chat;
    chat.fake->images["a1"] = velmarth::testing::testPng(800, 400);
    auto m = heldMessage(1, "bob", kStart);
    m.image = MessageImage{"a1", "k", 800, 400};
    auto zero = heldMessage(2, "bob", kStart + 1'000'000);
    zero.image = MessageImage{"gone", "k", 0, 0};  // unknown to the double: fails
    chat.messages() = {m, zero};
    chat.changed();
    MessageListView* list = chat.list();
    const auto* row = list->messages()->rowAt(1);
    const auto g = list->delegate()->geometry(*row, list->visualRect(list->messages()->index(1)));
    // The declared 800 × 400 fits a 360-wide box at 2:1, giving 360 × 180.
    EXPECT_EQ(g.content.size(), QSize(360, 180));
    const auto g0 =
        list->delegate()->geometry(*list->messages()->rowAt(2), list->visualRect(list->messages()->index(2)));
    // A declared 0 × 0 has no aspect to follow, and gets a 360 × 300 box.
    EXPECT_EQ(g0.content.size(), QSize(360, 300));
    ASSERT_TRUE(waitUntil([&] { return list->picture("a1") != nullptr && list->pictureFailed("gone"); }));
    EXPECT_FALSE(list->picture("a1")->isNull());
    EXPECT_LE(list->picture("a1")->width(), 800) << "decoded at the size it is shown";
    // Decoded to the box height of 180, not the file's 400.
    EXPECT_EQ(list->picture("a1")->height(), 180);
    saveSnapshot(chat.host.get(), "chat", "inline-images", 1100);

    // The store forgets a failed fetch; the pictures are asked for again when
    // the channel is opened again, and a fetch that now works shows.
    chat.fake->images["gone"] = velmarth::testing::testPng(300, 300);
    // A second channel is added to the open server before switching to it, then the original is
    // opened again; the two changes make the pane leave and return to c1, which asks for its
    // pictures again.
    Channel other = *chat.store->channel;
    other.id = QStringLiteral("c2");
    other.name = QStringLiteral("elsewhere");
    const Channel general = *chat.store->channel;
    chat.store->current->channels.push_back(other);
    chat.store->channel = other;
    chat.changed();
    chat.store->channel = general;
    chat.changed();
    EXPECT_TRUE(waitUntil([&] { return list->picture("gone") && !list->picture("gone")->isNull(); }));
    EXPECT_FALSE(list->pictureFailed("gone"));
}

}  // namespace
}  // namespace velmarth::screens::testing
