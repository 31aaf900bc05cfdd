// Sending, administration and presence against scripted service replies:
// what is refused before any request, which pending changes are skipped,
// the exact commit submission, and the rules for opening presence.

#include "e2ee_send_test_support.h"

#include "http_fixture.h"

#include <QRegularExpression>

#include <algorithm>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::Device;
using testing::e2eeFailureOf;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// The server id every scripted handler matches in its "/api/servers/s1/..." paths.
const QString kServer = QStringLiteral("s1");
const QString kChannel = QStringLiteral("c1");

// One line per request, method and full target including the query, e.g. "GET
// /api/servers/s1/mls/messages?after=0&limit=200".
QStringList requestLines(const HttpFixture& service)
{
    QStringList lines;
    for (const HttpRequest& r : service.requests()) lines << QString::fromLatin1(r.method + ' ' + r.target);
    return lines;
}

// How many requests of this method and path the service has had.
int requestsTo(const HttpFixture& service, const QByteArray& line)
{
    // Compares method and path without the query, so, for example, every log read counts whatever
    // its after and limit values are.
    return int(std::count_if(service.requests().begin(), service.requests().end(),
                             [&](const HttpRequest& r) { return r.method + ' ' + r.path() == line; }));
}

// A text message "hello" in kChannel by the given author at the given seq, with its id built by
// MlsE2ee's own rule.
Message messageBy(const QString& authorId, int64_t seq)
{
    return Message{.id = MlsE2ee::_messageId(kServer, seq),
                   .channelId = kChannel,
                   .authorId = authorId,
                   .authorUsername = QStringLiteral("someone"),
                   .content = QStringLiteral("hello"),
                   .createdAt = UtcTime::fromMicros(1'700'000'000'000'000),
                   .seq = seq,
                   .edited = false,
                   .image = std::nullopt};
}

// ---- refusals before anything is sent; no native library needed ----------

TEST(E2eeSendRefusals, EachOperationFailsWithItsSentenceAndTheRequestsItNeeds)
{
    // Each case names the call, the exact failure sentence and the full list of requests the
    // service may see before the refusal.
    struct Case {
        const char* name;
        std::function<void(Device&)> call;
        QString sentence;
        QStringList requests;
    };
    // The one request a refusal may need: the members list, from which the deleter's role is read.
    const QString members = QStringLiteral("GET /api/servers/s1/members");
    // With no group held, send, edit and delete fail with the chat sentence and no request.
    // voiceKey uses the group sentence. Editing another's message needs no request, while deleting
    // another's message first reads the members list, which shows u1 as a mere member.
    const std::vector<Case> cases = {
        {"send to a server not held",
         [](Device& d) { runTask(d->send(kServer, kChannel, QStringLiteral("hi"))); },
         QStringLiteral("This device hasn't been added to the encrypted chat yet"),
         {}},
        {"edit to a server not held",
         [](Device& d) { runTask(d->editMessage(kServer, messageBy(d.user.id, 3), QStringLiteral("hi"))); },
         QStringLiteral("This device hasn't been added to the encrypted chat yet"),
         {}},
        {"delete own message in a server not held",
         [](Device& d) { runTask(d->deleteMessage(kServer, messageBy(d.user.id, 3))); },
         QStringLiteral("This device hasn't been added to the encrypted chat yet"),
         {}},
        {"voice key of a server not held",
         [](Device& d) { runTask(d->voiceKey(kServer, kChannel)); },
         QStringLiteral("This device hasn't been added to the encrypted group yet"),
         {}},
        {"edit of someone else's message",
         [](Device& d) { runTask(d->editMessage(kServer, messageBy(QStringLiteral("u2"), 3), QStringLiteral("x"))); },
         QStringLiteral("You can only edit your own messages"),
         {}},
        {"member deletes someone else's message",
         [](Device& d) { runTask(d->deleteMessage(kServer, messageBy(QStringLiteral("u2"), 3))); },
         QStringLiteral("You can't delete other people's messages"),
         {members}},
    };
    // A new service and a new device for each case, so the request list and the saves count belong
    // to that case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture service;
        // The members reply gives u1 the role "member" and u2 the role "admin". Any other request
        // gets 500, which would change the failure text.
        service.setHandler([](const HttpRequest& r) {
            if (r.path() == "/api/servers/s1/members")
                return HttpReply::json(200, R"([{"user_id":"u1","username":"ann","role":"member"},
                                                {"user_id":"u2","username":"bob","role":"admin"}])");
            return HttpReply::json(500, R"({"error":"unexpected"})");
        });
        Device device(service.url());
        EXPECT_EQ(e2eeFailureOf([&] { c.call(device); }), c.sentence);
        EXPECT_EQ(requestLines(service), c.requests);
        // No case may save the vault: each refusal comes before any state changes.
        EXPECT_EQ(device.vault->saves, 0);
    }
}

// Without a held group, every presence call returns nothing and no request is made.
TEST(E2eeSendRefusals, PresenceOfAServerNotHeldIsNothing)
{
    HttpFixture service;
    Device device(service.url());
    EXPECT_FALSE(device->presenceKey(kServer));
    EXPECT_FALSE(device->sealPresence(kServer, Activity{QStringLiteral("Chess"), {}}));
    EXPECT_FALSE(device->openPresence(kServer, 0, QByteArray(40, 'x')));
    EXPECT_TRUE(service.requests().empty());
}

// ---- with a local device of the native library ------------------------------

class WithLibrary : public ::testing::Test {
protected:
    // Each fixture here needs the native crypto library loaded before it builds a device.
    void SetUp() override { testing::ensureCryptoLib(); }
};

class PresenceOpening : public WithLibrary {};

