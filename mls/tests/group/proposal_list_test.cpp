// Commits of other implementations carrying Update, GroupContextExtensions
// and PreSharedKey proposals. This engine never sends Updates or changes a
// group's extensions, so the committer is a small "foreign" group built from
// the primitives: an owner at leaf 0 commits, a peer at leaf 1 proposes, and
// this engine's member joins at leaf 2 by Welcome.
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

namespace mls {
namespace {

using test_support::Client;
using test_support::kNow;
using test_support::as_message;

// SetUp stores kPsk under kPskId in the member's store, and the PSK test hands the same secret to
// the foreign key schedule, so both sides reach one epoch only if the member finds it.
const Bytes kGroup = to_bytes("proposal-group");
const Bytes kPskId = to_bytes("shared-psk");
const Bytes kPsk = Bytes(32, 0x5a);

// What the foreign side commits: the proposals, the tree and context
// extensions after them, and the PSKs with their secrets.
struct Plan {
    std::vector<ProposalOrRef> proposals;
    // The tree after the proposals, which each test must change itself (as with update_leaf);
    // commit() hashes it into the epoch 2 context.
    RatchetTree tree;
    ExtensionList extensions;
    // When false the commit carries no path and its commit secret is kHashLen zero bytes.
    bool path = true;
    // Used only on the foreign side, where the ids and secrets go together to psk_secret.
    std::vector<PreSharedKeyID> psk_ids{};
    std::vector<Bytes> psks{};
};

// Holds a foreign epoch 1 (context, tree, epoch secrets, interim transcript hash), computed by
// hand in the constructor. Every message is framed and protected under epoch 1, and commit()
// derives epoch 2 without changing these members, so one object can build several commits.
class ForeignGroup {
public:
    ForeignGroup(Client& owner, Client& peer, Client& member, ExtensionList extensions = {})
        : owner_(owner), peer_(peer)
    {
        ctx_.group_id = kGroup;
        ctx_.extensions = std::move(extensions);
        tree_ = RatchetTree(owner.key_package().leaf_node);
        tree_.add_leaf(peer.key_package().leaf_node);
        const KeyPackage kp = member.key_package();
        tree_.add_leaf(kp.leaf_node);
        ctx_.epoch = 1;
        // Every context field is set before the secrets are derived, since they depend on
        // encode(ctx_) and the member gets that context from the GroupInfo.
        ctx_.tree_hash = tree_.tree_hash();
        ctx_.confirmed_transcript_hash = crypto::random_bytes(crypto::kHashLen);
        const Bytes joiner_secret = crypto::random_bytes(crypto::kHashLen);
        secrets_ = EpochSecrets::from_joiner(joiner_secret, encode(ctx_));
        const Bytes tag = confirmation_tag(secrets_.confirmation_key, ctx_.confirmed_transcript_hash);
        // Kept so commit() can chain epoch 2's confirmed transcript hash from epoch 1.
        interim_ = interim_transcript_hash(ctx_.confirmed_transcript_hash, tag);

        GroupInfo info;
        info.group_context = ctx_;
        // The tree travels inside the GroupInfo, so the member needs no separate copy.
        info.extensions.set(extension_type::ratchet_tree, tree_.encode());
        info.confirmation_tag = tag;
        info.signer = 0;
        info.signature = crypto::sign_with_label(owner_.keys.private_key, "GroupInfoTBS", info.to_be_signed());
        Welcome w;
        w.encrypted_group_info = crypto::aead_seal(welcome_key(secrets_.welcome_secret),
                                                   welcome_nonce(secrets_.welcome_secret), {}, encode(info));
        GroupSecrets gs;
        gs.joiner_secret = joiner_secret;
        // Group secrets are HPKE-encrypted to the member's init key with the encrypted GroupInfo
        // as context, and filed under the package's ref.
        auto ct = crypto::encrypt_with_label(kp.init_key, "Welcome", w.encrypted_group_info, encode(gs));
        w.secrets.push_back(
            EncryptedGroupSecrets{crypto::key_package_ref(encode(kp)), HPKECiphertext::from(std::move(ct))});
        welcome_ = as_message(std::move(w));
    }

