// The group's required_capabilities extension (RFC 9420 §11.1) at the four
// places a leaf enters a group: our Add, a peer's Add, a Welcome and an
// external join. This engine never makes such groups, so the other side is
// played by a small "foreign" implementation built from the primitives; it
// also sends what this engine refuses to make.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/key_schedule.h"
#include "mls/message_protection.h"
#include "mls/messages.h"

#include "group_member.h"

#include "../expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

namespace mls {
namespace {

using test_support::Client;
using test_support::kNow;
using test_support::as_message;

// These are extension and proposal types that are not in the default sets. Each test case may
// leave them out of a leaf.
constexpr uint16_t kExtraExtension = 0xff01;
constexpr uint16_t kExtraProposal = 0xff02;
const Bytes kGroup = to_bytes("foreign-group");

// Says which kind of capability a leaf is missing, and also which kind the group requires an extra
// type of.
enum class Missing { extension, proposal, credential };

// Supports the extra types of every kind, and never lists the default ones.
Capabilities complete_capabilities()
{
    // This starts from the defaults but replaces the extension and proposal lists with only the
    // extra types. Default types of those kinds are therefore never listed, while both basic and
    // x509 credentials are.
    Capabilities c = default_capabilities();
    c.extensions = {kExtraExtension};
    c.proposals = {kExtraProposal};
    c.credentials = {credential_type::basic, credential_type::x509};
    return c;
}

Capabilities lacking(Missing kind)
{
    Capabilities c = complete_capabilities();
    // Only the list for `kind` changes. For credential, basic is kept and x509 is dropped, so a
    // leaf that lacks the credential can still hold the basic credential it carries.
    switch (kind) {
    case Missing::extension:
        c.extensions.clear();
        break;
    case Missing::proposal:
        c.proposals.clear();
        break;
    case Missing::credential:
        c.credentials = {credential_type::basic};
        break;
    }
    return c;
}

// Requires the extra type of `kind`, and default types no leaf lists.
RequiredCapabilities requiring(Missing kind)
{
    RequiredCapabilities r;
    // These three default types are required in every case. The first two are never listed by
    // complete_capabilities(), so they pass only because default types count as supported. Basic
    // is listed.
    r.extension_types = {extension_type::ratchet_tree};
    r.proposal_types = {proposal_type::group_context_extensions};
    r.credential_types = {credential_type::basic};
    // Example: for kind == proposal the proposal types become {group_context_extensions,
    // kExtraProposal}. A leaf built from lacking(proposal) has an empty proposals list, so
    // kExtraProposal is the only type it lacks.
    switch (kind) {
    case Missing::extension:
        r.extension_types.push_back(kExtraExtension);
        break;
    case Missing::proposal:
        r.proposal_types.push_back(kExtraProposal);
        break;
    case Missing::credential:
        r.credential_types.push_back(credential_type::x509);
        break;
    }
    return r;
}

// A key package with the given capabilities, its secrets kept in the
// client's store so that a Welcome for it can be opened.
KeyPackage key_package(Client& c, const Capabilities& caps)
{
    // Two separate HPKE pairs are made: the init key that a Welcome is encrypted to, and the
    // leaf's own encryption key.
    const auto init = crypto::HpkeKeyPair::generate();
    const auto leaf_keys = crypto::HpkeKeyPair::generate();
    KeyPackage kp;
    kp.init_key = init.public_key;
    kp.leaf_node.encryption_key = leaf_keys.public_key;
    kp.leaf_node.signature_key = c.who.signature_key;
    kp.leaf_node.credential = c.who.credential;
    kp.leaf_node.capabilities = caps;
    kp.leaf_node.leaf_node_source = LeafNodeSource::key_package;
    // The lifetime runs from one hour before kNow to one hour after, so every check at kNow falls
    // inside it.
    kp.leaf_node.lifetime = Lifetime{kNow - 3600, kNow + 3600};
    // The leaf is signed before the key package, because the package's to-be-signed bytes include
    // the finished leaf.
    sign_leaf(kp.leaf_node, {}, 0, c.keys.private_key);
    kp.signature = crypto::sign_with_label(c.keys.private_key, "KeyPackageTBS", kp.to_be_signed());
    // Encoding after both signatures means the reference computed below covers the final bytes.
    // ForeignGroup::welcome recomputes the same reference from encode(kp) so the joiner can find
    // these secrets.
    const Bytes encoded = encode(kp);
    MemoryStore::Batch batch;
    state::put_key_package(batch, crypto::key_package_ref(encoded),
                           state::KeyPackageSecrets{encoded, init.private_key, leaf_keys.private_key});
    c.store.commit(std::move(batch));
    return kp;
}

// Another implementation's view of a group whose context carries
// required_capabilities; its owner sits at leaf 0 and signs everything.
class ForeignGroup {
public:
    // The owner's leaf is the only leaf in the tree, so it sits at index 0. The constructor runs
    // one new_epoch and each welcome() runs another, so a commit built after one Welcome moves a
    // member to epoch 3, which is what the tests check.
    ForeignGroup(const RequiredCapabilities& required, Client& owner,
                 const Capabilities& owner_capabilities = complete_capabilities())
        : owner_(owner)
    {
        ctx_.group_id = kGroup;
        // The required capabilities go into the group context, which every epoch secret and
        // signature below is bound to.
        ctx_.extensions.set(extension_type::required_capabilities, encode(required));
        tree_ = RatchetTree(key_package(owner, owner_capabilities).leaf_node);
        new_epoch();
    }