TEST_F(PresenceOpening, FollowsTheRulesForGameAndStartTime)
{
    Device device(QStringLiteral("http://127.0.0.1:1"));
    // The device holds kServer in a group of its own, with no service involved.
    device.holdAlone(kServer);
    const auto key = device->presenceKey(kServer);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->key.size(), 32);
    const UtcTime now = device.clock->now();
    const UtcTime started = *UtcTime::parse("2026-01-02T03:04:05.000Z");
    // 70 characters, longer than the 64 the opening keeps.
    const std::string seventy(70, 'g');

    struct Case {
        const char* name;
        QByteArray plaintext;
        std::optional<Activity> expected;
    };
    // The rules shown: game must be a non-blank string; a blank game, or one that is absent, null
    // or of the wrong type, gives no activity. since is optional, an offset is folded into UTC
    // (05:04:05+02:00 is 03:04:05Z), and a null or unparsable since becomes the device's now. A
    // game is cut to at most 64 UTF-16 units: 63 'g' plus a character taking two units would be
    // 65, and cutting at 64 would split it, so only the 63 remain.
    const std::vector<Case> cases = {
        {"game and start", R"({"game":"Chess","since":"2026-01-02T03:04:05.000Z"})",
         Activity{QStringLiteral("Chess"), started}},
        {"start with an offset", R"({"game":"Chess","since":"2026-01-02T05:04:05+02:00"})",
         Activity{QStringLiteral("Chess"), started}},
        {"no game", R"({"game":null,"since":null})", std::nullopt},
        {"game key missing", R"({"since":"2026-01-02T03:04:05.000Z"})", std::nullopt},
        {"blank game", R"({"game":" \t ","since":null})", std::nullopt},
        {"game kept untrimmed", R"({"game":"  Chess ","since":"2026-01-02T03:04:05Z"})",
         Activity{QStringLiteral("  Chess "), started}},
        {"70 characters cut to 64", QByteArray::fromStdString(R"({"game":")" + seventy + R"(","since":null})"),
         Activity{QString(64, u'g'), now}},
        {"a cut never splits a character",
         QByteArray::fromStdString(R"({"game":")" + std::string(63, 'g') + "\xF0\x9F\x8E\xB2" + R"(x","since":null})"),
         Activity{QString(63, u'g'), now}},
        {"unparsable start is now", R"({"game":"Chess","since":"yesterday"})", Activity{QStringLiteral("Chess"), now}},
        {"null start is now", R"({"game":"Chess","since":null})", Activity{QStringLiteral("Chess"), now}},
        {"game of the wrong type", R"({"game":5,"since":null})", std::nullopt},
        {"start of the wrong type", R"({"game":"Chess","since":5})", std::nullopt},
        {"not an object", R"(["Chess"])", std::nullopt},
        {"not JSON", "Chess", std::nullopt},
        {"not UTF-8", "{\"game\":\"Ch\xff\xfe\",\"since\":null}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sealed directly with the presence key, so the plaintext opened is exactly the case's
        // bytes.
        const QByteArray blob = CryptoLib::api().seal(key->key, c.plaintext);
        EXPECT_EQ(device->openPresence(kServer, key->epoch, blob), c.expected);
    }

    const QByteArray good = CryptoLib::api().seal(key->key, R"({"game":"Chess","since":null})");
    // The same good blob fails under the next epoch, cut by one byte, or when it is 60 bytes of
    // filler.
    EXPECT_FALSE(device->openPresence(kServer, key->epoch + 1, good)) << "another epoch";
    EXPECT_FALSE(device->openPresence(kServer, key->epoch, good.left(good.size() - 1))) << "cut blob";
    EXPECT_FALSE(device->openPresence(kServer, key->epoch, QByteArray(60, 'x'))) << "not a blob";
}

TEST_F(PresenceOpening, WhatIsSealedOpensAgain)
{
    Device device(QStringLiteral("http://127.0.0.1:1"));
    device.holdAlone(kServer);
    // Non-ASCII text and a millisecond start time, to show the round trip keeps both exactly.
    const Activity playing{QStringLiteral("Schach – Großmeister 🎲"), *UtcTime::parse("2026-03-04T05:06:07.089Z")};

    const auto sealed = device->sealPresence(kServer, playing);
    ASSERT_TRUE(sealed);
    // The sealed epoch is the device's current epoch.
    EXPECT_EQ(sealed->epoch, device->epochOf(kServer));
    EXPECT_EQ(device->openPresence(kServer, sealed->epoch, sealed->data), playing);

    // Nothing played: both keys null, which opens as no activity.
    const auto idle = device->sealPresence(kServer, std::nullopt);
    ASSERT_TRUE(idle);
    const auto key = device->presenceKey(kServer);
    // Opened with the raw key, the plaintext is exactly the two nulls. openPresence then reports
    // no activity.
    EXPECT_EQ(CryptoLib::api().open(key->key, idle->data), QByteArray(R"({"game":null,"since":null})"));
    EXPECT_FALSE(device->openPresence(kServer, idle->epoch, idle->data));
}

TEST_F(WithLibrary, AnImageIsUploadedBeforeTheHeldCheck)
{
    HttpFixture service;
    // Only the attachment upload is answered; any other request would get 500.
    service.setHandler([](const HttpRequest& r) {
        return r.path() == "/api/servers/s1/attachments" ? HttpReply::json(200, R"({"id":"a1"})")
                                                         : HttpReply::json(500, R"({"error":"unexpected"})");
    });
    Device device(service.url());
    const QByteArray jpeg(500, 'j');
    // The upload happens before the check that the server is held, so the send fails with the
    // not-added sentence only after one request.
    EXPECT_EQ(
        e2eeFailureOf([&] { runTask(device->sendImage(kServer, kChannel, jpeg, 10, 20, QStringLiteral("t+1/="))); }),
        "This device hasn't been added to the encrypted chat yet");
    ASSERT_EQ(service.requests().size(), 1u);
    const HttpRequest& upload = service.requests()[0];
    EXPECT_EQ(upload.method, "POST");
    // The ticket is percent-encoded in the query, e.g. "t+1/=" becomes "t%2B1%2F%3D", followed by
    // the channel id.
    EXPECT_EQ(upload.target, "/api/servers/s1/attachments?ticket=t%2B1%2F%3D&channel_id=c1");
    EXPECT_EQ(upload.header("content-type"), QByteArray("application/octet-stream"));
    // Sealed: a nonce and a tag around a ciphertext of the same length.
    EXPECT_EQ(upload.body.size(), jpeg.size() + 12 + 16);
    // Sealed, the 500-byte body becomes 500 + 12 + 16 = 528 bytes, and no run of 32 plaintext
    // bytes survives.
    EXPECT_FALSE(upload.body.contains(QByteArray(32, 'j')));
}

// ---- what each operation posts, byte for byte -----------------------------------

// A device holding "s1" with one more member ("u2/d2") that can read what it
// posts; the service answers every post into the log with the next seq.
class PostedPayloads : public WithLibrary {
protected:
    HttpFixture service;
    Device device{service.url()};
    // Emplaced in SetUp once the library is loaded. It is the member that decrypts what the device
    // posts.
    std::optional<CryptoDevice> peer;
    // The seq for the next message post. The first post gets 10 and the second 11, which gives the
    // held ids "e2ee-s1-10" and "e2ee-s1-11".
    int64_t nextSeq = 10;
    // Saves done when each message post arrived.
    std::vector<int> savesAtPost;

    void SetUp() override
    {
        WithLibrary::SetUp();
        // The device's own group, then one commit adding the peer from a fresh key package.
        // Confirming it brings the group to epoch 1, which readByPeer's pattern expects, and the
        // peer joins by the welcome.
        device.holdAlone(kServer);
        peer.emplace(CryptoDevice::create(QStringLiteral("u2/d2")));
        const CommitOut added = device->_device->addMembers(kServer, peer->newKeyPackages(1));
        device->_device->confirmCommit(kServer);
        ASSERT_EQ(peer->join(*added.welcome), kServer);
        service.setHandler([this](const HttpRequest& r) {
            const QByteArray line = r.method + ' ' + r.path();
            // The log is always empty, so catch-up reads before a post change nothing.
            if (line == "GET /api/servers/s1/mls/messages") return HttpReply::json(200, "[]");
            if (line == "POST /api/servers/s1/mls/messages") {
                // Records the vault's save count at the moment the post arrives, to prove the
                // state was saved before the message left.
                savesAtPost.push_back(device.vault->saves);
                return HttpReply::json(200, QByteArray::fromStdString(Json{{"seq", nextSeq++}}.dump()));
            }
            if (line == "POST /api/servers/s1/attachments") return HttpReply::json(200, R"({"id":"a1"})");
            if (line == "GET /api/servers/s1/members")
                return HttpReply::json(200, R"([{"user_id":"u1","username":"ann","role":"admin"}])");
            // Every clean-up DELETE answers 404 "Gone", which the delete case treats as already
            // done.
            if (r.method == "DELETE") return HttpReply::json(404, R"({"error":"Gone"})");
            return HttpReply::json(500, R"({"error":"unexpected"})");
        });
    }

