// RFC 9420 welcome and passive-client vectors.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/messages.h"
#include "mls/psk.h"

#include "../vectors.h"

#include <gtest/gtest.h>

#include <iostream>

namespace mls {
namespace {

using test::hex_field;
using test::load_vectors;

// Decodes an MLSMessage and returns a copy of its KeyPackage. Any other body throws
// std::runtime_error, which is not an mls Error and so is not caught by the per-case handler
// below.
KeyPackage key_package_of(ByteView message)
{
    const MLSMessage m = decode<MLSMessage>(message);
    const KeyPackage* kp = m.get<KeyPackage>();
    if (!kp) throw std::runtime_error("not a key package");
    return *kp;
}

TEST(WelcomeVector, OpensVerifiesAndConfirms)
{
    const auto vectors = load_vectors("welcome.json");
    size_t checked = 0;
    for (const auto& v : vectors) {
        const KeyPackage kp = key_package_of(hex_field(v, "key_package"));
        // The reference is the ref hash of the package as encode writes it, so decode and encode
        // must round-trip exactly for it to match the Welcome.
        const Bytes ref = crypto::key_package_ref(encode(kp));
        const MLSMessage m = decode<MLSMessage>(hex_field(v, "welcome"));
        ASSERT_TRUE(m.get<Welcome>());
        const OpenedWelcome opened = open_welcome(*m.get<Welcome>(), ref, hex_field(v, "init_priv"));
        const GroupInfo& info = opened.group_info;
        // The GroupInfo signature is checked against the signer key given in the vector, and the
        // confirmation against the opened welcome.
        EXPECT_TRUE(
            crypto::verify_with_label(hex_field(v, "signer_pub"), "GroupInfoTBS", info.to_be_signed(), info.signature));
        EXPECT_TRUE(welcome_confirmation_valid(opened));
        ++checked;
    }
    test::report_cases("welcome.json", checked, vectors.size());
}

// Joins each passive-client case from its Welcome, replays its proposals and commits epoch by
// epoch, and compares epoch authenticators. Every case must finish. A thrown Error fails that case
// with its name and message, and the loop moves on to the next case.
void run_passive_client(const char* file)
{
    const auto vectors = load_vectors(file);
    size_t checked = 0;
    for (size_t index = 0; index < vectors.size(); ++index) {
        const auto& v = vectors[index];
        const std::string name = std::string(file) + " case " + std::to_string(index);
        SCOPED_TRACE(name);
        const Bytes kp_message = hex_field(v, "key_package");
        const KeyPackage kp = key_package_of(kp_message);
        // The three private keys must match the keys published in the package, or the join below
        // would use keys unrelated to it.
        EXPECT_EQ(crypto::hpke_public_key(hex_field(v, "encryption_priv")), kp.leaf_node.encryption_key);
        EXPECT_EQ(crypto::hpke_public_key(hex_field(v, "init_priv")), kp.init_key);
        EXPECT_EQ(crypto::SignatureKeyPair::from_private(hex_field(v, "signature_priv")).public_key,
                  kp.leaf_node.signature_key);

        MemoryStore store;
        MemoryStore::Batch batch;
        const Bytes encoded_kp = encode(kp);
        // The package's secrets are written through a batch and committed to the store before the
        // join, which takes them from that store.
        state::put_key_package(
            batch, crypto::key_package_ref(encoded_kp),
            state::KeyPackageSecrets{encoded_kp, hex_field(v, "init_priv"), hex_field(v, "encryption_priv")});
        store.commit(std::move(batch));
        for (const auto& psk : v.at("external_psks"))
            store_external_psk(store, hex_field(psk, "psk_id"), hex_field(psk, "psk"));

        std::optional<RatchetTree> tree;
        // A null ratchet_tree leaves tree as nullopt; otherwise the decoded tree is passed to the
        // join.
        if (!v.at("ratchet_tree").is_null()) tree = RatchetTree::decode(hex_field(v, "ratchet_tree"));
        // Time inside the joiner's own lifetime: the vectors' packages were made then.
        const uint64_t now = kp.leaf_node.lifetime.not_before + 1;
        try {
            // Other implementations commit earlier proposals by reference
            // and inject resumption PSKs of earlier epochs.
            GroupConfig config;
            config.keep_proposals = true;
            config.resumption_psks = 5;
            const Bytes group_id = Group::join(store, hex_field(v, "welcome"), config, tree);
            EXPECT_EQ(Group::load(store, group_id)->epoch_authenticator(), hex_field(v, "initial_epoch_authenticator"));
            int epoch_index = 0;
            for (const auto& e : v.at("epochs")) {
                SCOPED_TRACE("epoch " + std::to_string(epoch_index++));
                // The group is reloaded before each step, so whatever process changes must already
                // be in the store for the next step to see it.
                auto group = Group::load(store, group_id);
                for (const auto& p : e.at("proposals")) {
                    auto out = group->process(from_hex(p.get<std::string>()), now);
                    EXPECT_EQ(out.kind, ProcessedMessage::Kind::proposal);
                }
                group = Group::load(store, group_id);
                group->process(hex_field(e, "commit"), now);
                group = Group::load(store, group_id);
                // Returns at the first epoch whose authenticator differs, since every later epoch
                // builds on it.
                ASSERT_EQ(group->epoch_authenticator(), hex_field(e, "epoch_authenticator"));
            }
            ++checked;
        } catch (const Error& err) {
            ADD_FAILURE() << name << ": " << err.what();
        }
    }
    test::report_cases(file, checked, vectors.size());
    // checked counts only the cases that ran to the end, so this fails if any case threw.
    EXPECT_EQ(checked, vectors.size());
}

TEST(PassiveClient, Welcome) { run_passive_client("passive-client-welcome.json"); }
TEST(PassiveClient, HandlingCommit) { run_passive_client("passive-client-handling-commit.json"); }
TEST(PassiveClient, Random) { run_passive_client("passive-client-random.json"); }

// Without kept proposals a commit by reference fails and leaves the group as it was.
TEST(PassiveClient, CommitByReferenceNeedsKeptProposals)
{
    const auto v = load_vectors("passive-client-random.json").at(0);
    const KeyPackage kp = key_package_of(hex_field(v, "key_package"));
    MemoryStore store;
    MemoryStore::Batch batch;
    const Bytes encoded_kp = encode(kp);
    state::put_key_package(
        batch, crypto::key_package_ref(encoded_kp),
        state::KeyPackageSecrets{encoded_kp, hex_field(v, "init_priv"), hex_field(v, "encryption_priv")});
    store.commit(std::move(batch));
    const uint64_t now = kp.leaf_node.lifetime.not_before + 1;
    const Bytes group_id = Group::join(store, hex_field(v, "welcome"), GroupConfig{}, std::nullopt);
    for (const auto& e : v.at("epochs")) {
        for (const auto& p : e.at("proposals"))
            EXPECT_EQ(Group::load(store, group_id)->process(from_hex(p.get<std::string>()), now).kind,
                      ProcessedMessage::Kind::proposal);
        // An epoch without proposals is committed normally to move the group forward; the first
        // epoch that has proposals is where the commit by reference must be refused.
        if (e.at("proposals").empty()) {
            Group::load(store, group_id)->process(hex_field(e, "commit"), now);
            continue;
        }
        // Snapshot of all store entries, compared after the refusal to show that nothing was
        // written.
        const auto before = store.entries();
        try {
            Group::load(store, group_id)->process(hex_field(e, "commit"), now);
            FAIL() << "commit by reference was accepted";
        } catch (const Error& err) {
            EXPECT_STREQ(err.what(), errors::kByReference);
        }
        EXPECT_EQ(store.entries(), before);
        // Only the first epoch with proposals is tested, because later epochs would start from a
        // group that never took that commit.
        return;
    }
}

}  // namespace
}  // namespace mls
