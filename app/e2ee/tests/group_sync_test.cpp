// Reading a server's group log: paging, commits, application entries,
// edits and deletions, repair, self-join and the retention purge.

#include "service_paths.h"
#include "e2ee_fixture.h"

#include <QUrlQuery>

#include <algorithm>
#include <limits>
#include <set>

namespace velmarth {
namespace {

using testing::runTask;

// Tests for how the end-to-end encrypted client reads one server's group log "S" from a fake
// service. The fixture starts the client, brings it into the peer's group and accepts the welcome.
// Each test then appends entries with peerSays or appendLog, runs sync, and checks the client's
// cursor, its held messages, the vault saves and the requests the fake service recorded. The cases
// cover paging, entries turned into placeholders or skipped, the Base64 reader, commits and the
// repair path, self-join and the per-channel retention purge. Tests reach into the client's
// internal histories and parked lists directly rather than through its public calls.
const QString kPlaceholder = QStringLiteral("\u26A0 This message couldn't be decrypted.");

// Every test starts with this device holding server "S" at cursor 1 and epoch 1, the state that
// the failed-page and older-epoch tests check against.
class GroupSync : public testing::E2eeTest {
protected:
    // The other member, "u2/d2". Entries it posts carry sender device "d2", and the messages held
    // from them carry author id "u2".
    CryptoDevice peer = CryptoDevice::create("u2/d2");

    void SetUp() override
    {
        // The client is started before the peer's group exists. Accepting welcomes must then join
        // exactly server "S", or no test below has a group to read.
        runTask(e2ee->start());
        joinPeerGroup(peer);
        ASSERT_EQ(runTask(e2ee->acceptWelcomes()), std::vector<QString>{"S"});
    }

    // Lists the "after" value of every page request made so far, in order, and checks that each
    // one asked for 200 entries. Tests slice off the requests made before their own sync.
    std::vector<int64_t> pagesAsked() const
    {
        std::vector<int64_t> after;
        for (const auto& r : service.requestsTo("GET", "/api/servers/S/mls/messages")) {
            const QUrlQuery q(QString::fromLatin1(r.query()));
            EXPECT_EQ(q.queryItemValue("limit"), "200");
            // A missing or non-numeric "after" reads as 0 here.
            after.push_back(q.queryItemValue("after").toLongLong());
        }
        return after;
    }

