#pragma once
// The home screen's flows on top of the screens' fixture: clients of one
// local service, their root windows at a given width, and readers of what
// the home screen shows.

#include "common/overlay_host.h"
#include "home/home_screen.h"
#include "home/top_bar.h"
#include "testing/screens_fixture.h"

#include "run_task.h"
#include "wait_until.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velmarth::screens::testing {

using velmarth::testing::runTask;
using velmarth::testing::settle;

class HomeFixture : public ScreensTest {
protected:
    // The first account, its server encrypted and open.
    std::unique_ptr<Client> ready(const QString& name = QStringLiteral("ann"))
    {
        auto c = started();
        runTask(c->store->registerAccount(name, name + "-password", true, server->inviteLink()),
                std::chrono::seconds(30));
        EXPECT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer() && c->store->channel; }));
        return c;
    }

    std::unique_ptr<Client> memberOf(Client& inviter, const QString& name)
    {
        const CreatedInvite created = runTask(inviter.store->createInvite(std::nullopt, std::nullopt));
        auto c = started();
        runTask(c->store->registerAccount(name, name + "-password", true, created.link), std::chrono::seconds(30));
        EXPECT_TRUE(waitUntil([&] { return c->store->current.has_value(); }));
        return c;
    }

    static void activate(QWidget& window)
    {
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        settle();
    }

    // The client's root window at `width`, active, showing the home screen.
    static HomeScreen& open(Client& c, int width)
    {
        VelmarthApp* window = c.window();
        window->resize(width, 720);
        activate(*window);
        EXPECT_EQ(window->kind(), VelmarthApp::Kind::Home);
        auto* home = window->findChild<HomeScreen*>();
        EXPECT_NE(home, nullptr);
        return *home;
    }
    static void resize(Client& c, int width)
    {
        c.window()->resize(width, 720);
        settle();
    }
    static OverlayHost& host(Client& c) { return c.window()->overlays(); }

    // A window of our own with a home screen over the client's store and
    // Updates, as after signing in again, or to watch that Updates.
    static std::unique_ptr<OverlayHost> openAnother(Client& c, int width)
    {
        auto window = std::make_unique<OverlayHost>();
        window->setContent(new HomeScreen(*c.store, *c.updates));
        window->resize(width, 720);
        activate(*window);
        return window;
    }

    // ---- what the user sees ------------------------------------------------

    // The visible widget of that type and name, else null.
    template <typename T = QWidget>
    static T* shown(const QWidget* root, const char* name)
    {
        for (T* w : root->findChildren<T*>(QString::fromLatin1(name)))
            if (w->isVisible()) return w;
        return nullptr;
    }
    template <typename T = QWidget>
    static T* shown(Client& c, const char* name)
    {
        return shown<T>(c.window(), name);
    }

    // The server tabs, left to right.
    static std::vector<QWidget*> tabs(const QWidget* root)
    {
        std::vector<QWidget*> out;
        for (QWidget* w : root->findChildren<QWidget*>(QStringLiteral("server-tab")))
            if (w->isVisible()) out.push_back(w);
        std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        return out;
    }
    static std::vector<QWidget*> tabs(Client& c) { return tabs(c.window()); }
    static QString tabNumber(QWidget* tab)
    {
        auto* label = tab->findChild<QLabel*>(QStringLiteral("tab-number"));
        return label && label->isVisible() ? label->text().trimmed() : QString();
    }
    static QString tabName(QWidget* tab) { return tab->findChild<QLabel*>(QStringLiteral("tab-name"))->text(); }

    static QString labelText(const QWidget* root, const char* name)
    {
        QLabel* label = shown<QLabel>(root, name);
        return label ? label->text() : QString();
    }
    // The voice segment's whole text (the label may cut it).
    static QString voiceText(const QWidget* root)
    {
        QLabel* label = shown<QLabel>(root, "status-voice-label");
        return label ? label->accessibleName() : QString();
    }

    static bool hasDialog(OverlayHost& host, const char* name)
    {
        for (OverlayDialog* d : host.dialogs())
            if (d->objectName() == QLatin1String(name)) return true;
        return false;
    }

    static QMenu* openMenu(Client& c)
    {
        auto* more = shown<QPushButton>(c, "more-button");
        if (!more) return nullptr;
        QTest::mouseClick(more, Qt::LeftButton);
        TopBar* bar = c.window()->findChild<TopBar*>();
        if (!waitUntil([&] { return bar->menu() && bar->menu()->isVisible(); })) return nullptr;
        return bar->menu();
    }
    static QStringList menuValues(Client& c)
    {
        QStringList values;
        QMenu* menu = openMenu(c);
        if (!menu) return values;
        for (QAction* action : menu->actions()) values << action->data().toString();
        menu->close();
        settle();
        return values;
    }
    static void chooseFromMenu(Client& c, const QString& value)
    {
        QMenu* menu = openMenu(c);
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            if (action->data().toString() == value) {
                action->trigger();
                menu->close();
                return;
            }
        FAIL() << "no menu entry " << value.toStdString();
    }
};

}  // namespace velmarth::screens::testing
