// Two and three users of one local service, each with a real E2ee: the
// owner creates the group, admin work adds the others' devices, and texts,
// images, edits, deletions, presence and voice keys travel between them.

#include "e2ee_send_test_support.h"

#include "devserver_process.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using devserver::testing::DevServerProcess;
using testing::Device;
using testing::e2eeFailureOf;
using testing::runTask;

// Runs the task to completion through runTask, allowing it at most 20 seconds. Every service round
// trip in this fixture goes through here, so a hung request is bounded instead of blocking the
// suite.
template <typename T>
T await(QCoro::Task<T> task)
{
    return runTask(std::move(task), std::chrono::seconds(20));
}

// Each test starts its own DevServerProcess with ann signed up by the service's invite token. Her
// first server is taken as serverId and its channels are read. Her group for that server exists
// before the test body runs, which is why later tests can expect epoch 0 and a published join kit
// at epoch 0.
class E2eeSendE2e : public ::testing::Test {
protected:
    // Lives as long as the fixture, so every device a test creates talks to the same service
    // instance.
    DevServerProcess service;
    // The first user, whose admin work adds every later member. Many helpers post with her
    // credentials.
    std::unique_ptr<Device> ann;
    QString serverId;
    // SetUp fills this and voiceChannel from the server detail. A channel of kind "text" goes here
    // and any other kind goes to voiceChannel; if several share a kind, the last one listed wins.
    QString textChannel;
    QString voiceChannel;

    void SetUp() override
    {
        testing::ensureCryptoLib();
        // ASSERT_TRUE inside SetUp stops the test at once when the service fails to start, and
        // prints the service's own error text.
        ASSERT_TRUE(service.start()) << service.error().toStdString();
        ann = signUp(QStringLiteral("ann"), service.inviteToken());
        const Json servers = await(ann->api.get(QStringLiteral("/servers")));
        // at(0) requires the registration to have left ann with at least one server; if the list
        // is empty, at throws and SetUp fails.
        serverId = QString::fromStdString(servers.at(0).at("id").get<std::string>());
        const Json detail = await(ann->api.get(path()));
        for (const Json& channel : detail.at("channels")) {
            const QString id = QString::fromStdString(channel.at("id").get<std::string>());
            (channel.at("kind") == "text" ? textChannel : voiceChannel) = id;
        }
        // The group is created only after serverId is known. Tests that count epochs from 0 rely
        // on this being the only commit before they run.
        await(ann->e2ee->createGroup(serverId));
    }

    // Joins the server prefix and the rest, e.g. path("/invites") gives
    // "/servers/<serverId>/invites". With no argument it is the server's own path.
    QString path(const QString& rest = {}) const { return QStringLiteral("/servers/") + serverId + rest; }

    // Registers an account with an invite token and starts its encryption.
    std::unique_ptr<Device> signUp(const QString& name, const QString& invite)
    {
        // The device's API client points at the origin of the local service started in SetUp.
        auto device = std::make_unique<Device>(service.origin().toString());
        Json body = Json::object();
        body["username"] = name.toStdString();
        // The password is derived from the name, e.g. "bob" gives "bob-password", so no test needs
        // to store it.
        body["password"] = (name + QStringLiteral("-password")).toStdString();
        body["invite"] = invite.toStdString();
        body["accept_terms"] = true;
        const Json session = await(device->api.post(QStringLiteral("/auth/register"), body));
        // The session token must be set before /me is read and before MlsE2ee is built, because
        // both use device->api.
        device->api.token = QString::fromStdString(session.at("token").get<std::string>());
        device->user = User::fromJson(await(device->api.get(QStringLiteral("/me"))));
        // The encryption object shares the device's API client, vault, user and clock, so what it
        // saves and sends shows up in those same objects for the tests to inspect.
        device->e2ee = std::make_shared<MlsE2ee>(device->api, QString::fromLatin1(MlsE2ee::kDeviceName), device->vault,
                                                 device->user, device->clock);
        // Started before it is returned, so every device a test gets has already run start() and
        // has a device id for identityOf.
        await(device->e2ee->start());
        return device;
    }

