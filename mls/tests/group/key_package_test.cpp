/*
 * Tests key package generation and validation, and the state store layout that holds their
 * secrets. Each package comes from an Identity and is checked against kNow. The refusal test
 * copies one valid package, edits one field per case, and re-signs whatever must still verify, so
 * only the targeted rule can throw.
 */
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group_state_store.h"
#include "mls/key_package_ops.h"
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>

namespace mls {
namespace {

// Fixed clock value passed as `now`, so the lifetime bounds asserted below are exact numbers.
constexpr uint64_t kNow = 1'800'000'000;

struct Identity {
    // Default member initialisers run before the constructor body, so `keys` already holds a fresh
    // pair when the body copies its public key into `who`.
    crypto::SignatureKeyPair keys = crypto::SignatureKeyPair::generate();
    CredentialWithKey who;
    explicit Identity(std::string_view name)
    {
        who.credential = Credential::basic(to_bytes(name));
        who.signature_key = keys.public_key;
    }
};

TEST(KeyPackages, GeneratedPackageValidatesAndKeepsItsSecrets)
{
    MemoryStore store;
    Identity alice("alice");
    auto kp = generate_key_package(store, alice.who, alice.keys.private_key, kNow);
    EXPECT_NO_THROW(validate_key_package(kp.key_package, kNow));
    EXPECT_EQ(kp.key_package.leaf_node.lifetime.not_before, kNow - 3600);
    EXPECT_EQ(kp.key_package.leaf_node.lifetime.not_after, kNow + 7'257'600);
    EXPECT_TRUE(kp.key_package.extensions.empty());
    EXPECT_EQ(decode<KeyPackage>(kp.encoded), kp.key_package);

    // The private keys are stored under the package's ref, and deriving each public key back from
    // them ties the stored secrets to this package.
    auto secrets = state::get_key_package(store, kp.ref);
    ASSERT_TRUE(secrets);
    EXPECT_EQ(crypto::hpke_public_key(secrets->init_private_key), kp.key_package.init_key);
    EXPECT_EQ(crypto::hpke_public_key(secrets->encryption_private_key), kp.key_package.leaf_node.encryption_key);
}

TEST(KeyPackages, ValidationRefusesBrokenPackages)
{
    MemoryStore store;
    Identity alice("alice");
    const KeyPackage good = generate_key_package(store, alice.who, alice.keys.private_key, kNow).key_package;
    // Re-signs the outer package after an edit, so its signature stays valid and only the rule the
    // case targets can fail.
    auto resign = [&](KeyPackage& kp) {
        kp.signature = crypto::sign_with_label(alice.keys.private_key, "KeyPackageTBS", kp.to_be_signed());
    };
    struct Case {
        const char* name;
        std::function<void(KeyPackage&)> change;
        // Lifetime cases change only the time: kNow - 7200 is before not_before (kNow - 3600), and
        // kNow + 7'257'601 is one second past not_after (kNow + 7'257'600).
        uint64_t now = kNow;
    };
    const Case cases[] = {
        {"wrong version",
         [&](KeyPackage& kp) {
             kp.version = 2;
             resign(kp);
         }},
        {"wrong ciphersuite",
         [&](KeyPackage& kp) {
             kp.cipher_suite = 2;
             resign(kp);
         }},
        {"package signature", [](KeyPackage& kp) { kp.signature[0] ^= 1; }},
        {"leaf signature",
         [&](KeyPackage& kp) {
             kp.leaf_node.signature[0] ^= 1;
             resign(kp);
         }},
        // Only a leaf made for a key package may stand in one, whatever signs it.
        {"leaf made for an update",
         [&](KeyPackage& kp) {
             kp.leaf_node.leaf_node_source = LeafNodeSource::update;
             sign_leaf(kp.leaf_node, {}, 0, alice.keys.private_key);
             resign(kp);
         }},
        {"leaf made for a commit",
         [&](KeyPackage& kp) {
             kp.leaf_node.leaf_node_source = LeafNodeSource::commit;
             kp.leaf_node.parent_hash = Bytes(32, 7);
             sign_leaf(kp.leaf_node, {}, 0, alice.keys.private_key);
             resign(kp);
         }},
        {"init key equals encryption key",
         [&](KeyPackage& kp) {
             kp.init_key = kp.leaf_node.encryption_key;
             resign(kp);
         }},
        {"not yet valid", [](KeyPackage&) {}, kNow - 7200},
        {"expired", [](KeyPackage&) {}, kNow + 7'257'601},
    };
    for (const auto& c : cases) {
        // Each case starts from an unchanged copy of `good`, so one case's edit never leaks into
        // the next.
        KeyPackage kp = good;
        c.change(kp);
        EXPECT_THROW(validate_key_package(kp, c.now), Error) << c.name;
    }
}

TEST(StateStoreLayout, GroupKeysNeverShareAPrefix)
{
    // "ab" must not see the records of "a" followed by a byte that looks like a length.
    MemoryStore store;
    MemoryStore::Batch batch;
    batch.put(state::group_key(to_bytes("a"), state::GroupRecord::config), to_bytes("x"));
    batch.put(state::past_epoch_key(to_bytes("a"), 7), to_bytes("y"));
    batch.put(state::group_key(to_bytes("ab"), state::GroupRecord::config), to_bytes("z"));
    store.commit(std::move(batch));
    // "a" owns its config and epoch 7 records, "ab" sees only its own config, and the empty id
    // matches none of the three.
    EXPECT_EQ(state::group_keys(store, to_bytes("a")).size(), 2u);
    EXPECT_EQ(state::group_keys(store, to_bytes("ab")).size(), 1u);
    EXPECT_TRUE(state::group_keys(store, to_bytes("")).empty());
}

TEST(StateStoreLayout, UnknownRecordVersionIsRefused)
{
    MemoryStore store;
    // Raw bytes {9, 0} are written straight under a key-package key, bypassing the encoder, and
    // reading them must throw instead of yielding a record.
    store.put(state::key_package_key(to_bytes("ref")), Bytes{9, 0});
    EXPECT_THROW(state::get_key_package(store, to_bytes("ref")), Error);
}

}  // namespace
}  // namespace mls
