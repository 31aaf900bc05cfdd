#pragma once
// One MLS group as this member sees it (RFC 9420 §8, §11, §12). Nothing is
// cached between calls: a Group is read from the MemoryStore, and every
// operation that changes it writes all its records in one batch at the end,
// so a failed operation leaves the store as it was.
#include "mls/bytes.h"
#include "mls/key_package_ops.h"
#include "mls/ratchet_tree.h"
#include "mls/store.h"
#include "mls/treekem.h"
#include "mls/welcome.h"
#include "mls/group_info.h"
#include "mls/psk.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace mls {

// Settings a group keeps in its store record.
struct GroupConfig {
    enum class Incoming : uint8_t { private_only = 0, public_only = 1, mixed = 2 };
    bool outgoing_private = true;  // handshake messages this member sends go out as PrivateMessage
    Incoming incoming = Incoming::mixed;
    uint32_t padding = 64;         // PrivateMessage content padded to this block size
    uint32_t past_epochs = 5;      // epochs whose application messages still decrypt
    uint32_t resumption_psks = 0;  // past epochs whose resumption PSKs stay available
    bool ratchet_tree_extension = true;
    // Sender-ratchet limits; recorded with the group, applied by SecretTree's
    // fixed limits, which are these values.
    uint32_t out_of_order_tolerance = 20;
    uint32_t max_forward_distance = 1000;
    // Standalone proposals are kept for commits that refer to them by
    // reference; otherwise they are only reported and such commits fail.
    bool keep_proposals = false;

    bool operator==(const GroupConfig&) const = default;
};

enum class GroupStatus : uint8_t { operational = 0, pending_commit = 1, inactive = 2 };

struct Member {
    uint32_t leaf_index;
    Bytes identity;  // basic credential identity; empty for other credential types
    Bytes signature_key;
};

struct CommitOutput {
    Bytes commit;                  // MLSMessage
    std::optional<Bytes> welcome;  // MLSMessage, when members were added
    uint64_t epoch;                // epoch the commit was made in
    Bytes group_id;
};

struct ProcessedMessage {
    enum class Kind { application, commit, proposal };
    Kind kind = Kind::proposal;
    Bytes sender_identity;
    Bytes data;                  // application data
    std::vector<Bytes> added;    // identities of added members, in proposal order
    std::vector<Bytes> removed;  // identities of removed members, in proposal order
    bool self_removed = false;
    uint64_t epoch = 0;  // after a commit: the new epoch
};

struct GroupData;  // decoded records, private to the engine

// The decrypted contents of a Welcome for one of our key packages (§12.4.3.1).
// The PSKs the GroupSecrets name are found with `psks`.
struct OpenedWelcome {
    GroupSecrets secrets;
    Bytes psk_secret;
    GroupInfo group_info;
};
OpenedWelcome open_welcome(const Welcome& welcome, ByteView key_package_ref, ByteView init_private_key,
                           const PskLookup& psks = {});
// The GroupInfo's confirmation tag checked with the joiner and PSK secrets.
bool welcome_confirmation_valid(const OpenedWelcome& opened);

class Group {
public:
    ~Group();
    Group(Group&&) noexcept;
    Group& operator=(Group&&) noexcept;

    static bool exists(const MemoryStore& store, ByteView group_id);
    // Absent group: nullopt. Unreadable records: Error.
    static std::optional<Group> load(MemoryStore& store, ByteView group_id);
    // Deletes every record of the group.
    static void erase(MemoryStore& store, ByteView group_id);

    // Epoch 0 with this member alone at leaf 0 (§11).
    static void create(MemoryStore& store, ByteView group_id, const CredentialWithKey& who,
                       ByteView signature_private_key, const GroupConfig& config, uint64_t now);

    // Joins from a Welcome (an MLSMessage) with the key package secrets in
    // the store; the tree comes from the ratchet_tree extension unless
    // `tree` is given. PSKs the Welcome names come from the store (external
    // ones and the resumption PSKs of groups kept there). Consumes the key
    // package. Returns the group id.
    static Bytes join(MemoryStore& store, ByteView welcome_message, const GroupConfig& config,
                      const std::optional<RatchetTree>& tree = std::nullopt);