    // The plaintext of one posted message, as the other member reads it.
    QByteArray readByPeer(const HttpRequest& post)
    {
        // The whole body must be exactly epoch 1, channel c1 and Base64 data in that key order.
        // The data is captured for the peer to decrypt.
        static const QRegularExpression shape(
            QStringLiteral(R"re(^\{"epoch":1,"channel_id":"c1","data":"([A-Za-z0-9+/]+=*)"\}$)re"));
        const auto match = shape.match(QString::fromUtf8(post.body));
        if (!match.hasMatch()) {
            ADD_FAILURE() << "posted body: " << post.body.toStdString();
            return {};
        }
        // The peer processes the ciphertext as an application message and must see it as sent by
        // "u1/d1".
        const Processed p = peer->process(kServer, QByteArray::fromBase64(match.captured(1).toLatin1()));
        EXPECT_EQ(p.kind, "application");
        EXPECT_EQ(p.sender, "u1/d1");
        return p.data;
    }
};

TEST_F(PostedPayloads, EachOperationIsSavedThenPostedWithItsKeysInOrder)
{
    // An own message at seq 4 and u2's at seq 5, the latter with an attachment id containing a
    // slash.
    Message own = messageBy(QStringLiteral("u1"), 4);
    Message others = messageBy(QStringLiteral("u2"), 5);
    others.image = MessageImage{QStringLiteral("a/7"), QStringLiteral("a2V5"), 1, 1};
    // Both are seeded into the history, so edit and delete find their targets there.
    device->_histories[kServer].messages = {own, others};

    struct Case {
        const char* name;
        std::function<void()> call;
        QString payload;    // a pattern of the whole plaintext
        QStringList after;  // requests that follow the message post
    };
    // Each case gives the full plaintext as a regular expression and the requests that must follow
    // the post. The image key is 43 Base64 characters plus "=", i.e. 32 bytes. An admin's delete
    // of u2's message posts first, then removes log entry 5 and the attachment, with "a/7" encoded
    // as "a%2F7"; both 404s still leave the delete a success.
    const std::vector<Case> cases = {
        {"text",
         [&] { runTask(device->send(kServer, kChannel, QStringLiteral("say \"hi\" ✓"))); },
         QStringLiteral(R"(\{"type":"message","text":"say \\"hi\\" ✓","channel_id":"c1"\})"),
         {}},
        {"image",
         [&] { runTask(device->sendImage(kServer, kChannel, QByteArray(40, 'j'), 640, 480, QStringLiteral("t1"))); },
         QStringLiteral(
             R"(\{"type":"image","attachment":"a1","key":"[A-Za-z0-9+/]{43}=","w":640,"h":480,"channel_id":"c1"\})"),
         {}},
        {"edit",
         [&] { runTask(device->editMessage(kServer, own, QStringLiteral("better"))); },
         QStringLiteral(R"(\{"type":"edit","target":4,"text":"better","channel_id":"c1"\})"),
         {}},
        {"delete by an admin, clean-up already gone",
         [&] { runTask(device->deleteMessage(kServer, others)); },
         QStringLiteral(R"(\{"type":"delete","target":5,"channel_id":"c1"\})"),
         {"DELETE /api/servers/s1/mls/messages/5", "DELETE /api/servers/s1/attachments/a%2F7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request index and save counts before the call, so only this case's requests and
        // saves are examined.
        const size_t before = service.requests().size();
        const int savesBefore = device.vault->saves;
        const size_t postsBefore = savesAtPost.size();
        c.call();

        // Only the requests this case caused, in order. The message post is found among them.
        std::vector<HttpRequest> sent(service.requests().begin() + static_cast<long>(before), service.requests().end());
        auto post = std::find_if(sent.begin(), sent.end(), [](const HttpRequest& r) {
            return r.method == "POST" && r.path() == "/api/servers/s1/mls/messages";
        });
        ASSERT_NE(post, sent.end());
        const QString plain = QString::fromUtf8(readByPeer(*post));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + c.payload + QStringLiteral("$")).match(plain).hasMatch())
            << plain.toStdString();
        // The moved sending state was stored before the message left.
        ASSERT_EQ(savesAtPost.size(), postsBefore + 1);
        // Exactly one save came between the start of the call and the post.
        EXPECT_EQ(savesAtPost.back(), savesBefore + 1);
        QStringList after;
        for (auto it = post + 1; it != sent.end(); ++it) after << QString::fromLatin1(it->method + ' ' + it->target);
        // Joined into one string each, so a mismatch prints the whole request sequence.
        EXPECT_EQ(after.join(u'\n').toStdString(), c.after.join(u'\n').toStdString());
    }

    // The own copies carry the seqs the service answered.
    const auto held = device->_histories.at(kServer).messages;
    // Three messages remain: the own message (seq 4) now edited, then the text at 10, then the
    // image at 11. u2's deleted message is gone.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].content, "better");
    EXPECT_TRUE(held[0].edited);
    EXPECT_EQ(held[1].id, "e2ee-s1-10");
    EXPECT_EQ(held[1].content, QStringLiteral("say \"hi\" ✓"));
    EXPECT_EQ(held[2].id, "e2ee-s1-11");
    ASSERT_TRUE(held[2].image);
    EXPECT_EQ(held[2].image->attachment, "a1");
}

// ---- a post whose outcome is not known at once -----------------------------------

