// The chat pane by keyboard alone, as a screen reader meets it: moving from
// message to message, each message's menu, editing and deleting, pictures
// opened full size, and arrivals told politely.

#include "chat/tests/local_chat.h"

#include "chat/chat_rules.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"
#include "run_task.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens::testing {
namespace {

using namespace std::chrono_literals;
using velmarth::testing::runTask;

constexpr int64_t kMinute = 60'000'000;
constexpr int64_t kDay = 24 * 60 * kMinute;

// The window under test. Offscreen, a menu's window takes the activation
// and leaves none behind when it closes; on a desktop the window keeps it.
QPointer<QWidget> testWindow;

// Keys go where a keyboard's go: to an open menu first, else the focus.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    if (!QApplication::activeWindow() && testWindow) QApplication::setActiveWindow(testWindow);
    QWidget* target = QApplication::activePopupWidget();
    if (!target) target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the keyboard";
    QTest::keyClick(target, key, modifiers);
}

// The list's item a screen reader is on: its focused child.
QAccessibleInterface* focusedItem(QWidget* list)
{
    QAccessibleInterface* view = accessibleOf(list);
    if (!view) return nullptr;
    for (int k = 0; k < view->childCount(); ++k)
        if (QAccessibleInterface* child = view->child(k); child && child->state().focused) return child;
    return nullptr;
}
QString focusedName(QWidget* list)
{
    QAccessibleInterface* item = focusedItem(list);
    return item ? item->text(QAccessible::Name) : QString();
}

// The names of the list's items the screens said the focus went to.
QStringList focusHeard(const AccessibleEvents& heard, QWidget* list)
{
    QStringList out;
    for (const auto& h : heard.heard())
        if (h.type == QAccessible::Focus && h.object == list) out << h.name;
    return out;
}

// A second text channel of the local chat's server, added to it.
Channel addLobby(LocalChat& chat)
{
    Channel lobby;
    lobby.id = "c2";
    lobby.serverId = "s1";
    lobby.name = "lobby";
    lobby.kind = "text";
    chat.store->current->channels.push_back(lobby);
    return lobby;
}

QMenu* openMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// Where the keyboard is, once the window has the activation back.
QWidget* keyboardAt()
{
    if (!QApplication::activeWindow() && testWindow) QApplication::setActiveWindow(testWindow);
    return QApplication::focusWidget();
}

// Whether the plain dark cyan test picture shows in `view`.
bool showsPicture(QWidget* view)
{
    const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb picture = QColor(Qt::darkCyan).rgb();
    for (int y = 0; y < shown.height(); y += 4)
        for (int x = 0; x < shown.width(); x += 4)
            if (std::abs(qRed(shown.pixel(x, y)) - qRed(picture)) <= 2
                && std::abs(qGreen(shown.pixel(x, y)) - qGreen(picture)) <= 2
                && std::abs(qBlue(shown.pixel(x, y)) - qBlue(picture)) <= 2)
                return true;
    return false;
}

