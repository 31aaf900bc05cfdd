// Reading and changing messages through the pane, with real stores, the real
// encryption library and a local service: one user writes, the others see
// it; edit and delete through the hover bar and the menu, by rights.

#include "chat/chat_pane.h"
#include "chat/message_list.h"
#include "common/overlay_host.h"
#include "testing/screens_fixture.h"
#include "run_task.h"

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens::testing {
namespace {

using namespace std::chrono_literals;
using velmarth::testing::runTask;

// One user's seat: a client and its own window showing a chat pane on that client's store.
struct Seat {
    std::unique_ptr<Client> client;
    std::unique_ptr<OverlayHost> host;
    ChatPane* pane = nullptr;

    explicit Seat(std::unique_ptr<Client> c) : client(std::move(c)), host(std::make_unique<OverlayHost>())
    {
        pane = new ChatPane(*client->store);
        host->setContent(pane);
        host->resize(1100, 700);
        host->show();
    }
    ~Seat()
    {
        // The window goes first and the client after, so the pane never outlives the store it was
        // built on.
        host.reset();
        client.reset();
    }
    ChatStore& store() const { return *client->store; }
    MessageListView* list() const { return pane->messageList(); }

    // The row of the message with this text, or -1.
    int rowOf(const QString& text) const
    {
        // Rows are scanned in order; the first whose TextRole equals the text exactly wins.
        auto* model = list()->messages();
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r).data(MessageListModel::TextRole).toString() == text) return r;
        return -1;
    }
    bool shows(const QString& text) const { return rowOf(text) >= 0; }
    QPoint centreOf(const QString& text) const
    {
        return list()->visualRect(list()->messages()->index(rowOf(text))).center();
    }
    void hover(const QString& text) const
    {
        const QPoint pos = centreOf(text);
        // A move with no buttons pressed, sent to the viewport, puts the pointer over the row so
        // the list shows its hover bar.
        QMouseEvent move(QEvent::MouseMove, pos, list()->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(list()->viewport(), &move);
    }
    QStringList hoverButtons(const QString& text) const
    {
        hover(text);
        QStringList out;
        // Without a hover bar the list is empty; otherwise the buttons' names come in findChildren
        // order.
        if (list()->hoverBar())
            for (auto* b : list()->hoverBar()->findChildren<QPushButton*>()) out << b->objectName();
        return out;
    }
    // Chooses an action of the message through the hover bar or the menu.
    bool choose(const QString& text, const QString& value, bool viaMenu) const
    {
        if (!viaMenu) {
            hover(text);
            auto* button = find<QPushButton>(list(), "hover-" + value);
            if (!button) return false;
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
        const QPoint pos = centreOf(text);
        // The menu route sends a context-menu event at the row's centre, finds the menu and its
        // action by object name, triggers the action and closes the menu by hand.
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, list()->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(list()->viewport(), &event);
        auto* menu = list()->findChild<QMenu*>("message-menu");
        if (!menu) return false;
        QAction* action = menu->findChild<QAction*>("menu-" + value);
        if (!action) return false;
        action->trigger();
        menu->close();
        return true;
    }
    OverlayDialog* dialog(const char* name) const
    {
        // Waits up to 5 seconds for any dialog and takes the newest; a wrong name gives null,
        // which fails the caller's ASSERT.
        if (!waitUntil([&] { return !host->dialogs().empty(); }, 5s)) return nullptr;
        OverlayDialog* d = host->dialogs().back();
        return d->objectName() == QLatin1String(name) ? d : nullptr;
    }
};

class ChatFlows : public ScreensTest {
protected:
    std::unique_ptr<Client> member(Client& inviter, const QString& name)
    {
        // The inviter makes an invite, a fresh client registers with its link, then the new user
        // must reach a channel of the encrypted chat within a minute.
        auto created = runTask(inviter.store->createInvite(std::nullopt, std::nullopt), 30s);
        auto c = client();
        runTask(c->store->registerAccount(name, name + "-password", true, created.link), 30s);
        EXPECT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer() && c->store->channel; }, 60s))
            << name.toStdString() << " never got into the encrypted chat";
        return c;
    }
    // Blocks until the store's send task has finished, up to 30 seconds.
    static void send(Seat& seat, const QString& text) { runTask(seat.store().sendMessage(text), 30s); }
};