// A device alone in "s1" posts "hi"; the service's answer to the post, and
// to reading the log afterwards, differ by case. A gateway's 502, 503 or 504
// says nothing about the post, so the log tells, as for a lost reply; the
// service's own refusals (500 among them) are final.
TEST_F(WithLibrary, APostCountsAsFailedOnlyWhenRefusedOrMissingFromTheLog)
{
    // What the log holds after the post; "another own entry" is one of this
    // device's with other bytes, which is not the post however it is placed.
    enum class Log { empty, holdsThePost, anotherOwnEntryThenThePost, anotherOwnEntryInstead, unreachable };
    // Case describes the post's reply, the log afterwards, the expected failure text, whether the
    // post stays kept, and whether the log was read again.
    struct Case {
        const char* name;
        std::optional<HttpReply> postReply;  // none: the connection drops unanswered
        Log log;
        QString failure;  // empty: success
        bool keptForLater;
        bool logReadAfter;  // the log is read again after the post
    };
    // The base failure text for a dropped connection. An unreachable log adds a second sentence.
    const QString dropped = QStringLiteral("The connection dropped before the service answered");
    // Gateway errors come as HTML, not JSON, so their bodies carry no error message.
    const auto gateway = [](int status) { return HttpReply::text(status, "<html>Gateway</html>", "text/html"); };
    // A 403 and a 500 are final, with no log read. A drop or a 502, 503 or 504 leads to a log
    // read. The post found there by its bytes (always seq 7) is a success; absent, it is a
    // failure; with the log out of reach, it is a failure that is kept for later. A 200 without a
    // seq or without JSON also falls back to the log.
    const std::vector<Case> cases = {
        {"refused", HttpReply::json(403, R"({"error":"Posting is closed"})"), Log::holdsThePost,
         QStringLiteral("Posting is closed"), false, false},
        {"dropped, never arrived", std::nullopt, Log::empty, dropped, false, true},
        {"dropped, stored at the service", std::nullopt, Log::holdsThePost, {}, false, true},
        {"dropped, and the log out of reach", std::nullopt, Log::unreachable,
         dropped + QStringLiteral(". If it reached the service, it shows here once the connection is back."), true,
         true},
        {"502, stored at the service", gateway(502), Log::holdsThePost, {}, false, true},
        {"503, stored at the service", gateway(503), Log::holdsThePost, {}, false, true},
        {"504, stored at the service", gateway(504), Log::holdsThePost, {}, false, true},
        {"504, never arrived", gateway(504), Log::empty, QStringLiteral("Request failed (504)"), false, true},
        {"502, and the log out of reach", gateway(502), Log::unreachable,
         QStringLiteral("Request failed (502). If it reached the service, it shows here once the connection is back."),
         true, true},
        {"500, nothing stored", HttpReply::json(500, R"({"error":"Internal error"})"), Log::empty,
         QStringLiteral("Internal error"), false, false},
        {"dropped, another own entry before the post", std::nullopt, Log::anotherOwnEntryThenThePost, {}, false, true},
        {"dropped, another own entry instead of the post", std::nullopt, Log::anotherOwnEntryInstead, dropped, false,
         true},
        {"answered without a seq, stored", HttpReply::json(200, R"({"id":"7"})"), Log::holdsThePost, {}, false, true},
        {"answered with a body that is no JSON, stored",
         HttpReply::json(200, "<html>OK</html>"),
         Log::holdsThePost,
         {},
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture service;
        Device device(service.url());
        device.holdAlone(kServer);
        Json stored = Json::array();  // the log after the post
        // Only the message post and the log read are answered; anything else gets 500.
        service.setHandler([&](const HttpRequest& r) {
            const QByteArray line = r.method + ' ' + r.path();
            if (line == "POST /api/servers/s1/mls/messages") {
                // Builds a log entry sent by this device, "d1", with the given seq and data.
                const auto own = [](int64_t seq, const Json& data) {
                    Json entry{{"seq", seq}, {"kind", "application"}, {"epoch", 0}, {"channel_id", "c1"}};
                    entry["sender_device_id"] = "d1";
                    entry["created_at"] = "2027-01-15T08:00:00Z";
                    entry["data"] = data;
                    return entry;
                };
                // The posted body's data field is the Base64 ciphertext. It is stored unchanged,
                // so the log holds the post's exact bytes.
                const Json posted = parseJson(r.body.toStdString()).at("data");
                // Other bytes under the same sender. Only a byte match may count as the post.
                const Json other = QByteArray("an earlier post").toBase64().toStdString();
                // ThenThePost gives seq 6 (other) then seq 7 (the post); Instead gives only seq 7
                // with the other bytes; holdsThePost gives only seq 7.
                if (c.log == Log::anotherOwnEntryThenThePost) stored.push_back(own(6, other));
                if (c.log == Log::anotherOwnEntryInstead) stored.push_back(own(7, other));
                if (c.log == Log::holdsThePost || c.log == Log::anotherOwnEntryThenThePost)
                    stored.push_back(own(7, posted));
                // Without a reply in the case, the connection drops unanswered.
                return c.postReply ? *c.postReply : HttpReply::dropConnection();
            }
            // Before the post, every log read is empty, so the send's catch-up sees nothing.
            const bool posted = requestsTo(service, "POST /api/servers/s1/mls/messages") > 0;
            if (line == "GET /api/servers/s1/mls/messages") {
                // Log::unreachable drops every read that comes after the post.
                if (posted && c.log == Log::unreachable) return HttpReply::dropConnection();
                return HttpReply::json(200, posted ? QByteArray::fromStdString(stored.dump()) : "[]");
            }
            return HttpReply::json(500, R"({"error":"unexpected"})");
        });

        QString failure;
        try {
            runTask(device->send(kServer, kChannel, QStringLiteral("hi")));
        } catch (const std::exception& e) {
            failure = failureText(e);
        }
        EXPECT_EQ(failure, c.failure);
        // The send's catch-up reads the log once before the post. More than one read means it was
        // read again to settle the post.
        EXPECT_EQ(requestsTo(service, "GET /api/servers/s1/mls/messages") > 1, c.logReadAfter);
        // Read once more, the log adds nothing: the sender holds its post once.
        if (c.log != Log::unreachable) runTask(device->sync(kServer));
        const auto& held = device->_histories.at(kServer).messages;
        if (c.failure.isEmpty()) {
            ASSERT_EQ(held.size(), 1u);
            // Every success case ends with the post at seq 7, held as "e2ee-s1-7".
            EXPECT_EQ(held[0].seq, 7);
            EXPECT_EQ(held[0].id, "e2ee-s1-7");
            EXPECT_EQ(held[0].content, "hi");
        } else {
            EXPECT_TRUE(held.empty());
        }
        // Kept for later only when the log could not be read, so the outcome is still open.
        EXPECT_EQ(device->_unconfirmed.count(kServer), c.keptForLater ? 1u : 0u);
    }
}

// Two sends whose replies are lost while the log cannot be read, the second
// before the service shows the first: both posts stay kept, in order, also in
// the vault, and the log settles each of them once, by its own bytes.
TEST_F(WithLibrary, EveryPostOfUnknownOutcomeIsKeptUntilTheLogSettlesIt)
{
    // Run twice: settled by the same instance, and by a new one loaded from the vault.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in the same run");
        HttpFixture service;
        Device device(service.url());
        device.holdAlone(kServer);
        // What a log read returns.
        Json log = Json::array();   // what the service shows
        // Posts stored at the service but not yet shown in the log.
        Json late = Json::array();  // stored, not shown yet
        bool logReadable = true;
        service.setHandler([&](const HttpRequest& r) {
            const QByteArray line = r.method + ' ' + r.path();
            if (line == "POST /api/servers/s1/mls/messages") {
                // The stored posts get seq 5 and then 6, in arrival order.
                late.push_back(Json{{"seq", 5 + int(late.size())},
                                    {"kind", "application"},
                                    {"epoch", 0},
                                    {"channel_id", "c1"},
                                    {"sender_device_id", "d1"},
                                    {"created_at", "2027-01-15T08:00:00Z"},
                                    {"data", parseJson(r.body.toStdString()).at("data")}});
                // The post's own catch-up finds no log.
                logReadable = false;
                // Every post loses its reply, and the log read that follows it fails as well.
                return HttpReply::dropConnection();
            }
            if (line == "GET /api/servers/s1/mls/messages") {
                if (!logReadable) return HttpReply::dropConnection();
                return HttpReply::json(200, QByteArray::fromStdString(log.dump()));
            }
            return HttpReply::json(500, R"({"error":"unexpected"})");
        });

        // The first send fails with NetworkError, and its post stays unsettled.
        EXPECT_THROW(runTask(device->send(kServer, kChannel, QStringLiteral("first"))), NetworkError);
        // The second send's catch-up reads the log, which does not show the first yet.
        logReadable = true;
        // The second send's catch-up reads an empty log, which cannot settle the first, and then
        // its own post is lost too.
        EXPECT_THROW(runTask(device->send(kServer, kChannel, QStringLiteral("second"))), NetworkError);
        // Re-enabled for the settling sync below.
        logReadable = true;
        ASSERT_EQ(late.size(), 2u);
        // One entry for kServer holding both posts, oldest first.
        ASSERT_EQ(device->_unconfirmed.count(kServer), 1u);
        QStringList kept;
        for (const MlsE2ee::Unconfirmed& p : device->_unconfirmed.at(kServer)) kept << QString::fromUtf8(p.payload);
        EXPECT_EQ(kept, (QStringList{R"({"type":"message","text":"first","channel_id":"c1"})",
                                     R"({"type":"message","text":"second","channel_id":"c1"})"}));

        // Either the same instance or a new one built from the vault file, to show the kept posts
        // survive a restart.
        std::shared_ptr<MlsE2ee> reader = device.e2ee;
        if (restart) {
            reader = std::make_shared<MlsE2ee>(device.api, QString::fromLatin1(MlsE2ee::kDeviceName), device.vault,
                                               device.user, device.clock);
            // Loaded from the vault file the first instance saved.
            reader->_load(device.vault->files.at(device.user.id));
        }
        // The service now shows both posts, which the sync matches by their own bytes.
        log = late;
        EXPECT_TRUE(runTask(reader->sync(kServer)));
        QStringList held;
        for (const Message& m : reader->_histories.at(kServer).messages) held << m.id + ' ' + m.content;
        // Each post is held once, at the seq the log gave it, in log order.
        EXPECT_EQ(held, (QStringList{"e2ee-s1-5 first", "e2ee-s1-6 second"}));
        EXPECT_TRUE(reader->_unconfirmed.empty());
        // Once settled, the saved vault no longer mentions unconfirmed posts.
        EXPECT_FALSE(device.vault->files.at(device.user.id).contains("unconfirmed"));
    }
}

