// The message actions and the getters of the open server, with a recording
// encryption and a scripted service.

#include "fake_e2ee.h"
#include "store_fixture.h"
#include "http_fixture.h"
#include "run_task.h"

#include "api.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::FakeE2ee;
using testing::HttpFixture;
using testing::HttpReply;
using testing::runTask;

// Fixture that builds a store against the scripted HTTP service and opens server s1 (encrypted,
// role member) with text channel c1. No encryption is attached until a test calls withEncryption,
// so the store starts as it would on a device without keys.
class MessageActions : public ::testing::Test {
protected:
    MessageActions()
    {
        store = parts.makeStore(service.url());
        ServerSummary summary;
        summary.id = QStringLiteral("s1");
        summary.name = QStringLiteral("Server");
        summary.role = QStringLiteral("member");
        summary.encrypted = true;
        store->servers = {summary};
        Channel text{.id = QStringLiteral("c1"),
                     .serverId = QStringLiteral("s1"),
                     .categoryId = std::nullopt,
                     .name = QStringLiteral("general"),
                     .kind = QStringLiteral("text"),
                     .position = 0};
        // current gets its own copy of summary, separate from servers[0], so a test can set the
        // list entry and the open server's flag to different values.
        store->current = ServerDetail{.summary = summary, .categories = {}, .channels = {text}};
        store->channel = text;
    }

    // With holds false the encryption is attached but holds nothing for s1, which leaves the
    // server locked.
    void withEncryption(bool holds = true)
    {
        if (holds) fake->held.insert(QStringLiteral("s1"));
        store->e2ee = fake;
    }

    HttpFixture service;
    testing::StoreParts parts;
    std::unique_ptr<ChatStore> store;
    // Shared so the test keeps a handle for reading calls and held after the store has been given
    // the same encryption.
    std::shared_ptr<FakeE2ee> fake = std::make_shared<FakeE2ee>();
};

TEST_F(MessageActions, WithoutEncryptionNothingCanBeWritten)
{
    EXPECT_FALSE(store->canChatInCurrentServer());
    EXPECT_EQ(store->currentEpoch(), std::nullopt);
    // Each pair is an e2eeError value and the text sendMessage must throw: a null error gives the
    // fixed text, and a set error is passed through word for word.
    for (const auto& [error, text] : std::vector<std::pair<std::optional<QString>, QString>>{
             {std::nullopt, QStringLiteral("Encryption isn't available on this device")},
             {QStringLiteral("The vault is locked"), QStringLiteral("The vault is locked")}}) {
        store->e2eeError = error;
        try {
            runTask(store->sendMessage(QStringLiteral("hi")));
            ADD_FAILURE() << "sent without encryption";
        } catch (const E2eeException& e) {
            EXPECT_EQ(e.message(), text);
        }
    }
    store->channel.reset();
    // With no open channel, sendMessage returns before it looks at encryption, so it does not
    // throw even though no encryption is attached.
    EXPECT_NO_THROW(runTask(store->sendMessage(QStringLiteral("hi"))));  // no channel: nothing
}

TEST_F(MessageActions, EpochZeroIsAnEpochAndUnheldServersAreLocked)
{
    withEncryption(false);
    EXPECT_FALSE(store->canChatInCurrentServer());
    EXPECT_EQ(store->currentEpoch(), std::nullopt);
    fake->held.insert(QStringLiteral("s1"));
    EXPECT_TRUE(store->canChatInCurrentServer());
    // The fake reports epoch 0 for a held server and writing is still allowed, so a zero epoch
    // counts as present, not as missing.
    EXPECT_EQ(store->currentEpoch(), 0);
    store->servers[0].encrypted = false;
    store->current->summary.encrypted = false;
    // Clearing both flags shows that holding the key is not enough: an unencrypted server can't be
    // written to.
    EXPECT_FALSE(store->canChatInCurrentServer());
}

TEST_F(MessageActions, TheOpenServersOwnSummaryDecidesWhetherItCanBeWritten)
{
    // The list entry can lag behind the open server (an invite accepted for a
    // server already listed); what is open is what counts.
    withEncryption();
    // Only the two mismatched pairs are tried, and in each the expected result follows the open
    // flag.
    for (const auto& [listed, open] : std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}) {
        store->servers[0].encrypted = listed;
        store->current->summary.encrypted = open;
        EXPECT_EQ(store->canChatInCurrentServer(), open) << "listed " << listed << ", open " << open;
    }
}

TEST_F(MessageActions, SendEditAndDeleteGoThroughEncryptionAndRefreshTheList)
{
    withEncryption();
    Message mine{
        .id = QStringLiteral("e2ee-s1-4"), .channelId = QStringLiteral("c1"), .authorId = QStringLiteral("u1")};
    runTask(store->sendMessage(QStringLiteral("hello")));
    runTask(store->editMessage(mine, QStringLiteral("hello again")));
    runTask(store->deleteMessage(mine));
    // The fake records each call in order; a send names both the server and the channel, while an
    // edit or delete names only the server.
    EXPECT_EQ(fake->calls, QStringList({QStringLiteral("send s1 c1"), QStringLiteral("editMessage s1"),
                                        QStringLiteral("deleteMessage s1")}));
    // After these actions the messages map has an entry for c1.
    EXPECT_EQ(store->messages.count(QStringLiteral("c1")), 1u);  // the open channel's list was refreshed
}

TEST_F(MessageActions, ReportsCarryImagesAsPlaceholder)
{
    // Every request is answered with 201 and an empty object, so both reports succeed.
    service.setHandler([](const testing::HttpRequest&) { return HttpReply::json(201, "{}"); });
    Message text{.id = QStringLiteral("e2ee-s1-4"),
                 .channelId = QStringLiteral("c1"),
                 .authorId = QStringLiteral("u2"),
                 .content = QStringLiteral("rude words"),
                 .seq = 4};
    Message image = text;
    image.seq = 5;
    // An image message has no text, so its report body carries "[image]" in place of the content.
    image.content = QString();
    image.image = MessageImage{.attachment = QStringLiteral("a1"), .key = QStringLiteral("k"), .width = 1, .height = 1};
    runTask(store->reportMessage(text, QStringLiteral("spam")));
    runTask(store->reportMessage(image, QString()));
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.requests()[0].method, "POST");
    EXPECT_EQ(service.requests()[0].path(), "/api/servers/s1/reports");
    // The bodies are compared as raw strings, so the key order channel_id, seq, author_id,
    // content, reason and the seq of the message are part of the expected result.
    EXPECT_EQ(service.requests()[0].body,
              R"({"channel_id":"c1","seq":4,"author_id":"u2","content":"rude words","reason":"spam"})");
    // An empty reason is sent as an empty string, not left out.
    EXPECT_EQ(service.requests()[1].body,
              R"({"channel_id":"c1","seq":5,"author_id":"u2","content":"[image]","reason":""})");

    // With no open server, reportMessage sends nothing, so the count stays at 2.
    store->current.reset();
    runTask(store->reportMessage(text, QStringLiteral("spam")));  // no open server: nothing
    EXPECT_EQ(service.requests().size(), 2u);
}

}  // namespace
}  // namespace velmarth