TEST_F(ChatFlows, OneWritesTheOthersSeeEditAndDeleteByRights)
{
    Seat ann(owner());
    ASSERT_TRUE(waitUntil([&] { return ann.store().canChatInCurrentServer() && ann.store().channel; }, 60s));
    Seat bob(member(*ann.client, "bob"));
    Seat carl(member(*ann.client, "carl"));
    // Carl's own store must see the admin role before any step tests his rights.
    runTask(ann.store().setRole(carl.store().user->id, "admin"), 30s);
    ASSERT_TRUE(waitUntil([&] { return carl.store().current->summary.role == "admin"; }, 15s));
    std::vector<Seat*> seats{&ann, &bob, &carl};

    // Everyone writes; everyone sees everything, literally.
    const QString fromAnn = "ann: <b>hello</b> & welcome";
    // Markup and an ampersand: TextRole is compared exactly, so any change to the text on the way
    // fails the wait.
    send(ann, fromAnn);
    for (Seat* s : seats) EXPECT_TRUE(waitUntil([&] { return s->shows(fromAnn); })) << "ann's message";
    for (const QString& text : {QString("bob one"), QString("bob two"), QString("bob three")}) send(bob, text);
    for (const QString& text : {QString("carl one"), QString("carl two")}) send(carl, text);
    for (Seat* s : seats) EXPECT_TRUE(waitUntil([&] { return s->shows("bob three") && s->shows("carl two"); }));
    {
        // Bob's view names the author, and the accessible text starts with it.
        const int row = bob.rowOf(fromAnn);
        const QModelIndex i = bob.list()->messages()->index(row);
        EXPECT_EQ(i.data(MessageListModel::AuthorRole).toString(), "ann");
        EXPECT_EQ(i.data(Qt::AccessibleTextRole).toString().left(5), "ann, ");
    }

    struct Step {
        const char* name;
        Seat* actor;
        QString target;
        QStringList buttons;  // on the hover bar of the target, in order
        QString action;       // "" only checks the buttons
        bool viaMenu;
        QString newText;  // edits
    };
    // The expected buttons are the rights: a member may only report another's message, an author
    // may edit and delete their own, an admin and the owner may delete another's and report it. No
    // step targets a message an earlier step removed or renamed.
    const Step steps[] = {
        {"member on the owner's message", &bob, fromAnn, {"hover-report"}, "", false, ""},
        {"member edits own via the bar",
         &bob,
         "bob one",
         {"hover-edit", "hover-delete"},
         "edit",
         false,
         "bob one, fixed"},
        {"member deletes own via the menu", &bob, "bob two", {"hover-edit", "hover-delete"}, "delete", true, ""},
        {"admin on a member's message", &carl, "bob three", {"hover-delete", "hover-report"}, "delete", true, ""},
        {"admin edits own via the menu",
         &carl,
         "carl one",
         {"hover-edit", "hover-delete"},
         "edit",
         true,
         "carl one, fixed"},
        {"owner deletes an admin's message via the bar",
         &ann,
         "carl two",
         {"hover-delete", "hover-report"},
         "delete",
         false,
         ""},
        {"admin on the owner's message", &carl, fromAnn, {"hover-delete", "hover-report"}, "", false, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Seat& actor = *step.actor;
        // An ASSERT here ends the whole test, not just this step.
        ASSERT_TRUE(actor.shows(step.target));
        EXPECT_EQ(actor.hoverButtons(step.target), step.buttons);
        if (step.action.isEmpty()) continue;
        ASSERT_TRUE(actor.choose(step.target, step.action, step.viaMenu));
        if (step.action == "edit") {
            // The prompt opens holding the old text; selectAll then keyClicks replace all of it.
            OverlayDialog* prompt = actor.dialog("promptDialog");
            ASSERT_TRUE(prompt);
            auto* field = find<QPlainTextEdit>(prompt, "promptField");
            ASSERT_TRUE(field);
            EXPECT_EQ(field->toPlainText(), step.target);
            field->selectAll();
            QTest::keyClicks(field, step.newText);
            QTest::mouseClick(find<QPushButton>(prompt, "submitButton"), Qt::LeftButton);
            for (Seat* s : seats) {
                // Every seat, the actor's too, must show the new text, no longer show the old, and
                // read it as edited.
                EXPECT_TRUE(waitUntil([&] { return s->shows(step.newText) && !s->shows(step.target); }));
                const QModelIndex i = s->list()->messages()->index(s->rowOf(step.newText));
                EXPECT_TRUE(i.data(Qt::AccessibleTextRole).toString().endsWith("(edited)"));
            }
        } else {
            OverlayDialog* sure = actor.dialog("confirmDialog");
            ASSERT_TRUE(sure);
            EXPECT_EQ(find<QLabel>(sure, "confirmBody")->text(),
                      "It will be removed for everyone. This can't be undone.");
            QTest::mouseClick(find<QPushButton>(sure, "confirmButton"), Qt::LeftButton);
            // The deleted message must go from all three seats.
            for (Seat* s : seats) EXPECT_TRUE(waitUntil([&] { return !s->shows(step.target); }));
        }
    }
    // Bob's window, as a member sees it after every step.
    saveSnapshot(bob.host.get(), "chat", "after-flows", 1100);
}

}  // namespace
}  // namespace velmarth::screens::testing
