// Rows kept by id: reused across refreshes, reordered in place, dropped when
// gone.

#include "common/keyed_rows.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <map>

namespace velmarth::screens {
namespace {

TEST(KeyedRows, ReusesReordersAndDropsRowsById)
{
    QWidget list;
    auto* layout = new QVBoxLayout(&list);
    // The closing stretch is added before KeyedRows sees the layout; every pass checks that it is
    // still the last item.
    layout->addStretch(1);
    KeyedRows rows(layout);
    int made = 0;
    std::map<QString, QPointer<QWidget>> byId;
    // Asks for each id in turn. The factory runs only for ids KeyedRows does not yet hold, which
    // the made counter records. The order finish() returns must match the widget order in the
    // layout.
    auto pass = [&](const QStringList& ids) {
        for (const QString& id : ids)
            rows.row(id, [&] {
                ++made;
                auto* w = new QWidget(&list);
                w->setObjectName(id);
                byId[id] = w;
                return w;
            });
        QStringList order;
        for (QWidget* w : rows.finish()) order << w->objectName();
        QStringList inLayout;
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* w = layout->itemAt(i)->widget()) inLayout << w->objectName();
        EXPECT_EQ(order, inLayout);
        // The closing stretch stays last.
        EXPECT_NE(layout->itemAt(layout->count() - 1)->spacerItem(), nullptr);
        return order;
    };
    EXPECT_EQ(pass({"a", "b", "c"}), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(made, 3);
    const QPointer<QWidget> a = byId["a"];

    // The repeated "c" yields one row at its first position. "a" keeps its widget, and "b", now
    // absent, is scheduled for deferred deletion rather than deleted at once.
    EXPECT_EQ(pass({"c", "a", "c"}), (QStringList{"c", "a"}));
    EXPECT_EQ(made, 3);
    EXPECT_EQ(byId["a"], a);
    // Only once the deferred deletes are processed does b's pointer go null.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(byId["b"].isNull());

    EXPECT_EQ(pass({"b", "a"}), (QStringList{"b", "a"}));
    // "b" was dropped on the previous pass, so asking for it again builds a new row: made rises to
    // 4.
    EXPECT_EQ(made, 4);
    // An empty pass drops every row, including the original "a".
    EXPECT_EQ(pass({}), QStringList{});
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(a.isNull());
}

}  // namespace
}  // namespace velmarth::screens