    // The seq of the last log entry the client has consumed for S. at() throws if the client no
    // longer holds S, so tests that can drop S check hasServer first.
    int64_t cursor() { return e2ee->_histories.at("S").cursor; }
    // Returns a copy, so a vector taken before a sync stays a fair "before" value to compare with.
    std::vector<Message> heldMessages() { return e2ee->_histories.at("S").messages; }
};

TEST_F(GroupSync, ALongLogIsReadInPagesOf200AndSavedOnce)
{
    struct Case {
        int entries;
        std::vector<int64_t> pages;
    };
    // With the cursor at 1, the 450 entries get seqs 2..451. Pages after 1 and after 201 come back
    // full, and the page after 401 holds only 50, so reading stops. The next 200 entries
    // (452..651) fill the page after 451 exactly, so one more page, after 651, is asked for and
    // comes back empty.
    for (const Case& c : {Case{450, {1, 201, 401}}, Case{200, {451, 651}}}) {
        SCOPED_TRACE(c.entries);
        const int64_t start = cursor();
        const size_t messagesBefore = heldMessages().size();
        for (int i = 0; i < c.entries; ++i)
            peerSays(peer, Json{{"type", "message"}, {"text", "n" + std::to_string(i)}, {"channel_id", "c1"}});
        // Requests and saves are counted before the sync, so only this sync's pages and saves are
        // compared.
        const size_t requestsBefore = pagesAsked().size();
        const size_t savesBefore = vault->saves.size();

        EXPECT_TRUE(runTask(e2ee->sync("S")));

        const auto asked = pagesAsked();
        // The cast is needed because iterator arithmetic takes a signed offset while
        // requestsBefore is a size_t.
        EXPECT_EQ(std::vector<int64_t>(asked.begin() + static_cast<long>(requestsBefore), asked.end()), c.pages);
        EXPECT_EQ(cursor(), start + c.entries);
        ASSERT_EQ(heldMessages().size(), messagesBefore + c.entries);
        EXPECT_EQ(heldMessages().back().content, QString::fromStdString("n" + std::to_string(c.entries - 1)));
        // However many pages one sync reads, the vault is written once at its end.
        EXPECT_EQ(vault->saves.size(), savesBefore + 1);
    }
    // Nothing new: nothing changes and nothing is saved.
    const size_t saves = vault->saves.size();
    // sync reports false when no entry was read, and in that case it does not save.
    EXPECT_FALSE(runTask(e2ee->sync("S")));
    EXPECT_EQ(vault->saves.size(), saves);
}

TEST_F(GroupSync, AMessageFromThePeerBecomesAHeldMessage)
{
    // peerSays returns the seq the service gave the entry, and that seq becomes both Message::seq
    // and the suffix of the message id.
    const int64_t seq = peerSays(peer, Json{{"type", "message"}, {"text", "hello"}, {"channel_id", "c1"}});
    const int64_t image = peerSays(
        peer,
        Json{{"type", "image"}, {"attachment", "a1"}, {"key", "S2V5"}, {"w", 640}, {"h", 480}, {"channel_id", "c1"}});
    EXPECT_TRUE(runTask(e2ee->sync("S")));

    // The author name comes from the server's member list, not from the encrypted payload. The
    // creation time is the fixed one used for log entries in this fixture.
    const Message expected{.id = "e2ee-S-" + QString::number(seq),
                           .channelId = "c1",
                           .authorId = "u2",
                           .authorUsername = "bob",
                           .content = "hello",
                           .createdAt = *UtcTime::parse("2027-01-15T08:00:00Z"),
                           .seq = seq,
                           .edited = false,
                           .image = std::nullopt};
    ASSERT_EQ(heldMessages().size(), 2u);
    EXPECT_EQ(heldMessages()[0], expected);
    // An image entry is held as a message with empty text, and its attachment, key and size go
    // into the image field.
    EXPECT_EQ(heldMessages()[1].seq, image);
    EXPECT_EQ(heldMessages()[1].content, "");
    EXPECT_EQ(heldMessages()[1].image, (MessageImage{"a1", "S2V5", 640, 480}));
    // messagesFor filters the held messages by channel.
    EXPECT_EQ(e2ee->messagesFor("S", "c1").size(), 2u);
    EXPECT_TRUE(e2ee->messagesFor("S", "c2").empty());
}

TEST_F(GroupSync, ApplicationEntriesThatCannotBeShownAsSent)
{
    // content set means the entry is held with that text, and kPlaceholder means it is held as an
    // undecryptable placeholder. nullopt means it is skipped entirely.
    struct Case {
        const char* name;
        std::function<Json()> make;
        std::optional<QString> content;  // none: skipped
    };
    // Builds a readable application entry: encrypted by the peer at its current epoch and posted
    // by "d2" to the given channel.
    auto says = [this](const Json& body, const QString& channel = "c1") {
        const QByteArray ct = peer.encrypt("S", testing::payload(body));
        return entry(ct, "application", peer.epoch("S"), "d2", channel);
    };
    const Case cases[] = {
        {"not MLS", [] { return entry("garbage", "application", 1, "d2"); }, kPlaceholder},
        {"data not Base64",
         [] {
             // A well-formed entry whose data field is then replaced with text that is not Base64.
             Json e = entry("x", "application", 1, "d2");
             e["data"] = "%%%";
             return e;
         },
         kPlaceholder},
        {"payload not JSON", [&] { return entry(peer.encrypt("S", "not json"), "application", peer.epoch("S"), "d2"); },
         kPlaceholder},
        {"payload a list", [&] { return entry(peer.encrypt("S", "[1]"), "application", peer.epoch("S"), "d2"); },
         kPlaceholder},
        {"text a number",
         [&] {
             return says(Json{{"type", "message"}, {"text", 5}, {"channel_id", "c1"}});
         },
         kPlaceholder},
        {"image without key",
         [&] {
             return says(Json{{"type", "image"}, {"attachment", "a"}, {"w", 1}, {"h", 1}, {"channel_id", "c1"}});
         },
         kPlaceholder},
        {"type a number",
         [&] {
             return says(Json{{"type", 1}, {"channel_id", "c1"}});
         },
         kPlaceholder},
        {"unknown type",
         [&] {
             return says(Json{{"type", "poll"}, {"channel_id", "c1"}});
         },
         std::nullopt},
        {"other channel in payload",
         [&] {
             return says(Json{{"type", "message"}, {"text", "x"}, {"channel_id", "c2"}});
         },
         std::nullopt},
        {"no channel in payload",
         [&] {
             return says(Json{{"type", "message"}, {"text", "x"}});
         },
         std::nullopt},
        {"no channel on the entry",
         [&] {
             Json e = says(Json{{"type", "message"}, {"text", "x"}, {"channel_id", "c1"}});
             // The payload names c1 but the entry itself names no channel, and that alone makes
             // the client skip it.
             e["channel_id"] = nullptr;
             return e;
         },
         std::nullopt},
        {"from this device",
         [&] {
             Json e = says(Json{{"type", "message"}, {"text", "x"}, {"channel_id", "c1"}});
             // An entry claiming to come from this device is skipped rather than shown a second
             // time.
             e["sender_device_id"] = deviceId().toStdString();
             return e;
         },
         std::nullopt},
        {"time unparsable",
         [&] {
             Json e = says(Json{{"type", "message"}, {"text", "x"}, {"channel_id", "c1"}});
             // The ciphertext decrypts fine, yet an unreadable entry time still yields a
             // placeholder.
             e["created_at"] = "yesterday";
             return e;
         },
         kPlaceholder},
        {"well formed",
         [&] {
             return says(Json{{"type", "message"}, {"text", "fine"}, {"channel_id", "c1"}});
         },
         QStringLiteral("fine")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seq is returned before the sync, so the cursor check can tell whether the client
        // moved past this exact entry.
        const int64_t seq = service.appendLog("S", c.make());
        const size_t before = heldMessages().size();
        EXPECT_TRUE(runTask(e2ee->sync("S")));
        // Shown, placeholder or skipped, the cursor always advances past the entry, so no single
        // bad entry can stall the log.
        EXPECT_EQ(cursor(), seq);
        if (!c.content) {
            EXPECT_EQ(heldMessages().size(), before);
            continue;
        }
        ASSERT_EQ(heldMessages().size(), before + 1);
        const Message m = heldMessages().back();
        EXPECT_EQ(m.content, *c.content);
        EXPECT_EQ(m.id, "e2ee-S-" + QString::number(seq));
        EXPECT_EQ(m.seq, seq);
        EXPECT_EQ(m.channelId, "c1");
        // Placeholders carry no author id and the name "Unknown", since nothing in them can be
        // attributed to a member.
        if (*c.content == kPlaceholder) {
            EXPECT_EQ(m.authorUsername, "Unknown");
            EXPECT_EQ(m.authorId, "");
        }
    }
    // The group is still in step: nothing asked for the group information.
    EXPECT_TRUE(service.requestsTo("GET", "/api/servers/S/mls/group-info").empty());
}

// The log's data fields are decoded without Qt's decoder when they are in
// the form the service writes; what comes out, and what is refused, is
// Qt's answer for every text.
TEST(LogEntryBase64, ReadAsQtsDecoderReadsIt)
{
    // The hand-written texts mix correct padding, missing and excess padding, padding inside or
    // before data, whitespace, a second alphabet, non-ASCII bytes and an unpadded multi-group
    // text.
    std::vector<std::string> texts = {
        "",     "YQ==", "YWI=",     "YWJj", "YR==", "YWJ=",        "A===",   "====", "YQ",       "YQ=",
        "YQ=a", "Y Q=", "YQ==YQ==", "-_8=", "+/8=", "\xc3\xa9YQ=", "YQ\n==", "=YQ=", "YWJjZA==", "YWJjZA"};
    std::string all;
    // Every byte value 0..255 once, so the encoded prefixes below exercise every output character
    // and every padding length.
    for (int i = 0; i < 256; ++i) all += char(i);
    for (size_t n : {1, 2, 3, 100, 255, 256})
        texts.push_back(QByteArray::fromStdString(all.substr(0, n)).toBase64().toStdString());
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Qt's decoder, told to abort on errors, is the reference. An empty optional means Qt
        // refuses the text.
        const auto qt = QByteArray::fromBase64Encoding(QString::fromStdString(text).toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
        const Json object{{"data", text}};
        if (qt) {
            // decodeBase64Field must give the same bytes as Qt for every text Qt accepts, and
            // throw FormatError for every text Qt refuses.
            EXPECT_EQ(e2ee_detail::decodeBase64Field(object, "data"), *qt);
        } else {
            EXPECT_THROW(e2ee_detail::decodeBase64Field(object, "data"), FormatError);
        }
        // The strict decoder may refuse more than Qt does. Anything it does accept must also be
        // accepted by Qt with the same bytes.
        if (auto strict = e2ee_detail::decodeStrictBase64(text)) {
            ASSERT_TRUE(qt);
            EXPECT_EQ(*strict, *qt);
        }
    }
    // Makes sure the strict decoder accepts at least one ordinary padded text, so the loop above
    // is not passing only because it refuses everything.
    EXPECT_TRUE(e2ee_detail::decodeStrictBase64("YWJjZA=="));
    // A missing field, a null and a number are all refused with FormatError, just like undecodable
    // text.
    for (const Json& missing : {Json::object(), Json{{"data", nullptr}}, Json{{"data", 5}}})
        EXPECT_THROW(e2ee_detail::decodeBase64Field(missing, "data"), FormatError);
}

// A page read in one go refuses exactly the entries that reading the log
// one entry per sync refuses, and leaves the same held state and device
// state behind: refusals in the middle of a page, a second member whose name
// needs a member reload, and entries around the page boundary.
TEST_F(GroupSync, APageInOneGoEndsAsTheLogReadEntryByEntry)
{
    CryptoDevice carol = CryptoDevice::create("u3/d3");
    CryptoDevice stranger = CryptoDevice::create("u4/d4");
    // The stranger makes its own unrelated group under the same id "S", so its ciphertext cannot
    // be read in the shared group.
    stranger.createGroup("S");
    const auto says = [](const char* text) { return Json{{"type", "message"}, {"text", text}, {"channel_id", "c1"}}; };
    const auto appendData = [this](const QByteArray& data, const QString& sender, int64_t epoch) {
        return service.appendLog("S", entry(data, "application", epoch, sender));
    };

    std::set<int64_t> refused;
    // With the cursor at 1 these take seqs 2..191. The entries below then run from the commit at
    // 192 to the edit at 201, the last entry of the first page. The delete at 202 opens the second
    // page, followed by 20 more messages up to 222.
    for (int i = 0; i < 190; ++i) peerSays(peer, says("before"));
    // Carol joins; her name is not cached, so her first message reloads the members.
    const std::vector<QByteArray> carolPackages = carol.newKeyPackages(1);
    // The peer adds carol and confirms its own commit before the commit is logged, so the peer's
    // later messages are encrypted at the new epoch.
    CommitOut added = peer.addMembers("S", carolPackages);
    peer.confirmCommit("S");
    service.appendLog("S", entry(added.commit, "commit", added.epoch, QStringLiteral("d2"), std::nullopt));
    carol.join(*added.welcome);
    const int64_t first = peerSays(peer, says("first"));
    const QByteArray replayed = peer.encrypt("S", testing::payload(says("twice")));
    appendData(replayed, "d2", peer.epoch("S"));
    // The same ciphertext posted a second time must be refused, because its message key was used
    // by the first copy.
    refused.insert(appendData(replayed, "d2", peer.epoch("S")));  // a key used up already
    QByteArray damaged = peer.encrypt("S", testing::payload(says("damaged")));
    // Flipping one bit near the end of the ciphertext keeps its layout but stops it from
    // decrypting.
    damaged[damaged.size() - 5] = char(damaged[damaged.size() - 5] ^ 0x40);
    refused.insert(appendData(damaged, "d2", peer.epoch("S")));
    // Posted as "d4" at epoch 0, from the stranger's separate group.
    refused.insert(appendData(stranger.encrypt("S", testing::payload(says("not a member"))), "d4", 0));
    appendData(carol.encrypt("S", testing::payload(says("carol"))), "d3", carol.epoch("S"));
    {
        Json e = entry(peer.encrypt("S", testing::payload(says("not base64"))), "application", peer.epoch("S"), "d2");
        e["data"] = "%%%";
        refused.insert(service.appendLog("S", e));
    }
    {
        // Base64 without its padding, which the decoder still reads.
        Json e = entry(peer.encrypt("S", testing::payload(says("unpadded"))), "application", peer.epoch("S"), "d2");
        // Every trailing '=' is stripped. The test expects this entry to be shown, so it is not
        // added to the refused set.
        std::string data = e["data"].get<std::string>();
        while (!data.empty() && data.back() == '=') data.pop_back();
        e["data"] = data;
        service.appendLog("S", e);
    }
    peerSays(peer, Json{{"type", "edit"}, {"target", first}, {"text", "first, edited"}, {"channel_id", "c1"}});
    // first + 1 is the first copy of "twice", which was accepted, so the delete has a real target.
    peerSays(peer, Json{{"type", "delete"}, {"target", first + 1}, {"channel_id", "c1"}});
    for (int i = 0; i < 20; ++i) peerSays(peer, says("after"));
    ASSERT_GT(service.logs["S"].size(), 200u);

    // The stored vault bytes from before the first sync let the second client start from exactly
    // the same state.
    const QByteArray start = *vault->stored;
    ASSERT_TRUE(runTask(e2ee->sync("S")));
    const std::vector<Message> inOneGo = heldMessages();
    const int64_t cursorInOneGo = cursor();
    const QByteArray savedInOneGo = vault->saves.back();

    // The same device again, from the state it had before, reading one entry per sync.
    e2ee.reset();
    vault->stored = start;
    e2ee = make();
    runTask(e2ee->start());
    // Replaces paging with one entry per request: the first logged entry whose seq is greater than
    // "after", or an empty page once none is left.
    service.overrides["GET /api/servers/S/mls/messages"] = [this](const testing::HttpRequest& r) {
        const int64_t after = QUrlQuery(QString::fromLatin1(r.query())).queryItemValue("after").toLongLong();
        Json page = Json::array();
        for (const Json& e : service.logs["S"])
            if (e["seq"].get<int64_t>() > after) {
                page.push_back(e);
                break;
            }
        return testing::HttpReply::json(200, QByteArray::fromStdString(page.dump()));
    };
    int syncs = 0;
    while (runTask(e2ee->sync("S"))) ++syncs;
    EXPECT_EQ(syncs, int(service.logs["S"].size()) - 1);

    EXPECT_EQ(cursor(), cursorInOneGo);
    EXPECT_EQ(heldMessages(), inOneGo);
    // The last vault bytes must match too, so the device's key state ended up the same after
    // reading both ways.
    EXPECT_EQ(vault->saves.back(), savedInOneGo);
    std::set<int64_t> placeholders;
    for (const Message& m : inOneGo)
        if (m.content == kPlaceholder) placeholders.insert(m.seq);
    // Placeholders appear at exactly the seqs collected in refused. This covers both a refusal
    // left out of one reading and an accepted entry turned into a placeholder.
    EXPECT_EQ(placeholders, refused);
    // Carol is not in the service's member list, so the member reload gives her the fallback name
    // "Unknown user", which differs from the placeholder's "Unknown". Her message must still
    // appear only once.
    const auto carols = std::count_if(inOneGo.begin(), inOneGo.end(), [](const Message& m) {
        return m.authorId == "u3" && m.content == "carol" && m.authorUsername == "Unknown user";
    });
    EXPECT_EQ(carols, 1);
}

TEST_F(GroupSync, AnEntryWithoutAnIntegerSeqEndsTheSyncWithoutMovingPastIt)
{
    peerSays(peer, Json{{"type", "message"}, {"text", "before"}, {"channel_id", "c1"}});
    // Appended straight to the log, skipping appendLog, so it can carry a string seq.
    Json bad = entry("x", "application", 1, "d2");
    bad["seq"] = "three";
    service.logs["S"].push_back(bad);
    const size_t saves = vault->saves.size();
    // The malformed entry ends the sync with FormatError, and the cursor stays before it.
    EXPECT_THROW(runTask(e2ee->sync("S")), FormatError);
    // What came before it is kept and saved.
    EXPECT_EQ(cursor(), 2);
    EXPECT_EQ(heldMessages().size(), 1u);
    EXPECT_EQ(vault->saves.size(), saves + 1);
}

TEST_F(GroupSync, APageRequestThatFailsEndsTheSync)
{
    // Every page request fails with 503.
    service.overrides["GET /api/servers/S/mls/messages"] = [](const testing::HttpRequest&) {
        return testing::HttpReply::json(503, R"({"error":"Busy"})");
    };
    EXPECT_THROW(runTask(e2ee->sync("S")), ApiException);
    // The failed first page leaves the cursor where SetUp put it, so a later sync asks for the
    // same page again.
    EXPECT_EQ(cursor(), 1);
}

TEST_F(GroupSync, CommitsOfAnOlderEpochAreSkippedButPassed)
{
    // Epoch 0 is below the group's epoch 1, so the commit is passed over without being decoded.
    // Otherwise its garbage body would have started a repair.
    const int64_t seq = service.appendLog("S", entry("not a commit", "commit", 0, "d2", std::nullopt));
    EXPECT_TRUE(runTask(e2ee->sync("S")));
    EXPECT_EQ(cursor(), seq);
    // No epoch change and no group-info request, so the skip did not count as falling behind.
    EXPECT_EQ(e2ee->epochOf("S"), 1);
    EXPECT_TRUE(service.requestsTo("GET", "/api/servers/S/mls/group-info").empty());
}

TEST_F(GroupSync, CommitsOfOtherDevicesAreProcessed)
{
    CryptoDevice third = CryptoDevice::create("u3/d3");
    // The peer adds a third device and confirms it, then logs the commit as "d2". This device must
    // process it to read the message that follows.
    CommitOut add = peer.addMembers("S", third.newKeyPackages(1));
    peer.confirmCommit("S");
    service.appendLog("S", entry(add.commit, "commit", add.epoch, "d2", std::nullopt));
    peerSays(peer, Json{{"type", "message"}, {"text", "in epoch 2"}, {"channel_id", "c1"}});

    EXPECT_TRUE(runTask(e2ee->sync("S")));
    EXPECT_EQ(e2ee->epochOf("S"), 2);
    ASSERT_EQ(heldMessages().size(), 1u);
    // The message after the commit only decrypts because the commit moved this device to epoch 2.
    EXPECT_EQ(heldMessages()[0].content, "in epoch 2");
}

TEST_F(GroupSync, ThisDevicesPendingCommitIsConfirmedNotProcessed)
{
    CryptoDevice third = CryptoDevice::create("u3/d3");
    // This device creates the commit itself and leaves it pending, as a send would before the
    // service answers.
    CommitOut add = e2ee->_device->addMembers("S", third.newKeyPackages(1));
    const int64_t seq = service.appendLog("S", entry(add.commit, "commit", add.epoch, deviceId(), std::nullopt));

    // Seeing its own commit in the log, the device confirms the pending commit instead of
    // processing it, and reaches epoch 2 without any repair.
    EXPECT_TRUE(runTask(e2ee->sync("S")));
    EXPECT_EQ(cursor(), seq);
    EXPECT_EQ(e2ee->epochOf("S"), 2);
    EXPECT_TRUE(service.requestsTo("GET", "/api/servers/S/mls/group-info").empty());
}

TEST_F(GroupSync, AnOwnCommitNoLongerPendingMeansTheDeviceFellBehindAndRepairs)
{
    // The commit was accepted but its reply was lost, so it was discarded here.
    e2ee->_histories["S"].messages = {held(1, "u2")};
    CryptoDevice third = CryptoDevice::create("u3/d3");
    CommitOut add = e2ee->_device->addMembers("S", third.newKeyPackages(1));
    // Once the pending commit is discarded, the logged commit can neither be confirmed nor
    // processed by its own author.
    e2ee->_device->discardCommit("S");
    service.appendLog("S", entry(add.commit, "commit", add.epoch, deviceId(), std::nullopt));

    EXPECT_TRUE(runTask(e2ee->sync("S")));
    // Falling behind leads to a repair, which fetches the group information exactly once.
    EXPECT_EQ(service.requestsTo("GET", "/api/servers/S/mls/group-info").size(), 1u);
    // No group information published: not held, history parked.
    EXPECT_FALSE(e2ee->hasServer("S"));
    EXPECT_FALSE(e2ee->_device->hasGroup("S"));
    EXPECT_EQ(e2ee->_parked["S"], (std::vector<Message>{held(1, "u2")}));
    // The parked list is written to the vault as well, so it survives a restart.
    EXPECT_EQ(vault->last()["parked"]["S"].size(), 1u);
}

TEST_F(GroupSync, ACommitRemovingThisDeviceForgetsTheServerAtOnce)
{
    e2ee->_histories["S"].messages = {held(1, "u2")};
    // The peer removes this device, named as user "u1" plus its device id.
    CommitOut remove = peer.removeMembers("S", {"u1/" + deviceId()});
    peer.confirmCommit("S");
    service.appendLog("S", entry(remove.commit, "commit", remove.epoch, "d2", std::nullopt));
    // A message after the removal that this device can no longer read. It must not stop the sync
    // or bring the server back.
    peerSays(peer, Json{{"type", "message"}, {"text", "after"}, {"channel_id", "c1"}});
    const size_t saves = vault->saves.size();

    EXPECT_TRUE(runTask(e2ee->sync("S")));
    EXPECT_FALSE(e2ee->hasServer("S"));
    EXPECT_FALSE(e2ee->_device->hasGroup("S"));
    // Unlike a repair, being removed parks nothing. The history is dropped with the server.
    EXPECT_FALSE(e2ee->_parked.count("S"));
    EXPECT_EQ(vault->saves.size(), saves + 1);
    EXPECT_EQ(vault->last()["servers"], Json::object());
    // Once forgotten, S has nothing left to sync.
    EXPECT_FALSE(runTask(e2ee->sync("S")));
}

TEST_F(GroupSync, EditsApplyOnlyToTheSendersOwnMessagesInThatChannel)
{
    const int64_t mine = peerSays(peer, Json{{"type", "message"}, {"text", "v1"}, {"channel_id", "c1"}});
    runTask(e2ee->sync("S"));
    // A message by u3, seq 90, inserted directly, so the peer can try to edit another author's
    // message.
    e2ee->_histories["S"].messages.push_back(held(90, "u3"));

    peerSays(peer, Json{{"type", "edit"}, {"target", mine}, {"text", "v2"}, {"channel_id", "c1"}});
    // Of these four edits only the first applies. The others target u3's message, use the wrong
    // channel for the peer's own message, or name a seq that is not held.
    peerSays(peer, Json{{"type", "edit"}, {"target", 90}, {"text", "hijacked"}, {"channel_id", "c1"}});
    peerSays(peer, Json{{"type", "edit"}, {"target", mine}, {"text", "elsewhere"}, {"channel_id", "c2"}});
    peerSays(peer, Json{{"type", "edit"}, {"target", 404}, {"text", "absent"}, {"channel_id", "c1"}});
    EXPECT_TRUE(runTask(e2ee->sync("S")));

    ASSERT_EQ(heldMessages().size(), 2u);
    EXPECT_EQ(heldMessages()[0].content, "v2");
    EXPECT_TRUE(heldMessages()[0].edited);
    EXPECT_EQ(heldMessages()[0].authorUsername, "bob");
    // u3's message is unchanged, including its edited flag.
    EXPECT_EQ(heldMessages()[1], held(90, "u3"));
}

TEST_F(GroupSync, DeletionsByOthersThanTheAuthorNeedAFreshOwnerOrAdminRole)
{
    struct Case {
        const char* role;
        bool removed;
    };
    // The role set on the member list decides the outcome. Only admin and owner may delete another
    // author's message.
    for (const Case c : {Case{"member", false}, Case{"admin", true}, Case{"owner", true}}) {
        SCOPED_TRACE(c.role);
        // The seq is taken from the held count so it is never already held. Member's 1000 stays;
        // admin's 1001 is removed, so owner's target is 1001 again.
        const int64_t target = 1000 + static_cast<int64_t>(heldMessages().size());
        e2ee->_histories["S"].messages.push_back(held(target, "u3"));
        // Sets the role on the member entry at index 1 of the service's list.
        service.members["S"][1]["role"] = c.role;
        const size_t memberLoads = service.requestsTo("GET", "/api/servers/S/members").size();
        peerSays(peer, Json{{"type", "delete"}, {"target", target}, {"channel_id", "c1"}});
        runTask(e2ee->sync("S"));
        // Every deletion of another author's message reloads the member list once, so the role
        // checked is the current one rather than a cached one.
        EXPECT_EQ(service.requestsTo("GET", "/api/servers/S/members").size(), memberLoads + 1);
        const auto messages = heldMessages();
        const bool stillHeld =
            std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.seq == target; });
        EXPECT_EQ(stillHeld, !c.removed);
    }

