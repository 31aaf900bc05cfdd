// One client per session: a later start finds the first, brings its window
// forward and ends; an instance that ended leaves nothing in the way.

#include "single_instance.h"

#include "wait_until.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace velmarth::host {
namespace {

using velmarth::testing::settle;
using velmarth::testing::waitUntil;

TEST(SingleInstance, ALaterStartBringsTheFirstForwardAndEnds)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto first = std::make_unique<SingleInstance>(folder.path());
    ASSERT_TRUE(first->claim());

    // The first instance's window, minimised and behind another.
    QWidget window;
    window.setWindowTitle(QStringLiteral("Velmarth Chat"));
    QObject::connect(first.get(), &SingleInstance::comeForwardRequested, &window, [&window] { bringForward(window); });
    window.show();
    window.showMinimized();
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_TRUE(window.isMinimized());

    QSignalSpy asked(first.get(), &SingleInstance::comeForwardRequested);
    SingleInstance second(folder.path());
    EXPECT_FALSE(second.claim());
    ASSERT_TRUE(waitUntil([&] { return asked.count() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return !window.isMinimized() && window.isActiveWindow(); }));
    EXPECT_TRUE(window.isVisible());
    settle();
    EXPECT_EQ(asked.count(), 1);

    // Once the first has ended, the next start is the one.
    first.reset();
    SingleInstance third(folder.path());
    EXPECT_TRUE(third.claim());
}

TEST(SingleInstance, WhatAnEndedInstanceLeftBehindIsNoObstacle)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A crash leaves the lock file (its lock ends with the process) and the
    // socket's file.
    for (const char* name : {"velmarth-chat.lock", "velmarth-chat.socket"}) {
        QFile left(folder.filePath(QLatin1String(name)));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write("12345\nvelmarth_chat\n");
    }
    SingleInstance first(folder.path());
    ASSERT_TRUE(first.claim());
    QSignalSpy asked(&first, &SingleInstance::comeForwardRequested);
    SingleInstance second(folder.path());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(waitUntil([&] { return asked.count() == 1; }));
}

TEST(SingleInstance, WithoutAUsableRuntimeFolderEveryStartRuns)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const QString& place : {QString(), folder.filePath("missing/deeper")}) {
        SCOPED_TRACE(place.toStdString());
        SingleInstance first(place);
        SingleInstance second(place);
        EXPECT_TRUE(first.claim());
        EXPECT_TRUE(second.claim());
    }
}

}  // namespace
}  // namespace velmarth::host