    // The next epoch with the joiners' leaves added, and its Welcome.
    Bytes welcome(const std::vector<KeyPackage>& joiners)
    {
        // This changes tree_ and the epoch, so each call adds its joiners to the same growing
        // group.
        for (const auto& kp : joiners) tree_.add_leaf(kp.leaf_node);
        const Bytes joiner_secret = new_epoch();
        GroupInfo info = signed_info(false);
        Welcome w;
        // The GroupInfo is sealed with a key and nonce derived from the new epoch's welcome
        // secret. That secret follows from the joiner secret sent below.
        w.encrypted_group_info = crypto::aead_seal(welcome_key(secrets_.welcome_secret),
                                                   welcome_nonce(secrets_.welcome_secret), {}, encode(info));
        for (const auto& kp : joiners) {
            GroupSecrets gs;
            gs.joiner_secret = joiner_secret;
            // Each joiner's GroupSecrets holds the shared joiner secret, encrypted to that key
            // package's init key with the encrypted GroupInfo as context.
            auto ct = crypto::encrypt_with_label(kp.init_key, "Welcome", w.encrypted_group_info, encode(gs));
            w.secrets.push_back(
                EncryptedGroupSecrets{crypto::key_package_ref(encode(kp)), HPKECiphertext::from(std::move(ct))});
        }
        return as_message(std::move(w));
    }

    // Only this GroupInfo carries external_pub, which an external joiner needs. The one inside a
    // Welcome does not.
    Bytes group_info() const { return as_message(signed_info(true)); }

    // A commit from the owner with one Add and no path, sent in the clear.
    Bytes commit_add(const KeyPackage& kp) const
    {
        Commit commit;
        commit.proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
        // The commit works on a copy of the tree, and the method is const. So commit_add never
        // moves the foreign group forward, and a refused and an accepted Add can both be built for
        // the same epoch.
        RatchetTree tree = tree_;
        tree.add_leaf(kp.leaf_node);
        AuthenticatedContent content = framed(Sender::member(0), std::move(commit), owner_.keys.private_key);
        // A commit without an update path uses an all-zero commit secret of hash length.
        seal(content, tree, secrets_.init_secret, Bytes(crypto::kHashLen, 0));
        return as_message(protect_public(content, secrets_.membership_key, encode(ctx_)));
    }