    // The author's own deletion needs no role check.
    const int64_t own = peerSays(peer, Json{{"type", "message"}, {"text", "oops"}, {"channel_id", "c1"}});
    runTask(e2ee->sync("S"));
    service.members["S"][1]["role"] = "member";
    const size_t memberLoads = service.requestsTo("GET", "/api/servers/S/members").size();
    peerSays(peer, Json{{"type", "delete"}, {"target", own}, {"channel_id", "c1"}});
    runTask(e2ee->sync("S"));
    // Deleting one's own message does not reload the member list, and the message is removed even
    // with the "member" role.
    EXPECT_EQ(service.requestsTo("GET", "/api/servers/S/members").size(), memberLoads);
    for (const Message& m : heldMessages()) EXPECT_NE(m.seq, own);
}

// The service vouches only for the device that posted an entry; the MLS
// sender's credential has to name that device, or the entry is not shown
// and does nothing under the name it claims.
TEST_F(GroupSync, ApplicationEntriesWhoseMlsSenderIsNotThePostingDeviceAreNotTakenAtTheirWord)
{
    // A device "u3/d3" in the group, with two messages of u3 held.
    CryptoDevice third = CryptoDevice::create("u3/d3");
    // Adds and confirms "u3/d3" and lets it join, then logs the commit so this device follows it.
    // After this, third can encrypt messages this device can read.
    CommitOut add = peer.addMembers("S", third.newKeyPackages(1));
    peer.confirmCommit("S");
    third.join(*add.welcome);
    service.appendLog("S", entry(add.commit, "commit", add.epoch, "d2", std::nullopt));
    ASSERT_TRUE(runTask(e2ee->sync("S")));
    // Two u3 messages with seqs 1 and 2, targets for the forged edit and delete below.
    e2ee->_histories["S"].messages = {held(1, "u3", "c1", "original"), held(2, "u3", "c1", "keep me")};
    const auto heldBefore = heldMessages();

    struct Case {
        const char* what;
        std::optional<QString> postedBy;  // none: the entry names no device
        Json body;
    };
    const Case cases[] = {
        {"message posted by another device", "d4",
         Json{{"type", "message"}, {"text", "send the money here"}, {"channel_id", "c1"}}},
        {"message posted by another member's device", "d2",
         Json{{"type", "message"}, {"text", "send the money here"}, {"channel_id", "c1"}}},
        {"message posted by no device", std::nullopt,
         Json{{"type", "message"}, {"text", "send the money here"}, {"channel_id", "c1"}}},
        {"message posted by the user id", "u3",
         Json{{"type", "message"}, {"text", "send the money here"}, {"channel_id", "c1"}}},
        {"edit of the named member's message", "d4",
         Json{{"type", "edit"}, {"target", 1}, {"text", "hijacked"}, {"channel_id", "c1"}}},
        {"deletion of the named member's message", "d4", Json{{"type", "delete"}, {"target", 2}, {"channel_id", "c1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case is encrypted by third, so the MLS sender is always "u3/d3". Only the device
        // named on the entry changes.
        Json e = entry(third.encrypt("S", testing::payload(c.body)), "application", third.epoch("S"),
                       c.postedBy.value_or(QString()));
        // For the no-device case the empty name is removed so the field is missing, not empty.
        if (!c.postedBy) e.erase("sender_device_id");
        const int64_t seq = service.appendLog("S", std::move(e));
        const size_t before = heldMessages().size();
        EXPECT_TRUE(runTask(e2ee->sync("S")));
        EXPECT_EQ(cursor(), seq);
        ASSERT_EQ(heldMessages().size(), before + 1);
        const Message m = heldMessages().back();
        EXPECT_EQ(m.content, kPlaceholder);
        EXPECT_EQ(m.authorId, "");
        // The placeholder takes no author from the credential or the entry, so nothing is shown
        // under u3's name.
        EXPECT_EQ(m.authorUsername, "Unknown");
    }
    // The held messages of u3 are as they were.
    const auto shown = heldMessages();
    EXPECT_EQ(std::vector<Message>(shown.begin(), shown.begin() + 2), heldBefore);

    // Posted by the device its credential names, the same entries apply.
    service.members["S"].push_back(Json{{"user_id", "u3"}, {"username", "cy"}, {"role", "member"}});
    const int64_t said = service.appendLog(
        "S",
        entry(third.encrypt("S", testing::payload(Json{{"type", "message"}, {"text", "hi"}, {"channel_id", "c1"}})),
              "application", third.epoch("S"), "d3"));
    for (const Json& body : {Json{{"type", "edit"}, {"target", 1}, {"text", "edited"}, {"channel_id", "c1"}},
                             Json{{"type", "delete"}, {"target", 2}, {"channel_id", "c1"}}})
        service.appendLog("S",
                          entry(third.encrypt("S", testing::payload(body)), "application", third.epoch("S"), "d3"));
    EXPECT_TRUE(runTask(e2ee->sync("S")));
    const auto after = heldMessages();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().content, "edited");
    // Posted by "d3", the edit renames seq 1 and the delete removes seq 2, both without a repair.
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const Message& m) { return m.seq == 2; }));
    EXPECT_EQ(after.back().seq, said);
    EXPECT_EQ(after.back().authorId, "u3");
    EXPECT_EQ(after.back().authorUsername, "cy");
    EXPECT_EQ(after.back().content, "hi");
    EXPECT_TRUE(service.requestsTo("GET", "/api/servers/S/mls/group-info").empty());
}