    const Bytes& welcome() const { return welcome_; }
    const RatchetTree& tree() const { return tree_; }
    const GroupContext& context() const { return ctx_; }
    const Bytes& resumption_psk() const { return secrets_.resumption_psk; }

    // A new leaf for the peer, signed for an Update.
    LeafNode peer_update_leaf() const
    {
        LeafNode leaf = *tree_.leaf(1);
        leaf.leaf_node_source = LeafNodeSource::update;
        // A new encryption key, since a case below shows an Update keeping the old one is refused;
        // signing binds the leaf to kGroup and index 1.
        leaf.lifetime = Lifetime{};
        leaf.encryption_key = crypto::HpkeKeyPair::generate().public_key;
        sign_leaf(leaf, kGroup, 1, peer_.keys.private_key);
        return leaf;
    }

    // A proposal the peer sends in the clear; `ref` receives its reference.
    Bytes peer_proposal(Proposal proposal, Bytes& ref) const
    {
        AuthenticatedContent content = framed(Sender::member(1), Content{std::move(proposal)}, peer_.keys.private_key);
        // The reference is computed over the same encoded content that is sent, so a commit naming
        // it matches what the member received.
        ref = crypto::proposal_ref(encode(content));
        return as_message(protect_public(content, secrets_.membership_key, encode(ctx_)));
    }

    // A proposal an external sender sends, signed with `signature_private_key`.
    Bytes external_proposal(Proposal proposal, ByteView signature_private_key) const
    {
        AuthenticatedContent content =
            framed(Sender{SenderType::external, 0}, Content{std::move(proposal)}, signature_private_key);
        return as_message(protect_public(content, secrets_.membership_key, encode(ctx_)));
    }

    // The owner's commit of `plan`, and the epoch authenticator it leads to.
    std::pair<Bytes, Bytes> commit(Plan plan) const
    {
        GroupContext next = ctx_;
        next.epoch += 1;
        next.extensions = plan.extensions;
        Commit commit;
        commit.proposals = std::move(plan.proposals);
        Bytes commit_secret(crypto::kHashLen, 0);
        if (plan.path) {
            LeafNode leaf = *plan.tree.leaf(0);
            leaf.parent_hash.clear();
            leaf.lifetime = Lifetime{};
            TreePrivateKeys keys;
            // The callback gives the path the epoch 2 context carrying the hash of whichever tree
            // it is passed; the private keys written to `keys` are not used further.
            auto path = create_update_path(
                plan.tree, 0, leaf, kGroup, owner_.keys.private_key, {},
                [&](const RatchetTree& t) {
                    GroupContext c = next;
                    c.tree_hash = t.tree_hash();
                    return encode(c);
                },
                keys);
            commit.path = path.path;
            commit_secret = path.commit_secret;
        }
        AuthenticatedContent content = framed(Sender::member(0), Content{std::move(commit)}, owner_.keys.private_key);
        // Hashed as plan.tree stands after the path step.
        next.tree_hash = plan.tree.tree_hash();
        next.confirmed_transcript_hash = confirmed_transcript_hash(interim_, content.confirmed_transcript_hash_input());
        // The returned epoch_authenticator can match the member's only if both sides agree on
        // epoch 1's init secret, the commit secret, the encoded context and the PSK secret.
        const EpochSecrets secrets = EpochSecrets::derive(secrets_.init_secret, commit_secret, encode(next),
                                                          psk_secret(plan.psk_ids, plan.psks));
        // The tag uses the new epoch's key and is set after signing, while the message is
        // protected with epoch 1's membership key and context, the epoch it is sent in.
        content.auth.confirmation_tag = confirmation_tag(secrets.confirmation_key, next.confirmed_transcript_hash);
        return {as_message(protect_public(content, secrets_.membership_key, encode(ctx_))),
                secrets.epoch_authenticator};
    }

private:
    AuthenticatedContent framed(Sender sender, Content body, ByteView signature_private_key) const
    {
        FramedContent fc;
        fc.group_id = kGroup;
        // Every framed message is stamped with epoch 1 and signed over epoch 1's encoded context.
        fc.epoch = ctx_.epoch;
        fc.sender = sender;
        fc.content = std::move(body);
        return sign_framed_content(WireFormat::public_message, std::move(fc), signature_private_key, encode(ctx_));
    }

