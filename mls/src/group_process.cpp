// Taking in what other members send: Welcomes, external joins, commits,
// proposals and application messages.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/key_schedule.h"
#include "mls/message_protection.h"
#include "mls/messages.h"
#include "tree_index.h"

#include "group_internal.h"

#include <algorithm>
#include <set>

namespace mls {
namespace tm = tree_index;

namespace {

// A hash-length run of zero bytes; process seeds the staged commit secret with it, so a commit
// without an update path keeps it as its commit secret.
Bytes zeros() { return Bytes(crypto::kHashLen, 0); }
// Only a basic credential yields an identity; any other kind reports empty bytes in the added,
// removed and sender_identity fields filled from it.
Bytes identity_of(const LeafNode& leaf) { return leaf.credential.is_basic() ? leaf.credential.identity : Bytes{}; }

// The interim transcript hash of an epoch follows from its confirmed transcript hash and
// confirmation tag alone, so a joiner that has only the GroupInfo can rebuild it.
Bytes interim_from_tag(ByteView confirmed, ByteView tag) { return interim_transcript_hash(confirmed, tag); }

// Every stored value written through here starts with the single byte state::kRecordVersion,
// followed by whatever `body` writes.
Bytes record(const std::function<void(tls::Writer&)>& body)
{
    tls::Writer w;
    w.u8(state::kRecordVersion);
    body(w);
    return w.take();
}

// Only the wire format that the config excludes is refused; for example, a public_only group
// rejects a private_message with kWireFormat, and any other Incoming setting accepts both formats.
void check_incoming(const GroupConfig& config, WireFormat wf)
{
    if (wf == WireFormat::public_message && config.incoming == GroupConfig::Incoming::private_only)
        throw Error(errors::kWireFormat);
    if (wf == WireFormat::private_message && config.incoming == GroupConfig::Incoming::public_only)
        throw Error(errors::kWireFormat);
}

// GroupContext extensions this engine understands; a joiner must support
// every one in the group (§12.4.3).
bool known_group_extension(uint16_t type)
{
    // Accepts only the codes in the inclusive range from application_id to external_senders; join
    // and join_external refuse a group whose context carries any other type.
    return type >= extension_type::application_id && type <= extension_type::external_senders;
}

// Leaf-node checks for a leaf arriving in a commit path (§7.3).
void check_path_leaf(const LeafNode& leaf, const GroupContext& context, uint32_t leaf_index)
{
    // The order is source, then capabilities, then a signature bound to the group ID and leaf
    // index, then required capabilities. For an external commit the index is the one add_leaf just
    // assigned in the staged tree.
    if (leaf.leaf_node_source != LeafNodeSource::commit) throw Error("committer's leaf node has the wrong source");
    check_leaf_capabilities(leaf);
    if (!verify_leaf(leaf, context.group_id, leaf_index)) throw Error("leaf node signature is invalid");
    detail::check_required_capabilities(leaf, context);
}

// Leaf-node checks for a leaf arriving in an Update proposal (§7.3, §12.1.2).
void check_update_leaf(const LeafNode& leaf, const LeafNode& replaced, const GroupContext& context, uint32_t leaf_index)
{
    // The same checks as a path leaf, except that the source must be update and the new encryption
    // key must differ from the one of the leaf it replaces.
    if (leaf.leaf_node_source != LeafNodeSource::update) throw Error("updated leaf node has the wrong source");
    check_leaf_capabilities(leaf);
    if (!verify_leaf(leaf, context.group_id, leaf_index)) throw Error("leaf node signature is invalid");
    detail::check_required_capabilities(leaf, context);
    if (leaf.encryption_key == replaced.encryption_key) throw Error("update does not change the encryption key");
}

// New group context extensions (§12.1.7, §13.4): every member, this one
// included, supports each of them and the required capabilities they set.
void check_context_extensions(const RatchetTree& tree, const GroupContext& context)
{
    // The external_senders extension is decoded only so that a malformed one throws here, before
    // any member is checked.
    if (const Extension* ext = context.extensions.find(extension_type::external_senders))
        (void)decode<ExternalSenders>(ext->extension_data);
    // Blank leaves are skipped. Each occupied leaf must list every extension type that is not a
    // default one; one missing type anywhere rejects the whole change.
    for (uint32_t l = 0; l < tree.leaf_count(); ++l) {
        const LeafNode* leaf = tree.leaf(l);
        if (!leaf) continue;
        const auto& listed = leaf->capabilities.extensions;
        for (const auto& ext : context.extensions.entries)
            if (!is_default_extension(ext.extension_type)
                && std::find(listed.begin(), listed.end(), ext.extension_type) == listed.end())
                throw Error("a member does not support the group's extensions");
    }
    detail::check_required_capabilities(tree, context);
}

// Proposals of the current epoch, kept for commits by reference.
struct CachedProposal {
    // proposal_ref of the encoded AuthenticatedContent the proposal came in, matched against a
    // commit's reference.
    Bytes ref;
    Proposal proposal;
    // The original proposer; a commit that refers to this entry treats this sender, not the
    // committer, as the one who proposed it.
    Sender sender;
};

std::vector<CachedProposal> read_proposals(const std::optional<Bytes>& value)
{
    std::vector<CachedProposal> out;
    // No stored record means no cached proposals, not an error.
    if (!value) return out;
    tls::Reader r = state::open_record(*value);
    // Each element is read as ref, proposal, sender, the layout write_proposals produces.
    r.each([&](tls::Reader& body) {
        Bytes ref = body.opaque();
        Proposal proposal = Proposal::decode(body);
        Sender sender = Sender::decode(body);
        out.push_back(CachedProposal{std::move(ref), std::move(proposal), sender});
    });
    r.finish();
    return out;
}

Bytes write_proposals(const std::vector<CachedProposal>& list)
{
    // The whole list is rewritten on each call, so appending a proposal means reading, extending
    // and storing the full vector again.
    return record([&](tls::Writer& w) {
        w.vector([&](tls::Writer& body) {
            for (const auto& c : list) {
                body.opaque(c.ref);
                c.proposal.encode(body);
                c.sender.encode(body);
            }
        });
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Join from a Welcome (§12.4.3.1)

OpenedWelcome open_welcome(const Welcome& welcome, ByteView key_package_ref, ByteView init_private_key,
                           const PskLookup& psks)
{
    // The entry is chosen by the key package reference; a Welcome without one for this package
    // throws kNoKeyPackage before any decryption.
    const EncryptedGroupSecrets* entry = welcome.find(key_package_ref);
    if (!entry) throw Error(errors::kNoKeyPackage);
    OpenedWelcome out;
    // The group secrets are HPKE-opened with the "Welcome" label and the encrypted GroupInfo as
    // context, so they only open next to that exact GroupInfo.
    out.secrets = decode<GroupSecrets>(crypto::decrypt_with_label(
        init_private_key, "Welcome", welcome.encrypted_group_info, entry->encrypted_group_secrets.to_crypto()));
    // Every PSK the group secrets list must resolve through `psks`, or this throws before the
    // GroupInfo is touched.
    out.psk_secret = psk_secret(out.secrets.psks, psks);
    // The welcome secret comes from the joiner secret extracted with the PSK secret, so a wrong
    // PSK yields a key under which aead_open fails.
    const Bytes member = crypto::hkdf_extract(out.secrets.joiner_secret, out.psk_secret);
    const Bytes welcome_secret = crypto::derive_secret(member, "welcome");
    // The GroupInfo is opened with empty associated data.
    out.group_info = decode<GroupInfo>(crypto::aead_open(welcome_key(welcome_secret), welcome_nonce(welcome_secret), {},
                                                         welcome.encrypted_group_info));
    return out;
}

// Rebuilds the epoch keys from the joiner secret, encoded context and PSK secret, then compares
// the confirmation tag. Nothing is stored, so a caller can check a Welcome before joining.
bool welcome_confirmation_valid(const OpenedWelcome& opened)
{
    const GroupContext& ctx = opened.group_info.group_context;
    const EpochKeys keys = EpochKeys::from_joiner(opened.secrets.joiner_secret, encode(ctx), opened.psk_secret);
    return confirmation_tag(keys.confirmation_key, ctx.confirmed_transcript_hash) == opened.group_info.confirmation_tag;
}

Bytes Group::join(MemoryStore& store, ByteView welcome_message, const GroupConfig& config,
                  const std::optional<RatchetTree>& external_tree)
{
    const MLSMessage message = decode<MLSMessage>(welcome_message);
    const Welcome* welcome = message.get<Welcome>();
    if (!welcome) throw Error("not a Welcome message");
    // Only kCipherSuite1 is handled; any other suite is refused before the store is read.
    if (welcome->cipher_suite != kCipherSuite1) throw Error("unsupported ciphersuite");

    const EncryptedGroupSecrets* entry = nullptr;
    std::optional<state::KeyPackageSecrets> kp_secrets;
    Bytes kp_ref;
    // The first secrets entry whose reference names a key package held in the store is used, and
    // later entries are not looked at.
    for (const auto& s : welcome->secrets) {
        if (auto found = state::get_key_package(store, s.new_member)) {
            entry = &s;
            kp_secrets = std::move(found);
            kp_ref = s.new_member;
            break;
        }
    }
    if (!entry) throw Error(errors::kNoKeyPackage);
    const KeyPackage kp = decode<KeyPackage>(kp_secrets->key_package);
    if (kp.cipher_suite != welcome->cipher_suite) throw Error("key package ciphersuite does not match the Welcome");

    // With no group given, the lookup finds only external PSKs and resumption PSKs of groups
    // already in the store.
    OpenedWelcome opened =
        open_welcome(*welcome, kp_ref, kp_secrets->init_private_key, detail::psk_lookup(store, nullptr));
    const GroupSecrets& secrets = opened.secrets;
    const GroupInfo& info = opened.group_info;
    const GroupContext& ctx = info.group_context;
    if (ctx.version != kMls10) throw Error("unsupported protocol version");
    if (ctx.cipher_suite != kp.cipher_suite) throw Error("group ciphersuite does not match the key package");
    // Each context extension must be one this engine knows, because a joiner must support every
    // one in the group.
    for (const auto& ext : ctx.extensions.entries)
        if (!known_group_extension(ext.extension_type)) throw Error("group uses an unsupported extension");
    // A group ID already in the store is refused, so joining never overwrites an existing group.
    if (exists(store, ctx.group_id)) throw Error(errors::kGroupExists);

    RatchetTree tree;
    // A tree handed in by the caller wins over the one in the GroupInfo's ratchet_tree extension.
    if (external_tree) {
        tree = *external_tree;
    } else {
        const Extension* ext = info.extensions.find(extension_type::ratchet_tree);
        if (!ext) throw Error("Welcome carries no ratchet tree");
        tree = RatchetTree::decode(ext->extension_data);
    }
    const LeafNode* signer = tree.leaf(info.signer);
    if (!signer) throw Error("GroupInfo signer is not a member");
    // The signer's key comes from the still unchecked tree. The tree hash comparison that follows
    // ties that tree to the signed context, so both checks together bind the tree to the signer.
    if (!crypto::verify_with_label(signer->signature_key, "GroupInfoTBS", info.to_be_signed(), info.signature))
        throw Error(errors::kBadSignature);
    if (tree.tree_hash() != ctx.tree_hash) throw Error("ratchet tree does not match the group");
    tree.validate(ctx.group_id);
    // Our own leaf is in the tree too.
    detail::check_required_capabilities(tree, ctx);

    // The joiner's leaf is found by matching its own key package leaf node; its index becomes
    // own_leaf.
    auto my_leaf = tree.find_leaf(kp.leaf_node);
    if (!my_leaf) throw Error("this member's leaf is not in the tree");

    GroupData d;
    d.group_id = ctx.group_id;
    d.config = config;
    d.status = GroupStatus::operational;
    EpochState& s = d.current;
    s.context = ctx;
    s.tree = std::move(tree);
    s.own_leaf = *my_leaf;
    // Leaf i sits at node 2*i of the array tree, so this stores the key package's private
    // encryption key at this member's own leaf node.
    s.keys.keys[2 * *my_leaf] = kp_secrets->encryption_private_key;
    if (secrets.path_secret) {
        // The Welcome's path secret belongs to the lowest common ancestor of this member's leaf
        // and the GroupInfo signer's leaf. For example, leaves 1 and 3 are nodes 2 and 6, whose
        // common ancestor is node 3; implant derives that node's keys and those above it.
        const uint32_t lca = tm::common_ancestor(2 * *my_leaf, 2 * info.signer);
        s.keys.implant(s.tree, lca, *secrets.path_secret);
    }
    const Bytes encoded_ctx = encode(ctx);
    // The key schedule runs from the joiner secret; the tag comparison below rejects the Welcome
    // if its secrets do not match the stated context.
    s.secrets = EpochKeys::from_joiner(secrets.joiner_secret, encoded_ctx, opened.psk_secret);
    if (confirmation_tag(s.secrets.confirmation_key, ctx.confirmed_transcript_hash) != info.confirmation_tag)
        throw Error(errors::kBadConfirmationTag);
    s.confirmation_tag = info.confirmation_tag;
    s.interim_transcript_hash = interim_from_tag(ctx.confirmed_transcript_hash, info.confirmation_tag);
    // The secret tree is sized by the leaf count of the tree, blank leaves included.
    d.secret_tree = detail::EpochRatchets(s.secrets.encryption_secret, s.tree.leaf_count());

    MemoryStore::Batch batch;
    detail::stage_all(batch, d);
    // The batch erases the consumed key package together with storing the group, so either both
    // happen or neither does, and the package cannot open a second Welcome.
    batch.erase(state::key_package_key(kp_ref));  // consumed
    store.commit(std::move(batch));
    return d.group_id;
}

// ---------------------------------------------------------------------------
// External commit (§12.4.3.2)

CommitOutput Group::join_external(MemoryStore& store, ByteView group_info_message, const CredentialWithKey& who,
                                  ByteView signature_private_key, const GroupConfig& config, uint64_t)
{
    const MLSMessage message = decode<MLSMessage>(group_info_message);
    const GroupInfo* info = message.get<GroupInfo>();
    if (!info) throw Error("not a GroupInfo message");
    const GroupContext& old_ctx = info->group_context;
    // Only kCipherSuite1 groups can be joined this way, and only with extensions this engine
    // knows.
    if (old_ctx.cipher_suite != kCipherSuite1) throw Error("unsupported ciphersuite");
    for (const auto& ext : old_ctx.extensions.entries)
        if (!known_group_extension(ext.extension_type)) throw Error("group uses an unsupported extension");

    const Extension* tree_ext = info->extensions.find(extension_type::ratchet_tree);
    if (!tree_ext) throw Error("GroupInfo carries no ratchet tree");
    const Extension* pub_ext = info->extensions.find(extension_type::external_pub);
    if (!pub_ext) throw Error("GroupInfo carries no external public key");
    // The external public key is what external_init encrypts to; without it, no init secret can be
    // shared with the members.
    const ExternalPub external_pub = decode<ExternalPub>(pub_ext->extension_data);

    RatchetTree tree = RatchetTree::decode(tree_ext->extension_data);
    const LeafNode* signer = tree.leaf(info->signer);
    if (!signer) throw Error("GroupInfo signer is not a member");
    if (!crypto::verify_with_label(signer->signature_key, "GroupInfoTBS", info->to_be_signed(), info->signature))
        throw Error(errors::kBadSignature);
    if (tree.tree_hash() != old_ctx.tree_hash) throw Error("ratchet tree does not match the group");
    // The same binding as in join: the signer's signature over the context, then the tree hash,
    // then validation of the tree itself.
    tree.validate(old_ctx.group_id);
    detail::check_required_capabilities(tree, old_ctx);

    // external_init yields a KEM output, which goes to the members in the ExternalInit proposal,
    // and the init secret this joiner uses for the next epoch.
    const ExternalInitSecret exported = external_init(external_pub.external_pub);
    Commit commit;
    commit.proposals.push_back(ProposalOrRef{Proposal{ExternalInit{exported.kem_output}}});
    const Bytes my_identity = who.credential.is_basic() ? who.credential.identity : Bytes{};
    // Only the first leaf with the same credential is removed, in the staged tree and as a Remove
    // proposal, so a member rejoining replaces its old leaf.
    for (uint32_t l = 0; l < tree.leaf_count(); ++l) {
        const LeafNode* leaf = tree.leaf(l);
        if (leaf && leaf->credential == who.credential) {
            commit.proposals.push_back(ProposalOrRef{Proposal{Remove{l}}});
            tree.remove_leaf(l);
            break;
        }
    }

    LeafNode leaf;
    leaf.signature_key = who.signature_key;
    leaf.credential = who.credential;
    leaf.capabilities = default_capabilities();
    leaf.leaf_node_source = LeafNodeSource::commit;
    leaf.encryption_key = crypto::HpkeKeyPair::generate().public_key;  // placeholder until the path sets it
    // Members would refuse our commit; refuse it here before anything is stored.
    detail::check_required_capabilities(leaf, old_ctx);
    // add_leaf runs after the removal, so the new leaf can take the slot it freed.
    const uint32_t own_leaf = tree.add_leaf(leaf);

    TreePrivateKeys keys;
    // The update path is made against the provisional context: the old context with the tree hash
    // of the tree after the path, as worked out by the callback on that tree.
    auto path = create_update_path(
        tree, own_leaf, leaf, old_ctx.group_id, signature_private_key, {},
        [&](const RatchetTree& t) { return detail::provisional_context(old_ctx, t); }, keys);
    commit.path = path.path;

    AuthenticatedContent content;
    content.wire_format = WireFormat::public_message;
    content.content.group_id = old_ctx.group_id;
    content.content.epoch = old_ctx.epoch;
    // External committers have no leaf yet, so the sender index is 0 and the key that verifies
    // them is the path's leaf key.
    content.content.sender = Sender{SenderType::new_member_commit, 0};
    content.content.content = Content{std::move(commit)};
    // The signature covers the content under the old epoch's encoded context, which is the context
    // members verify against when they process the commit.
    content.auth.signature =
        crypto::sign_with_label(signature_private_key, "FramedContentTBS",
                                framed_content_tbs(WireFormat::public_message, content.content, encode(old_ctx)));

    // The interim transcript hash of the GroupInfo's epoch comes from its confirmation tag.
    const Bytes interim = interim_from_tag(old_ctx.confirmed_transcript_hash, info->confirmation_tag);

    GroupData d;
    d.group_id = old_ctx.group_id;
    d.config = config;
    d.status = GroupStatus::operational;
    // next_context moves the epoch forward and adds the commit to the transcript; advance_epoch
    // then computes the new tree hash, key schedule and confirmation tag.
    detail::NextEpoch joined =
        detail::advance_epoch(detail::next_context(old_ctx, interim, content), std::move(tree), own_leaf,
                              std::move(keys), exported.init_secret, path.commit_secret);
    d.current = std::move(joined.state);
    d.secret_tree = std::move(joined.secret_tree);
    // The tag can only be filled in after advance_epoch, because it is computed from the confirmed
    // transcript hash, which covers the content without the tag.
    content.auth.confirmation_tag = d.current.confirmation_tag;

    PublicMessage pub;
    pub.content = content.content;
    pub.auth = content.auth;
    MLSMessage out_message;
    out_message.message = std::move(pub);

    CommitOutput out;
    out.commit = encode(out_message);
    // The reported epoch is the one the commit was sent in, not the one it makes.
    out.epoch = old_ctx.epoch;
    out.group_id = d.group_id;

    MemoryStore::Batch batch;
    // Any records already stored under this group ID are erased in the same batch that stages the
    // new state, so no record of an older state of the group survives.
    for (const auto& key : state::group_keys(store, d.group_id)) batch.erase(key);
    detail::stage_all(batch, d);
    store.commit(std::move(batch));
    (void)my_identity;
    return out;
}

// ---------------------------------------------------------------------------
// Incoming protocol messages

namespace {

// A message opened and its sender's signature checked. An application
// message of a retained past epoch is finished at once: `done` holds it.
struct Opened {
    // The content as it arrived, with the signature already checked.
    AuthenticatedContent content;
    // Filled only for an application message of a past epoch; process then commits the batch and
    // returns this unchanged.
    std::optional<ProcessedMessage> done;
};

Opened open_private(const PrivateMessage& pm, WireFormat wf, GroupData& d, MemoryStore& store,
                    MemoryStore::Batch& batch)
{
    const EpochState& cur = d.current;
    if (pm.group_id != d.group_id) throw Error(errors::kWrongGroup);
    Opened opened;
    AuthenticatedContent& content = opened.content;
    // A current-epoch message is opened with the live ratchets; unprotect_private advances
    // d.secret_tree in memory.
    if (pm.epoch == cur.context.epoch) {
        content = detail::unprotect_private(pm, d.secret_tree, cur.secrets.sender_data_secret);
        const uint32_t sender = content.content.sender.index;
        const LeafNode* leaf = cur.tree.leaf(sender);
        if (!leaf) throw Error("sender is not a member");
        if (!crypto::verify_with_label(leaf->signature_key, "FramedContentTBS",
                                       framed_content_tbs(wf, content.content, encode(cur.context)),
                                       content.auth.signature))
            throw Error(errors::kBadSignature);
        // The advanced ratchets are staged, and committed only when process commits the batch, so
        // a consumed generation is not reused after a reload.
        batch.put(state::group_key(d.group_id, state::GroupRecord::secret_tree),
                  record([&](tls::Writer& w) { d.secret_tree.encode(w); }));
        return opened;
    }
    // Future epochs are refused outright. Past epochs are open only to application messages, and
    // handshake messages get kWrongEpoch as well.
    if (pm.epoch > cur.context.epoch) throw Error(errors::kWrongEpoch);
    if (pm.content_type != ContentType::application) throw Error(errors::kWrongEpoch);
    auto value = store.get(state::past_epoch_key(d.group_id, pm.epoch));
    // A past epoch that is no longer kept gives kEpochTooOld.
    if (!value) throw Error(errors::kEpochTooOld);
    PastEpoch past = PastEpoch::decode(*value);
    content = detail::unprotect_private(pm, past.secret_tree, past.sender_data_secret);
    const uint32_t sender = content.content.sender.index;
    // A past epoch has no tree, so the sender is found by leaf index in its saved member list, and
    // the signature is checked against that epoch's saved context.
    auto m =
        std::find_if(past.members.begin(), past.members.end(), [&](const Member& x) { return x.leaf_index == sender; });
    if (m == past.members.end()) throw Error("sender is not a member");
    if (!crypto::verify_with_label(m->signature_key, "FramedContentTBS",
                                   framed_content_tbs(wf, content.content, past.context), content.auth.signature))
        throw Error(errors::kBadSignature);
    const Bytes* data = content.content.content.application_data();
    if (!data) throw Error("not an application message");
    // The past epoch's ratchets advanced while opening, so the whole past epoch record is written
    // back.
    batch.put(state::past_epoch_key(d.group_id, pm.epoch), past.encode());
    ProcessedMessage& out = opened.done.emplace();
    out.kind = ProcessedMessage::Kind::application;
    out.sender_identity = m->identity;
    out.data = *data;
    return opened;
}

// The key that signed a PublicMessage, by the kind of its sender (§6.1).
const Bytes& public_signature_key(const PublicMessage& pub, const EpochState& cur, ByteView cur_context,
                                  std::optional<ExternalSenders>& senders)
{
    const Sender& sender = pub.content.sender;
    if (sender.sender_type == SenderType::member) {
        const LeafNode* leaf = cur.tree.leaf(sender.index);
        if (!leaf) throw Error("sender is not a member");
        // Member senders must also carry a valid membership tag under the current membership key.
        // Any error from unprotect_public is reported as kBadMembershipTag.
        try {
            (void)unprotect_public(pub, cur.secrets.membership_key, cur_context);
        } catch (const Error&) {
            throw Error(errors::kBadMembershipTag);
        }
        return leaf->signature_key;
    }
    if (sender.sender_type == SenderType::new_member_commit) {
        const Commit* c = pub.content.content.commit();
        if (!c || !c->path) throw Error("external commit without a path");
        // An external committer signs with the key in its path leaf, which is only checked later,
        // in apply_path.
        return c->path->leaf_node.signature_key;
    }
    if (sender.sender_type == SenderType::new_member_proposal) {
        const Proposal* p = pub.content.content.proposal();
        // A new-member proposal may only be an Add, and it is signed with the key of the key
        // package's leaf.
        if (!p || !p->get<Add>()) throw Error("new-member proposal is not an Add");
        return p->get<Add>()->key_package.leaf_node.signature_key;
    }
    // External senders need the external_senders extension.
    const Extension* ext = cur.context.extensions.find(extension_type::external_senders);
    if (!ext) throw Error("group has no external senders");
    // The decoded list goes into the caller's `senders`, so the reference returned below stays
    // valid after this function returns.
    senders = decode<ExternalSenders>(ext->extension_data);
    // The sender index must be inside the external_senders list; external senders may propose but
    // never send an Update or ExternalInit.
    if (sender.index >= senders->senders.size()) throw Error("unknown external sender");
    const Proposal* p = pub.content.content.proposal();
    if (!p) throw Error("external sender may only propose");
    if (p->get<Update>() || p->get<ExternalInit>()) throw Error("external sender may not send this proposal");
    return senders->senders[sender.index].signature_key;
}

Opened open_public(const PublicMessage& pub, WireFormat wf, const GroupData& d)
{
    const EpochState& cur = d.current;
    if (pub.content.group_id != d.group_id) throw Error(errors::kWrongGroup);
    // Public messages are accepted only in the current epoch; there is no past-epoch path for
    // them.
    if (pub.content.epoch != cur.context.epoch) throw Error(errors::kWrongEpoch);
    // Application data must arrive as a PrivateMessage; a public one is refused before any
    // signature work.
    if (pub.content.content_type() == ContentType::application) throw Error("application messages must be encrypted");
    Opened opened;
    opened.content.wire_format = wf;
    opened.content.content = pub.content;
    opened.content.auth = pub.auth;
    const Bytes cur_context = encode(cur.context);
    const Bytes tbs = framed_content_tbs(wf, pub.content, cur_context);
    // Holds the decoded external senders list for as long as signature_key refers into it.
    std::optional<ExternalSenders> senders;
    const Bytes& signature_key = public_signature_key(pub, cur, cur_context, senders);
    // The signature covers the framed content under the current epoch's encoded context.
    if (!crypto::verify_with_label(signature_key, "FramedContentTBS", tbs, pub.auth.signature))
        throw Error(errors::kBadSignature);
    return opened;
}

// The proposals a commit carries or refers to, by kind (§12.4.2).
struct CommitProposals {
    // Read from the store at most once, only if some reference needs it; the pointers in `adds`,
    // `updates` and the rest may point into it.
    std::vector<CachedProposal> cached;  // what references point into
    std::vector<const Add*> adds;
    // The leaf index is the proposer's, not the committer's.
    std::vector<std::pair<uint32_t, const Update*>> updates;  // sender's leaf, proposal
    std::vector<const Remove*> removes;
    std::vector<PreSharedKeyID> psks;
    const GroupContextExtensions* context_extensions = nullptr;
    const ExternalInit* external_init = nullptr;
    // Set when the commit has no proposals or has any Update, Remove, GroupContextExtensions or
    // ExternalInit proposal.
    bool path_required = false;
};

void collect_proposals(const Commit& commit, const Sender& sender, bool external, const GroupData& d,
                       const MemoryStore& store, CommitProposals& out)
{
    // An empty commit still needs a path, or it would change nothing but the epoch.
    out.path_required = commit.proposals.empty();
    bool cache_read = false;
    for (const auto& por : commit.proposals) {
        const Proposal* p = por.proposal();
        const Sender* proposer = &sender;
        // A proposal by reference is resolved from the cache, which only exists when the group
        // keeps proposals; external commits may never refer to proposals.
        if (!p) {
            if (external) throw Error("external commit refers to a proposal");
            if (!d.config.keep_proposals) throw Error(errors::kByReference);
            if (!cache_read) {
                out.cached = read_proposals(store.get(state::group_key(d.group_id, state::GroupRecord::proposals)));
                cache_read = true;
            }
            auto it = std::find_if(out.cached.begin(), out.cached.end(),
                                   [&](const CachedProposal& c) { return c.ref == *por.reference(); });
            if (it == out.cached.end()) throw Error("commit refers to an unknown proposal");
            p = &it->proposal;
            proposer = &it->sender;
        }
        if (const Add* a = p->get<Add>()) {
            out.adds.push_back(a);
        } else if (const Update* u = p->get<Update>()) {
            // An Update by value can only be the committer's own.
            if (proposer->sender_type != SenderType::member) throw Error("update from a non-member");
            // An Update by value is rejected, and so is one by reference that the committer sent
            // itself; the committer changes its own leaf through the path.
            if (!por.reference() || proposer->index == sender.index)
                throw Error("commit carries its committer's update");
            out.updates.emplace_back(proposer->index, u);
            out.path_required = true;
        } else if (const Remove* r = p->get<Remove>()) {
            out.removes.push_back(r);
            out.path_required = true;
        } else if (const PreSharedKey* k = p->get<PreSharedKey>()) {
            out.psks.push_back(k->psk);
        } else if (const GroupContextExtensions* g = p->get<GroupContextExtensions>()) {
            if (out.context_extensions) throw Error("commit changes the group context extensions twice");
            out.context_extensions = g;
            out.path_required = true;
        } else if (const ExternalInit* e = p->get<ExternalInit>()) {
            if (out.external_init) throw Error("commit has more than one ExternalInit");
            out.external_init = e;
            out.path_required = true;
        } else {
            throw Error(errors::kUnsupportedProposal);
        }
    }
    // A commit needing a path without one fails here, before any PSK is looked up or the tree is
    // changed.
    if (out.path_required && !commit.path) throw Error(errors::kPathRequired);
    // An external commit must have one ExternalInit and at most one Remove, with no Add, Update or
    // context-extension change; PSKs are allowed. ExternalInit is refused in a member's commit.
    if (external) {
        if (!out.external_init) throw Error("external commit has no ExternalInit");
        if (!out.adds.empty() || !out.updates.empty() || out.context_extensions || out.removes.size() > 1)
            throw Error("external commit has proposals it may not carry");
    } else if (out.external_init) {
        throw Error("ExternalInit in a member's commit");
    }
}

// What the commit leaves of the next epoch before its key schedule: the
// context (its extensions changed, the epoch not yet), tree and keys.
struct StagedCommit {
    // Starts as a copy of the current context; its extensions may change here, but its epoch and
    // transcript hashes are changed later by next_context.
    GroupContext context;
    RatchetTree tree;
    TreePrivateKeys keys;
    Bytes commit_secret;
    // True when a Remove in the commit names this member's leaf.
    bool self_removed = false;
};

// Checks the proposals and applies them in §12.3 order: group context
// extensions, updates, removes, adds. Reports who joined and left in `out`.
void apply_proposals(const CommitProposals& proposals, const Commit& commit, const Sender& sender, bool external,
                     const EpochState& cur, uint64_t now, StagedCommit& staged, ProcessedMessage& out,
                     std::set<uint32_t>& added)
{
    GroupContext& next_context = staged.context;
    RatchetTree& tree = staged.tree;
    // New extensions take effect first, so the leaf checks below are already measured against the
    // group's next required capabilities.
    if (proposals.context_extensions) next_context.extensions = proposals.context_extensions->extensions;
    std::set<uint32_t> changed_leaves;  // updated or removed
    for (const auto& [index, u] : proposals.updates) {
        const LeafNode* old = cur.tree.leaf(index);
        if (!old) throw Error("update from a non-member");
        // changed_leaves ensures that each leaf is updated at most once and is never both updated
        // and removed.
        if (!changed_leaves.insert(index).second) throw Error("member updated twice");
        // This member sends no Updates, so none can be for its own leaf.
        if (index == cur.own_leaf) throw Error("update of this member's leaf that it did not send");
        check_update_leaf(u->leaf_node, *old, next_context, index);
        // The new encryption key must be new to the staged tree, and its signature key must not
        // belong to any other leaf.
        if (tree.has_encryption_key(u->leaf_node.encryption_key))
            throw Error("encryption key appears twice in the tree");
        for (uint32_t l = 0; l < tree.leaf_count(); ++l) {
            const LeafNode* leaf = tree.leaf(l);
            if (leaf && l != index && leaf->signature_key == u->leaf_node.signature_key)
                throw Error("signature key appears twice in the tree");
        }
        tree.update_leaf(index, u->leaf_node);
    }
    std::set<uint32_t> removed_leaves;
    for (const Remove* r : proposals.removes) {
        const LeafNode* leaf = cur.tree.leaf(r->removed);
        if (!leaf) throw Error("removed member is not in the group");
        // A member cannot remove itself by commit. An external committer may remove only the leaf
        // with its own credential, which is how a rejoin drops the old leaf.
        if (!external && r->removed == sender.index) throw Error("a commit cannot remove its committer");
        if (!removed_leaves.insert(r->removed).second) throw Error("member removed twice");
        if (!changed_leaves.insert(r->removed).second) throw Error("member both updated and removed");
        if (external && leaf->credential != commit.path->leaf_node.credential)
            throw Error("external commit removes another member");
        out.removed.push_back(identity_of(*leaf));
        tree.remove_leaf(r->removed);
    }
    ByteSet new_signature_keys;
    // Adds come after removes, so a new member can take a freed slot. Duplicate signature keys
    // among the adds, or keys already in the tree, are refused.
    for (const Add* a : proposals.adds) {
        validate_key_package(a->key_package, now);
        detail::check_required_capabilities(a->key_package.leaf_node, next_context);
        const Bytes& sk = a->key_package.leaf_node.signature_key;
        if (!new_signature_keys.insert(sk).second) throw Error("key package added twice");
        if (tree.has_signature_key(sk)) throw Error("key package is already in the group");
        if (tree.has_encryption_key(a->key_package.leaf_node.encryption_key))
            throw Error("encryption key appears twice in the tree");
        // The indices of new leaves are collected so that path decryption skips them: they have no
        // secrets for this epoch yet.
        added.insert(tree.add_leaf(a->key_package.leaf_node));
        out.added.push_back(identity_of(a->key_package.leaf_node));
    }
    // After all adds, each member, new ones included, must support the new context extensions.
    if (proposals.context_extensions) check_context_extensions(tree, next_context);
    staged.self_removed = removed_leaves.count(cur.own_leaf) > 0;
}

// Merges the committer's update path into the staged tree and, unless this
// member was removed, opens it for the commit secret (§12.4.2).
void apply_path(const UpdatePath& path, uint32_t committer, bool external, const EpochState& cur,
                const std::set<uint32_t>& excluded, StagedCommit& staged)
{
    RatchetTree& tree = staged.tree;
    const LeafNode& new_leaf = path.leaf_node;
    if (external) {
        // An external committer's leaf is added to the staged tree here, after removes and adds,
        // so its index is the one add_leaf returns.
        committer = tree.add_leaf(new_leaf);
    } else {
        // A member committing with a path must replace its encryption key.
        if (new_leaf.encryption_key == cur.tree.leaf(committer)->encryption_key)
            throw Error("committer's encryption key was not changed");
    }
    check_path_leaf(new_leaf, staged.context, committer);
    // None of the new public keys may already be in the tree.
    for (uint32_t l = 0; l < tree.leaf_count(); ++l) {
        const LeafNode* leaf = tree.leaf(l);
        if (!leaf || l == committer) continue;
        if (leaf->encryption_key == new_leaf.encryption_key) throw Error("encryption key appears twice in the tree");
        if (leaf->signature_key == new_leaf.signature_key) throw Error("signature key appears twice in the tree");
    }
    for (const auto& node : path.nodes)
        if (tree.has_encryption_key(node.encryption_key)) throw Error("encryption key appears twice in the tree");
    // The path is merged before decryption because the provisional context hashes the tree after
    // the path, and the committer made the path against that same hash.
    merge_update_path(tree, committer, path);
    // A removed member cannot decrypt the path, and the commit secret stays the zero-byte default.
    if (!staged.self_removed) {
        auto decrypted = decrypt_update_path(tree, committer, cur.own_leaf, path,
                                             detail::provisional_context(staged.context, tree), excluded, staged.keys);
        staged.commit_secret = std::move(decrypted.commit_secret);
    }
}

}  // namespace

ProcessedMessage Group::process(ByteView bytes, uint64_t now)
{
    GroupData& d = *d_;
    const MLSMessage message = decode<MLSMessage>(bytes);
    const WireFormat wf = message.wire_format();
    // Only handshake and application messages are processed; Welcomes, GroupInfos and key packages
    // go through other calls.
    if (wf != WireFormat::public_message && wf != WireFormat::private_message) throw Error("not a protocol message");
    // Once this member has been removed, the group accepts nothing more.
    if (d.status == GroupStatus::inactive) throw Error(errors::kInactive);
    check_incoming(d.config, wf);

    // Open the message and check its sender.
    MemoryStore::Batch batch;
    const PrivateMessage* pm = message.get<PrivateMessage>();
    Opened opened = pm ? open_private(*pm, wf, d, *store_, batch) : open_public(*message.get<PublicMessage>(), wf, d);
    // A past-epoch application message touches only its past epoch record, so it is stored and
    // returned at once.
    if (opened.done) {
        store_->commit(std::move(batch));
        return std::move(*opened.done);
    }
    const AuthenticatedContent& content = opened.content;
    const EpochState& cur = d.current;

    ProcessedMessage out;
    const Sender& sender = content.content.sender;
    switch (content.content.content_type()) {
    case ContentType::application: {
        out.kind = ProcessedMessage::Kind::application;
        // The sender was already checked as a leaf of the current tree when the message was
        // opened.
        out.sender_identity = identity_of(*cur.tree.leaf(sender.index));
        out.data = *content.content.content.application_data();
        store_->commit(std::move(batch));
        return out;
    }
    case ContentType::proposal: {
        // Verified and reported; kept only when the group is configured to.
        out.kind = ProcessedMessage::Kind::proposal;
        // Without keep_proposals, a proposal is verified and reported but not kept, so a later
        // commit referring to it fails with kByReference.
        if (d.config.keep_proposals) {
            const Bytes key = state::group_key(d.group_id, state::GroupRecord::proposals);
            auto cached = read_proposals(store_->get(key));
            // The reference is proposal_ref of the encoded AuthenticatedContent, the value
            // collect_proposals compares against.
            cached.push_back({crypto::proposal_ref(encode(content)), *content.content.content.proposal(), sender});
            batch.put(key, write_proposals(cached));
        }
        store_->commit(std::move(batch));
        return out;
    }
    case ContentType::commit:
        break;
    }

    // Check the commit (§12.4.2).
    const Commit& commit = *content.content.content.commit();
    // Only members or new-member committers may commit, and a member's own commit is never
    // processed here.
    const bool external = sender.sender_type == SenderType::new_member_commit;
    if (!external && sender.sender_type != SenderType::member) throw Error("commit from a non-member");
    if (!external && sender.index == cur.own_leaf) throw Error("cannot process this member's own commit");
    CommitProposals proposals;
    collect_proposals(commit, sender, external, d, *store_, proposals);
    // Every PSK must be at hand before anything else is worked out.
    const Bytes psk_secret = mls::psk_secret(proposals.psks, detail::psk_lookup(*store_, &d));

    // Stage the next epoch.
    StagedCommit staged{cur.context, cur.tree, cur.keys, zeros()};
    std::set<uint32_t> added;
    apply_proposals(proposals, commit, sender, external, cur, now, staged, out, added);
    // The added leaves are excluded from path decryption.
    if (commit.path) apply_path(*commit.path, sender.index, external, cur, added, staged);
    // Private keys for nodes that the staged tree no longer holds are dropped.
    staged.keys.prune(staged.tree);

    out.kind = ProcessedMessage::Kind::commit;
    out.sender_identity = external ? identity_of(commit.path->leaf_node) : identity_of(*cur.tree.leaf(sender.index));
    out.self_removed = staged.self_removed;
    // The epoch the commit makes, current plus one.
    out.epoch = cur.context.epoch + 1;

    // Merge.
    if (staged.self_removed) {
        // No secrets of the next epoch reach us; keep the old one for late
        // application messages and stop.
        detail::retire_current(*store_, batch, d);
        // The epoch and tree move forward but keys and secrets are cleared, and the group becomes
        // inactive, so process refuses any further message.
        d.current.context.epoch += 1;
        d.current.tree = std::move(staged.tree);
        d.current.keys = {};
        d.current.secrets = {};
        d.pending.reset();
        d.status = GroupStatus::inactive;
        detail::stage_all(batch, d);
        store_->commit(std::move(batch));
        return out;
    }

    // A member's commit goes on from the current init secret; an external commit goes on from the
    // secret decapsulated with the key derived from external_secret.
    Bytes init_secret = cur.secrets.init_secret;
    if (external) {
        const auto external_keys = crypto::HpkeKeyPair::derive(cur.secrets.external_secret);
        init_secret = external_init_secret(external_keys.private_key, proposals.external_init->kem_output);
    }
    detail::NextEpoch next = detail::advance_epoch(
        detail::next_context(std::move(staged.context), cur.interim_transcript_hash, content), std::move(staged.tree),
        cur.own_leaf, std::move(staged.keys), init_secret, staged.commit_secret, psk_secret);
    // The computed tag must match the commit's own. On a mismatch this throws before anything is
    // retired or stored.
    if (next.state.confirmation_tag != content.auth.confirmation_tag) throw Error(errors::kBadConfirmationTag);

    // The current epoch is retired into the past epochs in the same batch, so its application
    // messages stay readable after the switch.
    detail::retire_current(*store_, batch, d);
    d.current = std::move(next.state);
    d.secret_tree = std::move(next.secret_tree);
    d.pending.reset();  // another member's commit won: ours is void
    d.status = GroupStatus::operational;
    detail::stage_all(batch, d);
    // Past epoch, new state and the cleared pending commit are committed as one batch.
    store_->commit(std::move(batch));
    return out;
}

}  // namespace mls