    // External commit from a GroupInfo (an MLSMessage or a bare GroupInfo
    // already decoded by the caller): ExternalInit, a Remove of the first
    // leaf with our identity if there is one, and a path. Sent as
    // PublicMessage and merged at once. An existing group of that id is
    // replaced.
    static CommitOutput join_external(MemoryStore& store, ByteView group_info_message, const CredentialWithKey& who,
                                      ByteView signature_private_key, const GroupConfig& config, uint64_t now);

    const Bytes& group_id() const;
    uint64_t epoch() const;
    GroupStatus status() const;
    const GroupConfig& config() const;
    // Rewrites the configuration; past epochs beyond the new limit are dropped.
    void set_config(const GroupConfig& config);
    std::vector<Member> members() const;
    const RatchetTree& tree() const;
    uint32_t own_leaf() const;
    Bytes epoch_authenticator() const;

    // Commit with inline Adds, Removes and PreSharedKeys and a path, staged
    // as pending. The PSKs must be available to this member.
    CommitOutput commit(const std::vector<KeyPackage>& adds, const std::vector<uint32_t>& removes,
                        ByteView signature_private_key, uint64_t now, const std::vector<PreSharedKeyID>& psks = {});
    // Merges our pending commit; nothing to do when none is pending.
    void confirm_commit();
    // Drops our pending commit.
    void discard_commit();

    // Signed GroupInfo of the current epoch with ratchet_tree and
    // external_pub, as an MLSMessage.
    Bytes group_info(ByteView signature_private_key) const;

    // Application message as an MLSMessage holding a PrivateMessage.
    Bytes encrypt(ByteView plaintext, ByteView signature_private_key);

    // Application messages (current or retained past epochs), commits and
    // standalone proposals (verified, reported, kept only when the config
    // says so). PSKs a commit names come from the store and this group.
    // `now` (seconds since the Unix epoch) checks the lifetime of added key packages.
    ProcessedMessage process(ByteView message, uint64_t now);

    // MLS-Exporter of the current epoch (§8.5).
    Bytes export_secret(std::string_view label, ByteView context, size_t length) const;

private:
    Group(MemoryStore& store, std::unique_ptr<GroupData> data);
    MemoryStore* store_;
    std::unique_ptr<GroupData> d_;
};

// Stable error descriptions of the group engine.
namespace errors {
inline constexpr const char* kInactive = "this member was removed from the group";
inline constexpr const char* kCommitPending = "a commit is already pending";
inline constexpr const char* kWrongGroup = "message is for another group";
inline constexpr const char* kWrongEpoch = "message is from another epoch";
inline constexpr const char* kEpochTooOld = "message is from an epoch no longer kept";
inline constexpr const char* kByReference = "proposals by reference are not supported";
inline constexpr const char* kUnsupportedProposal = "unsupported proposal type";
inline constexpr const char* kPskUnknown = "pre-shared key is not available";
inline constexpr const char* kPskNonce = "pre-shared key nonce has the wrong length";
inline constexpr const char* kPskUsage = "resumption pre-shared key is not for application use";
inline constexpr const char* kPskTwice = "pre-shared key named twice";
inline constexpr const char* kNoKeyPackage = "no key package for this Welcome";
inline constexpr const char* kGroupExists = "group already exists";
inline constexpr const char* kBadSignature = "signature is invalid";
inline constexpr const char* kBadMembershipTag = "membership tag is invalid";
inline constexpr const char* kBadConfirmationTag = "confirmation tag is invalid";
inline constexpr const char* kWireFormat = "wire format not allowed by the group";
inline constexpr const char* kPathRequired = "commit needs an update path";
inline constexpr const char* kExporterLength = "exporter length too large";
inline constexpr const char* kRequiredCapabilities = "leaf node does not support the group's required capabilities";
}  // namespace errors

}  // namespace mls