    // An external join of `joiner` with a leaf advertising `caps`.
    Bytes external_commit(const Client& joiner, const Capabilities& caps) const
    {
        // This encapsulates to the epoch's external public key. It gives the KEM output for the
        // ExternalInit proposal and the init secret that the new epoch is derived from.
        const ExternalInitSecret exported = external_init(secrets_.external_key_pair().public_key);
        RatchetTree tree = tree_;
        LeafNode leaf;
        leaf.signature_key = joiner.who.signature_key;
        leaf.credential = joiner.who.credential;
        leaf.capabilities = caps;
        leaf.leaf_node_source = LeafNodeSource::commit;
        leaf.encryption_key = crypto::HpkeKeyPair::generate().public_key;
        // `at` is the new leaf's index in the copied tree. The update path starts there and is
        // encrypted under the context of the next epoch.
        const uint32_t at = tree.add_leaf(leaf);
        TreePrivateKeys keys;
        const auto path = create_update_path(
            tree, at, leaf, kGroup, joiner.keys.private_key, {},
            [&](const RatchetTree& t) { return encode(next_context(t)); }, keys);
        Commit commit;
        commit.proposals.push_back(ProposalOrRef{Proposal{ExternalInit{exported.kem_output}}});
        commit.path = path.path;
        // A new-member-commit sender has no leaf yet, so the 0 is not a leaf index. The joiner
        // signs with its own key.
        AuthenticatedContent content =
            framed(Sender{SenderType::new_member_commit, 0}, std::move(commit), joiner.keys.private_key);
        seal(content, tree, exported.init_secret, path.commit_secret);
        // The PublicMessage is put together directly instead of through protect_public, so no
        // membership-key tag is computed for it.
        PublicMessage pub;
        pub.content = content.content;
        pub.auth = content.auth;
        return as_message(std::move(pub));
    }

private:
    // A fresh epoch from a random joiner secret; returns that secret.
    Bytes new_epoch()
    {
        // There is no real commit history, so the confirmed transcript hash is random. The epoch
        // secrets still follow correctly from the joiner secret and the encoded context.
        ctx_.epoch += 1;
        ctx_.tree_hash = tree_.tree_hash();
        ctx_.confirmed_transcript_hash = crypto::random_bytes(crypto::kHashLen);
        Bytes joiner_secret = crypto::random_bytes(crypto::kHashLen);
        secrets_ = EpochSecrets::from_joiner(joiner_secret, encode(ctx_));
        // The tag goes into GroupInfo. The interim hash is kept so that seal() can chain the next
        // commit's transcript onto this epoch.
        tag_ = confirmation_tag(secrets_.confirmation_key, ctx_.confirmed_transcript_hash);
        interim_ = interim_transcript_hash(ctx_.confirmed_transcript_hash, tag_);
        return joiner_secret;
    }

    GroupInfo signed_info(bool external_pub) const
    {
        GroupInfo info;
        info.group_context = ctx_;
        info.extensions.set(extension_type::ratchet_tree, tree_.encode());
        if (external_pub)
            info.extensions.set(extension_type::external_pub,
                                encode(ExternalPub{secrets_.external_key_pair().public_key}));
        info.confirmation_tag = tag_;
        // The owner sits at leaf 0 and signs every GroupInfo.
        info.signer = 0;
        info.signature = crypto::sign_with_label(owner_.keys.private_key, "GroupInfoTBS", info.to_be_signed());
        return info;
    }

    GroupContext next_context(const RatchetTree& tree) const
    {
        // This copies the current context with the epoch one higher and the given tree's hash. Its
        // transcript hash stays the old one until seal() replaces it.
        GroupContext next = ctx_;
        next.epoch += 1;
        next.tree_hash = tree.tree_hash();
        return next;
    }

    // This always frames a PublicMessage commit at the current epoch, signed over the encoded
    // current context.
    AuthenticatedContent framed(Sender sender, Commit commit, ByteView signature_private_key) const
    {
        AuthenticatedContent content;
        content.wire_format = WireFormat::public_message;
        content.content.group_id = kGroup;
        content.content.epoch = ctx_.epoch;
        content.content.sender = sender;
        content.content.content = Content{std::move(commit)};
        content.auth.signature =
            crypto::sign_with_label(signature_private_key, "FramedContentTBS",
                                    framed_content_tbs(WireFormat::public_message, content.content, encode(ctx_)));
        return content;
    }

