// Leaf signatures of a large tree are checked side by side on the worker
// threads; every leaf must be checked, not only those of the first share.
// The tree has more leaves than there are threads, with one leaf broken.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/parallel.h"
#include "mls/ratchet_tree.h"

#include "group_member.h"

#include "../expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

namespace mls {
namespace {

using test_support::Client;
using test_support::as_message;

const Bytes kGroup = to_bytes("many-leaves");

// Well over one leaf per thread, and a full tree: the last leaf is the last
// node.
size_t leafCount() { return std::bit_ceil(std::max<size_t>(17, 2 * detail::parallel_width() + 1)); }

class ManyLeaves : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree = RatchetTree(owner.key_package().leaf_node);
        joinerPackage = joiner.key_package();
        tree.add_leaf(joinerPackage.leaf_node);
        for (size_t i = 2; i < leafCount(); ++i) {
            Client other("member-" + std::to_string(i));
            tree.add_leaf(other.key_package().leaf_node);
        }
        ASSERT_EQ(tree.leaf_count(), leafCount());
    }

    // A Welcome for the joiner at leaf 1 into a group of `t`, signed by the
    // owner at leaf 0 as another implementation would send it.
    Bytes welcome(const RatchetTree& t)
    {
        GroupContext ctx;
        ctx.group_id = kGroup;
        ctx.epoch = 1;
        ctx.tree_hash = t.tree_hash();
        ctx.confirmed_transcript_hash = crypto::random_bytes(crypto::kHashLen);
        const Bytes joinerSecret = crypto::random_bytes(crypto::kHashLen);
        const EpochSecrets secrets = EpochSecrets::from_joiner(joinerSecret, encode(ctx));
        GroupInfo info;
        info.group_context = ctx;
        info.extensions.set(extension_type::ratchet_tree, t.encode());
        info.confirmation_tag = confirmation_tag(secrets.confirmation_key, ctx.confirmed_transcript_hash);
        info.signer = 0;
        info.signature = crypto::sign_with_label(owner.keys.private_key, "GroupInfoTBS", info.to_be_signed());
        Welcome w;
        w.encrypted_group_info = crypto::aead_seal(welcome_key(secrets.welcome_secret),
                                                   welcome_nonce(secrets.welcome_secret), {}, encode(info));
        GroupSecrets gs;
        gs.joiner_secret = joinerSecret;
        auto ct = crypto::encrypt_with_label(joinerPackage.init_key, "Welcome", w.encrypted_group_info, encode(gs));
        w.secrets.push_back(
            EncryptedGroupSecrets{crypto::key_package_ref(encode(joinerPackage)), HPKECiphertext::from(std::move(ct))});
        return as_message(std::move(w));
    }

    Client owner{"owner"};
    Client joiner{"joiner"};
    KeyPackage joinerPackage;
    RatchetTree tree;
};

TEST_F(ManyLeaves, OneBrokenLeafSignatureAnywhereRefusesTheTreeAndItsWelcome)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> broken;
    };
    const uint32_t last = tree.leaf_count() - 1;
    const Case cases[] = {
        {"the owner's leaf", 0},
        {"a leaf past the first share", static_cast<uint32_t>(detail::parallel_width() + 1)},
        {"the last leaf", last},
        {"none broken, the joiner's package still unused", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RatchetTree t = tree;
        if (c.broken) t.leaf_mut(*c.broken)->signature[0] ^= 1;
        const Bytes message = welcome(t);
        if (!c.broken) {
            EXPECT_NO_THROW(t.validate(kGroup));
            EXPECT_EQ(Group::join(joiner.store, message, GroupConfig{}), kGroup);
            continue;
        }
        test::expect_error([&] { t.validate(kGroup); }, "leaf node signature is invalid");
        test::expect_error([&] { Group::join(joiner.store, message, GroupConfig{}); },
                           "leaf node signature is invalid");
        EXPECT_FALSE(Group::exists(joiner.store, kGroup));
    }
}

}  // namespace
}  // namespace mls