TEST(ChatKeyboard, MovesMessageByMessageAndReadsEach)
{
    LocalChat chat;
    testWindow = chat.host.get();
    auto& held = chat.messages();
    held.push_back(heldMessage(1, "bob", kStart, "first"));
    held.push_back(heldMessage(2, "bob", kStart + 2 * kMinute, "second"));
    auto edited = heldMessage(3, "me", kStart + kDay, "next day");
    edited.edited = true;
    held.push_back(edited);
    auto picture = heldMessage(4, "bob", kStart + kDay + 5 * kMinute);
    picture.image = MessageImage{"a1", "k", 40, 30};
    held.push_back(picture);
    chat.changed();
    MessageListView* list = chat.list();
    ASSERT_EQ(list->messages()->rowCount(), 6) << "two day rules";

    // From the composer back to the list: the header has nothing to press.
    find<QLineEdit>(chat.pane, "composerField")->setFocus(Qt::OtherFocusReason);
    AccessibleEvents heard;
    press(Qt::Key_Backtab);
    EXPECT_EQ(keyboardAt()->objectName(), "imageButton");
    press(Qt::Key_Backtab);
    ASSERT_EQ(keyboardAt(), list);
    EXPECT_EQ(accessibleName(list), "Messages in #general");

    // The newest message first; the day rule between the days is passed over.
    const struct {
        Qt::Key key;
        const char* reads;
    } steps[] = {
        {Qt::Key_unknown, "bob, 09:05: image"},  {Qt::Key_Up, "me, 09:00: next day (edited)"},
        {Qt::Key_Up, "bob, 09:02: second"},      {Qt::Key_Up, "bob, 09:00: first"},
        {Qt::Key_Up, "bob, 09:00: first"},  // the oldest: stays
        {Qt::Key_End, "bob, 09:05: image"},      {Qt::Key_Home, "bob, 09:00: first"},
        {Qt::Key_Down, "bob, 09:02: second"},    {Qt::Key_Down, "me, 09:00: next day (edited)"},
        {Qt::Key_PageDown, "bob, 09:05: image"}, {Qt::Key_PageUp, "bob, 09:00: first"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.reads);
        if (step.key != Qt::Key_unknown) press(step.key);
        EXPECT_EQ(keyboardAt(), list);
        EXPECT_EQ(focusedName(list), step.reads);
        ASSERT_TRUE(focusedItem(list));
        EXPECT_TRUE(focusedItem(list)->state().selected);
    }
    // Each move was told once; the key that moved nothing told nothing.
    EXPECT_EQ(focusHeard(heard, list),
              (QStringList{"bob, 09:05: image", "me, 09:00: next day (edited)", "bob, 09:02: second",
                           "bob, 09:00: first", "bob, 09:05: image", "bob, 09:00: first", "bob, 09:02: second",
                           "me, 09:00: next day (edited)", "bob, 09:05: image", "bob, 09:00: first"}));
    // A day rule reads as its date and cannot be chosen.
    QAccessibleInterface* rule = accessibleOf(list)->child(3);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->text(QAccessible::Name), "Sat 7 Mar 2026");
    EXPECT_FALSE(rule->state().selectable);

    // The message the keyboard is on goes: its neighbour takes the focus.
    press(Qt::Key_End);
    press(Qt::Key_Up);
    ASSERT_EQ(focusedName(list), "me, 09:00: next day (edited)");
    heard.clear();
    held.erase(held.begin() + 2);
    chat.changed();
    EXPECT_EQ(keyboardAt(), list);
    EXPECT_FALSE(focusedName(list).isEmpty());
    EXPECT_NE(focusedName(list), "Sat 7 Mar 2026");
    EXPECT_EQ(focusHeard(heard, list).value(0), focusedName(list));

    // Another channel opens under the keyboard: it starts on its newest message.
    const Channel lobby = addLobby(chat);
    chat.store->messages["c2"] = {heldMessage(7, "ann", kStart, "older"), heldMessage(8, "ann", kStart, "over here")};
    chat.store->channel = lobby;
    heard.clear();
    chat.changed();
    EXPECT_EQ(keyboardAt(), list);
    EXPECT_EQ(accessibleName(list), "Messages in #lobby");
    EXPECT_EQ(focusedName(list), "ann, 09:00: over here");
    EXPECT_EQ(focusHeard(heard, list), QStringList{"ann, 09:00: over here"});

    // Tab goes on to the composer.
    press(Qt::Key_Tab);
    EXPECT_EQ(keyboardAt()->objectName(), "imageButton");
}

