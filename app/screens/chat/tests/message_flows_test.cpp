// The message flows' dialogs and when they reach the store (recorded by the
// encryption double).

#include "chat/tests/local_chat.h"

#include "api.h"
#include "testing/screens_fixture.h"
#include "wait_until.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens::testing {
namespace {

TEST(MessageFlows, EditAndDeleteReachTheStoreOnlyWhenTheyChangeSomething)
{
    struct Case {
        const char* name;
        const char* action;  // hover-bar button
        const char* dialog;
        const char* typed;   // replaces the field's text (edit); null: leave it
        const char* button;  // pressed in the dialog
        bool failing;
        QStringList calls;  // what reached the encryption double
        QString notice;     // snack bar afterwards
    };
    const Case cases[] = {
        {"edit saved unchanged", "hover-edit", "promptDialog", nullptr, "submitButton", false, {}, ""},
        {"edit cancelled", "hover-edit", "promptDialog", "changed", "cancelButton", false, {}, ""},
        {"edit changed", "hover-edit", "promptDialog", "changed", "submitButton", false, {"editMessage s1"}, ""},
        {"edit refused",
         "hover-edit",
         "promptDialog",
         "changed",
         "submitButton",
         true,
         {"editMessage s1"},
         "Not allowed"},
        {"delete cancelled", "hover-delete", "confirmDialog", nullptr, "cancelButton", false, {}, ""},
        {"delete confirmed",
         "hover-delete",
         "confirmDialog",
         nullptr,
         "confirmButton",
         false,
         {"deleteMessage s1"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalChat chat;
        auto m = heldMessage(1, "me", kStart, "first words");
        chat.messages().push_back(m);
        chat.changed();
        // Both edit and delete are made to throw a 403 in this case; failOn is keyed by the same
        // call strings the double records, so the attempt is still listed in calls.
        if (c.failing)
            for (const char* call : {"editMessage s1", "deleteMessage s1"})
                chat.fake->failOn[call] = [] { throw ApiException(403, "Not allowed"); };
        MessageListView* list = chat.list();
        // The centre of the message's row; the move sent to the viewport hovers it, so the hover
        // bar and its buttons exist to be found.
        const QPoint pos = list->visualRect(list->messages()->index(list->messages()->rowOf(m.id))).center();
        QMouseEvent move(QEvent::MouseMove, pos, list->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
        auto* button = find<QPushButton>(list, c.action);
        ASSERT_TRUE(button);
        // Cleared just before the click, so the calls made during setup do not count toward the
        // expected list.
        chat.fake->calls.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        // The dialog opens asynchronously; waiting until the host holds one keeps the next lines
        // from reading an empty list.
        ASSERT_TRUE(waitUntil([&] { return !chat.host->dialogs().empty(); }));
        OverlayDialog* dialog = chat.host->dialogs().back();
        ASSERT_EQ(dialog->objectName(), c.dialog);
        // An edit opens a prompt already holding the message's text; selecting all before typing
        // makes the typed text replace it rather than add to it.
        if (QString(c.dialog) == "promptDialog") {
            auto* field = find<QPlainTextEdit>(dialog, "promptField");
            ASSERT_TRUE(field);
            EXPECT_EQ(field->toPlainText(), "first words");
            EXPECT_EQ(find<QPushButton>(dialog, "submitButton")->text(), "Save");
            if (c.typed) {
                field->selectAll();
                QTest::keyClicks(field, c.typed);
            }
        } else {
            EXPECT_EQ(find<QPushButton>(dialog, "confirmButton")->text(), "Delete");
        }
        QTest::mouseClick(find<QPushButton>(dialog, c.button), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return chat.host->dialogs().empty(); }));
        velmarth::testing::settle();  // the flow's next step is queued, not timed
        // filter keeps only the recorded entries containing "Message s1", that is editMessage and
        // deleteMessage on server s1. "edit saved unchanged" expects none of them, because
        // submitting the unchanged text sends nothing.
        EXPECT_EQ(chat.fake->calls.filter("Message s1"), c.calls);
        // With no notice expected the snack bar must already be empty; otherwise waitUntil gives
        // the refused call time to show its message.
        if (c.notice.isEmpty())
            EXPECT_TRUE(chat.host->snackBarTexts().isEmpty());
        else
            EXPECT_TRUE(waitUntil([&] { return chat.host->snackBarTexts().contains(c.notice); }));
    }
}

}  // namespace
}  // namespace velmarth::screens::testing
