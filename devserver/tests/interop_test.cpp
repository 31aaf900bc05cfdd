// The delivery rules against real MLS messages from the engine: a commit
// with a Welcome, an external join and an application message travel
// through the service and apply on the other members.
#include "mls/crypto.h"
#include "mls/group.h"
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

struct Member {
    mls::MemoryStore store;
    mls::crypto::SignatureKeyPair keys = mls::crypto::SignatureKeyPair::generate();
    mls::CredentialWithKey who;
    explicit Member(const std::string& identity)
    {
        who.credential = mls::Credential::basic(mls::to_bytes(identity));
        who.signature_key = keys.public_key;
    }
    mls::Group group(const std::string& id) { return std::move(*mls::Group::load(store, mls::to_bytes(id))); }
};

std::string text(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }
mls::Bytes bytes(const std::string& s) { return mls::to_bytes(s); }

using InteropTest = ServiceTest;

TEST_F(InteropTest, RealCommitsWelcomesExternalJoinsAndMessages)
{
    Account owner = signUp("owner");
    Account bob = signUp("bob");
    Account carol = signUp("carol");
    const std::string sid = serverWith(owner, {&bob, &carol});
    const std::string general = call("GET", "/api/servers/" + sid, nullptr, &owner).json()["channels"][0]["id"];
    const std::string base = "/api/servers/" + sid + "/mls";
    Member o(owner.id + "/" + owner.deviceId), b(bob.id + "/" + bob.deviceId), c(carol.id + "/" + carol.deviceId);

    // The owner founds the group; its id is the server id.
    mls::Group::create(o.store, bytes(sid), o.who, o.keys.private_key, {}, kNow);
    ASSERT_EQ(call("POST", base + "/init", Json::object(), &owner).status, 204);

    // Bob is added by a commit (a PrivateMessage) with a Welcome.
    auto kp = mls::generate_key_package(b.store, b.who, b.keys.private_key, kNow).key_package;
    auto out = o.group(sid).commit({kp}, {}, o.keys.private_key, kNow);
    ASSERT_TRUE(out.welcome);
    Json submission{{"epoch", out.epoch},
                    {"commit", b64(text(out.commit))},
                    {"welcome", b64(text(*out.welcome))},
                    {"added_device_ids", {bob.deviceId}},
                    {"removed_device_ids", Json::array()}};
    Reply accepted = call("POST", base + "/commits", submission, &owner);
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    o.group(sid).confirm_commit();
    Json welcomes = call("GET", "/api/device/welcomes", nullptr, &bob).json();
    ASSERT_EQ(welcomes.size(), 1u);
    auto welcome = base64Decode(welcomes[0]["data"]);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(text(mls::Group::join(b.store, bytes(*welcome), {})), sid);

    // Carol joins from the published group information (a PublicMessage).
    auto info = o.group(sid).group_info(o.keys.private_key);
    ASSERT_EQ(call("PUT", base + "/group-info", Json{{"epoch", 1}, {"data", b64(text(info))}}, &owner).status, 204);
    auto published = base64Decode(call("GET", base + "/group-info", nullptr, &carol).json()["data"]);
    // Carol's device cannot come in under the name of Bob's.
    Member impostor(bob.id + "/" + bob.deviceId);
    auto forged =
        mls::Group::join_external(impostor.store, bytes(*published), impostor.who, impostor.keys.private_key, {}, kNow);
    Reply refused = call("POST", base + "/self-join", Json{{"commit", b64(text(forged.commit))}}, &carol);
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.error().find(carol.id + "/" + carol.deviceId), std::string::npos) << refused.error();
    ASSERT_EQ(call("GET", base + "/messages?after=0&limit=200", nullptr, &owner).json().size(), 1u);

    auto external = mls::Group::join_external(c.store, bytes(*published), c.who, c.keys.private_key, {}, kNow);
    Reply joined = call("POST", base + "/self-join", Json{{"commit", b64(text(external.commit))}}, &carol);
    ASSERT_EQ(joined.status, 200) << joined.body;
    // The same commit again is for an epoch that is gone.
    EXPECT_EQ(call("POST", base + "/self-join", Json{{"commit", b64(text(external.commit))}}, &carol).status, 409);

    // Owner and bob apply carol's commit from the log.
    Json log = call("GET", base + "/messages?after=0&limit=200", nullptr, &owner).json();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["kind"], "commit");
    EXPECT_EQ(log[1]["epoch"], 1);
    for (Member* m : {&o, &b}) {
        auto p = m->group(sid).process(bytes(*base64Decode(log[1]["data"])), kNow);
        EXPECT_EQ(p.kind, mls::ProcessedMessage::Kind::commit);
        EXPECT_EQ(p.epoch, 2u);
    }

    // Bob writes; owner and carol read the log and decrypt.
    auto sealed = b.group(sid).encrypt(bytes("hello"), b.keys.private_key);
    ASSERT_EQ(
        call("POST", base + "/messages", Json{{"epoch", 2}, {"channel_id", general}, {"data", b64(text(sealed))}}, &bob)
            .status,
        200);
    log = call("GET", base + "/messages?after=2&limit=200", nullptr, &carol).json();
    ASSERT_EQ(log.size(), 1u);
    for (Member* m : {&o, &c}) {
        auto p = m->group(sid).process(bytes(*base64Decode(log[0]["data"])), kNow);
        EXPECT_EQ(text(p.data), "hello");
    }
}

}  // namespace
}  // namespace velmarth::devserver::test