// A commit whose MLS sender is not the device that posted it cannot be
// applied: the device repairs itself instead of following it.
struct SenderCase {
    const char* what;
    // true: third joins by itself from the peer's group information. false: the peer adds third
    // with key packages.
    bool external;     // an external join of "u3/d3", else the peer's add of it
    // A device id other than the commit's MLS sender ("d3" for an external join, "d2" for the
    // peer's add) makes the commit unusable.
    QString postedBy;  // the entry's "sender_device_id"
    bool applied;
};

// Makes gtest print each case by its description.
void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.what; }

// GroupSync again, with the SenderCase as the parameter, so each case starts from the held state
// SetUp gives.
class CommitSenders : public GroupSync, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(CommitSenders, AreTheDevicesThatPostedThem)
{
    const SenderCase& c = GetParam();
    SCOPED_TRACE(c.what);
    // A held message, so the repair branch can show that it was parked.
    e2ee->_histories["S"].messages = {held(1, "u2")};
    CryptoDevice third = CryptoDevice::create("u3/d3");
    const CommitOut commit =
        c.external ? third.joinExternal(peer.groupInfo("S")) : peer.addMembers("S", third.newKeyPackages(1));
    // Logged at the commit's epoch under the case's device id, with no channel.
    const int64_t seq = service.appendLog("S", entry(commit.commit, "commit", commit.epoch, c.postedBy, std::nullopt));