TEST(ChatKeyboard, TheMenuKeyAndShiftF10OpenTheMessagesMenuAtIt)
{
    struct Case {
        const char* role;
        const char* author;
        bool image;
    };
    const Case cases[] = {
        {"owner", "me", false},
        {"member", "me", true},
        {"member", "bob", false},
        {"admin", "bob", false},
    };
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{Qt::Key_Menu, Qt::NoModifier}, {Qt::Key_F10, Qt::ShiftModifier}};
    for (const Case& c : cases) {
        for (const auto& k : keys) {
            SCOPED_TRACE(std::string(c.role) + " on " + c.author + (k.key == Qt::Key_Menu ? ", menu key" : ", F10"));
            LocalChat chat(c.role);
            testWindow = chat.host.get();
            chat.messages().push_back(heldMessage(1, "bob", kStart, "above"));
            auto m = heldMessage(2, c.author, kStart + 10 * kMinute);
            if (c.image) m.image = MessageImage{"a1", "k", 0, 0};
            chat.messages().push_back(m);
            chat.messages().push_back(heldMessage(3, "bob", kStart + 20 * kMinute, "below"));
            chat.changed();
            MessageListView* list = chat.list();
            list->setFocus(Qt::TabFocusReason);
            press(Qt::Key_Up);
            ASSERT_EQ(list->currentId(), m.id);
            const QString name = focusedName(list);

            press(k.key, k.modifiers);
            QMenu* menu = openMenu();
            ASSERT_TRUE(menu);
            // What the hover bar offers, by the same rights, the first ready.
            QStringList labels;
            for (QAction* a : menu->actions()) labels << a->text();
            QStringList offered;
            for (const auto& [value, label] : list->actionsFor(m)) offered << label;
            EXPECT_EQ(labels, offered);
            EXPECT_EQ(menu->activeAction(), menu->actions().value(0));
            // At the message.
            const QRect row = list->visualRect(list->messages()->index(list->messages()->rowOf(m.id)));
            const QRect at(list->viewport()->mapToGlobal(row.topLeft()), row.size());
            EXPECT_TRUE(at.adjusted(0, 0, 0, 8).contains(menu->pos()))
                << "menu at " << menu->pos().x() << "," << menu->pos().y();

            // Escape closes it and the keyboard is back on the message.
            press(Qt::Key_Escape);
            EXPECT_EQ(openMenu(), nullptr);
            EXPECT_EQ(keyboardAt(), list);
            EXPECT_EQ(focusedName(list), name);
        }
    }
}

