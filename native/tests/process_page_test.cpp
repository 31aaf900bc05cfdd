// A page of messages processed in one call, its signatures checked side by
// side, against the same messages processed one call at a time: the same
// outcomes for every message and the same device state after.
#include "device_client.h"

#include "velmarth/crypto/mls_device.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/messages.h"

// The stored records of a group, to forge what no honest member sends.
#include "../../mls/src/group_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wire;

namespace {

const std::string kGroup = "server-page";
constexpr uint64_t kNow = 1'800'000'000;

mls::Bytes group_id() { return mls::to_bytes(std::string_view(kGroup)); }

// A member driven through the engine itself, so that it can also sign with
// a key that is not its own and speak for a leaf that is empty.
struct Sender {
    mls::MemoryStore store;
    mls::crypto::SignatureKeyPair keys = mls::crypto::SignatureKeyPair::generate();
    mls::crypto::SignatureKeyPair stranger = mls::crypto::SignatureKeyPair::generate();
    mls::CredentialWithKey who;
    Sender()
    {
        who.credential = mls::Credential::basic(mls::to_bytes(std::string_view("user-a/desk")));
        who.signature_key = keys.public_key;
    }
    mls::Group group() { return std::move(*mls::Group::load(store, group_id())); }

    Bytes good(std::string_view text) { return as_wire(group().encrypt(to_mls(text), keys.private_key)); }
    Bytes badly_signed(std::string_view text) { return as_wire(group().encrypt(to_mls(text), stranger.private_key)); }

    // A message that opens with the epoch's secrets but names `leaf` as its
    // sender, a leaf no member holds.
    Bytes from_leaf(uint32_t leaf, std::string_view text)
    {
        const auto epoch_record = store.get(mls::state::group_key(group_id(), mls::state::GroupRecord::epoch));
        const auto tree_record = store.get(mls::state::group_key(group_id(), mls::state::GroupRecord::secret_tree));
        mls::tls::Reader er = mls::state::open_record(*epoch_record);
        const mls::EpochState epoch = mls::EpochState::decode(er);
        mls::tls::Reader tr = mls::state::open_record(*tree_record);
        mls::detail::EpochRatchets ratchets = mls::detail::EpochRatchets::decode(tr);
        mls::AuthenticatedContent content;
        content.wire_format = mls::WireFormat::private_message;
        content.content.group_id = group_id();
        content.content.epoch = epoch.context.epoch;
        content.content.sender = mls::Sender::member(leaf);
        content.content.content = mls::Content{to_mls(text)};
        content.auth.signature = mls::crypto::sign_with_label(
            keys.private_key, "FramedContentTBS",
            mls::framed_content_tbs(mls::WireFormat::private_message, content.content, mls::encode(epoch.context)));
        mls::MLSMessage m;
        m.message = mls::detail::protect_private(content, ratchets, epoch.secrets.sender_data_secret, 64);
        return as_wire(mls::encode(m));
    }