    EXPECT_TRUE(runTask(e2ee->sync("S")));
    const size_t infoRequests = service.requestsTo("GET", "/api/servers/S/mls/group-info").size();
    if (c.applied) {
        EXPECT_EQ(infoRequests, 0u);
        EXPECT_EQ(cursor(), seq);
        EXPECT_EQ(e2ee->epochOf("S"), 2);
        // Applied means epoch 2 with "u3/d3" in the member list, and no group-info request.
        EXPECT_TRUE(e2ee->_device->members("S").contains("u3/d3"));
    } else {
        // The repair: the group is dropped and re-joined (no group
        // information is published here, so it stays out), the history parked.
        EXPECT_EQ(infoRequests, 1u);
        EXPECT_FALSE(e2ee->hasServer("S"));
        EXPECT_FALSE(e2ee->_device->hasGroup("S"));
        EXPECT_EQ(e2ee->_parked["S"], (std::vector<Message>{held(1, "u2")}));
    }
}

// Two cases apply (each commit posted by the device that made it), and three are refused under a
// device id not their own.
INSTANTIATE_TEST_SUITE_P(GroupSync, CommitSenders,
                         ::testing::Values(SenderCase{"external join by the device it names", true, "d3", true},
                                           SenderCase{"external join under another device's name", true, "d4", false},
                                           SenderCase{"external join under another member's device", true, "d2", false},
                                           SenderCase{"member's commit by its own device", false, "d2", true},
                                           SenderCase{"member's commit posted by another device", false, "d4", false}));