    // The confirmation tag of the epoch the commit leads to.
    void seal(AuthenticatedContent& content, const RatchetTree& tree, ByteView init_secret,
              ByteView commit_secret) const
    {
        GroupContext next = next_context(tree);
        next.confirmed_transcript_hash = confirmed_transcript_hash(interim_, content.confirmed_transcript_hash_input());
        const EpochSecrets secrets = EpochSecrets::derive(init_secret, commit_secret, encode(next));
        content.auth.confirmation_tag = confirmation_tag(secrets.confirmation_key, next.confirmed_transcript_hash);
    }

    // This is a reference, so the Client must outlive this ForeignGroup.
    Client& owner_;
    GroupContext ctx_;
    RatchetTree tree_;
    EpochSecrets secrets_;
    Bytes tag_;
    Bytes interim_;
};

// The first two places are Adds, made by us or processed from a peer. The next two are Welcomes,
// which can fail on the joiner's own leaf or on another leaf in the tree. The last two are
// external joins, made by us or processed from a peer.
enum class Place {
    commit_add,
    process_add,
    welcome_own_leaf,
    welcome_other_leaf,
    external_join,
    process_external_join
};

// This and missing_name build the readable test names used at the bottom of the file.
std::string place_name(Place p)
{
    switch (p) {
    case Place::commit_add:
        return "CommitAdd";
    case Place::process_add:
        return "ProcessAdd";
    case Place::welcome_own_leaf:
        return "WelcomeOwnLeaf";
    case Place::welcome_other_leaf:
        return "WelcomeOtherLeaf";
    case Place::external_join:
        return "ExternalJoin";
    case Place::process_external_join:
        return "ProcessExternalJoin";
    }
    return "?";
}

std::string missing_name(Missing m)
{
    switch (m) {
    case Missing::extension:
        return "Extension";
    case Missing::proposal:
        return "Proposal";
    case Missing::credential:
        return "Credential";
    }
    return "?";
}

class RequiredCapabilitiesTable : public ::testing::TestWithParam<std::tuple<Place, Missing>> {
protected:
    Client owner{"owner"}, member{"member"}, joiner{"joiner"}, other{"other"};
};

// Each place refuses a leaf lacking the required type, with the named error
// and the store untouched; where a complete leaf can stand in, it is then
// accepted, so the refusal is down to the missing type alone.
TEST_P(RequiredCapabilitiesTable, RefusedWithTheStoreUnchanged)
{
    // First the member joins with a complete leaf, which puts the foreign group at epoch 2.
    const auto [place, kind] = GetParam();
    ForeignGroup foreign(requiring(kind), owner);
    const Bytes welcome = foreign.welcome({key_package(member, complete_capabilities())});
    ASSERT_EQ(Group::join(member.store, welcome, GroupConfig{}), kGroup);

    // `affected` is the client whose store must stay the same: the member for Adds and for
    // processing an external join, and the joiner for Welcomes and for our own external join.
    Client& affected =
        (place == Place::commit_add || place == Place::process_add || place == Place::process_external_join) ? member
                                                                                                             : joiner;
    std::function<void()> refused;
    std::function<void()> accepted;
    switch (place) {
    case Place::commit_add: {
        const KeyPackage bad = key_package(joiner, lacking(kind));
        const KeyPackage good = key_package(other, complete_capabilities());
        // `bad` and `good` are captured by value because they live only inside this case block,
        // while the lambdas run after the switch.
        refused = [&, bad] { member.group(kGroup).commit({bad}, {}, member.keys.private_key, kNow); };
        accepted = [&, good] { member.group(kGroup).commit({good}, {}, member.keys.private_key, kNow); };
        break;
    }
    case Place::process_add: {
        // Both commits are built for the same epoch, since commit_add is const. So after the
        // member refuses `bad`, it can still take `good`.
        const Bytes bad = foreign.commit_add(key_package(joiner, lacking(kind)));
        const Bytes good = foreign.commit_add(key_package(other, complete_capabilities()));
        refused = [&, bad] { member.group(kGroup).process(bad, kNow); };
        accepted = [&, good] {
            EXPECT_EQ(member.group(kGroup).process(good, kNow).added, std::vector<Bytes>{to_bytes("other")});
        };
        break;
    }
    case Place::welcome_own_leaf: {
        ForeignGroup other_group(requiring(kind), owner);
        const Bytes bad = foreign.welcome({key_package(joiner, lacking(kind))});
        // The accepted Welcome comes from a second ForeignGroup. That way the joiner's complete
        // leaf is not added to the tree that already holds its refused leaf.
        const Bytes good = other_group.welcome({key_package(joiner, complete_capabilities())});
        refused = [&, bad] { Group::join(joiner.store, bad, GroupConfig{}); };
        accepted = [&, good] { EXPECT_EQ(Group::join(joiner.store, good, GroupConfig{}), kGroup); };
        break;
    }
    case Place::welcome_other_leaf: {
        // The joiner's own leaf is complete here, but the other leaf in the same Welcome's tree
        // lacks the type. No accepted case is run.
        const Bytes bad =
            foreign.welcome({key_package(joiner, complete_capabilities()), key_package(other, lacking(kind))});
        refused = [&, bad] { Group::join(joiner.store, bad, GroupConfig{}); };
        break;
    }
    case Place::external_join: {
        // Our own leaf lists only what this engine supports.
        const Bytes info = foreign.group_info();
        refused = [&, info] {
            Group::join_external(joiner.store, info, joiner.who, joiner.keys.private_key, GroupConfig{}, kNow);
        };
        break;
    }
    case Place::process_external_join: {
        const Bytes bad = foreign.external_commit(joiner, lacking(kind));
        const Bytes good = foreign.external_commit(other, complete_capabilities());
        refused = [&, bad] { member.group(kGroup).process(bad, kNow); };
        // Taking the external join moves the member from epoch 2 to 3.
        accepted = [&, good] { EXPECT_EQ(member.group(kGroup).process(good, kNow).epoch, 3u); };
        break;
    }
    }

    const auto before = affected.store.entries();
    // The assert afterwards shows the refusal left the affected store as it was. When there is an
    // accepted case, its success must change that same store, which shows the place does write
    // when it succeeds.
    test::expect_error(refused, errors::kRequiredCapabilities);
    EXPECT_EQ(affected.store.entries(), before);
    if (accepted) {
        accepted();
        EXPECT_NE(affected.store.entries(), before);
    }
}

// Six places times three missing kinds gives 18 cases, with names such as
// "ProcessAddLacksProposal".
INSTANTIATE_TEST_SUITE_P(
    Places, RequiredCapabilitiesTable,
    ::testing::Combine(::testing::Values(Place::commit_add, Place::process_add, Place::welcome_own_leaf,
                                         Place::welcome_other_leaf, Place::external_join, Place::process_external_join),
                       ::testing::Values(Missing::extension, Missing::proposal, Missing::credential)),
    [](const auto& info) {
        return place_name(std::get<0>(info.param)) + "Lacks" + missing_name(std::get<1>(info.param));
    });

// Default extension and proposal types count as supported without being
// listed; basic credentials are listed by every leaf this engine makes. A
// group requiring only those takes our own key packages and external joins.
TEST(RequiredCapabilities, DefaultTypesNeedNoListing)
{
    Client owner("owner"), member("member"), joiner("joiner"), other("other");
    // Every listed extension and proposal type is a default one. Basic is the only credential type
    // required.
    RequiredCapabilities defaults;
    defaults.extension_types = {extension_type::application_id, extension_type::ratchet_tree,
                                extension_type::required_capabilities, extension_type::external_pub,
                                extension_type::external_senders};
    defaults.proposal_types = {proposal_type::add,
                               proposal_type::update,
                               proposal_type::remove,
                               proposal_type::psk,
                               proposal_type::reinit,
                               proposal_type::external_init,
                               proposal_type::group_context_extensions};
    defaults.credential_types = {credential_type::basic};
    ForeignGroup foreign(defaults, owner);

    // These key packages come from the engine itself, not from the key_package helper above, so
    // their capabilities are the engine's own.
    const auto own_key_package = [](Client& c) {
        return generate_key_package(c.store, c.who, c.keys.private_key, kNow).key_package;
    };
    ASSERT_EQ(Group::join(member.store, foreign.welcome({own_key_package(member)}), GroupConfig{}), kGroup);
    // The Welcome put the member at epoch 2, and the foreign Add moves it to 3.
    EXPECT_EQ(member.group(kGroup).process(foreign.commit_add(own_key_package(other)), kNow).epoch, 3u);

    // Our own Add of an engine-made key package must be allowed too. It is discarded because only
    // its success is checked.
    const auto out = member.group(kGroup).commit({own_key_package(joiner)}, {}, member.keys.private_key, kNow);
    EXPECT_TRUE(out.welcome);
    member.group(kGroup).discard_commit();

    // The external join uses a fresh group that holds only the owner. After it there are 2 members
    // at epoch 2.
    ForeignGroup second(defaults, owner);
    const auto joined = Group::join_external(joiner.store, second.group_info(), joiner.who, joiner.keys.private_key,
                                             GroupConfig{}, kNow);
    EXPECT_EQ(joiner.group(kGroup).epoch(), 2u);
    EXPECT_EQ(joiner.group(kGroup).members().size(), 2u);
    (void)joined;
}

// A credential type is never a default: requiring basic refuses a leaf that
// does not list it (here one whose own credential is x509).
TEST(RequiredCapabilities, CredentialTypesHaveNoDefault)
{
    Client owner("owner"), member("member");
    RequiredCapabilities basic_only;
    basic_only.credential_types = {credential_type::basic};
    ForeignGroup foreign(basic_only, owner);
    ASSERT_EQ(Group::join(member.store, foreign.welcome({key_package(member, complete_capabilities())}), GroupConfig{}),
              kGroup);

    Client stranger("stranger");
    Capabilities caps = default_capabilities();
    // This leaf lists only x509, not basic, while the group requires basic.
    caps.credentials = {credential_type::x509};
    KeyPackage kp = key_package(stranger, caps);
    // Changing the credential invalidates both signatures made in key_package(), so the leaf and
    // the package are signed again.
    kp.leaf_node.credential.credential_type = credential_type::x509;
    kp.leaf_node.credential.certificates = {to_bytes("certificate")};
    sign_leaf(kp.leaf_node, {}, 0, stranger.keys.private_key);
    kp.signature = crypto::sign_with_label(stranger.keys.private_key, "KeyPackageTBS", kp.to_be_signed());

    const auto before = member.store.entries();
    test::expect_error([&] { member.group(kGroup).commit({kp}, {}, member.keys.private_key, kNow); },
                       errors::kRequiredCapabilities);
    // The commit is refused before anything is written, so the member's store is unchanged.
    EXPECT_EQ(member.store.entries(), before);
}

// An external joiner checks the leaves already in the tree, not only its
// own: here every member holds an x509 credential and lists nothing else,
// while the group requires basic ones, which our own leaf has.
TEST(RequiredCapabilities, ExternalJoinChecksTheLeavesAlreadyInTheTree)
{
    Client owner("owner"), joiner("joiner");
    // The owner's credential is replaced before ForeignGroup builds its leaf. So leaf 0 holds x509
    // and lists only x509.
    owner.who.credential = Credential{};
    owner.who.credential.credential_type = credential_type::x509;
    owner.who.credential.certificates = {to_bytes("certificate")};
    Capabilities x509_only = default_capabilities();
    x509_only.credentials = {credential_type::x509};
    RequiredCapabilities basic_only;
    basic_only.credential_types = {credential_type::basic};
    // The joiner's engine-made leaf has a basic credential, so any refusal here can only come from
    // the owner's leaf.
    ForeignGroup foreign(basic_only, owner, x509_only);

    const auto before = joiner.store.entries();
    test::expect_error(
        [&] {
            Group::join_external(joiner.store, foreign.group_info(), joiner.who, joiner.keys.private_key, GroupConfig{},
                                 kNow);
        },
        errors::kRequiredCapabilities);
    EXPECT_EQ(joiner.store.entries(), before);
}

}  // namespace
}  // namespace mls