    // A new member by ann's invite, pending until ann's admin work adds its
    // device; it then joins by the welcome.
    std::unique_ptr<Device> invited(const QString& name)
    {
        // The invite belongs to ann. Signing up with its token makes the new user a server member
        // whose device still waits to be added to the group.
        const Json created = await(ann->api.post(path(QStringLiteral("/invites")), Json::object()));
        auto device = signUp(name, QString::fromStdString(created.at("token").get<std::string>()));
        return device;
    }

    // The order matters: sign-up puts the new device in the pending additions, ann's admin work
    // commits it and produces a welcome, and only then can the new device accept that welcome. The
    // check expects the welcome list to name exactly this server.
    std::unique_ptr<Device> joined(const QString& name)
    {
        auto device = invited(name);
        await(ann->e2ee->adminWork(serverId));
        const auto servers = await(device->e2ee->acceptWelcomes());
        EXPECT_EQ(servers, std::vector<QString>{serverId});
        return device;
    }

    // An MLS identity in the form "<userId>/<deviceId>". It dereferences deviceId(), so the device
    // must have been started.
    QString identityOf(const Device& d) const { return d.user.id + u'/' + *d.e2ee->deviceId(); }

    // Posts to the service's test hooks under "/test/<name>", always with ann's credentials.
    void hook(const QString& name, Json body) { await(ann->api.post(QStringLiteral("/test/") + name, body)); }

    // The next request of this method and path is answered with `status`.
    void force(const char* method, const QString& apiPath, int status)
    {
        // The body tells the service which request to answer and how. "/api" is prefixed because
        // the hook matches the full request path, while ApiClient paths are given without that
        // prefix. For example, force("DELETE", path("/mls/messages/3"), 404) answers that one
        // request with 404 and the body {"error":"forced"}.
        Json body = Json::object();
        body["method"] = method;
        body["path"] = (QStringLiteral("/api") + apiPath).toStdString();
        body["status"] = status;
        body["body"] = Json{{"error", "forced"}};
        hook(QStringLiteral("force"), body);
    }

    // Reads the group's log through reader's own API client, with only the entries after the
    // `after` seq. The default 0 reads from the start.
    Json log(Device& reader, int64_t after = 0)
    {
        ApiClient::Query query{{QStringLiteral("after"), QString::number(after)}};
        return await(reader.api.get(path(QStringLiteral("/mls/messages")), query));
    }

    // Goes through the device's encryption object and returns only the messages it holds for
    // serverId's text channel.
    std::vector<Message> messages(Device& d) { return d->messagesFor(serverId, textChannel); }

    // Returns the first held message whose content equals the text exactly, or nothing. After an
    // edit, a test must search by the new text.
    std::optional<Message> find(Device& d, const QString& content)
    {
        for (const Message& m : messages(d))
            if (m.content == content) return m;
        return std::nullopt;
    }

    // A ticket of the service's image check for one upload.
    QString ticket(Device& d, const QByteArray& jpeg)
    {
        // The image is sent Base64-encoded in JSON, together with the text channel. The ticket
        // that comes back is what sendImage needs for its upload.
        Json body = Json::object();
        body["channel_id"] = textChannel.toStdString();
        body["image"] = jpeg.toBase64().toStdString();
        const Json reply = await(d.api.post(path(QStringLiteral("/images/check")), body));
        return QString::fromStdString(reply.at("ticket").get<std::string>());
    }

    // The plaintext of the newest log entry, read by `reader`'s device
    // directly; its cursor then moves past the entry.
    QByteArray newestPlaintext(Device& reader)
    {
        // Reads only the entries after reader's own history cursor, so the newest entry is the one
        // just posted. back() requires at least one such entry.
        const Json entries = log(reader, reader->_histories.at(serverId).cursor);
        const Json& entry = entries.back();
        const QByteArray data = QByteArray::fromBase64(QByteArray::fromStdString(entry.at("data").get<std::string>()));
        // Processed on the raw crypto device, bypassing MlsE2ee's handling of the log, so the test
        // sees the exact payload bytes the sender encrypted.
        const Processed processed = reader->_device->process(serverId, data);
        EXPECT_EQ(processed.kind, "application");
        // The cursor must move past the entry: the group state has already consumed it, and a
        // later sync that processed it again would not match.
        reader->_histories.at(serverId).cursor = entry.at("seq").get<int64_t>();
        return processed.data;
    }
};