TEST_F(GroupSync, ARepairParksTheHistoryAndPutsItBackInFrontAfterTheRejoin)
{
    peerSays(peer, Json{{"type", "message"}, {"text", "one"}, {"channel_id", "c1"}});
    peerSays(peer, Json{{"type", "message"}, {"text", "two"}, {"channel_id", "c1"}});
    runTask(e2ee->sync("S"));
    const auto before = heldMessages();
    ASSERT_EQ(before.size(), 2u);

    // A commit of the current epoch that cannot be applied.
    service.appendLog("S", entry("not a commit", "commit", e2ee->epochOf("S"), "d2", std::nullopt));
    // This time group information is published, so the repair's external re-join can succeed.
    service.groupInfo["S"] = peer.groupInfo("S");
    EXPECT_TRUE(runTask(e2ee->sync("S")));

    ASSERT_TRUE(e2ee->hasServer("S"));
    // The re-join's commit is logged last. The cursor starts at that commit, and the parked
    // messages come back in front.
    const int64_t joinSeq = service.logs["S"].back()["seq"].get<int64_t>();
    EXPECT_EQ(cursor(), joinSeq);
    EXPECT_EQ(heldMessages(), before);
    EXPECT_FALSE(e2ee->_parked.count("S"));

    // The peer follows the external commit; what it says next lands behind.
    peer.process("S", service.selfJoins["S"]);
    peerSays(peer, Json{{"type", "message"}, {"text", "three"}, {"channel_id", "c1"}});
    EXPECT_TRUE(runTask(e2ee->sync("S")));
    ASSERT_EQ(heldMessages().size(), 3u);
    EXPECT_EQ(heldMessages()[2].content, "three");
    // After the repair both devices are at the same epoch.
    EXPECT_EQ(e2ee->epochOf("S"), peer.epoch("S"));
}