// Messages the code under test sends to Qt's log.
QStringList logged;
// A message handler is a plain function pointer without context, so the captured text goes to the
// global list.
void keepLogged(QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; }

// A repair re-joins after its own commit and never reads the log before it
// again: the posts still kept for that server are given up there, visibly.
// The send whose catch-up ran the repair fails with its own failure; an
// older post is reported in the log.
TEST_F(WithLibrary, ARepairGivesUpThePostsItCanNoLongerSettle)
{
    HttpFixture service;
    Device device(service.url());
    // The device starts alone at epoch 0, with one older post already kept for kServer.
    device.holdAlone(kServer);
    device->_unconfirmed[kServer].push_back(
        MlsE2ee::Unconfirmed(kChannel, "an older post", R"({"type":"message","text":"older","channel_id":"c1"})",
                             UtcTime::fromMicros(1'700'000'000'000'000)));
    // The group as the others have moved it on, to re-join from.
    CryptoDevice peer = CryptoDevice::create(QStringLiteral("u2/d2"));
    // The peer's own group for s1. Its group info is what the repair re-joins from.
    peer.createGroup(kServer);
    service.setHandler([&](const HttpRequest& r) {
        const QByteArray line = r.method + ' ' + r.path();
        const bool posted = requestsTo(service, "POST /api/servers/s1/mls/messages") > 0;
        // Every message post loses its reply.
        if (line == "POST /api/servers/s1/mls/messages") return HttpReply::dropConnection();
        if (line == "GET /api/servers/s1/mls/messages") {
            // Before the post the log is empty. Afterwards it shows a commit this device cannot
            // apply, which starts the repair.
            if (!posted) return HttpReply::json(200, "[]");
            // A commit this device cannot apply.
            return HttpReply::json(200,
                                   R"([{"seq":4,"kind":"commit","epoch":0,"sender_device_id":"d2","channel_id":null,)"
                                   R"("created_at":"2027-01-15T08:00:00Z","data":"AAEC"}])");
        }
        // Serves the peer's group info Base64-encoded, for the re-join.
        if (line == "GET /api/servers/s1/mls/group-info")
            return HttpReply::json(200, QByteArray::fromStdString(
                                            Json{{"data", peer.groupInfo(kServer).toBase64().toStdString()}}.dump()));
        // The self-join is answered with seq 9. The device's history cursor then sits there, past
        // the log it can no longer read.
        if (line == "POST /api/servers/s1/mls/self-join") return HttpReply::json(200, R"({"seq":9})");
        return HttpReply::json(500, R"({"error":"unexpected"})");
    });

    logged.clear();
    // Captures Qt's log for the duration of the send only.
    const QtMessageHandler previous = qInstallMessageHandler(keepLogged);
    QString failure;
    try {
        runTask(device->send(kServer, kChannel, QStringLiteral("hi")));
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    // The previous handler is restored before the checks, so later tests are not captured.
    qInstallMessageHandler(previous);

    // The send fails with its own dropped-connection text, not with anything from the repair.
    EXPECT_EQ(failure, QStringLiteral("The connection dropped before the service answered"));
    ASSERT_TRUE(device->hasServer(kServer));
    EXPECT_EQ(device->_histories.at(kServer).cursor, 9);
    EXPECT_TRUE(device->_unconfirmed.empty());
    EXPECT_FALSE(device.vault->files.at(device.user.id).contains("unconfirmed"));
    // Exactly one "was given up" line, for the older post. The send's own post is reported through
    // its failure instead.
    const QStringList givenUp = logged.filter(QStringLiteral("was given up"));
    ASSERT_EQ(givenUp.size(), 1) << logged.join('\n').toStdString();
    // The logged line names the older post's creation time, as the Unconfirmed entry above set it.
    EXPECT_TRUE(givenUp[0].contains(QStringLiteral("2023-11-14T22:13:20")));
}

// The vault holds a post from before it leaves until its outcome is known:
// after a restart the log still tells, and the sender's copy takes its place
// once, in log order.
TEST_F(WithLibrary, APostOfUnknownOutcomeIsSettledByTheLogAfterARestart)
{
    HttpFixture service;
    Device device(service.url());
    // The peer is added and confirmed, so the group is at epoch 1, matching the entries below.
    device.holdAlone(kServer);
    CryptoDevice peer = CryptoDevice::create(QStringLiteral("u2/d2"));
    const CommitOut added = device->_device->addMembers(kServer, peer.newKeyPackages(1));
    device->_device->confirmCommit(kServer);
    ASSERT_EQ(peer.join(*added.welcome), kServer);

    Json log = Json::array();
    // Builds a log entry at epoch 1 in c1 with the given sender and Base64 data.
    const auto entry = [](int64_t seq, const QByteArray& data, const char* sender) {
        return Json{{"seq", seq},
                    {"kind", "application"},
                    {"epoch", 1},
                    {"channel_id", "c1"},
                    {"sender_device_id", sender},
                    {"created_at", "2027-01-15T08:00:00Z"},
                    {"data", data.toBase64().toStdString()}};
    };
    bool reachable = true;
    service.setHandler([&](const HttpRequest& r) {
        // Once the post has arrived, every request drops, including the catch-up read after it.
        if (!reachable) return HttpReply::dropConnection();
        if (r.method == "GET" && r.path() == "/api/servers/s1/mls/messages")
            return HttpReply::json(200, QByteArray::fromStdString(log.dump()));
        if (r.method == "GET" && r.path() == "/api/servers/s1/members")
            return HttpReply::json(200, R"([{"user_id":"u2","username":"bob","role":"member"}])");
        // On the post, the log gets the peer's message at seq 1 and then this device's post at seq
        // 2, and the service goes away.
        if (r.method == "POST" && r.path() == "/api/servers/s1/mls/messages") {
            // Stored after a message of the peer's, then the service is gone.
            log.push_back(
                entry(1, peer.encrypt(kServer, R"({"type":"message","text":"first","channel_id":"c1"})"), "d2"));
            log.push_back(
                entry(2, QByteArray::fromBase64(QByteArray::fromStdString(parseJson(r.body.toStdString()).at("data"))),
                      "d1"));
            reachable = false;
            return HttpReply::dropConnection();
        }
        return HttpReply::json(500, R"({"error":"unexpected"})");
    });
    // The send fails, and nothing is held yet because no reply and no log read settled it.
    EXPECT_THROW(runTask(device->send(kServer, kChannel, QStringLiteral("second"))), NetworkError);
    EXPECT_TRUE(device->_histories.at(kServer).messages.empty());

    // A new sign-in, from what the vault holds.
    const QByteArray saved = device.vault->files.at(device.user.id);
    // The vault saved the unconfirmed post under the server's id, with its channel and data.
    EXPECT_TRUE(saved.contains(R"("unconfirmed":{"s1":{"channel_id":"c1","data":")"));
    // A new instance with the same API client, vault, user and clock, standing for a new sign-in.
    auto again = std::make_shared<MlsE2ee>(device.api, QString::fromLatin1(MlsE2ee::kDeviceName), device.vault,
                                           device.user, device.clock);
    again->_load(saved);
    reachable = true;
    EXPECT_TRUE(runTask(again->sync(kServer)));
    QStringList held;
    for (const Message& m : again->_histories.at(kServer).messages) held << m.id + ' ' + m.authorId + ' ' + m.content;
    // Held in log order: the peer's message at seq 1, then the device's own at seq 2 authored by
    // u1.
    EXPECT_EQ(held, (QStringList{"e2ee-s1-1 u2 first", "e2ee-s1-2 u1 second"}));
    EXPECT_TRUE(again->_unconfirmed.empty());
    // Settled: the vault no longer carries it.
    EXPECT_FALSE(device.vault->files.at(device.user.id).contains("unconfirmed"));
}

// ---- pending changes and commit submission ------------------------------------

class AdminScripted : public WithLibrary {
protected:
    // Each test's local HTTP service, answering through the handler that serve installs.
    HttpFixture service;
    Device device{service.url()};

    void SetUp() override
    {
        WithLibrary::SetUp();
        // The device starts holding kServer alone at epoch 0.
        device.holdAlone(kServer);
    }

    // Answers the log with no entries and the other paths from `replies`.
    void serve(std::map<QByteArray, HttpReply> replies)
    {
        // Copied into the handler, so the replies outlive the call. Each serve replaces the
        // previous handler, while the recorded requests stay.
        service.setHandler([replies](const HttpRequest& r) {
            // Log reads always answer empty, so every catch-up finds nothing new.
            if (r.path() == "/api/servers/s1/mls/messages" && r.method == "GET") return HttpReply::json(200, "[]");
            auto it = replies.find(r.method + ' ' + r.path());
            return it != replies.end() ? it->second : HttpReply::json(500, R"({"error":"unexpected"})");
        });
    }
};

TEST_F(AdminScripted, CreatingAGroupStartsAfreshAndPublishesIt)
{
    // An earlier group of the server, one epoch on, with a history and
    // messages parked from before.
    CryptoDevice peer = CryptoDevice::create(QStringLiteral("u2/d2"));
    // A group one epoch on from a peer's addition. The history at cursor 7 and a parked message
    // are what createGroup must deal with.
    device->_device->addMembers(kServer, peer.newKeyPackages(1));
    device->_device->confirmCommit(kServer);
    device->_histories[kServer] = MlsE2ee::ServerHistory{7, {messageBy(QStringLiteral("u2"), 7)}};
    device->_parked[kServer] = {messageBy(QStringLiteral("u2"), 3)};

    // A 409 on init throws, sends nothing else and leaves the old group, its epoch 1 and its
    // cursor 7 as they were.
    serve({{"POST /api/servers/s1/mls/init", HttpReply::json(409, R"({"error":"Already encrypted"})")}});
    EXPECT_THROW(runTask(device->createGroup(kServer)), ApiException);
    EXPECT_EQ(requestLines(service), QStringList{"POST /api/servers/s1/mls/init"});
    EXPECT_EQ(device->epochOf(kServer), 1);
    EXPECT_EQ(device->_histories.at(kServer).cursor, 7);

    // On success, init is followed by the group-info publish, so exactly two requests are added.
    serve({{"POST /api/servers/s1/mls/init", HttpReply::json(201, "{}")},
           {"PUT /api/servers/s1/mls/group-info", HttpReply::json(204, {})}});
    const size_t before = service.requests().size();
    runTask(device->createGroup(kServer));

    ASSERT_EQ(service.requests().size(), before + 2);
    const HttpRequest& init = service.requests()[before];
    const HttpRequest& publish = service.requests()[before + 1];
    EXPECT_EQ(init.method + ' ' + init.target, "POST /api/servers/s1/mls/init");
    // init sends an empty JSON object.
    EXPECT_EQ(init.body, "{}");
    EXPECT_EQ(publish.method + ' ' + publish.target, "PUT /api/servers/s1/mls/group-info");
    // The publish carries epoch 0 and the Base64 group info, in that key order.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"re(^\{"epoch":0,"data":"[A-Za-z0-9+/]+=*"\}$)re"))
                    .match(QString::fromUtf8(publish.body))
                    .hasMatch())
        << publish.body.toStdString();
    EXPECT_EQ(device->_published.at(kServer), 0);

    // The old group went first; the new one holds only this device.
    EXPECT_EQ(device->epochOf(kServer), 0);
    // Only this device, "u1/d1", is a member of the new group.
    EXPECT_EQ(device->_device->members(kServer), QStringList{QStringLiteral("u1/d1")});
    // A new history at cursor 0; what was parked is the only readable copy
    // of the server's past, so it comes back.
    EXPECT_EQ(device->_histories.at(kServer).cursor, 0);
    // The old history's seq-7 message is dropped; only the parked seq-3 message comes back.
    EXPECT_EQ(device->_histories.at(kServer).messages, std::vector<Message>{messageBy(QStringLiteral("u2"), 3)});
    EXPECT_FALSE(device->_parked.count(kServer));
}

TEST_F(AdminScripted, PendingChangesThatNeedNoCommitAreSkipped)
{
    // The group holds only this device (u1/d1).
    serve({{"GET /api/servers/s1/mls/pending",
            HttpReply::json(200, R"({"to_remove":[{"identity":"u9/gone","device_id":"gone"}],
                                     "to_add":[{"identity":"u1/d1","device_id":"d1","key_packages":4},
                                               {"identity":"u2/d2","device_id":"d2","key_packages":0}]})")}});
    // The removal names an identity not in the group, the addition names this device itself, and
    // u2/d2 has 0 key packages to claim. All three are skipped, so no claim and no commit is made.
    runTask(device->adminWork(kServer));
    // Only the catch-up log read and the pending read were requested.
    EXPECT_EQ(requestLines(service),
              (QStringList{"GET /api/servers/s1/mls/messages?after=0&limit=200", "GET /api/servers/s1/mls/pending"}));
    EXPECT_EQ(device->epochOf(kServer), 0);
}

TEST_F(AdminScripted, AnEmptyClaimCommitsNothing)
{
    // One device to add with a key package. The claim answers an empty list.
    serve({{"GET /api/servers/s1/mls/pending", HttpReply::json(200, R"({"to_remove":[],
                                     "to_add":[{"identity":"u2/d2","device_id":"d2","key_packages":1}]})")},
           {"POST /api/servers/s1/mls/claim", HttpReply::json(200, "[]")}});
    runTask(device->adminWork(kServer));
    ASSERT_EQ(service.requests().size(), 3u);
    EXPECT_EQ(service.requests()[2].target, "/api/servers/s1/mls/claim");
    // The claim asks for exactly the pending device ids.
    EXPECT_EQ(service.requests()[2].body, R"({"device_ids":["d2"]})");
    // Nothing was claimed, so nothing was committed and the epoch stays 0.
    EXPECT_EQ(device->epochOf(kServer), 0);
}

// The service answers the claim; only what it was asked for, under the
// identity the pending change named, may join the group.
TEST_F(AdminScripted, OnlyClaimedPackagesOfTheDevicesAskedForUnderTheirOwnNameAreAdded)
{
    // A fresh key package for the given identity, Base64-encoded as the claim carries it.
    const auto package = [](const char* identity) {
        return CryptoDevice::create(QString::fromLatin1(identity)).newKeyPackages(1).front().toBase64();
    };
    struct Entry {
        const char* what;
        const char* deviceId;
        QByteArray keyPackage;
        bool added;
    };
    // An entry is refused when its device was not asked for, when its credential differs from the
    // identity the pending change named for that device, when it is not a decodable key package,
    // when its device already has a package taken, or when its identity already has a leaf. d2, d5
    // and d7 are added.
    const std::vector<Entry> reply = {
        {"honest", "d2", package("u2/d2"), true},
        {"credential of another member", "d3", package("u2/d3"), false},
        {"credential of a user who is no member", "d4", package("u9/d4"), false},
        {"device never asked for", "d8", package("u8/d8"), false},
        {"not a key package", "d6", QByteArray("AAECAw=="), false},
        {"not Base64", "d6", QByteArray("%%%"), false},
        {"honest, after the others", "d5", package("u5/d5"), true},
        {"a second package for a device already taken", "d2", package("u2/d2"), false},
        // The service named one identity for two devices: one leaf, or a
        // removal by that identity would leave the other behind.
        {"an identity named for two devices, first", "d7", package("u7/d7"), true},
        {"the same identity under its second device", "d9", package("u7/d7"), false},
    };
    Json claim = Json::array();
    for (const Entry& e : reply) claim.push_back(Json{{"device_id", e.deviceId}, {"key_package", e.keyPackage}});
    // Seven devices are asked for, d7 and d9 both under "u7/d7". The claim returns the ten entries
    // above.
    serve({{"GET /api/servers/s1/mls/pending", HttpReply::json(200, R"({"to_remove":[],"to_add":[
                {"identity":"u2/d2","device_id":"d2","key_packages":3},
                {"identity":"u3/d3","device_id":"d3","key_packages":3},
                {"identity":"u4/d4","device_id":"d4","key_packages":3},
                {"identity":"u5/d5","device_id":"d5","key_packages":3},
                {"identity":"u6/d6","device_id":"d6","key_packages":3},
                {"identity":"u7/d7","device_id":"d7","key_packages":3},
                {"identity":"u7/d7","device_id":"d9","key_packages":3}]})")},
           {"POST /api/servers/s1/mls/claim", HttpReply::json(200, QByteArray::fromStdString(claim.dump()))},
           {"POST /api/servers/s1/mls/commits", HttpReply::json(200, R"({"seq":1})")}});
    runTask(device->adminWork(kServer));

    // In the reply's order; the group's new leaves and the ids the service
    // is told were added are the same devices.
    QStringList members = {QStringLiteral("u1/d1")};
    // Built from the entries marked added, in reply order: d2, d5, d7.
    Json addedIds = Json::array();
    for (const Entry& e : reply) {
        if (!e.added) continue;
        addedIds.push_back(e.deviceId);
        // Each added identity follows the pattern "u<n>/d<n>", e.g. "d5" gives "u5/d5".
        members << QStringLiteral("u%1/%2").arg(QString::fromLatin1(e.deviceId).mid(1), e.deviceId);
    }
    ASSERT_EQ(requestLines(service).last(), "POST /api/servers/s1/mls/commits");
    const Json submitted = parseJson(service.requests().back().body.toStdString());
    // The ids the service is told were added match the leaves the group gained.
    EXPECT_EQ(submitted.at("added_device_ids"), addedIds);
    EXPECT_EQ(device->_device->members(kServer), members);
    // All additions go into one commit, so the epoch moves from 0 to 1.
    EXPECT_EQ(device->epochOf(kServer), 1);
}

// Packages under the right name that the library still refuses: each is
// left out on its own, and the others join.
TEST_F(AdminScripted, APackageTheLibraryRefusesKeepsOnlyItselfOut)
{
    // Raw bytes, so the breakages below can alter them before Base64 encoding.
    const auto package = [](const QString& identity) {
        return CryptoDevice::create(identity).newKeyPackages(1).front();
    };
    // Three ways to damage a package: flip the last byte, append a zero byte, or change the byte
    // at index 3.
    const std::vector<std::pair<const char*, std::function<void(QByteArray&)>>> breakages = {
        {"broken signature", [](QByteArray& kp) { kp.back() = char(kp.back() ^ 1); }},
        {"trailing byte", [](QByteArray& kp) { kp.append('\0'); }},
        // The suite follows the version; the signature then fails as well,
        // whichever the library looks at first.
        {"other ciphersuite", [](QByteArray& kp) { kp[3] = 2; }},
    };
    // Per pass, the claim in order: an index into `breakages`, or -1 for a
    // good package. The last pass has nothing the library takes.
    const std::vector<std::vector<int>> cases = {{0, -1}, {-1, 1}, {2, -1}, {0, -1, 1, 2, -1}, {1, 0, 2}};
    // Device numbers continue across passes, so no device repeats. The five passes use 2 + 2 + 2 +
    // 5 + 3 = 14 devices, d2 to d15.
    int next = 2;
    // The expected members so far. Only good packages are ever added.
    QStringList members = {QStringLiteral("u1/d1")};
    for (const auto& kinds : cases) {
        QString what;
        Json pending = Json::array();
        Json claim = Json::array();
        Json goodIds = Json::array();
        for (int kind : kinds) {
            const QString id = QStringLiteral("d%1").arg(next);
            const QString identity = QStringLiteral("u%1/%2").arg(next).arg(id);
            ++next;
            // The case's description, e.g. "broken signature, good, " for the first pass.
            what += QString::fromLatin1(kind < 0 ? "good" : breakages[size_t(kind)].first) + ", ";
            QByteArray kp = package(identity);
            if (kind >= 0) {
                // A broken package is claimed but is expected to stay out of the group.
                breakages[size_t(kind)].second(kp);
            } else {
                goodIds.push_back(id.toStdString());
                members << identity;
            }
            pending.push_back(
                Json{{"identity", identity.toStdString()}, {"device_id", id.toStdString()}, {"key_packages", 1}});
            claim.push_back(Json{{"device_id", id.toStdString()}, {"key_package", kp.toBase64().toStdString()}});
        }
        SCOPED_TRACE(what.toStdString());
        // The epoch and the commit count before this pass, to compare after it.
        const int64_t epoch = device->epochOf(kServer);
        const int commits = requestsTo(service, "POST /api/servers/s1/mls/commits");
        serve({{"GET /api/servers/s1/mls/pending",
                HttpReply::json(
                    200, QByteArray::fromStdString(Json{{"to_remove", Json::array()}, {"to_add", pending}}.dump()))},
               {"POST /api/servers/s1/mls/claim", HttpReply::json(200, QByteArray::fromStdString(claim.dump()))},
               {"POST /api/servers/s1/mls/commits", HttpReply::json(200, R"({"seq":1})")}});
        runTask(device->adminWork(kServer));

        EXPECT_EQ(device->_device->members(kServer), members);
        // The last pass has no good package, so no commit is sent and the epoch stays unchanged.
        if (goodIds.empty()) {
            EXPECT_EQ(requestsTo(service, "POST /api/servers/s1/mls/commits"), commits);
            EXPECT_EQ(device->epochOf(kServer), epoch);
            continue;
        }
        ASSERT_EQ(requestLines(service).last(), "POST /api/servers/s1/mls/commits");
        EXPECT_EQ(parseJson(service.requests().back().body.toStdString()).at("added_device_ids"), goodIds);
        // Each pass with a good package makes one commit, adding exactly the good ones.
        EXPECT_EQ(device->epochOf(kServer), epoch + 1);
    }
}

TEST_F(AdminScripted, AClaimWithNothingOfWhatWasAskedForCommitsNothing)
{
    Json claim = Json::array();
    // d2 is claimed, but its package carries "u9/d9" instead of the pending "u2/d2".
    claim.push_back(
        Json{{"device_id", "d2"},
             {"key_package", CryptoDevice::create(QStringLiteral("u9/d9")).newKeyPackages(1)[0].toBase64()}});
    serve({{"GET /api/servers/s1/mls/pending", HttpReply::json(200, R"({"to_remove":[],
                                     "to_add":[{"identity":"u2/d2","device_id":"d2","key_packages":1}]})")},
           {"POST /api/servers/s1/mls/claim", HttpReply::json(200, QByteArray::fromStdString(claim.dump()))}});
    runTask(device->adminWork(kServer));
    // The pass ends at the claim: no commit follows.
    EXPECT_EQ(requestLines(service).last(), "POST /api/servers/s1/mls/claim");
    EXPECT_EQ(device->epochOf(kServer), 0);
    EXPECT_EQ(device->_device->members(kServer), QStringList{QStringLiteral("u1/d1")});
}

TEST_F(AdminScripted, TheSubmissionCarriesAWelcomeOnlyWhenThereIsOne)
{
    struct Case {
        const char* name;
        CommitOut out;
        QStringList added;
        QStringList removed;
        QByteArray body;
    };
    // The welcome key appears only when the commit has a welcome. The fields are Base64-encoded:
    // "abc" gives "YWJj" and "wel" gives "d2Vs", and the id lists are written even when they are
    // empty.
    const std::vector<Case> cases = {
        {"removal without welcome",
         CommitOut{"abc", std::nullopt, 0},
         {},
         {"d7"},
         R"({"epoch":0,"commit":"YWJj","added_device_ids":[],"removed_device_ids":["d7"]})"},
        {"addition with welcome",
         CommitOut{"abc", QByteArray("wel"), 0},
         {"d2", "d3"},
         {},
         R"({"epoch":0,"commit":"YWJj","welcome":"d2Vs","added_device_ids":["d2","d3"],"removed_device_ids":[]})"},
    };
    // Every commit post gets seq 1.
    serve({{"POST /api/servers/s1/mls/commits", HttpReply::json(200, R"({"seq":1})")}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int savesBefore = device.vault->saves;
        // _submit is called directly with the CommitOut, added and removed ids of the case.
        auto submit = device->_submit(kServer, c.out, c.added, c.removed);
        EXPECT_TRUE(runTask(std::move(submit)));
        EXPECT_EQ(service.requests().back().body, c.body);
        // Stored before it leaves, and again once merged.
        EXPECT_EQ(device.vault->saves, savesBefore + 2);
    }
}

TEST_F(AdminScripted, ALostRaceDropsTheCommitAndCatchesUp)
{
    // The commit post meets a 409, a lost race.
    serve({{"POST /api/servers/s1/mls/commits", HttpReply::json(409, R"({"error":"The group is at epoch 1"})")}});
    // A real pending commit of this device.
    auto packages = CryptoDevice::create(QStringLiteral("u2/d2")).newKeyPackages(1);
    // A real pending commit on the crypto device, so dropping it can be checked through addMembers
    // below.
    const CommitOut out = device->_device->addMembers(kServer, packages);

    auto submit = device->_submit(kServer, out, {QStringLiteral("d2")}, {});
    // A lost race returns false instead of throwing.
    EXPECT_FALSE(runTask(std::move(submit)));
    // The commit post is followed by a catch-up read of the log from the start.
    EXPECT_EQ(requestLines(service).mid(0, 2),
              (QStringList{"POST /api/servers/s1/mls/commits", "GET /api/servers/s1/mls/messages?after=0&limit=200"}));
    EXPECT_EQ(device->epochOf(kServer), 0);
    // The pending commit was not merged: same epoch, with only this device as member.
    EXPECT_EQ(device->_device->members(kServer), QStringList{QStringLiteral("u1/d1")});

    // Nothing is left pending: the next commit can be built.
    auto again = CryptoDevice::create(QStringLiteral("u2/d3")).newKeyPackages(1);
    // Building another commit succeeds, so the lost one no longer blocks the group.
    EXPECT_NO_THROW(device->_device->addMembers(kServer, again));
}

TEST_F(AdminScripted, AnyOtherFailureDropsTheCommitAndReachesTheCaller)
{
    // A 500 is not a lost race: _submit throws with the service's error message.
    serve({{"POST /api/servers/s1/mls/commits", HttpReply::json(500, R"({"error":"Server fault"})")}});
    auto packages = CryptoDevice::create(QStringLiteral("u2/d2")).newKeyPackages(1);
    const CommitOut out = device->_device->addMembers(kServer, packages);
    auto submit = device->_submit(kServer, out, {QStringLiteral("d2")}, {});
    try {
        runTask(std::move(submit));
        ADD_FAILURE() << "expected ApiException";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 500);
        EXPECT_EQ(e.message(), "Server fault");
    }
    // No catch-up read follows this failure: the commit post is the only request.
    EXPECT_EQ(requestLines(service), QStringList{"POST /api/servers/s1/mls/commits"});
    EXPECT_EQ(device->epochOf(kServer), 0);
    auto again = CryptoDevice::create(QStringLiteral("u2/d3")).newKeyPackages(1);
    // As after a lost race, the failed commit was dropped and a new one can be built.
    EXPECT_NO_THROW(device->_device->addMembers(kServer, again));
}

}  // namespace
}  // namespace velmarth