TEST(ChatKeyboard, MessagesFromOthersArrivingInTheOpenChannelAreToldOnce)
{
    constexpr int kMany = 2000;
    LocalChat chat;
    chat.fill(kMany);
    chat.changed();
    MessageListView* list = chat.list();
    int next = kMany;
    auto from = [&](const QString& author, const QString& text) {
        const int i = next++;
        return heldMessage(i, author, kStart + int64_t(i) * kMinute, text);
    };
    AccessibleEvents heard;

    // Nothing of this is news. The marker, from someone else, is: it is the
    // only thing said each time.
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"nothing changed", [] {}},
        {"an own message", [&] { chat.messages().push_back(from("me", "mine")); }},
        {"older messages come into view",
         [&] {
             const int rows = list->messages()->rowCount();
             list->verticalScrollBar()->setValue(0);
             ASSERT_TRUE(waitUntil([&] { return list->messages()->rowCount() > rows; }));
         }},
        {"a message in a channel not open",
         [&] { chat.store->messages["c2"].push_back(heldMessage(9999, "bob", kStart, "elsewhere")); }},
        {"a message is edited", [&] { chat.messages()[kMany - 1] = chat.messages()[kMany - 1].copyWith("changed"); }},
        {"the newest message is deleted", [&] { chat.messages().pop_back(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        heard.clear();
        step.change();
        chat.changed();
        chat.messages().push_back(from("carl", QStringLiteral("marker after ") + step.name));
        chat.changed();
        chat.changed();  // and once more: said once
        EXPECT_EQ(heard.announcements(), QStringList{QStringLiteral("carl: marker after ") + step.name});
    }

    // A picture says it is one; a burst is told as a count.
    heard.clear();
    auto picture = from("bob", "");
    picture.image = MessageImage{"a1", "k", 10, 10};
    chat.messages().push_back(picture);
    chat.changed();
    for (int i = 0; i < 5; ++i) chat.messages().push_back(from("bob", "catching up"));
    chat.changed();
    EXPECT_EQ(heard.announcements(), (QStringList{"bob: image", "5 new messages"}));

    // Another channel opening with its history is not news; what comes
    // after is.
    const Channel lobby = addLobby(chat);
    heard.clear();
    chat.store->channel = lobby;
    chat.store->messages.erase("c2");
    chat.changed();
    chat.store->messages["c2"] = {heldMessage(1, "bob", kStart, "history")};
    chat.changed();
    chat.store->messages["c2"].push_back(heldMessage(2, "bob", kStart + kMinute, "hello"));
    chat.changed();
    EXPECT_EQ(heard.announcements(), QStringList{"bob: hello"});
}

TEST(ChatKeyboard, ArrivalWatchRules)
{
    auto msg = [](int i, const char* author, int minute) { return heldMessage(i, author, kStart + minute * kMinute); };
    const std::vector<Message> two = {msg(1, "bob", 0), msg(2, "me", 1)};
    const struct {
        const char* name;
        QString channel;
        std::optional<std::vector<Message>> before;
        QString channelAfter;
        std::optional<std::vector<Message>> after;
        QStringList arrived;  // ids
    } cases[] = {
        {"appended by others",
         "c1",
         two,
         "c1",
         std::vector<Message>{msg(1, "bob", 0), msg(2, "me", 1), msg(3, "bob", 2), msg(4, "me", 3), msg(5, "ann", 4)},
         {"e2ee-s1-3", "e2ee-s1-5"}},
        {"older ones before",
         "c1",
         two,
         "c1",
         std::vector<Message>{msg(0, "bob", -1), msg(1, "bob", 0), msg(2, "me", 1)},
         {}},
        {"first load", "c1", std::nullopt, "c1", two, {}},
        {"another channel", "c1", two, "c2", std::vector<Message>{msg(7, "bob", 5)}, {}},
        {"into an empty channel",
         "c1",
         std::vector<Message>{},
         "c1",
         std::vector<Message>{msg(1, "bob", 0)},
         {"e2ee-s1-1"}},
        {"the newest deleted, one newer came",
         "c1",
         two,
         "c1",
         std::vector<Message>{msg(1, "bob", 0), msg(3, "bob", 2)},
         {"e2ee-s1-3"}},
        // Own messages carry this device's clock, others the service's.
        {"an older clock after the newest",
         "c1",
         two,
         "c1",
         std::vector<Message>{msg(1, "bob", 0), msg(2, "me", 1), msg(3, "bob", 0)},
         {"e2ee-s1-3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivalWatch watch;
        watch.update(c.channel, c.before ? &*c.before : nullptr, "me");
        QStringList ids;
        for (const Message& m : watch.update(c.channelAfter, c.after ? &*c.after : nullptr, "me")) ids << m.id;
        EXPECT_EQ(ids, c.arrived);
    }
}

// Real stores and the local service: what the keyboard changes reaches them.
class ChatKeyboardFlow : public ScreensTest {
protected:
    std::unique_ptr<Client> ann;
    std::unique_ptr<OverlayHost> host;
    ChatPane* pane = nullptr;

    void SetUp() override
    {
        ScreensTest::SetUp();
        if (HasFatalFailure()) return;
        ann = owner("ann");
        ASSERT_TRUE(waitUntil([&] { return ann->store->channel && ann->store->canChatInCurrentServer(); }, 60s));
        host = std::make_unique<OverlayHost>();
        pane = new ChatPane(*ann->store);
        host->setContent(pane);
        host->resize(1100, 700);
        host->show();
        testWindow = host.get();
    }
    void TearDown() override
    {
        host.reset();
        ann.reset();
        ScreensTest::TearDown();
    }
    MessageListView* list() const { return pane->messageList(); }
    bool shows(const QString& text) const
    {
        auto* model = list()->messages();
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r).data(MessageListModel::TextRole).toString() == text) return true;
        return false;
    }
    const std::vector<Message>& held() const { return ann->store->messages.at(ann->store->channel->id); }
    bool holds(const QString& text) const
    {
        const auto found = ann->store->messages.find(ann->store->channel->id);
        if (found == ann->store->messages.end()) return false;
        return std::any_of(found->second.begin(), found->second.end(),
                           [&](const Message& m) { return m.content == text; });
    }
    // From the composer back to the list, as a user gets there.
    void toTheList()
    {
        find<QLineEdit>(pane, "composerField")->setFocus(Qt::OtherFocusReason);
        press(Qt::Key_Backtab);
        press(Qt::Key_Backtab);
        ASSERT_EQ(keyboardAt(), list());
    }
};

TEST_F(ChatKeyboardFlow, EditAndDeleteThroughTheMessagesMenu)
{
    runTask(ann->store->sendMessage("one"), 30s);
    runTask(ann->store->sendMessage("two"), 30s);
    ASSERT_TRUE(waitUntil([&] { return shows("two"); }));
    toTheList();
    const QString time = timeText(held().back().createdAt);
    ASSERT_EQ(focusedName(list()), "ann, " + time + ": two");

    // Menu key, Enter on "Edit message": the field has the text and the focus.
    press(Qt::Key_Menu);
    ASSERT_TRUE(openMenu());
    ASSERT_EQ(openMenu()->activeAction()->text(), "Edit message");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !host->dialogs().empty(); }));
    auto* field = qobject_cast<QPlainTextEdit*>(keyboardAt());
    ASSERT_TRUE(field);
    EXPECT_EQ(field->toPlainText(), "two");
    // Escape leaves it as it was, back on the message.
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host->dialogs().empty(); }));
    EXPECT_EQ(keyboardAt(), list());
    EXPECT_EQ(focusedName(list()), "ann, " + time + ": two");

    // Shift+F10 this time; the field breaks lines on Enter, Ctrl+Enter saves.
    press(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(openMenu());
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !host->dialogs().empty(); }));
    press(Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(keyboardAt(), "two, better");
    AccessibleEvents heard;
    press(Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return holds("two, better"); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return focusedName(list()) == "ann, " + time + ": two, better (edited)"; }));
    EXPECT_EQ(keyboardAt(), list());
    EXPECT_TRUE(heard.announcements().isEmpty()) << "own changes are no news";

    // Delete "one": the confirm starts on Cancel; Tab to Delete, Space.
    press(Qt::Key_Up);
    ASSERT_EQ(focusedName(list()).right(5), ": one");
    press(Qt::Key_Menu);
    ASSERT_TRUE(openMenu());
    press(Qt::Key_Down);
    ASSERT_EQ(openMenu()->activeAction()->text(), "Delete message");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !host->dialogs().empty(); }));
    EXPECT_EQ(host->dialogs().back()->objectName(), "confirmDialog");
    EXPECT_EQ(keyboardAt()->objectName(), "cancelButton");
    press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(keyboardAt()), "Delete");
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !holds("one") && !shows("one"); }, 30s));
    // The keyboard is on a message next to it.
    EXPECT_EQ(keyboardAt(), list());
    const QString now = focusedName(list());
    EXPECT_TRUE(now.startsWith("ann, ") || now == "ann, " + time + ": two, better (edited)") << now.toStdString();
    EXPECT_FALSE(now.endsWith(": one"));
}