TEST_F(GroupSync, AHeldServerWithoutItsGroupIsRepaired)
{
    // The server is still held while the device has lost its group, so the next sync repairs it.
    e2ee->_device->deleteGroup("S");
    EXPECT_TRUE(runTask(e2ee->sync("S")));
    EXPECT_EQ(service.requestsTo("GET", "/api/servers/S/mls/group-info").size(), 1u);
    EXPECT_FALSE(e2ee->hasServer("S"));
    // Nothing was held, yet the server keeps its (empty) parked list for a later re-join.
    ASSERT_TRUE(e2ee->_parked.count("S"));
    // A server repaired with nothing held still keeps an empty parked list, and the vault records
    // it.
    EXPECT_TRUE(e2ee->_parked.at("S").empty());
    EXPECT_EQ(vault->last()["parked"], (Json{{"S", Json::array()}}));
}

TEST_F(GroupSync, SelfJoinAnswers)
{
    // Held: nothing to do.
    EXPECT_TRUE(runTask(e2ee->selfJoin("S")));
    EXPECT_TRUE(service.requestsTo("GET", "/api/servers/S/mls/group-info").empty());

    // Nothing published.
    runTask(e2ee->forgetServer("S"));
    EXPECT_FALSE(runTask(e2ee->selfJoin("S")));

    // Refused: the group made for it is dropped again.
    service.groupInfo["S"] = peer.groupInfo("S");
    service.overrides["POST /api/servers/S/mls/self-join"] = [](const testing::HttpRequest&) {
        // A 409 from the service is a refusal: selfJoin returns false instead of throwing.
        return testing::HttpReply::json(409, R"({"error":"The group is at epoch 9"})");
    };
    const size_t saves = vault->saves.size();
    EXPECT_FALSE(runTask(e2ee->selfJoin("S")));
    EXPECT_FALSE(e2ee->_device->hasGroup("S"));
    // The refusal costs two saves: one when the group is made for the join, one when it is dropped
    // again.
    EXPECT_EQ(vault->saves.size(), saves + 2);  // after the join, after dropping it

    // Another failure reaches the caller, also with the group dropped.
    service.overrides["POST /api/servers/S/mls/self-join"] = [](const testing::HttpRequest&) {
        return testing::HttpReply::json(500, R"({"error":"Oops"})");
    };
    // Other failures, such as this 500, throw ApiException, but the group is still dropped.
    EXPECT_THROW(runTask(e2ee->selfJoin("S")), ApiException);
    EXPECT_FALSE(e2ee->_device->hasGroup("S"));

    // Accepted: held from the commit's entry on.
    service.overrides.clear();
    // A parked history, so the successful join can be seen putting it back.
    e2ee->_parked["S"] = {held(1, "u2")};
    EXPECT_TRUE(runTask(e2ee->selfJoin("S")));
    EXPECT_EQ(cursor(), service.logs["S"].back()["seq"].get<int64_t>());
    EXPECT_EQ(heldMessages(), (std::vector<Message>{held(1, "u2")}));
    // The self-join request body carries only the commit.
    const Json body = parseJson(service.requestsTo("POST", "/api/servers/S/mls/self-join").back().body.toStdString());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains("commit"));
}

