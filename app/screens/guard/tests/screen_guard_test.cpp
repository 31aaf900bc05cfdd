// The screen guard's requests to the host and the protected area's cover,
// with a recording channel in place of the host.

#include "guard/tests/guard_test_support.h"

#include "testing/screens_fixture.h"
#include "run_task.h"
#include "wait_until.h"

#include <QCoro/QCoroTimer>
#include <QLabel>

#include <gtest/gtest.h>

#include <optional>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using velmarth::testing::runTask;
using velmarth::testing::settle;
using Kind = MethodCallFailure::Kind;

TEST(ScreenGuard, SendsTheFirstValueAndThenOnlyChanges)
{
    RecordingHost host;
    for (const bool value : {false, false, true, true, false, true}) runTask(ScreenGuard::set(value));
    EXPECT_EQ(host.requests(), (QStringList{"off", "on", "off", "on"}));

    // A new host has been told nothing.
    RecordingHost next;
    runTask(ScreenGuard::set(true));
    EXPECT_EQ(next.requests(), (QStringList{"on"}));
}

TEST(ScreenGuard, FailuresOfTheHost)
{
    struct Case {
        const char* name;
        bool noChannels;
        std::optional<Kind> kind;
        bool passedOn;
        QStringList log;
    };
    const Case cases[] = {
        {"no channels at all", true, std::nullopt, false, {}},
        {"no handler", false, Kind::MissingHandler, false, {}},
        {"not implemented", false, Kind::NotImplemented, false, {}},
        {"platform error", false, Kind::PlatformError, false, {"screen guard: refused by the system"}},
        {"other", false, Kind::Other, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardLog log;
        RecordingHost host;
        if (c.noChannels) ScreenGuard::useChannels(nullptr);
        if (c.kind) host.channels->failWith(MethodCallFailure(*c.kind, QStringLiteral("refused by the system")));
        bool threw = false;
        try {
            runTask(ScreenGuard::set(true));
        } catch (const MethodCallFailure& failure) {
            threw = true;
            EXPECT_EQ(failure.kind(), Kind::Other);
        }
        EXPECT_EQ(threw, c.passedOn);
        EXPECT_EQ(GuardLog::lines(), c.log);

        // Remembered all the same: the failed request is not repeated.
        runTask(ScreenGuard::set(true));
        EXPECT_EQ(host.channels->calls().size(), c.noChannels ? 0u : 1u);
        EXPECT_EQ(GuardLog::lines(), c.log);
    }
}

// Answers after a while, as a host across a channel does.
class SlowHost final : public MethodChannels {
public:
    int calls = 0;
    QCoro::Task<QVariant> invoke(QString, QString, QVariant) override
    {
        ++calls;
        auto answering = QCoro::sleepFor(20ms);
        co_await std::move(answering);
        co_return QVariant();
    }
};

TEST(ScreenGuard, TwoQuickCallsWithOneValueSendOneRequest)
{
    auto host = std::make_shared<SlowHost>();
    ScreenGuard::useChannels(host);
    auto first = ScreenGuard::set(true);
    auto second = ScreenGuard::set(true);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(host->calls, 1);
    ScreenGuard::useChannels(nullptr);
}

// ---- the area --------------------------------------------------------------

// One window for every area of these tests, shown once: windows coming and
// going would move the focus, which changes the application's state.
QWidget& stage()
{
    static QWidget* window = [] {
        auto* w = new QWidget;
        w->resize(400, 300);
        w->show();
        settle();
        return w;
    }();
    return *window;
}

struct Area {
    std::unique_ptr<ProtectedArea> area;
    explicit Area(bool isProtected)
    {
        QWidget& window = stage();
        auto* content = new QLabel(QStringLiteral("secret words"));
        area = std::make_unique<ProtectedArea>(isProtected, content, &window);
        area->setGeometry(window.rect());
        area->show();
        settle();
    }
    ~Area() { announceApplicationState(Qt::ApplicationActive); }

    // The cover as a user sees it: over the whole area, with its one text.
    bool covered() const
    {
        auto* cover = area->findChild<QWidget*>(QStringLiteral("protected-cover"));
        if (!cover || !cover->isVisible()) return false;
        EXPECT_EQ(cover->geometry(), area->rect());
        auto* text = cover->findChild<QLabel*>(QStringLiteral("protected-cover-text"));
        EXPECT_TRUE(text && text->isVisible() && text->text() == "protected channel");
        return true;
    }
};

TEST(ProtectedArea, CoversWhileProtectedAndNotInFront)
{
    struct Case {
        bool isProtected;
        Qt::ApplicationState state;
        bool covered;
    };
    const Case cases[] = {
        {true, Qt::ApplicationActive, false},    {true, Qt::ApplicationInactive, true},
        {true, Qt::ApplicationHidden, true},     {true, Qt::ApplicationSuspended, true},
        {false, Qt::ApplicationInactive, false}, {false, Qt::ApplicationHidden, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.isProtected) + " in state " + std::to_string(c.state));
        RecordingHost host;
        Area a(c.isProtected);
        EXPECT_FALSE(a.covered());
        announceApplicationState(c.state);
        EXPECT_EQ(a.covered(), c.covered);
        EXPECT_EQ(a.area->resumed(), c.state == Qt::ApplicationActive);
        // The cover follows the flag at once.
        a.area->setProtected(!c.isProtected);
        EXPECT_EQ(a.covered(), c.state != Qt::ApplicationActive && !c.isProtected);
    }
}

TEST(ProtectedArea, BackInFrontTheGuardIsAppliedAgain)
{
    RecordingHost host;
    Area a(true);
    EXPECT_EQ(host.requests(), (QStringList{"on"}));
    announceApplicationState(Qt::ApplicationInactive);
    EXPECT_TRUE(a.covered());
    // Meanwhile the window was released behind the area's back.
    runTask(ScreenGuard::set(false));
    announceApplicationState(Qt::ApplicationActive);
    EXPECT_FALSE(a.covered());
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on"}));
    // The same state announced twice changes nothing.
    announceApplicationState(Qt::ApplicationActive);
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on"}));
}

TEST(ProtectedArea, HiddenByItsOwnerItReleasesTheWindowUntilShownAgain)
{
    RecordingHost host;
    Area a(true);
    a.area->hide();
    a.area->setProtected(false);
    a.area->setProtected(true);
    EXPECT_EQ(host.requests(), (QStringList{"on", "off"}));
    a.area->show();
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on"}));
    a.area.reset();
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on", "off"}));
}

TEST(ProtectedArea, AnOverruledAreaDoesNotReleaseTheWindowBehindTheCurrentOne)
{
    RecordingHost host;
    auto old = std::make_unique<Area>(true);
    // The next screen's area is built before the old one goes.
    Area current(true);
    old.reset();
    EXPECT_EQ(host.requests(), (QStringList{"on"}));

    // Once the current one goes the window is released.
    auto next = std::make_unique<Area>(false);
    EXPECT_EQ(host.requests(), (QStringList{"on", "off"}));
    next->area->setProtected(true);
    current.area.reset();
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on"}));
    next.reset();
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on", "off"}));
}

}  // namespace
}  // namespace velmarth::screens
