// Keyboard use of the buttons in overlay dialogs: they live outside a QDialog,
// where Qt's push buttons would ignore Return and Enter.

#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/widgets.h"
#include "testing/screens_fixture.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::find;
using testing::waitUntil;

// Both button styles are tried with Return, Enter and Space, and each key must give exactly one
// click, so a key that is handled twice also fails.
TEST(ButtonKeys, ReturnAndEnterPressTheFocusedButton)
{
    QWidget parent;
    for (QPushButton* button : {filledButton("Send", false, &parent), textButton("Cancel", false, &parent)}) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            // A fresh spy for each key makes every count start at zero.
            QSignalSpy clicked(button, &QPushButton::clicked);
            QTest::keyClick(button, key);
            EXPECT_EQ(clicked.count(), 1) << button->text().toStdString() << " key " << key;
        }
    }
}

TEST(ButtonKeys, ReturnAnswersTheConfirmDialogWithTheFocusedButton)
{
    OverlayHost host;
    auto* content = new QWidget;
    host.setContent(content);
    host.resize(1280, 720);
    host.show();
    QApplication::processEvents();
    for (const char* name : {"confirmButton", "cancelButton"}) {
        // The coroutine holds its own shared pointer, so the answer outlives whichever side
        // finishes first. It stays empty until confirm returns.
        auto answer = std::make_shared<std::optional<bool>>();
        // The lambda is called at once; it runs until confirm suspends with the dialog open, and
        // it sets the answer when the dialog closes.
        [](QWidget* context, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
            *out = co_await confirm(context, "Delete channel", "Delete #general?", "Delete");
        }(content, answer);
        const auto open = host.dialogs();
        ASSERT_EQ(open.size(), 1u);
        auto* button = find<QPushButton>(open.back(), name);
        ASSERT_TRUE(button);
        button->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }, 5s)) << name;
        // The answer is true only when confirmButton had focus, because Return answers with the
        // focused button.
        EXPECT_EQ(**answer, std::string_view(name) == "confirmButton") << name;
        EXPECT_TRUE(host.dialogs().empty());
    }
}

TEST(ButtonKeys, TheConfirmDialogOpensOnTheSafeChoice)
{
    testing::HostWindow window(nullptr, 1280, 720);
    OverlayHost& host = *window.host;
    QWidget* content = window.context();
    auto answer = std::make_shared<std::optional<bool>>();
    [](QWidget* context, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
        *out = co_await confirm(context, "Delete message?", "It will be removed for everyone.", "Delete");
    }(content, answer);
    ASSERT_EQ(host.dialogs().size(), 1u);
    // Focus opens on Cancel, so a Return pressed straight away declines the action.
    EXPECT_EQ(QApplication::focusWidget(), find<QPushButton>(host.dialogs().back(), "cancelButton"));
    testing::saveSnapshot(&host, "dialogs", "confirm-focus", 1280);
    // Enter as the dialog opens: nothing is deleted.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }, 5s));
    EXPECT_FALSE(**answer);
}

}  // namespace
}  // namespace velmarth::screens