TEST_F(GroupSync, PurgeDropsWhatOutlivedItsChannelsPeriodOnly)
{
    const UtcTime now = clock->now();
    // Builds a held message in the given channel, created the given number of seconds before the
    // clock's current time.
    auto at = [&](int64_t seq, const char* channel, int64_t secondsAgo) {
        Message m = held(seq, "u2", channel);
        m.createdAt = UtcTime::fromMicros(now.micros() - secondsAgo * 1'000'000);
        return m;
    };
    // For c1 with a 3600 s period: seq 1 at 3601 s is purged, seq 2 at 3599 s is kept, and seq 4
    // at exactly 3600 s is kept too. Seq 3 is in c2, which has no period.
    e2ee->_histories["S"].messages = {at(1, "c1", 3601), at(2, "c1", 3599), at(3, "c2", 99999), at(4, "c1", 3600)};
    // A second history, T, with cursor 5 and a c9 message, which no period reaches.
    e2ee->_histories["T"] = {5, {held(1, "u2", "c9")}};

    // Without any periods nothing is purged, and the set of changed servers is empty.
    EXPECT_TRUE(runTask(e2ee->purgeExpired({})).empty());
    const size_t saves = vault->saves.size();
    const auto changed = runTask(e2ee->purgeExpired({{"c1", 3600}}));

    // Only servers that lost a message are reported, and the purge saves once in all.
    EXPECT_EQ(changed, (std::set<QString>{"S"}));
    EXPECT_EQ(heldMessages(), (std::vector<Message>{at(2, "c1", 3599), at(3, "c2", 99999), at(4, "c1", 3600)}));
    EXPECT_EQ(e2ee->_histories["T"].messages.size(), 1u);
    EXPECT_EQ(vault->saves.size(), saves + 1);

    // A second purge with the same period finds nothing, reports nothing and does not save.
    EXPECT_TRUE(runTask(e2ee->purgeExpired({{"c1", 3600}})).empty());
    EXPECT_EQ(vault->saves.size(), saves + 1);
}

// A period of 0 means "keep", and one that reaches back further than the
// clock can count purges nothing; neither may purge everything.
TEST_F(GroupSync, PurgeOfZeroOrPeriodsTooLongForTheClockKeepsEverything)
{
    // Every case starts from the same four messages in c1, created 0 s, 1 s, 3601 s and about a
    // century before the clock's current time.
    const int64_t now = clock->now().micros();
    auto at = [&](int64_t seq, int64_t secondsAgo) {
        Message m = held(seq, "u2");
        m.createdAt = UtcTime::fromMicros(now - secondsAgo * 1'000'000);
        return m;
    };
    // Only the hour case purges anything: seqs 3 and 4 are older than 3600 s.
    const std::vector<Message> all = {at(1, 0), at(2, 1), at(3, 3601), at(4, 3'155'760'000)};  // 4: a century ago
    struct Case {
        const char* name;
        int64_t seconds;
        std::vector<int64_t> kept;
    };
    const Case cases[] = {
        {"zero (keep)", 0, {1, 2, 3, 4}},
        {"an hour", 3600, {1, 2}},
        {"10^13 seconds", 10'000'000'000'000, {1, 2, 3, 4}},
        {"the largest period", std::numeric_limits<int64_t>::max(), {1, 2, 3, 4}},
        {"just within the clock's reach", std::numeric_limits<int64_t>::max() / 1'000'000, {1, 2, 3, 4}},
        {"negative", -1, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2ee->_histories["S"].messages = all;
        // Each case sets only c1's period and resets the history first, so no case depends on the
        // one before.
        runTask(e2ee->purgeExpired({{"c1", c.seconds}}));
        std::vector<int64_t> kept;
        for (const Message& m : heldMessages()) kept.push_back(m.seq);
        EXPECT_EQ(kept, c.kept);
    }
}

}  // namespace
}  // namespace velmarth