TEST_F(ChatKeyboardFlow, APictureOpensFullSizeAndClosesBackToItsMessage)
{
    runTask(ann->store->sendImage(velmarth::testing::testPng(300, 200)), 30s);
    runTask(ann->store->sendMessage("after"), 30s);
    ASSERT_TRUE(waitUntil([&] { return shows("after"); }));
    std::optional<MessageImage> sent;
    for (const Message& m : held())
        if (m.image) sent = m.image;
    ASSERT_TRUE(sent);
    const MessageImage image = *sent;
    ASSERT_TRUE(waitUntil([&] { return list()->picture(image.attachment) != nullptr; }, 30s));
    toTheList();
    press(Qt::Key_Up);
    const QString name = focusedName(list());
    ASSERT_TRUE(name.endsWith(": image")) << name.toStdString();

    AccessibleEvents heard;
    press(Qt::Key_Return);
    QWidget* view = find<QWidget>(host.get(), "imageView");
    ASSERT_TRUE(view);
    EXPECT_EQ(keyboardAt(), view);
    EXPECT_EQ(accessibleRole(view), QAccessible::Dialog);
    ASSERT_FALSE(heard.heard().empty());
    EXPECT_EQ(heard.heard().front().type, QAccessible::DialogStart);
    // Its save button is named; Tab stays inside the view.
    press(Qt::Key_Tab);
    EXPECT_EQ(keyboardAt()->objectName(), "saveImageButton");
    EXPECT_EQ(accessibleName(keyboardAt()), "save image");
    press(Qt::Key_Tab);
    EXPECT_EQ(keyboardAt(), view);
    // Keys zoom and pan it (what shows changes), Escape closes it.
    ASSERT_TRUE(waitUntil([&] { return showsPicture(view); }));
    const QImage before = view->grab().toImage();
    press(Qt::Key_Plus);
    press(Qt::Key_Left);
    EXPECT_NE(view->grab().toImage(), before);
    press(Qt::Key_Escape);
    EXPECT_TRUE(find<QWidget>(host.get(), "imageView") == nullptr || !view->isVisible());
    EXPECT_EQ(keyboardAt(), list());
    EXPECT_EQ(focusedName(list()), name);
}

}  // namespace
}  // namespace velmarth::screens::testing