// Checks the sender's own copy field by field, then the receiver's copy, and finally that no log
// entry contains either plaintext.
TEST_F(E2eeSendE2e, TextsTravelBothWaysAndTheServiceSeesOnlyCiphertext)
{
    auto bob = joined(QStringLiteral("bob"));

    await(ann->e2ee->send(serverId, textChannel, QStringLiteral("hello bob, from ann")));
    const auto own = find(*ann, QStringLiteral("hello bob, from ann"));
    ASSERT_TRUE(own);
    const Json entries = log(*ann);
    // The newest entry in the log is ann's post. Its seq must be what her local copy holds.
    const int64_t seq = entries.back().at("seq").get<int64_t>();
    EXPECT_EQ(own->seq, seq);
    // Message ids are built from server and seq; for example, server "s" with seq 3 gives
    // "e2ee-s-3". The receiver's copy must carry the same id.
    EXPECT_EQ(own->id, QStringLiteral("e2ee-%1-%2").arg(serverId).arg(seq));
    EXPECT_EQ(own->authorId, ann->user.id);
    EXPECT_EQ(own->authorUsername, "ann");
    EXPECT_EQ(own->channelId, textChannel);
    // The creation time of the sender's own copy comes from her device's clock, not from the
    // service.
    EXPECT_EQ(own->createdAt, ann->clock->now());
    EXPECT_FALSE(own->edited);

    // sync returns true here; only after it does bob hold ann's message.
    EXPECT_TRUE(await(bob->e2ee->sync(serverId)));
    const auto received = find(*bob, QStringLiteral("hello bob, from ann"));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->id, own->id);
    EXPECT_EQ(received->authorId, ann->user.id);
    EXPECT_EQ(received->authorUsername, "ann");

    await(bob->e2ee->send(serverId, textChannel, QStringLiteral("hi ann")));
    EXPECT_TRUE(await(ann->e2ee->sync(serverId)));
    const auto reply = find(*ann, QStringLiteral("hi ann"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->authorUsername, "bob");

    // Every entry is decoded from Base64 and searched for fragments of both texts. A hit would
    // mean plaintext reached the service.
    for (const Json& entry : log(*ann)) {
        const std::string data = entry.at("data").get<std::string>();
        const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(data));
        EXPECT_FALSE(raw.contains("hello bob")) << entry.dump();
        EXPECT_FALSE(raw.contains("hi ann")) << entry.dump();
    }
}

TEST_F(E2eeSendE2e, PayloadsArePostedWithTheirKeysInOrder)
{
    // After joining, bob syncs so that his history cursor is past the commits. newestPlaintext
    // then reads only the message entries that follow.
    auto bob = joined(QStringLiteral("bob"));
    await(bob->e2ee->sync(serverId));

    await(ann->e2ee->send(serverId, textChannel, QStringLiteral("exact \"text\" ✓")));
    // Exact bytes: key order type, text, channel_id, the escaped quotes and the UTF-8 check mark
    // must all be posted as written.
    EXPECT_EQ(
        newestPlaintext(*bob),
        QStringLiteral(R"({"type":"message","text":"exact \"text\" ✓","channel_id":"%1"})").arg(textChannel).toUtf8());

    // 300 identical bytes are enough for the service's image check and the upload.
    const QByteArray jpeg(300, '\x5a');
    const MessageImage image = await(ann->e2ee->sendImage(serverId, textChannel, jpeg, 640, 480, ticket(*ann, jpeg)));
    const Json payload = Json::parse(newestPlaintext(*bob).toStdString());
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this check depends on Json keeping the parsed key
    // order.
    for (const auto& item : payload.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "attachment", "key", "w", "h", "channel_id"}));
    EXPECT_EQ(payload.at("type"), "image");
    EXPECT_EQ(payload.at("attachment"), image.attachment.toStdString());
    // The Base64 key in the payload must decode to exactly 32 bytes.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(payload.at("key").get<std::string>())).size(), 32);
    EXPECT_EQ(payload.at("w"), 640);
    EXPECT_EQ(payload.at("h"), 480);
}

