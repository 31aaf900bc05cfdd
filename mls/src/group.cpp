/*
 * Implements a member's view of one group on top of a key-value store. The group's records sit
 * under keys derived from the group id. Group::load reads them into GroupData, and they are
 * rewritten through batches that are committed at once. Creating a group derives epoch 0. commit()
 * stages the next epoch as pending state, which confirm_commit() promotes (retiring the current
 * epoch into past-epoch and resumption PSK records) or discard_commit() drops. Sending a message
 * advances the current secret tree, which is stored again after each use.
 */
#include "mls/group.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group_state_store.h"
#include "mls/key_schedule.h"
#include "mls/message_protection.h"
#include "mls/messages.h"
#include "tree_index.h"

#include "group_internal.h"
#include "mls/parallel.h"

#include <algorithm>
#include <exception>
#include <set>

namespace mls {
namespace tm = tree_index;

namespace {

// A hash-length run of zeros, used as the commit secret when a group is created.
Bytes zeros() { return Bytes(crypto::kHashLen, 0); }

// Only basic credentials yield an identity; other credential kinds give an empty identity in
// member lists.
Bytes identity_of(const LeafNode& leaf) { return leaf.credential.is_basic() ? leaf.credential.identity : Bytes{}; }

Bytes encode_context(const GroupContext& ctx) { return encode(ctx); }

Bytes interim_from_tag(ByteView confirmed, ByteView tag) { return interim_transcript_hash(confirmed, tag); }

// The public key of the group's external key pair (§8).
crypto::HpkeKeyPair external_key_pair(ByteView external_secret) { return crypto::HpkeKeyPair::derive(external_secret); }

}  // namespace

// ---------------------------------------------------------------------------
// Records

void GroupConfig_encode(tls::Writer& w, const GroupConfig& c)
{
    // The field order here is the record format, and GroupConfig_decode reads the same fields in
    // the same order. A new field must be added to both at the same position.
    w.u8(c.outgoing_private ? 1 : 0);
    w.u8(static_cast<uint8_t>(c.incoming));
    w.u32(c.padding);
    w.u32(c.past_epochs);
    w.u32(c.resumption_psks);
    w.u8(c.ratchet_tree_extension ? 1 : 0);
    w.u32(c.out_of_order_tolerance);
    w.u32(c.max_forward_distance);
    w.u8(c.keep_proposals ? 1 : 0);
}

GroupConfig GroupConfig_decode(tls::Reader& r)
{
    GroupConfig c;
    c.outgoing_private = r.u8() != 0;
    const uint8_t incoming = r.u8();
    // The three wire-format policies are stored as 0 to 2, so any larger byte marks the record as
    // undecodable.
    if (incoming > 2) throw DecodeError("unknown wire-format policy");
    c.incoming = static_cast<GroupConfig::Incoming>(incoming);
    c.padding = r.u32();
    c.past_epochs = r.u32();
    c.resumption_psks = r.u32();
    c.ratchet_tree_extension = r.u8() != 0;
    c.out_of_order_tolerance = r.u32();
    c.max_forward_distance = r.u32();
    c.keep_proposals = r.u8() != 0;
    return c;
}

void EpochKeys::encode(tls::Writer& w) const
{
    // Only these eight secrets are stored. The joiner, welcome and encryption secrets that from()
    // also fills are not written, so they are empty after decode.
    for (const Bytes* b : {&init_secret, &sender_data_secret, &exporter_secret, &external_secret, &confirmation_key,
                           &membership_key, &resumption_psk, &epoch_authenticator})
        w.opaque(*b);
}

EpochKeys EpochKeys::decode(tls::Reader& r)
{
    EpochKeys k;
    for (Bytes* b : {&k.init_secret, &k.sender_data_secret, &k.exporter_secret, &k.external_secret, &k.confirmation_key,
                     &k.membership_key, &k.resumption_psk, &k.epoch_authenticator})
        *b = r.opaque();
    return k;
}

// Moves every field out of the derived secrets, which leaves the argument's buffers empty.
EpochKeys EpochKeys::from(EpochSecrets&& s)
{
    EpochKeys k;
    k.init_secret = std::move(s.init_secret);
    k.sender_data_secret = std::move(s.sender_data_secret);
    k.exporter_secret = std::move(s.exporter_secret);
    k.external_secret = std::move(s.external_secret);
    k.confirmation_key = std::move(s.confirmation_key);
    k.membership_key = std::move(s.membership_key);
    k.resumption_psk = std::move(s.resumption_psk);
    k.epoch_authenticator = std::move(s.epoch_authenticator);
    k.joiner_secret = std::move(s.joiner_secret);
    k.welcome_secret = std::move(s.welcome_secret);
    k.encryption_secret = std::move(s.encryption_secret);
    return k;
}

EpochKeys EpochKeys::from_joiner(ByteView joiner_secret, ByteView group_context, ByteView psk_secret)
{
    return from(EpochSecrets::from_joiner(joiner_secret, group_context, psk_secret));
}

EpochKeys EpochKeys::next(ByteView init_secret, ByteView commit_secret, ByteView group_context, ByteView psk_secret)
{
    return from(EpochSecrets::derive(init_secret, commit_secret, group_context, psk_secret));
}

void EpochState::encode(tls::Writer& w) const
{
    context.encode(w);
    // The ratchet tree is nested as one length-prefixed field, which decode reads whole before
    // parsing it.
    w.opaque(tree.encode());
    w.u32(own_leaf);
    keys.encode(w);
    w.opaque(interim_transcript_hash);
    w.opaque(confirmation_tag);
    secrets.encode(w);
}

EpochState EpochState::decode(tls::Reader& r)
{
    EpochState s;
    s.context = GroupContext::decode(r);
    const Bytes tree = r.opaque();
    s.tree = RatchetTree::decode(tree);
    s.own_leaf = r.u32();
    s.keys = TreePrivateKeys::decode(r);
    s.interim_transcript_hash = r.opaque();
    s.confirmation_tag = r.opaque();
    s.secrets = EpochKeys::decode(r);
    return s;
}

std::vector<Member> EpochState::members() const
{
    std::vector<Member> out;
    // Blank leaves are skipped, so each Member keeps its tree position and the list can have gaps.
    // For example, it holds leaves 0 and 2 when leaf 1 is blank.
    for (uint32_t l = 0; l < tree.leaf_count(); ++l)
        if (const LeafNode* leaf = tree.leaf(l)) out.push_back(Member{l, identity_of(*leaf), leaf->signature_key});
    return out;
}

namespace {

void write_members(tls::Writer& w, const std::vector<Member>& members)
{
    // Each member is written as index, identity and signature key inside one length-prefixed
    // vector. read_members loops until that vector's body is used up.
    w.vector([&](tls::Writer& body) {
        for (const auto& m : members) {
            body.u32(m.leaf_index);
            body.opaque(m.identity);
            body.opaque(m.signature_key);
        }
    });
}

std::vector<Member> read_members(tls::Reader& r)
{
    std::vector<Member> out;
    r.each([&](tls::Reader& body) {
        Member m;
        m.leaf_index = body.u32();
        m.identity = body.opaque();
        m.signature_key = body.opaque();
        out.push_back(std::move(m));
    });
    return out;
}

Bytes record(const std::function<void(tls::Writer&)>& body)
{
    tls::Writer w;
    // Every stored record starts with the record version byte, and state::open_record is used to
    // read records back.
    w.u8(state::kRecordVersion);
    body(w);
    return w.take();
}

}  // namespace

// Copies the secret tree together with the sender data secret, the encoded context and the member
// list. Messages of the retired epoch need all of these to be decrypted later.
PastEpoch PastEpoch::from(const EpochState& s, const detail::EpochRatchets& tree)
{
    PastEpoch p;
    p.context = encode_context(s.context);
    p.epoch = s.context.epoch;
    p.sender_data_secret = s.secrets.sender_data_secret;
    p.secret_tree = tree;
    p.members = s.members();
    return p;
}

Bytes PastEpoch::encode() const
{
    return record([&](tls::Writer& w) {
        w.opaque(context);
        w.u64(epoch);
        w.opaque(sender_data_secret);
        secret_tree.encode(w);
        write_members(w, members);
    });
}

PastEpoch PastEpoch::decode(ByteView value)
{
    tls::Reader r = state::open_record(value);
    PastEpoch p;
    p.context = r.opaque();
    p.epoch = r.u64();
    p.sender_data_secret = r.opaque();
    p.secret_tree = detail::EpochRatchets::decode(r);
    p.members = read_members(r);
    r.finish();
    return p;
}

// ---------------------------------------------------------------------------
// Loading and saving

namespace {

Bytes encode_epoch_record(const EpochState& s)
{
    return record([&](tls::Writer& w) { s.encode(w); });
}

// A pending commit's record holds the staged epoch followed by its secret tree, and Group::load
// decodes them in that order.
Bytes encode_pending(const EpochState& s, const detail::EpochRatchets& t)
{
    return record([&](tls::Writer& w) {
        s.encode(w);
        t.encode(w);
    });
}

Bytes encode_config(const GroupConfig& c, GroupStatus status)
{
    return record([&](tls::Writer& w) {
        GroupConfig_encode(w, c);
        // The status byte follows the config, and Group::load accepts only the values 0 to 2.
        w.u8(static_cast<uint8_t>(status));
    });
}

Bytes encode_secret_tree(const detail::EpochRatchets& t)
{
    return record([&](tls::Writer& w) { t.encode(w); });
}

// Resumption PSKs of past epochs, oldest first.
using KeptPsks = std::vector<std::pair<uint64_t, Bytes>>;

KeptPsks read_kept_psks(const MemoryStore& store, ByteView group_id)
{
    KeptPsks out;
    const auto value = store.get(state::group_key(group_id, state::GroupRecord::resumption_psks));
    // A missing record means no PSKs are kept, not an error.
    if (!value) return out;
    tls::Reader r = state::open_record(*value);
    r.each([&](tls::Reader& body) {
        const uint64_t epoch = body.u64();
        out.emplace_back(epoch, body.opaque());
    });
    r.finish();
    return out;
}

// Keeps the newest `limit` epochs below `current_epoch`; none left erases the record.
void stage_kept_psks(MemoryStore::Batch& batch, ByteView group_id, KeptPsks kept, uint64_t current_epoch,
                     uint32_t limit)
{
    // With limit 2 and current_epoch 10, entries for epochs 8 and 9 stay (8 + 2 is not below 10)
    // and epoch 7 is dropped.
    std::erase_if(kept, [&](const auto& entry) { return entry.first + limit < current_epoch; });
    const Bytes key = state::group_key(group_id, state::GroupRecord::resumption_psks);
    if (kept.empty()) {
        batch.erase(key);
        return;
    }
    batch.put(key, record([&](tls::Writer& w) {
                  w.vector([&](tls::Writer& body) {
                      for (const auto& [epoch, psk] : kept) {
                          body.u64(epoch);
                          body.opaque(psk);
                      }
                  });
              }));
}

std::optional<Bytes> resumption_psk_of(const MemoryStore& store, const EpochState& current, ByteView group_id,
                                       uint64_t epoch)
{
    // The current epoch's PSK comes from memory, and an empty value counts as unavailable.
    if (epoch == current.context.epoch) {
        if (current.secrets.resumption_psk.empty()) return std::nullopt;
        return current.secrets.resumption_psk;
    }
    // An epoch after the current one cannot have a PSK yet.
    if (epoch > current.context.epoch) return std::nullopt;
    for (auto& [e, psk] : read_kept_psks(store, group_id))
        if (e == epoch) return std::move(psk);
    return std::nullopt;
}

}  // namespace

namespace detail {

// Builds a new epoch from its context, tree and private keys, and the order of steps matters. The
// tree hash goes into the context before the context is encoded into the key schedule. The
// confirmation tag uses the new confirmation key over the confirmed transcript hash, and the
// interim hash is taken over that tag. The secret tree is sized to the new tree's leaf count.
NextEpoch advance_epoch(GroupContext context, RatchetTree tree, uint32_t own_leaf, TreePrivateKeys keys,
                        ByteView init_secret, ByteView commit_secret, ByteView psk_secret)
{
    NextEpoch next;
    EpochState& s = next.state;
    s.tree = std::move(tree);
    s.own_leaf = own_leaf;
    s.keys = std::move(keys);
    s.context = std::move(context);
    s.context.tree_hash = s.tree.tree_hash();
    s.secrets = EpochKeys::next(init_secret, commit_secret, encode_context(s.context), psk_secret);
    s.confirmation_tag = confirmation_tag(s.secrets.confirmation_key, s.context.confirmed_transcript_hash);
    s.interim_transcript_hash = interim_from_tag(s.context.confirmed_transcript_hash, s.confirmation_tag);
    next.secret_tree = EpochRatchets(s.secrets.encryption_secret, s.tree.leaf_count());
    return next;
}

// Increments the epoch and folds the commit into the confirmed transcript hash, starting from the
// previous epoch's interim hash. The tree hash is set later by advance_epoch.
GroupContext next_context(GroupContext context, ByteView interim_transcript_hash, const AuthenticatedContent& commit)
{
    context.epoch += 1;
    context.confirmed_transcript_hash =
        confirmed_transcript_hash(interim_transcript_hash, commit.confirmed_transcript_hash_input());
    return context;
}

// This is the context the update path is built under: the next epoch number and the new tree's
// hash, but still the old transcript hash.
Bytes provisional_context(GroupContext context, const RatchetTree& tree)
{
    context.epoch += 1;
    context.tree_hash = tree.tree_hash();
    return encode_context(context);
}

void stage_all(MemoryStore::Batch& batch, const GroupData& d)
{
    // Rewrites the config, the current epoch and the secret tree. The pending-commit record is
    // written when a commit is pending and erased otherwise, so no outdated pending epoch stays in
    // the store.
    batch.put(state::group_key(d.group_id, state::GroupRecord::config), encode_config(d.config, d.status));
    batch.put(state::group_key(d.group_id, state::GroupRecord::epoch), encode_epoch_record(d.current));
    batch.put(state::group_key(d.group_id, state::GroupRecord::secret_tree), encode_secret_tree(d.secret_tree));
    if (d.pending)
        batch.put(state::group_key(d.group_id, state::GroupRecord::pending_commit),
                  encode_pending(d.pending->first, d.pending->second));
    else
        batch.erase(state::group_key(d.group_id, state::GroupRecord::pending_commit));
}

// Must run while d.current is still the epoch being left. It drops stored proposals, moves the
// current resumption PSK into the kept list and trims that list, saves a past-epoch record when
// enabled, and prunes older past-epoch records.
void retire_current(MemoryStore& store, MemoryStore::Batch& batch, const GroupData& d)
{
    batch.erase(state::group_key(d.group_id, state::GroupRecord::proposals));
    if (d.config.resumption_psks > 0) {
        KeptPsks kept = read_kept_psks(store, d.group_id);
        if (!d.current.secrets.resumption_psk.empty())
            kept.emplace_back(d.current.context.epoch, d.current.secrets.resumption_psk);
        // The trim treats the next epoch as current, so with resumption_psks 2 and current epoch 9
        // the kept list holds epochs 8 and 9.
        stage_kept_psks(batch, d.group_id, std::move(kept), d.current.context.epoch + 1, d.config.resumption_psks);
    } else if (store.get(state::group_key(d.group_id, state::GroupRecord::resumption_psks))) {
        batch.erase(state::group_key(d.group_id, state::GroupRecord::resumption_psks));
    }
    // An inactive group saves no past-epoch record.
    if (d.config.past_epochs > 0 && d.status != GroupStatus::inactive) {
        PastEpoch p = PastEpoch::from(d.current, d.secret_tree);
        batch.put(state::past_epoch_key(d.group_id, p.epoch), p.encode());
    }
    // Keep the newest `past_epochs` (counting the one just retired).
    const uint64_t now_epoch = d.current.context.epoch;
    const Bytes prefix = state::group_key(d.group_id, state::GroupRecord::past_epoch);
    for (const auto& key : state::group_keys(store, d.group_id)) {
        // Past-epoch keys are the prefix followed by an 8-byte epoch, and other group keys are
        // skipped.
        if (key.size() != prefix.size() + 8 || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
        tls::Reader r(ByteView(key).subspan(prefix.size()));
        const uint64_t e = r.u64();
        // The scan sees keys already in the store, not the record just put into the batch. With
        // past_epochs 3 and epoch 10 retiring, stored epochs 7 and below are erased, which leaves
        // 8 and 9 plus the new 10. With past_epochs 0, every past-epoch record is erased.
        if (e + d.config.past_epochs <= now_epoch || d.config.past_epochs == 0) batch.erase(key);
    }
}

PskLookup psk_lookup(const MemoryStore& store, const GroupData* group)
{
    // The returned function captures the store by reference and the group by pointer, so it must
    // not be called after either is gone.
    return [&store, group](const PreSharedKeyID& id) -> std::optional<Bytes> {
        if (id.psktype == PSKType::external) return find_external_psk(store, id.psk_id);
        // A resumption PSK of this group comes from its in-memory current epoch. A PSK of any
        // other group is looked up through that group's stored epoch record.
        if (group
            && std::equal(group->group_id.begin(), group->group_id.end(), id.psk_group_id.begin(),
                          id.psk_group_id.end()))
            return resumption_psk_of(store, group->current, group->group_id, id.psk_epoch);
        const auto epoch = store.get(state::group_key(id.psk_group_id, state::GroupRecord::epoch));
        if (!epoch) return std::nullopt;
        tls::Reader r = state::open_record(*epoch);
        const EpochState other = EpochState::decode(r);
        return resumption_psk_of(store, other, id.psk_group_id, id.psk_epoch);
    };
}

void check_required_capabilities(const LeafNode& leaf, const GroupContext& context)
{
    const Extension* ext = context.extensions.find(extension_type::required_capabilities);
    // Without the required-capabilities extension, every leaf passes.
    if (!ext) return;
    const auto required = decode<RequiredCapabilities>(ext->extension_data);
    const Capabilities& caps = leaf.capabilities;
    const auto listed = [](const std::vector<uint16_t>& list, uint16_t type) {
        return std::find(list.begin(), list.end(), type) != list.end();
    };
    // Default extension and proposal types need not be listed by the leaf, but every required
    // credential type must appear in its capabilities.
    for (uint16_t type : required.extension_types)
        if (!is_default_extension(type) && !listed(caps.extensions, type)) throw Error(errors::kRequiredCapabilities);
    for (uint16_t type : required.proposal_types)
        if (!is_default_proposal(type) && !listed(caps.proposals, type)) throw Error(errors::kRequiredCapabilities);
    for (uint16_t type : required.credential_types)
        if (!listed(caps.credentials, type)) throw Error(errors::kRequiredCapabilities);
}

void check_required_capabilities(const RatchetTree& tree, const GroupContext& context)
{
    // Blank leaves are skipped, and the first leaf that lacks a required capability stops the
    // check with an error.
    for (uint32_t l = 0; l < tree.leaf_count(); ++l)
        if (const LeafNode* leaf = tree.leaf(l)) check_required_capabilities(*leaf, context);
}

}  // namespace detail

Group::Group(MemoryStore& store, std::unique_ptr<GroupData> data) : store_(&store), d_(std::move(data)) {}
Group::~Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;

bool Group::exists(const MemoryStore& store, ByteView group_id)
{
    // A group counts as existing when its config record is present.
    return store.get(state::group_key(group_id, state::GroupRecord::config)).has_value();
}

std::optional<Group> Group::load(MemoryStore& store, ByteView group_id)
{
    auto config = store.get(state::group_key(group_id, state::GroupRecord::config));
    if (!config) return std::nullopt;
    auto d = std::make_unique<GroupData>();
    d->group_id = to_bytes(group_id);
    // Any decode failure in the records is reported as a single unreadable-state error. Missing
    // epoch or secret-tree records raise their own error.
    try {
        {
            tls::Reader r = state::open_record(*config);
            d->config = GroupConfig_decode(r);
            const uint8_t status = r.u8();
            if (status > 2) throw DecodeError("unknown group status");
            d->status = static_cast<GroupStatus>(status);
            r.finish();
        }
        auto epoch = store.get(state::group_key(group_id, state::GroupRecord::epoch));
        auto tree = store.get(state::group_key(group_id, state::GroupRecord::secret_tree));
        if (!epoch || !tree) throw Error("group state is incomplete");
        {
            tls::Reader r = state::open_record(*epoch);
            d->current = EpochState::decode(r);
            r.finish();
        }
        {
            tls::Reader r = state::open_record(*tree);
            d->secret_tree = detail::EpochRatchets::decode(r);
            r.finish();
        }
        // The pending-commit record is optional; its absence means no commit awaits confirmation.
        if (auto pending = store.get(state::group_key(group_id, state::GroupRecord::pending_commit))) {
            tls::Reader r = state::open_record(*pending);
            EpochState s = EpochState::decode(r);
            detail::EpochRatchets t = detail::EpochRatchets::decode(r);
            r.finish();
            d->pending.emplace(std::move(s), std::move(t));
        }
    } catch (const DecodeError&) {
        throw Error("stored group state is unreadable");
    }
    return Group(store, std::move(d));
}

void Group::erase(MemoryStore& store, ByteView group_id)
{
    MemoryStore::Batch batch;
    // Erases in one batch every key the store lists for the group, including past epochs and kept
    // PSKs.
    for (const auto& key : state::group_keys(store, group_id)) batch.erase(key);
    store.commit(std::move(batch));
}

const Bytes& Group::group_id() const { return d_->group_id; }
uint64_t Group::epoch() const { return d_->current.context.epoch; }
GroupStatus Group::status() const { return d_->status; }
const GroupConfig& Group::config() const { return d_->config; }
const RatchetTree& Group::tree() const { return d_->current.tree; }
uint32_t Group::own_leaf() const { return d_->current.own_leaf; }
std::vector<Member> Group::members() const { return d_->current.members(); }
Bytes Group::epoch_authenticator() const { return d_->current.secrets.epoch_authenticator; }

void Group::set_config(const GroupConfig& config)
{
    MemoryStore::Batch batch;
    GroupData& d = *d_;
    const uint32_t old_past = d.config.past_epochs;
    const uint32_t old_psks = d.config.resumption_psks;
    d.config = config;
    batch.put(state::group_key(d.group_id, state::GroupRecord::config), encode_config(d.config, d.status));
    // Lowering a limit prunes stored data at once, while raising one only takes effect at later
    // epoch changes.
    if (config.resumption_psks < old_psks)
        stage_kept_psks(batch, d.group_id, read_kept_psks(*store_, d.group_id), d.current.context.epoch,
                        config.resumption_psks);
    if (config.past_epochs < old_past) {
        const Bytes prefix = state::group_key(d.group_id, state::GroupRecord::past_epoch);
        const uint64_t now_epoch = d.current.context.epoch;
        for (const auto& key : state::group_keys(*store_, d.group_id)) {
            if (key.size() != prefix.size() + 8 || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
            tls::Reader r(ByteView(key).subspan(prefix.size()));
            const uint64_t e = r.u64();
            // Here the current epoch is not yet a past epoch. With past_epochs 2 at epoch 10,
            // records for epochs 8 and 9 stay and older ones are erased.
            if (e + config.past_epochs < now_epoch) batch.erase(key);
        }
    }
    store_->commit(std::move(batch));
}

// ---------------------------------------------------------------------------
// Creation

void Group::create(MemoryStore& store, ByteView group_id, const CredentialWithKey& who, ByteView signature_private_key,
                   const GroupConfig& config, uint64_t now)
{
    if (exists(store, group_id)) throw Error(errors::kGroupExists);
    auto leaf_keys = crypto::HpkeKeyPair::generate();
    LeafNode leaf;
    leaf.encryption_key = leaf_keys.public_key;
    leaf.signature_key = who.signature_key;
    leaf.credential = who.credential;
    leaf.capabilities = default_capabilities();
    leaf.leaf_node_source = LeafNodeSource::key_package;
    // The lifetime starts kKeyPackageBackdate before now and ends kKeyPackageLifetime after it.
    leaf.lifetime = Lifetime{now - kKeyPackageBackdate, now + kKeyPackageLifetime};
    // The leaf is signed with an empty group id and leaf index 0, as a key-package leaf is.
    sign_leaf(leaf, {}, 0, signature_private_key);

    GroupData d;
    d.group_id = to_bytes(group_id);
    d.config = config;
    d.status = GroupStatus::operational;
    GroupContext context;
    context.group_id = d.group_id;
    context.epoch = 0;
    TreePrivateKeys keys;
    // The private key of the only leaf is stored at node 0.
    keys.keys[0] = leaf_keys.private_key;
    // §11: a fresh random epoch (a random init secret into the schedule),
    // then the confirmation tag over the empty transcript.
    detail::NextEpoch first = detail::advance_epoch(std::move(context), RatchetTree(std::move(leaf)), 0,
                                                    std::move(keys), crypto::random_bytes(crypto::kHashLen), zeros());
    d.current = std::move(first.state);
    d.secret_tree = std::move(first.secret_tree);

    MemoryStore::Batch batch;
    detail::stage_all(batch, d);
    store.commit(std::move(batch));
}

// ---------------------------------------------------------------------------
// Our own commit

namespace {

// Builds the committer's new leaf from its current one. It keeps the credential and capabilities
// but clears the parent hash, lifetime and signature before it is passed to create_update_path.
LeafNode leaf_template(const LeafNode& current)
{
    LeafNode leaf = current;
    leaf.parent_hash.clear();
    leaf.lifetime = Lifetime{};
    leaf.signature.clear();
    return leaf;
}

}  // namespace

CommitOutput Group::commit(const std::vector<KeyPackage>& adds, const std::vector<uint32_t>& removes,
                           ByteView signature_private_key, uint64_t now, const std::vector<PreSharedKeyID>& psks)
{
    GroupData& d = *d_;
    if (d.status == GroupStatus::inactive) throw Error(errors::kInactive);
    // Only one commit may be pending at a time.
    if (d.status == GroupStatus::pending_commit || d.pending) throw Error(errors::kCommitPending);
    const EpochState& cur = d.current;

    // Proposal list checks (§12.2) before anything changes.
    std::set<uint32_t> removed_set;
    // Each removed leaf must be occupied, must not be the committer, and must be listed only once.
    for (uint32_t r : removes) {
        if (!cur.tree.leaf(r)) throw Error("removed member is not in the group");
        if (r == cur.own_leaf) throw Error("a commit cannot remove its committer");
        if (!removed_set.insert(r).second) throw Error("member removed twice");
    }
    // The signatures of the key packages are checked side by side; their
    // failures still surface in the order of the packages.
    std::vector<std::exception_ptr> invalid(adds.size());
    detail::parallel_for(adds.size(), [&](size_t i) {
        try {
            validate_key_package(adds[i], now);
        } catch (...) {
            invalid[i] = std::current_exception();
        }
    });
    ByteSet new_signature_keys;
    for (size_t i = 0; i < adds.size(); ++i) {
        const KeyPackage& kp = adds[i];
        // Errors are rethrown in index order, so the first invalid package by position is the one
        // reported.
        if (invalid[i]) std::rethrow_exception(invalid[i]);
        detail::check_required_capabilities(kp.leaf_node, cur.context);
        if (!new_signature_keys.insert(kp.leaf_node.signature_key).second) throw Error("key package added twice");
        for (uint32_t l = 0; l < cur.tree.leaf_count(); ++l) {
            const LeafNode* leaf = cur.tree.leaf(l);
            // A new package may reuse the keys of a leaf this commit removes, but not the keys of
            // any leaf that stays.
            if (leaf && !removed_set.count(l)
                && (leaf->signature_key == kp.leaf_node.signature_key
                    || leaf->encryption_key == kp.leaf_node.encryption_key))
                throw Error("key package is already in the group");
        }
    }

    RatchetTree tree = cur.tree;
    Commit commit;
    // Removes are applied to the tree copy before adds, and the proposal list follows the same
    // order.
    for (uint32_t r : removes) {
        tree.remove_leaf(r);
        commit.proposals.push_back(ProposalOrRef{Proposal{Remove{r}}});
    }
    std::vector<uint32_t> added_leaves;
    for (const auto& kp : adds) {
        added_leaves.push_back(tree.add_leaf(kp.leaf_node));
        commit.proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
    }
    // The newly added leaves are passed to create_update_path as its excluded set.
    const std::set<uint32_t> excluded(added_leaves.begin(), added_leaves.end());
    // The PSK secret is computed from the group's current state, before the epoch changes.
    const Bytes psk_secret = mls::psk_secret(psks, detail::psk_lookup(*store_, &d));
    for (const auto& psk : psks) commit.proposals.push_back(ProposalOrRef{Proposal{PreSharedKey{psk}}});

    TreePrivateKeys new_keys;
    const LeafNode* own = cur.tree.leaf(cur.own_leaf);
    // The path is built against the provisional context for the new tree, and new_keys receives
    // the path's private keys.
    auto path = create_update_path(
        tree, cur.own_leaf, leaf_template(*own), d.group_id, signature_private_key, excluded,
        [&](const RatchetTree& t) { return detail::provisional_context(cur.context, t); }, new_keys);
    commit.path = path.path;

    const WireFormat wf = d.config.outgoing_private ? WireFormat::private_message : WireFormat::public_message;
    AuthenticatedContent content;
    content.wire_format = wf;
    content.content.group_id = d.group_id;
    content.content.epoch = cur.context.epoch;
    content.content.sender = Sender::member(cur.own_leaf);
    content.content.content = Content{std::move(commit)};
    const Bytes old_context = encode_context(cur.context);
    // The signature covers the content under the old epoch's context, before any confirmation tag
    // exists.
    content.auth.signature = crypto::sign_with_label(signature_private_key, "FramedContentTBS",
                                                     framed_content_tbs(wf, content.content, old_context));

    // The next context's transcript hash includes this signature, which is why signing comes
    // first. The staged epoch's confirmation tag is then copied into the content.
    detail::NextEpoch staged = detail::advance_epoch(
        detail::next_context(cur.context, cur.interim_transcript_hash, content), std::move(tree), cur.own_leaf,
        std::move(new_keys), cur.secrets.init_secret, path.commit_secret, psk_secret);
    const EpochState& next = staged.state;
    content.auth.confirmation_tag = next.confirmation_tag;

    CommitOutput out;
    // The output carries the epoch the commit was sent in, not the new one.
    out.epoch = cur.context.epoch;
    out.group_id = d.group_id;
    MLSMessage message;
    if (wf == WireFormat::private_message) {
        // Encrypting the commit advances the current epoch's handshake ratchet, and stage_all
        // below stores the advanced tree.
        message.message =
            detail::protect_private(content, d.secret_tree, cur.secrets.sender_data_secret, d.config.padding);
    } else {
        message.message = protect_public(content, cur.secrets.membership_key, old_context);
    }
    out.commit = encode(message);

    if (!adds.empty()) {
        GroupInfo info;
        info.group_context = next.context;
        if (d.config.ratchet_tree_extension) info.extensions.set(extension_type::ratchet_tree, next.tree.encode());
        info.confirmation_tag = next.confirmation_tag;
        info.signer = cur.own_leaf;
        info.signature = crypto::sign_with_label(signature_private_key, "GroupInfoTBS", info.to_be_signed());

        Welcome welcome;
        // The GroupInfo is sealed with a key and nonce derived from the new epoch's welcome
        // secret, with empty associated data.
        welcome.encrypted_group_info = crypto::aead_seal(welcome_key(next.secrets.welcome_secret),
                                                         welcome_nonce(next.secrets.welcome_secret), {}, encode(info));
        // One HPKE seal per new member, each independent of the others.
        welcome.secrets.resize(adds.size());
        detail::parallel_for(adds.size(), [&](size_t i) {
            GroupSecrets secrets;
            secrets.joiner_secret = next.secrets.joiner_secret;
            // Leaf l sits at node 2l, so the common ancestor of the committer and the new member
            // selects the path secret the newcomer receives. at() throws if the path has no secret
            // for that node.
            const uint32_t lca = tm::common_ancestor(2 * cur.own_leaf, 2 * added_leaves[i]);
            secrets.path_secret = path.path_secrets.at(lca);
            secrets.psks = psks;
            auto ct =
                crypto::encrypt_with_label(adds[i].init_key, "Welcome", welcome.encrypted_group_info, encode(secrets));
            // Each entry is stored at its package's index, so the order of the secrets matches
            // adds.
            welcome.secrets[i] =
                EncryptedGroupSecrets{crypto::key_package_ref(encode(adds[i])), HPKECiphertext::from(std::move(ct))};
        });
        MLSMessage w;
        w.message = std::move(welcome);
        out.welcome = encode(w);
    }

    // The new epoch is only staged and stored as pending; the current epoch stays in use until
    // confirm_commit.
    d.pending.emplace(std::move(staged.state), std::move(staged.secret_tree));
    d.status = GroupStatus::pending_commit;
    MemoryStore::Batch batch;
    detail::stage_all(batch, d);
    store_->commit(std::move(batch));
    return out;
}

void Group::confirm_commit()
{
    GroupData& d = *d_;
    if (d.status == GroupStatus::inactive) throw Error(errors::kInactive);
    // With nothing pending, this call does nothing.
    if (!d.pending) return;
    MemoryStore::Batch batch;
    // Retiring reads the outgoing epoch from d.current, so it must come before the pending state
    // replaces it.
    detail::retire_current(*store_, batch, d);
    d.current = std::move(d.pending->first);
    d.secret_tree = std::move(d.pending->second);
    d.pending.reset();
    d.status = GroupStatus::operational;
    detail::stage_all(batch, d);
    store_->commit(std::move(batch));
}

void Group::discard_commit()
{
    GroupData& d = *d_;
    if (!d.pending) return;
    d.pending.reset();
    // The status returns to operational only if it was pending_commit.
    if (d.status == GroupStatus::pending_commit) d.status = GroupStatus::operational;
    MemoryStore::Batch batch;
    detail::stage_all(batch, d);
    store_->commit(std::move(batch));
}

// ---------------------------------------------------------------------------
// GroupInfo, application messages, exporter

Bytes Group::group_info(ByteView signature_private_key) const
{
    const GroupData& d = *d_;
    if (d.status == GroupStatus::inactive) throw Error(errors::kInactive);
    const EpochState& s = d.current;
    GroupInfo info;
    info.group_context = s.context;
    // This GroupInfo always includes the ratchet tree, plus the external public key derived from
    // the epoch's external secret.
    info.extensions.set(extension_type::ratchet_tree, s.tree.encode());
    info.extensions.set(extension_type::external_pub,
                        encode(ExternalPub{external_key_pair(s.secrets.external_secret).public_key}));
    info.confirmation_tag = s.confirmation_tag;
    info.signer = s.own_leaf;
    info.signature = crypto::sign_with_label(signature_private_key, "GroupInfoTBS", info.to_be_signed());
    MLSMessage m;
    m.message = std::move(info);
    return encode(m);
}

Bytes Group::encrypt(ByteView plaintext, ByteView signature_private_key)
{
    GroupData& d = *d_;
    if (d.status == GroupStatus::inactive) throw Error(errors::kInactive);
    const EpochState& s = d.current;
    AuthenticatedContent content;
    content.wire_format = WireFormat::private_message;
    content.content.group_id = d.group_id;
    content.content.epoch = s.context.epoch;
    content.content.sender = Sender::member(s.own_leaf);
    content.content.content = Content{to_bytes(plaintext)};
    content.auth.signature = crypto::sign_with_label(
        signature_private_key, "FramedContentTBS",
        framed_content_tbs(WireFormat::private_message, content.content, encode_context(s.context)));
    MLSMessage m;
    m.message = detail::protect_private(content, d.secret_tree, s.secrets.sender_data_secret, d.config.padding);
    Bytes out = encode(m);
    MemoryStore::Batch batch;
    // Only the secret tree record is rewritten, so the stored ratchet matches the advanced one and
    // a reload does not go back to an earlier generation.
    batch.put(state::group_key(d.group_id, state::GroupRecord::secret_tree), encode_secret_tree(d.secret_tree));
    store_->commit(std::move(batch));
    return out;
}

Bytes Group::export_secret(std::string_view label, ByteView context, size_t length) const
{
    // The length is checked before the group's status.
    if (length > crypto::kMaxExpandLen) throw Error(errors::kExporterLength);
    const GroupData& d = *d_;
    if (d.status == GroupStatus::inactive) throw Error(errors::kInactive);
    return mls_exporter(d.current.secrets.exporter_secret, label, context, length);
}

namespace detail {

PrivateMessage protect_private(const AuthenticatedContent& content, EpochRatchets& ratchets,
                               ByteView sender_data_secret, uint32_t padding)
{
    // Proposals and commits use the handshake ratchet, and application data uses the application
    // ratchet.
    const bool handshake = content.content.content_type() != ContentType::application;
    auto [generation, key] = ratchets.next(content.content.sender.index, handshake);
    // A random 4-byte reuse guard is passed to encrypt_private along with the generation and key.
    std::array<uint8_t, 4> guard{};
    const Bytes random = crypto::random_bytes(guard.size());
    std::copy(random.begin(), random.end(), guard.begin());
    return encrypt_private(content, generation, key, sender_data_secret, guard, padding);
}

AuthenticatedContent unprotect_private(const PrivateMessage& message, EpochRatchets& ratchets,
                                       ByteView sender_data_secret)
{
    // Sender data is decrypted first to learn the leaf and generation whose key is needed.
    const SenderData sender = decrypt_sender_data(message, sender_data_secret);
    const bool handshake = message.content_type != ContentType::application;
    const AeadKey key = ratchets.take(sender.leaf_index, handshake, sender.generation);
    return decrypt_private(message, sender, key);
}

}  // namespace detail
}  // namespace mls