    // Held by reference, so the Clients must outlive this object.
    Client& owner_;
    Client& peer_;
    GroupContext ctx_;
    RatchetTree tree_;
    EpochSecrets secrets_;
    Bytes interim_;
    Bytes welcome_;
};

// Proposals go into a commit inline or as the reference peer_proposal returned.
ProposalOrRef by_value(Proposal p) { return ProposalOrRef{std::move(p)}; }
ProposalOrRef by_ref(ByteView ref) { return ProposalOrRef{to_bytes(ref)}; }

class ProposalList : public ::testing::Test {
protected:
    Client owner{"owner"}, peer{"peer"}, member{"member"};
    // Declared after the three Clients, so they are constructed before ForeignGroup takes
    // references to them.
    ForeignGroup foreign{owner, peer, member};

    void SetUp() override
    {
        GroupConfig config;
        // The by-reference tests process a proposal first and commit it by reference later under
        // this setting.
        config.keep_proposals = true;
        ASSERT_EQ(Group::join(member.store, foreign.welcome(), config), kGroup);
        store_external_psk(member.store, kPskId, kPsk);
    }

    // The peer's Update, received and kept; its reference.
    Bytes send_update(const LeafNode& leaf)
    {
        Bytes ref;
        const Bytes message = foreign.peer_proposal(Proposal{Update{leaf}}, ref);
        // Every Update, including those the invalid cases build, must be taken as a proposal here;
        // refusals are expected only at commit.
        EXPECT_EQ(member.group(kGroup).process(message, kNow).kind, ProcessedMessage::Kind::proposal);
        return ref;
    }

    // No proposals, the current tree and extensions, and a path.
    Plan plan() const { return Plan{{}, foreign.tree(), foreign.context().extensions}; }

    void expect_accepted(Plan p)
    {
        const auto [commit, authenticator] = foreign.commit(std::move(p));
        const ProcessedMessage out = member.group(kGroup).process(commit, kNow);
        EXPECT_EQ(out.kind, ProcessedMessage::Kind::commit);
        // The member joined at epoch 1, so one accepted commit takes it to 2; equal authenticators
        // show both sides derived the same key schedule.
        EXPECT_EQ(member.group(kGroup).epoch(), 2u);
        EXPECT_EQ(member.group(kGroup).epoch_authenticator(), authenticator);
    }