TEST_F(E2eeSendE2e, ImagesAreSealedUploadedAndOpenedOnTheOtherDevice)
{
    auto bob = joined(QStringLiteral("bob"));
    QByteArray jpeg;
    // 5000 bytes that vary (i = 0, 1, 2, 3 gives 0, 7, 14, 21), so a 64-byte slice of them turning
    // up in the ciphertext by chance is very unlikely.
    for (int i = 0; i < 5000; ++i) jpeg.append(char(i * 7 % 251));

    const MessageImage image = await(ann->e2ee->sendImage(serverId, textChannel, jpeg, 320, 200, ticket(*ann, jpeg)));
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 200);
    // The newest held message is ann's image message. It must carry the same MessageImage that
    // sendImage returned.
    const auto own = messages(*ann).back();
    EXPECT_EQ(own.image, image);
    // An image message carries no text content.
    EXPECT_TRUE(own.content.isEmpty());

    const QString attachmentPath = path(QStringLiteral("/attachments/") + image.attachment);
    const QByteArray stored = await(ann->api.getBytes(attachmentPath));
    // The stored attachment differs from the JPEG and contains none of its bytes 100 to 163, so
    // only sealed data reached the service.
    EXPECT_NE(stored, jpeg);
    EXPECT_FALSE(stored.contains(jpeg.mid(100, 64)));

    await(bob->e2ee->sync(serverId));
    const auto received = messages(*bob).back();
    ASSERT_TRUE(received.image);
    EXPECT_EQ(*received.image, image);
    // openImage must download and open the attachment back into exactly the original bytes.
    EXPECT_EQ(await(bob->e2ee->openImage(serverId, *received.image)), jpeg);

    // Deleting the message takes the attachment with it.
    await(ann->e2ee->deleteMessage(serverId, own));
    // The author's own copy is gone as soon as deleteMessage returns, before any sync.
    EXPECT_TRUE(messages(*ann).empty());
    // The attachment was removed with the message, so even another member's download must fail
    // with 404.
    try {
        await(bob->api.getBytes(attachmentPath));
        ADD_FAILURE() << "the attachment is still there";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 404);
    }
    await(bob->e2ee->sync(serverId));
    EXPECT_TRUE(messages(*bob).empty());
}

// ann is owner and bob is a member. Each side ends up holding the other's message, which the
// checks below use as targets.
TEST_F(E2eeSendE2e, EditsAndDeletionsFollowAuthorshipAndRoles)
{
    auto bob = joined(QStringLiteral("bob"));
    await(ann->e2ee->send(serverId, textChannel, QStringLiteral("ann's words")));
    await(bob->e2ee->sync(serverId));
    await(bob->e2ee->send(serverId, textChannel, QStringLiteral("bob's words")));
    await(ann->e2ee->sync(serverId));
    // find is dereferenced directly; both messages were made to arrive by the syncs above.
    const Message annsOnBob = *find(*bob, QStringLiteral("ann's words"));
    const Message bobsOnAnn = *find(*ann, QStringLiteral("bob's words"));
    // The log's length before the refusals. It is compared again to prove that nothing was posted.
    const size_t logLength = log(*ann).size();

    // Refused before anything is posted.
    EXPECT_EQ(e2eeFailureOf([&] { await(bob->e2ee->editMessage(serverId, annsOnBob, QStringLiteral("x"))); }),
              "You can only edit your own messages");
    EXPECT_EQ(e2eeFailureOf([&] { await(bob->e2ee->deleteMessage(serverId, annsOnBob)); }),
              "You can't delete other people's messages");
    // Still the same length: both refusals came before any post.
    EXPECT_EQ(log(*ann).size(), logLength);

    // The author's edit reaches the other device.
    const Message annsOwn = *find(*ann, QStringLiteral("ann's words"));
    await(ann->e2ee->editMessage(serverId, annsOwn, QStringLiteral("ann's better words")));
    const auto edited = find(*ann, QStringLiteral("ann's better words"));
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->edited);
    // An edit keeps the message's id, so every device replaces its copy instead of adding one.
    EXPECT_EQ(edited->id, annsOwn.id);
    await(bob->e2ee->sync(serverId));
    const auto editedOnBob = find(*bob, QStringLiteral("ann's better words"));
    ASSERT_TRUE(editedOnBob);
    EXPECT_TRUE(editedOnBob->edited);

    // The owner may delete a member's message; its log entry goes too.
    await(ann->e2ee->deleteMessage(serverId, bobsOnAnn));
    EXPECT_FALSE(find(*ann, QStringLiteral("bob's words")));
    // The deleted message's seq may no longer appear anywhere in the log.
    for (const Json& entry : log(*ann)) EXPECT_NE(entry.at("seq").get<int64_t>(), bobsOnAnn.seq);
    await(bob->e2ee->sync(serverId));
    EXPECT_FALSE(find(*bob, QStringLiteral("bob's words")));

    // A member deletes their own.
    await(bob->e2ee->send(serverId, textChannel, QStringLiteral("bob again")));
    await(bob->e2ee->deleteMessage(serverId, *find(*bob, QStringLiteral("bob again"))));
    EXPECT_FALSE(find(*bob, QStringLiteral("bob again")));
    await(ann->e2ee->sync(serverId));
    EXPECT_FALSE(find(*ann, QStringLiteral("bob again")));
}