    static mls::Bytes to_mls(std::string_view text) { return mls::to_bytes(text); }
    static Bytes as_wire(const mls::Bytes& b) { return Bytes(b.begin(), b.end()); }
};

mls::KeyPackage key_package_of(const Bytes& encoded) { return mls::decode<mls::KeyPackage>(mls::ByteView(encoded)); }

// The sender, a member who then leaves (leaf 1 empty), and the receiving
// device at leaf 2; all at the epoch after the removal.
struct Scene {
    Sender sender;
    Device third{"user-c/tab"};
    Device receiver{"user-b/phone"};
    Scene()
    {
        mls::Group::create(sender.store, group_id(), sender.who, sender.keys.private_key,
                           velmarth::crypto::join_config(), kNow);
        const auto out = sender.group().commit(
            {key_package_of(third.key_packages(1).front()), key_package_of(receiver.key_packages(1).front())}, {},
            sender.keys.private_key, kNow);
        sender.group().confirm_commit();
        receiver.join(Sender::as_wire(*out.welcome));
        const auto removal = sender.group().commit({}, {1}, sender.keys.private_key, kNow);
        sender.group().confirm_commit();
        receiver.process(kGroup, Sender::as_wire(removal.commit));
    }
};

// One outcome as the app reads it: the action, then the sender and data of
// a success or the text of a failure.
struct Outcome {
    uint8_t action = 0;
    std::string sender;
    Bytes data;
    std::string text;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << int(o.action) << " " << o.sender << " " << std::string(o.data.begin(), o.data.end()) << " " << o.text;
}

Outcome read_outcome(Reader& r, uint8_t action)
{
    Outcome o;
    o.action = action;
    if (action != 0) {
        o.text = r.text();
        return o;
    }
    EXPECT_EQ(r.text(), "application");
    o.sender = r.text();
    o.data = r.bytes();
    EXPECT_TRUE(r.text_list().empty());
    EXPECT_TRUE(r.text_list().empty());
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.u32(), 0u);
    return o;
}

std::vector<Outcome> one_call_each(const Device& d, const std::vector<Bytes>& messages)
{
    std::vector<Outcome> out;
    for (const auto& m : messages) {
        Reader r(d.raw(kProcess, Args().text(kGroup).bytes(m)));
        const uint8_t action = r.u8();
        out.push_back(read_outcome(r, action));
        EXPECT_TRUE(r.done());
    }
    return out;
}

std::vector<Outcome> one_page(const Device& d, const std::vector<Bytes>& messages)
{
    Reader r(d.raw(kProcessPage, Args().text(kGroup).bytes_list(messages)));
    EXPECT_EQ(r.u8(), 0);
    const uint32_t n = r.u32();
    EXPECT_EQ(n, messages.size());
    std::vector<Outcome> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(read_outcome(r, r.u8()));
    EXPECT_TRUE(r.done());
    return out;
}

enum class Kind { good, badSignature, notAMember, replay };

struct Case {
    const char* name;
    std::vector<Kind> page;
};

}  // namespace

TEST(ProcessPage, RefusesWhatOneCallAtATimeRefusesAndEndsInTheSameState)
{
    const std::vector<Case> cases = {
        {"all good", {Kind::good, Kind::good, Kind::good, Kind::good, Kind::good}},
        {"a bad signature in the middle", {Kind::good, Kind::good, Kind::badSignature, Kind::good, Kind::good}},
        {"a sender not in the group", {Kind::good, Kind::notAMember, Kind::good}},
        {"both, and a replay", {Kind::badSignature, Kind::good, Kind::notAMember, Kind::replay, Kind::good}},
        {"only refused ones", {Kind::badSignature, Kind::notAMember}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        std::vector<Bytes> page;
        int n = 0;
        for (Kind k : c.page) {
            const std::string text = "message " + std::to_string(++n);
            switch (k) {
            case Kind::good:
                page.push_back(scene.sender.good(text));
                break;
            case Kind::badSignature:
                page.push_back(scene.sender.badly_signed(text));
                break;
            case Kind::notAMember:
                page.push_back(scene.sender.from_leaf(1, text));
                break;
            case Kind::replay:
                page.push_back(page.at(1));
                break;
            }
        }
        const Bytes state = scene.receiver.export_state();
        Device paged(new_handle(call(kImport, Args().bytes(state))));
        Device single(new_handle(call(kImport, Args().bytes(state))));

        const auto expected = one_call_each(single, page);
        EXPECT_EQ(one_page(paged, page), expected);
        EXPECT_EQ(paged.export_state(), single.export_state());
        // What was refused stays refused, what passed stays readable only once.
        for (size_t i = 0; i < c.page.size(); ++i) {
            const bool refused = c.page[i] != Kind::good;
            EXPECT_EQ(expected[i].action != 0, refused) << i << ": " << expected[i];
        }
    }
}