    void expect_refused(Plan p, const std::string& what)
    {
        // Taken after the case's proposals were processed, so only the commit's own effects are
        // compared.
        const auto before = member.store.entries();
        const Bytes commit = foreign.commit(std::move(p)).first;
        test::expect_error([&] { member.group(kGroup).process(commit, kNow); }, what);
        EXPECT_EQ(member.store.entries(), before);
    }
};

// One external sender, named by signature key and credential; as index 0 it is the sender
// external_proposal refers to.
ExtensionList with_external_sender(const Client& sender)
{
    ExternalSenders senders;
    senders.senders.push_back(ExternalSender{sender.who.signature_key, sender.who.credential});
    ExtensionList list;
    list.set(extension_type::external_senders, encode(senders));
    return list;
}

// A proposal of a sender the group's external_senders extension names is
// checked against that sender's key.
TEST(ExternalSenderProposal, IsCheckedAgainstTheNamedSendersKey)
{
    Client owner{"owner"}, peer{"peer"}, member{"member"}, outsider{"outsider"};
    ForeignGroup foreign{owner, peer, member, with_external_sender(outsider)};
    ASSERT_EQ(Group::join(member.store, foreign.welcome(), GroupConfig{}), kGroup);
    const Bytes signed_by_sender = foreign.external_proposal(Proposal{Remove{1}}, outsider.keys.private_key);
    EXPECT_EQ(member.group(kGroup).process(signed_by_sender, kNow).kind, ProcessedMessage::Kind::proposal);
    // The peer is a member, but an external proposal is checked against the named sender's key
    // only, so the peer's key is refused.
    const Bytes signed_by_peer = foreign.external_proposal(Proposal{Remove{1}}, peer.keys.private_key);
    test::expect_error([&] { member.group(kGroup).process(signed_by_peer, kNow); }, errors::kBadSignature);
}

TEST_F(ProposalList, UpdateByReferenceReplacesThePeersLeaf)
{
    const LeafNode leaf = foreign.peer_update_leaf();
    Plan p = plan();
    p.proposals.push_back(by_ref(send_update(leaf)));
    // The test applies the update to the plan's tree itself, because commit() hashes plan.tree
    // into the context the member must reproduce.
    p.tree.update_leaf(1, leaf);
    expect_accepted(std::move(p));
    EXPECT_EQ(member.group(kGroup).tree().leaf(1)->encryption_key, leaf.encryption_key);
}

TEST_F(ProposalList, GroupContextExtensionsByValue)
{
    Plan p = plan();
    // The plan's extensions equal those proposed, so the foreign context matches the one the
    // member builds after applying them.
    p.extensions = with_external_sender(owner);
    p.proposals.push_back(by_value(Proposal{GroupContextExtensions{p.extensions}}));
    expect_accepted(std::move(p));
}

TEST_F(ProposalList, GroupContextExtensionsByReference)
{
    Plan p = plan();
    p.extensions = with_external_sender(owner);
    Bytes ref;
    member.group(kGroup).process(foreign.peer_proposal(Proposal{GroupContextExtensions{p.extensions}}, ref), kNow);
    p.proposals.push_back(by_ref(ref));
    expect_accepted(std::move(p));
}

TEST_F(ProposalList, PreSharedKeysWithoutAPath)
{
    Plan p = plan();
    // Without a path the commit secret is zeros, leaving the PSKs to vary the key schedule.
    p.path = false;
    const PreSharedKeyID external = external_psk_id(kPskId);
    // Epoch 1 is the member's current epoch, whose resumption secret the foreign side exposes as
    // resumption_psk().
    const PreSharedKeyID resumption = resumption_psk_id(kGroup, 1);
    p.proposals.push_back(by_value(Proposal{PreSharedKey{external}}));
    p.proposals.push_back(by_value(Proposal{PreSharedKey{resumption}}));
    p.psk_ids = {external, resumption};
    // Secrets are listed in the same order as psk_ids.
    p.psks = {kPsk, foreign.resumption_psk()};
    expect_accepted(std::move(p));
}

// Every list RFC 9420 calls invalid is refused with the store untouched.
TEST_F(ProposalList, InvalidListsAreRefused)
{
    struct Case {
        const char* name;
        std::function<Plan()> make;
        std::string error;
    };
    // PSK cases commit without a path and give the foreign side no secrets, so the member must
    // refuse on the proposal itself with the expected error text.
    const auto psk_plan = [this](PreSharedKeyID id) {
        Plan p = plan();
        p.path = false;
        p.proposals.push_back(by_value(Proposal{PreSharedKey{id}}));
        return p;
    };
    const auto gce = [](ExtensionList list) { return by_value(Proposal{GroupContextExtensions{std::move(list)}}); };
    const Case cases[] = {
        {"update by value is the committer's own",
         [&] {
             Plan p = plan();
             LeafNode leaf = *foreign.tree().leaf(0);
             leaf.leaf_node_source = LeafNodeSource::update;
             // The commit's sender is leaf 0, so this Update is the committer's own.
             p.proposals.push_back(by_value(Proposal{Update{leaf}}));
             return p;
         },
         "commit carries its committer's update"},
        {"update keeps the encryption key",
         [&] {
             LeafNode leaf = foreign.peer_update_leaf();
             // Restores the old key and re-signs, so only the unchanged key can fail.
             leaf.encryption_key = foreign.tree().leaf(1)->encryption_key;
             sign_leaf(leaf, kGroup, 1, peer.keys.private_key);
             Plan p = plan();
             p.proposals.push_back(by_ref(send_update(leaf)));
             return p;
         },
         "update does not change the encryption key"},
        {"update leaf from a key package",
         [&] {
             LeafNode leaf = foreign.peer_update_leaf();
             leaf.leaf_node_source = LeafNodeSource::key_package;
             leaf.lifetime = Lifetime{kNow - 10, kNow + 10};
             // Signed as a key package leaf with a lifetime valid at kNow, so only the source is
             // wrong.
             sign_leaf(leaf, {}, 0, peer.keys.private_key);
             Plan p = plan();
             p.proposals.push_back(by_ref(send_update(leaf)));
             return p;
         },
         "updated leaf node has the wrong source"},
        {"update signed for another leaf",
         [&] {
             LeafNode leaf = foreign.peer_update_leaf();
             // Right key, but signed for index 2, so the signature does not verify for leaf 1.
             sign_leaf(leaf, kGroup, 2, peer.keys.private_key);
             Plan p = plan();
             p.proposals.push_back(by_ref(send_update(leaf)));
             return p;
         },
         "leaf node signature is invalid"},
        {"update and remove of one leaf",
         [&] {
             Plan p = plan();
             p.proposals.push_back(by_ref(send_update(foreign.peer_update_leaf())));
             p.proposals.push_back(by_value(Proposal{Remove{1}}));
             return p;
         },
         "member both updated and removed"},
        {"two group context extensions",
         [&] {
             Plan p = plan();
             // Even two empty lists count as two changes.
             p.proposals.push_back(gce({}));
             p.proposals.push_back(gce({}));
             return p;
         },
         "commit changes the group context extensions twice"},
        {"group context extensions without a path",
         [&] {
             Plan p = plan();
             p.path = false;
             p.proposals.push_back(gce({}));
             return p;
         },
         errors::kPathRequired},
        {"extension no member supports",
         [&] {
             ExtensionList list;
             list.set(0xff0a, to_bytes("x"));
             Plan p = plan();
             p.proposals.push_back(gce(list));
             return p;
         },
         "a member does not support the group's extensions"},
        {"required capability no member has",
         [&] {
             RequiredCapabilities required;
             required.extension_types = {0xff0a};
             ExtensionList list;
             list.set(extension_type::required_capabilities, encode(required));
             Plan p = plan();
             p.proposals.push_back(gce(list));
             return p;
         },
         errors::kRequiredCapabilities},
        {"unknown external psk", [&] { return psk_plan(external_psk_id(to_bytes("other"))); }, errors::kPskUnknown},
        {"resumption psk of a future epoch", [&] { return psk_plan(resumption_psk_id(kGroup, 2)); },
         errors::kPskUnknown},
        {"resumption psk of an epoch not kept", [&] { return psk_plan(resumption_psk_id(kGroup, 0)); },
         errors::kPskUnknown},
        {"short psk nonce",
         [&] {
             PreSharedKeyID id = external_psk_id(kPskId);
             // Cut to 16 bytes while the id's other fields stay as built.
             id.psk_nonce.resize(16);
             return psk_plan(id);
         },
         errors::kPskNonce},
        {"resumption psk for reinitialisation",
         [&] {
             PreSharedKeyID id = resumption_psk_id(kGroup, 1);
             // A resumption PSK for the current epoch, wrong only in its usage.
             id.usage = ResumptionPSKUsage::reinit;
             return psk_plan(id);
         },
         errors::kPskUsage},
        {"one psk twice",
         [&] {
             const PreSharedKeyID id = external_psk_id(kPskId);
             Plan p = psk_plan(id);
             // The same id a second time in one commit.
             p.proposals.push_back(by_value(Proposal{PreSharedKey{id}}));
             return p;
         },
         errors::kPskTwice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make() runs before expect_refused takes its snapshot, so any Update it sends is already
        // in the store.
        expect_refused(c.make(), c.error);
    }
}

}  // namespace
}  // namespace mls
