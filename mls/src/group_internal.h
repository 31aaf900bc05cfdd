#pragma once
// The decoded records of one group, shared by the engine's sources.
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/group_context.h"
#include "mls/key_schedule.h"
#include "mls/message_protection.h"

#include "epoch_ratchets.h"

#include <optional>
#include <utility>

namespace mls {

// The secrets of one epoch this engine keeps (§8); joiner, welcome and
// encryption secrets are only filled while an epoch is being made and are
// never stored.
struct EpochKeys {
    Bytes init_secret;
    Bytes sender_data_secret;
    Bytes exporter_secret;
    Bytes external_secret;
    Bytes confirmation_key;
    Bytes membership_key;
    Bytes resumption_psk;
    Bytes epoch_authenticator;

    Bytes joiner_secret;
    Bytes welcome_secret;
    Bytes encryption_secret;

    static EpochKeys from(EpochSecrets&& secrets);
    static EpochKeys from_joiner(ByteView joiner_secret, ByteView group_context, ByteView psk_secret = {});
    static EpochKeys next(ByteView init_secret, ByteView commit_secret, ByteView group_context,
                          ByteView psk_secret = {});

    void encode(tls::Writer& w) const;
    static EpochKeys decode(tls::Reader& r);
};

struct EpochState {
    GroupContext context;
    RatchetTree tree;
    uint32_t own_leaf = 0;
    TreePrivateKeys keys;
    Bytes interim_transcript_hash;
    Bytes confirmation_tag;
    EpochKeys secrets;

    std::vector<Member> members() const;
    void encode(tls::Writer& w) const;
    static EpochState decode(tls::Reader& r);
};

// What a retained past epoch keeps: enough to open application messages.
struct PastEpoch {
    Bytes context;  // encoded GroupContext, bound into member signatures
    uint64_t epoch = 0;
    Bytes sender_data_secret;
    detail::EpochRatchets secret_tree;
    std::vector<Member> members;

    static PastEpoch from(const EpochState& s, const detail::EpochRatchets& tree);
    Bytes encode() const;
    static PastEpoch decode(ByteView value);
};

struct GroupData {
    Bytes group_id;
    GroupConfig config;
    GroupStatus status = GroupStatus::operational;
    EpochState current;
    detail::EpochRatchets secret_tree;
    std::optional<std::pair<EpochState, detail::EpochRatchets>> pending;
};

namespace detail {
// Stages every record of the group as `d` holds it.
void stage_all(MemoryStore::Batch& batch, const GroupData& d);
// Moves the current epoch into the retained past epochs, dropping the oldest;
// its resumption PSK joins the kept ones when the group keeps any.
void retire_current(MemoryStore& store, MemoryStore::Batch& batch, const GroupData& d);
// Finds PSKs as this member holds them: external ones in the store, and
// resumption PSKs of `group` (its current epoch and the kept past ones) or
// of another group in the store.
PskLookup psk_lookup(const MemoryStore& store, const GroupData* group);
// §11.1: the leaf supports every type the group's required_capabilities
// extension names; throws errors::kRequiredCapabilities otherwise.
void check_required_capabilities(const LeafNode& leaf, const GroupContext& context);
void check_required_capabilities(const RatchetTree& tree, const GroupContext& context);

// An epoch and the secret tree it opens messages with.
struct NextEpoch {
    EpochState state;
    EpochRatchets secret_tree;
};
// Makes an epoch from the tree and context it will have (§8): the tree hash
// into `context`, the key schedule, the confirmation tag and the interim
// transcript hash. `context` already carries its epoch and confirmed
// transcript hash. Group creation, commits, external joins and processing
// all come here.
NextEpoch advance_epoch(GroupContext context, RatchetTree tree, uint32_t own_leaf, TreePrivateKeys keys,
                        ByteView init_secret, ByteView commit_secret, ByteView psk_secret = {});
// The context of the epoch `commit` makes from the one of `context` (§8.2):
// one epoch on, with the commit added to the transcript.
GroupContext next_context(GroupContext context, ByteView interim_transcript_hash, const AuthenticatedContent& commit);
// The encoded context an update path is made and opened against (§12.4.2):
// the next epoch's, over the tree after the path, before the transcript.
Bytes provisional_context(GroupContext context, const RatchetTree& tree);
}  // namespace detail

namespace detail {
// PrivateMessage protection with the ratchets of one epoch (§6.3).
PrivateMessage protect_private(const AuthenticatedContent& content, EpochRatchets& ratchets,
                               ByteView sender_data_secret, uint32_t padding);
AuthenticatedContent unprotect_private(const PrivateMessage& message, EpochRatchets& ratchets,
                                       ByteView sender_data_secret);
}  // namespace detail

}  // namespace mls