// Deleting one's own message also deletes its log entry. A 404 on that clean-up means the entry is
// already gone and counts as success; a 500 reaches the caller. In both cases the local copy must
// be gone and the vault saved.
TEST_F(E2eeSendE2e, ADeletionDropsTheLocalCopyWhateverTheCleanUpMeets)
{
    struct Case {
        int entryStatus;
        // nullopt means deleteMessage is expected to succeed.
        std::optional<int> failure;  // the status the caller sees
    };
    // Two cases: a forced 404 with no failure, and a forced 500 that the caller sees as 500.
    for (const Case& c : {Case{404, std::nullopt}, Case{500, 500}}) {
        SCOPED_TRACE(c.entryStatus);
        const QString text = QStringLiteral("short-lived %1").arg(c.entryStatus);
        await(ann->e2ee->send(serverId, textChannel, text));
        const Message own = *find(*ann, text);
        // Forces the answer to the clean-up request for this message's own log entry, which is
        // addressed by its seq.
        force("DELETE", path(QStringLiteral("/mls/messages/%1").arg(own.seq)), c.entryStatus);
        std::optional<int> failure;
        try {
            await(ann->e2ee->deleteMessage(serverId, own));
        } catch (const ApiException& e) {
            failure = e.statusCode();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_FALSE(find(*ann, text));
        // The vault still holds a non-empty file for ann, so the deletion's state was saved even
        // when the clean-up failed.
        EXPECT_FALSE(ann->vault->files.at(ann->user.id).isEmpty());
    }
}

// The service stores each post, holds its reply back and then drops the
// connection: the sender learns from the log that it arrived.
TEST_F(E2eeSendE2e, APostWhoseReplyIsLostIsHeldOnceAtTheServicesNumber)
{
    // Both devices sync first, so the log's commit entries are behind them and only the posts
    // below matter.
    auto bob = joined(QStringLiteral("bob"));
    await(ann->e2ee->sync(serverId));
    await(bob->e2ee->sync(serverId));
    const QString annsDevice = *ann->e2ee->deviceId();
    // Every post of ann's that the log holds, by its seq.
    const auto annsPosts = [&] {
        std::vector<int64_t> seqs;
        for (const Json& entry : log(*bob))
            if (entry.at("kind") != "commit" && entry.at("sender_device_id") == annsDevice.toStdString())
                seqs.push_back(entry.at("seq").get<int64_t>());
        return seqs;
    };
    // Asks the service to delay the next message post by 20 ms and then cut the connection, after
    // storing it, so ann never sees the reply.
    const auto cutOffNextPost = [&] {
        Json body = Json::object();
        body["method"] = "POST";
        body["path"] = (QStringLiteral("/api") + path(QStringLiteral("/mls/messages"))).toStdString();
        body["delay_ms"] = 20;
        body["cut_off"] = true;
        hook(QStringLiteral("force"), body);
    };
    const auto texts = [&](Device& d) {
        QStringList out;
        for (const Message& m : messages(d)) out << m.content;
        return out;
    };

    // Armed just before the send, so only this post is cut off.
    cutOffNextPost();
    await(ann->e2ee->send(serverId, textChannel, QStringLiteral("said once")));
    // Exactly one entry: the lost reply did not lead to the post being sent twice.
    ASSERT_EQ(annsPosts().size(), 1u);
    const std::vector<Message> held = messages(*ann);
    ASSERT_EQ(texts(*ann), QStringList{"said once"});
    // The held copy takes the seq the service gave the entry, even though the reply carrying it
    // was lost.
    EXPECT_EQ(held[0].seq, annsPosts()[0]);
    EXPECT_EQ(held[0].id, MlsE2ee::_messageId(serverId, annsPosts()[0]));
    EXPECT_EQ(held[0].authorId, ann->user.id);
    await(bob->e2ee->sync(serverId));
    EXPECT_EQ(texts(*bob), QStringList{"said once"});
    // A later sync skips the entry as the sender's own.
    await(ann->e2ee->sync(serverId));
    EXPECT_EQ(texts(*ann), QStringList{"said once"});

    cutOffNextPost();
    await(ann->e2ee->editMessage(serverId, held[0], QStringLiteral("said better")));
    // The edit is a second post. Its reply was also cut off, yet it counts once.
    EXPECT_EQ(annsPosts().size(), 2u);
    EXPECT_EQ(texts(*ann), QStringList{"said better"});
    EXPECT_TRUE(messages(*ann)[0].edited);
    await(bob->e2ee->sync(serverId));
    EXPECT_EQ(texts(*bob), QStringList{"said better"});

    cutOffNextPost();
    await(ann->e2ee->deleteMessage(serverId, messages(*ann)[0]));
    EXPECT_EQ(annsPosts().size(), 2u);  // the deleted message's entry went, the deletion's stays
    EXPECT_TRUE(messages(*ann).empty());
    await(bob->e2ee->sync(serverId));
    EXPECT_TRUE(messages(*bob).empty());

    // Nothing is left waiting for an answer.
    EXPECT_TRUE(ann->e2ee->_unconfirmed.empty());
}

// Removes bob's device from the group by a commit ann builds directly and submits as a removal.
// bob is left a member at the service, so he can still read the log.
TEST_F(E2eeSendE2e, ASendAfterBeingRemovedFailsWithYouWereRemoved)
{
    auto bob = joined(QStringLiteral("bob"));
    // Bob stays a member at the service, so he can still read the log that
    // tells him his device left the group.
    const CommitOut out = ann->e2ee->_device->removeMembers(serverId, {identityOf(*bob)});
    // The device ids submitted as removed are bob's only, with no additions.
    const QStringList removed{*bob->e2ee->deviceId()};
    // _submit returns true when the service accepts the commit.
    EXPECT_TRUE(await(ann->e2ee->_submit(serverId, out, {}, removed)));

    // bob's send meets the removal in the log and fails with the removal sentence. Afterwards his
    // device no longer holds the server.
    EXPECT_EQ(e2eeFailureOf([&] { await(bob->e2ee->send(serverId, textChannel, QStringLiteral("still here?"))); }),
              "You were removed");
    EXPECT_FALSE(bob->e2ee->hasServer(serverId));
}

// Presence is sealed with a key of the current epoch and opens only under the same epoch.
TEST_F(E2eeSendE2e, PresenceOpensOnlyInTheEpochItWasSealedIn)
{
    auto bob = joined(QStringLiteral("bob"));
    await(ann->e2ee->sync(serverId));
    // A fixed start time, so the opened Activity can be compared exactly.
    const Activity chess{QStringLiteral("Chess"), *UtcTime::parse("2026-05-06T07:08:09.010Z")};
    const auto sealed = ann->e2ee->sealPresence(serverId, chess);
    ASSERT_TRUE(sealed);
    // After his sync, bob is at the same epoch as ann, so he can open what she sealed.
    EXPECT_EQ(sealed->epoch, bob->e2ee->epochOf(serverId));
    EXPECT_EQ(bob->e2ee->openPresence(serverId, sealed->epoch, sealed->data), chess);

    // A group change moves both devices to the next epoch.
    auto carol = joined(QStringLiteral("carol"));
    await(bob->e2ee->sync(serverId));
    // carol's addition is one commit, so the epoch advances by exactly one.
    ASSERT_EQ(bob->e2ee->epochOf(serverId), sealed->epoch + 1);
    // The sealed blob still names the old epoch, and bob's device, now a commit further on, no
    // longer opens it.
    EXPECT_FALSE(bob->e2ee->openPresence(serverId, sealed->epoch, sealed->data));

    // Sealed again after the change, it names the new epoch, and both bob and the newly joined
    // carol can open it.
    const auto fresh = ann->e2ee->sealPresence(serverId, chess);
    EXPECT_EQ(fresh->epoch, sealed->epoch + 1);
    EXPECT_EQ(bob->e2ee->openPresence(serverId, fresh->epoch, fresh->data), chess);
    EXPECT_EQ(carol->e2ee->openPresence(serverId, fresh->epoch, fresh->data), chess);
}

// Two members derive the same 32-byte key for a channel in the same epoch. A different channel id
// gives a different key under that same epoch.
TEST_F(E2eeSendE2e, MembersDeriveTheSameVoiceKeyForAChannelAndAnotherForAnother)
{
    auto bob = joined(QStringLiteral("bob"));
    const VoiceKey annVoice = await(ann->e2ee->voiceKey(serverId, voiceChannel));
    const VoiceKey bobVoice = await(bob->e2ee->voiceKey(serverId, voiceChannel));
    EXPECT_EQ(annVoice.key.size(), 32);
    EXPECT_EQ(annVoice.key, bobVoice.key);
    EXPECT_EQ(annVoice.epoch, bobVoice.epoch);
    EXPECT_EQ(annVoice.epoch, ann->e2ee->epochOf(serverId));

    // The text channel id serves as the second channel; as tested here, the key depends only on
    // the channel id and the epoch.
    const VoiceKey other = await(bob->e2ee->voiceKey(serverId, textChannel));
    EXPECT_NE(other.key, bobVoice.key);
    EXPECT_EQ(other.epoch, bobVoice.epoch);
}

TEST_F(E2eeSendE2e, PublishingTwiceInOneEpochSendsOnceAndAfterAConflictAgain)
{
    const QString groupInfo = path(QStringLiteral("/mls/group-info"));
    ASSERT_EQ(ann->e2ee->_published.at(serverId), 0);  // createGroup published it

    // Armed now, the conflict is met only by a request that is really sent.
    force("PUT", groupInfo, 409);
    // Already published at epoch 0, so this call sends nothing and the forced 409 stays armed.
    await(ann->e2ee->publishJoinKit(serverId));
    // Clearing the record makes the next call really send the PUT.
    ann->e2ee->_published.clear();
    await(ann->e2ee->publishJoinKit(serverId));  // meets the 409
    // The conflict removes the record for this server rather than keeping epoch 0.
    EXPECT_FALSE(ann->e2ee->_published.count(serverId));

    // With no record, the next call publishes again. It succeeds, so epoch 0 is recorded once
    // more.
    await(ann->e2ee->publishJoinKit(serverId));
    EXPECT_EQ(ann->e2ee->_published.at(serverId), 0);
}

TEST_F(E2eeSendE2e, RemovalsThatLoseTheRaceEndThePassBeforeAdditions)
{
    auto bob = joined(QStringLiteral("bob"));
    // bob is removed at the service, which leaves his device as a pending removal. carol's
    // invitation leaves her device as a pending addition.
    await(ann->api.del(path(QStringLiteral("/members/") + bob->user.id)));
    auto carol = invited(QStringLiteral("carol"));
    const int64_t epoch = ann->e2ee->epochOf(serverId);

    // The next commit post meets a conflict. As the checks show, that is the removal, and the pass
    // ends there.
    force("POST", path(QStringLiteral("/mls/commits")), 409);
    // After the lost race the epoch is unchanged, bob is still in the group and carol gets no
    // welcome, so the addition was never attempted.
    await(ann->e2ee->adminWork(serverId));
    EXPECT_EQ(ann->e2ee->epochOf(serverId), epoch);
    EXPECT_TRUE(ann->e2ee->_device->members(serverId).contains(identityOf(*bob)));
    EXPECT_TRUE(await(carol->e2ee->acceptWelcomes()).empty());

    // The changes stay pending for the next pass.
    await(ann->e2ee->adminWork(serverId));
    // The next pass commits both changes, the removal and the addition, as two commits: epoch + 2.
    EXPECT_EQ(ann->e2ee->epochOf(serverId), epoch + 2);
    const QStringList members = ann->e2ee->_device->members(serverId);
    EXPECT_FALSE(members.contains(identityOf(*bob)));
    EXPECT_TRUE(members.contains(identityOf(*carol)));
    EXPECT_EQ(await(carol->e2ee->acceptWelcomes()), std::vector<QString>{serverId});
}

TEST_F(E2eeSendE2e, AFailedCommitIsDroppedAndTheNextPassCarriesItOut)
{
    // bob is only invited, so his device is a pending addition that ann's admin work must commit.
    auto bob = invited(QStringLiteral("bob"));
    // A 500 on the commit post reaches the caller as ApiException, unlike the 409 of a lost race.
    force("POST", path(QStringLiteral("/mls/commits")), 500);
    try {
        await(ann->e2ee->adminWork(serverId));
        ADD_FAILURE() << "expected ApiException";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
    // The failed commit was dropped, so the group is still at epoch 0.
    EXPECT_EQ(ann->e2ee->epochOf(serverId), 0);

    await(ann->e2ee->adminWork(serverId));
    // The next pass builds the addition again and commits it, giving epoch 1 and a welcome for
    // bob.
    EXPECT_EQ(ann->e2ee->epochOf(serverId), 1);
    EXPECT_EQ(await(bob->e2ee->acceptWelcomes()), std::vector<QString>{serverId});
    await(ann->e2ee->send(serverId, textChannel, QStringLiteral("welcome, bob")));
    await(bob->e2ee->sync(serverId));
    EXPECT_TRUE(find(*bob, QStringLiteral("welcome, bob")));
}

TEST_F(E2eeSendE2e, CreatingAGroupReplacesALocalOneAndBringsParkedMessagesBack)
{
    // A second server that has no group at the service yet.
    const Json created = await(ann->api.post(QStringLiteral("/servers"), Json{{"name", "second"}}));
    const QString second = QString::fromStdString(created.at("id").get<std::string>());
    // A parked copy from an earlier group. Its id is built with the same rule as live messages,
    // for seq 4.
    Message parked{.id = MlsE2ee::_messageId(second, 4),
                   .channelId = QStringLiteral("old-channel"),
                   .authorId = ann->user.id,
                   .authorUsername = QStringLiteral("ann"),
                   .content = QStringLiteral("from the earlier group"),
                   .createdAt = ann->clock->now(),
                   .seq = 4,
                   .edited = false,
                   .image = std::nullopt};
    // A group is created only on the local crypto device, without the service knowing, together
    // with a history at cursor 9 and a parked message.
    ann->e2ee->_device->createGroup(second);
    ann->e2ee->_histories[second] = MlsE2ee::ServerHistory{9, {}};
    ann->e2ee->_parked[second] = {parked};

    // createGroup replaces the local group. The history restarts at cursor 0 holding only what was
    // parked, the parked entry is cleared, and the new group is at epoch 0 and published at epoch
    // 0.
    await(ann->e2ee->createGroup(second));
    EXPECT_EQ(ann->e2ee->_histories.at(second).cursor, 0);
    EXPECT_EQ(ann->e2ee->_histories.at(second).messages, std::vector<Message>{parked});
    EXPECT_FALSE(ann->e2ee->_parked.count(second));
    EXPECT_EQ(ann->e2ee->epochOf(second), 0);
    EXPECT_EQ(ann->e2ee->_published.at(second), 0);

    // The service already has a group for the first server: nothing changes here.
    const int savesBefore = ann->vault->saves;
    // The service already has a group for serverId and refuses with 409. The local group and the
    // vault must stay as they were, with no extra save.
    try {
        await(ann->e2ee->createGroup(serverId));
        ADD_FAILURE() << "expected ApiException";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 409);
    }
    EXPECT_TRUE(ann->e2ee->hasServer(serverId));
    EXPECT_EQ(ann->vault->saves, savesBefore);
}

}  // namespace
}  // namespace velmarth
