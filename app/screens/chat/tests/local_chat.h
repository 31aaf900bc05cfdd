#pragma once
// A chat pane over a store whose state the test writes directly (no
// service): the open server, channel and held messages are put into the
// store's fields, with a recording encryption double that holds the server.

#include "chat/chat_pane.h"
#include "chat/message_list.h"
#include "common/overlay_host.h"
#include "chat_store.h"
#include "fake_e2ee.h"
#include "store_fixture.h"

#include <QApplication>
#include <QTest>

#include <memory>

namespace velmarth::screens::testing {

inline Message heldMessage(int i, const QString& author, int64_t micros, QString text = {})
{
    Message m;
    m.id = QStringLiteral("e2ee-s1-%1").arg(i);
    m.channelId = QStringLiteral("c1");
    m.authorId = author;
    m.authorUsername = author;
    m.content = text.isEmpty() ? QStringLiteral("message number %1").arg(i) : text;
    m.createdAt = UtcTime::fromMicros(micros);
    m.seq = i;
    return m;
}

// 2026-03-06 09:00 UTC.
inline constexpr int64_t kStart = 1772787600LL * 1000 * 1000;

struct LocalChat {
    velmarth::testing::StoreParts parts;
    std::unique_ptr<ChatStore> store = parts.makeStore();
    std::shared_ptr<velmarth::testing::FakeE2ee> fake = std::make_shared<velmarth::testing::FakeE2ee>();
    std::unique_ptr<OverlayHost> host = std::make_unique<OverlayHost>();
    ChatPane* pane = nullptr;

    // Signed in as "me", the owner (or `role`) of encrypted server s1 with
    // text channel c1 open and held.
    explicit LocalChat(const QString& role = QStringLiteral("owner"), int width = 1100, int height = 700)
    {
        store->user = User{QStringLiteral("me"), QStringLiteral("me"), false};
        ServerSummary s;
        s.id = QStringLiteral("s1");
        s.name = QStringLiteral("Guild");
        s.ownerId = role == QLatin1String("owner") ? QStringLiteral("me") : QStringLiteral("boss");
        s.role = role;
        s.encrypted = true;
        store->servers = {s};
        ServerDetail detail;
        detail.summary = s;
        Channel c;
        c.id = QStringLiteral("c1");
        c.serverId = s.id;
        c.name = QStringLiteral("general");
        c.kind = QStringLiteral("text");
        detail.channels = {c};
        store->current = detail;
        store->channel = c;
        store->online = true;
        store->hadReady = true;
        fake->held.insert(s.id);
        store->e2ee = fake;
        pane = new ChatPane(*store);
        host->setContent(pane);
        host->resize(width, height);
        host->show();
        settle();
    }
    ~LocalChat()
    {
        host.reset();
        store->e2ee.reset();
    }

    MessageListView* list() const { return pane->messageList(); }
    std::vector<Message>& messages() { return store->messages[QStringLiteral("c1")]; }
    void changed()
    {
        store->notifyListeners();
        settle();
    }
    static void settle()
    {
        QApplication::processEvents();
        QApplication::processEvents();
    }
    // `count` messages a minute apart, authors taking turns in runs of three.
    void fill(int count)
    {
        auto& list = messages();
        list.reserve(size_t(count) + 16);
        for (int i = 0; i < count; ++i)
            list.push_back(heldMessage(i, (i / 3) % 2 ? QStringLiteral("me") : QStringLiteral("bob"),
                                       kStart + int64_t(i) * 60 * 1000 * 1000));
    }
};

}  // namespace velmarth::screens::testing
