/*
 * Wraps an MLS engine and its store for one device identity and hands every engine exception back
 * as a DeviceError result. Each group call builds a GroupUse, which holds the recursive
 * groups_lock_ and takes the decoded group from the groups_ cache, loading it from the store on a
 * miss. It drops that cached copy unless the call's final step is passed through kept_if_ok and
 * succeeds. Calls that create, join or delete groups take the same lock and clear the cache entry
 * for the id around their store writes, so the next use decodes the stored state afresh.
 */
#include "velmarth/crypto/mls_device.h"

#include "velmarth/crypto/os_random.h"
#include "velmarth/crypto/utf8.h"

#include "mls/key_package_ops.h"
#include "mls/messages.h"
#include "mls/parallel.h"
#include "mls/tls.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>

namespace velmarth::crypto {
namespace {

// Wall-clock seconds since the Unix epoch, handed to the engine as the current time wherever it
// asks for one.
uint64_t now_seconds()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The largest exporter output HKDF-Expand with SHA-256 can give (255 × 32).
constexpr uint32_t kMaxExporterLength = 255 * 32;

// Parses the bytes as one MLSMessage and returns a decoding mls::Error as an Mls DeviceError, so
// join, join_external and process can inspect the variant before any engine step.
Result<mls::MLSMessage> decode_message(mls::ByteView bytes)
{
    try {
        return mls::tls::decode_all<mls::MLSMessage>(bytes,
                                                     [](mls::tls::Reader& r) { return mls::MLSMessage::decode(r); });
    } catch (const mls::Error& e) {
        return DeviceError::from_mls(e);
    }
}

// Runs an engine step; an engine failure becomes the Mls error.
template <class F>
auto engine(F&& step) -> Result<decltype(step())>
{
    // Only mls::Error is converted; any other exception thrown by the step propagates to the
    // caller unchanged.
    try {
        return step();
    } catch (const mls::Error& e) {
        return DeviceError::from_mls(e);
    }
}

// Does the same conversion for steps that yield nothing: success is the empty Unit, and failure is
// the Mls error with the exception's text.
template <class F>
Status engine_void(F&& step)
{
    try {
        step();
        return Unit{};
    } catch (const mls::Error& e) {
        return DeviceError::from_mls(e);
    }
}

}  // namespace

// Gives the settings to every group created here or joined by Welcome or externally; load_group
// also applies them to a stored group whose handshake policy differs.
mls::GroupConfig join_config()
{
    mls::GroupConfig config;
    config.outgoing_private = true;
    config.incoming = mls::GroupConfig::Incoming::mixed;
    config.padding = 64;
    config.past_epochs = 5;
    config.resumption_psks = 0;
    config.ratchet_tree_extension = true;
    config.out_of_order_tolerance = 20;
    config.max_forward_distance = 1000;
    return config;
}

// Draws 32 bytes from the OS source, mixes them into OpenSSL's generator with RAND_seed and wipes
// the stack copy with cleanse. A RandomSourceFailure escapes before any Provider is built, and
// create's handler, which catches only mls::Error, lets it through.
std::unique_ptr<Provider> Provider::make()
{
    std::array<uint8_t, 32> seed{};
    os_random(seed.data(), seed.size());
    RAND_seed(seed.data(), static_cast<int>(seed.size()));
    mls::cleanse(seed.data(), seed.size());
    return std::unique_ptr<Provider>(new Provider());
}

// An empty identity is refused before any key is produced. The new signing key is filed in the new
// provider's store as the engine's signature-key record; a failing back end or store write returns
// the Mls error and discards the provider.
Result<std::unique_ptr<MlsDevice>> MlsDevice::create(mls::ByteView identity)
{
    if (identity.empty()) return DeviceError::invalid("identity is empty");
    auto provider = Provider::make();
    Signer signer;
    try {
        signer = Signer::generate();
        store_signer(provider->store(), signer);
    } catch (const mls::Error& e) {
        return DeviceError::from_mls(e);
    }
    return from_parts(std::move(provider), std::move(signer), identity);
}

// Builds a basic credential over the identity bytes and keeps a copy of the public key as
// signature_key, taken before signer is moved into the device.
std::unique_ptr<MlsDevice> MlsDevice::from_parts(std::unique_ptr<Provider> provider, Signer signer,
                                                 mls::ByteView identity)
{
    mls::Credential credential = mls::Credential::basic(identity);
    mls::Bytes signature_key = signer.public_key;
    return std::unique_ptr<MlsDevice>(
        new MlsDevice(std::move(provider), std::move(signer), std::move(credential), std::move(signature_key)));
}

mls::CredentialWithKey MlsDevice::credential_with_key() const { return {credential_, signature_key_}; }

// Decodes the group from the store: no record gives UnknownGroup, and an mls::Error while decoding
// gives the Mls error. The group is returned by value for cached_group to own.
Result<mls::Group> MlsDevice::load_group(mls::ByteView group_id) const
{
    try {
        auto group = mls::Group::load(store(), group_id);
        if (!group) return DeviceError::unknown_group();
        // Only a group whose handshake wire-format policy differs gets the
        // whole configuration rewritten; other differences are left alone.
        const auto& config = group->config();
        if (!config.outgoing_private || config.incoming != mls::GroupConfig::Incoming::mixed)
            group->set_config(join_config());
        return std::move(*group);
    } catch (const mls::Error& e) {
        return DeviceError::from_mls(e);
    }
}

// One operation's hold on a decoded group. Unless the operation says it
// succeeded, the decoded copy is dropped: a failure part way may have left
// it ahead of the store, which wrote nothing.
class MlsDevice::GroupUse {
public:
    // Members initialise in declaration order, so lock_ is taken before group_ calls cached_group,
    // and the cache is read and filled only under groups_lock_. group_id_ is a view, so the
    // caller's id bytes must outlive this object.
    GroupUse(const MlsDevice& device, mls::ByteView group_id)
        : device_(device), lock_(device.groups_lock_), group_id_(group_id), group_(device.cached_group(group_id))
    {}
    // The destructor body runs before lock_ is released, so the copy is dropped still under the
    // lock; forget_group locking again is allowed because the mutex is recursive.
    ~GroupUse()
    {
        if (!kept_) device_.forget_group(group_id_);
    }
    GroupUse(const GroupUse&) = delete;
    GroupUse& operator=(const GroupUse&) = delete;

    // Returns false when the group could not be loaded; error() is meaningful only then, and the
    // dereference operators only otherwise.
    explicit operator bool() const { return group_.ok(); }
    const DeviceError& error() const { return group_.error(); }
    mls::Group& operator*() const { return *group_.value(); }
    mls::Group* operator->() const { return group_.value(); }

    // Marks the hold as kept exactly when the result succeeded and returns the result unchanged,
    // so a call wraps its last step in it. A return that bypasses it, such as a rejected message
    // in process, leaves kept_ false and drops the cached group.
    template <class R>
    R kept_if_ok(R result)
    {
        kept_ = result.ok();
        return result;
    }

private:
    const MlsDevice& device_;
    std::lock_guard<std::recursive_mutex> lock_;
    mls::ByteView group_id_;
    // Points at the heap object owned by a unique_ptr in groups_, so it stays valid while the map
    // changes, until its entry is erased.
    Result<mls::Group*> group_;
    bool kept_ = false;
};

// Called with groups_lock_ held by GroupUse. A hit returns the decoded group without reading the
// store; a miss loads it, and only a successful load adds an entry, so an unknown or unreadable id
// leaves the cache as it was.
Result<mls::Group*> MlsDevice::cached_group(mls::ByteView group_id) const
{
    const mls::Bytes key = mls::to_bytes(group_id);
    if (auto it = groups_.find(key); it != groups_.end()) return it->second.get();
    auto loaded = load_group(group_id);
    if (!loaded) return loaded.error();
    auto& slot = groups_[key];
    slot = std::make_unique<mls::Group>(loaded.take());
    return slot.get();
}

// Takes the lock itself, so it works from unlocked callers and from code already holding it;
// erasing an id that is not cached does nothing.
void MlsDevice::forget_group(mls::ByteView group_id) const
{
    std::lock_guard lock(groups_lock_);
    groups_.erase(mls::to_bytes(group_id));
}

// A group counts only when it can be read: records that no longer decode
// are no group, and may be created or joined over. Nothing is written here.
bool MlsDevice::has_group(mls::ByteView group_id) const
{
    std::lock_guard lock(groups_lock_);
    // A cached copy counts as present without reading the store.
    if (groups_.contains(mls::to_bytes(group_id))) return true;
    try {
        return mls::Group::load(store(), group_id).has_value();
    } catch (const mls::Error&) {
        // A record that fails to decode counts as no group.
        return false;
    }
}

// The lock is held throughout, so no other call can load or create the id between the check and
// the create. The cached copy is dropped first so has_group judges by the store. The new group is
// not cached; its first later use loads it.
Status MlsDevice::create_group(mls::ByteView group_id) const
{
    std::lock_guard lock(groups_lock_);
    forget_group(group_id);
    if (has_group(group_id)) return DeviceError::invalid("group already exists");
    return engine_void([&] {
        // Unreadable leftovers of an earlier group of this id make way.
        if (mls::Group::exists(store(), group_id)) mls::Group::erase(store(), group_id);
        mls::Group::create(store(), group_id, credential_with_key(), signer_.private_key, join_config(), now_seconds());
    });
}

// Locks, then shares the deletion with join_external, which already holds the lock when it
// replaces a group.
Status MlsDevice::delete_group(mls::ByteView group_id) const
{
    std::lock_guard lock(groups_lock_);
    return delete_group_locked(group_id);
}

Status MlsDevice::delete_group_locked(mls::ByteView group_id) const
{
    {
        // The hold checks that the group exists and decodes, returning UnknownGroup or the Mls
        // error otherwise; it is never kept, so leaving this scope drops the cached copy before
        // the records are erased.
        GroupUse group(*this, group_id);
        if (!group) return group.error();
    }
    return engine_void([&] { mls::Group::erase(store(), group_id); });
}

Result<uint64_t> MlsDevice::epoch(mls::ByteView group_id) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    // Reading the epoch yields a successful result, so the cached group is kept.
    return group.kept_if_ok(Result<uint64_t>(group->epoch()));
}

Result<std::vector<mls::Bytes>> MlsDevice::members(mls::ByteView group_id) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    return group.kept_if_ok(engine([&] {
        std::vector<mls::Bytes> identities;
        for (auto& member : group->members()) identities.push_back(std::move(member.identity));
        return identities;
    }));
}

Result<mls::Bytes> MlsDevice::group_info(mls::ByteView group_id) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    return group.kept_if_ok(engine([&] { return group->group_info(signer_.private_key); }));
}

// Works on the store without any group or lock. A count of zero gives an empty list; if generating
// any package throws, only the Mls error is returned, not the packages made before it.
Result<std::vector<mls::Bytes>> MlsDevice::new_key_packages(uint32_t count) const
{
    return engine([&] {
        std::vector<mls::Bytes> out;
        const auto who = credential_with_key();
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(mls::generate_key_package(store(), who, signer_.private_key, now_seconds()).encoded);
        return out;
    });
}

// The ciphersuite is looked at right after decoding: a package of another
// suite cannot pass this engine's validation, so checking it afterwards
// would never report it as what it is.
Result<mls::KeyPackage> MlsDevice::check_key_package(mls::ByteView bytes) const
{
    auto decoded = engine([&] {
        return mls::tls::decode_all<mls::KeyPackage>(bytes,
                                                     [](mls::tls::Reader& r) { return mls::KeyPackage::decode(r); });
    });
    if (!decoded) return decoded.error();
    if (decoded.value().cipher_suite != mls::kCipherSuite1)
        return DeviceError::invalid("key package uses a different ciphersuite");
    auto valid = engine_void([&] { mls::validate_key_package(decoded.value(), now_seconds()); });
    if (!valid) return valid.error();
    return decoded.take();
}

Result<CommitOut> MlsDevice::add_members(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages) const
{
    // This check runs before the group is touched, so this refusal leaves the cached group in
    // place.
    if (key_packages.empty()) return DeviceError::invalid("no key packages");
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    // Failures from here on, including a rejected package, drop the cached group because they
    // return before kept_if_ok.
    auto current = engine([&] { return group->members(); });
    if (!current) return current.error();

    // Each package is decoded and its signatures checked side by side; the
    // first failure in the list's order is the one reported.
    std::vector<std::optional<Result<mls::KeyPackage>>> checked(key_packages.size());
    mls::detail::parallel_for(key_packages.size(),
                              [&](size_t i) { checked[i].emplace(check_key_package(key_packages[i])); });
    std::vector<mls::KeyPackage> packages;
    for (auto& slot : checked) {
        auto& package = *slot;
        if (!package) return package.error();
        // A package whose credential identity is already a member is refused; the message shows
        // the identity with invalid bytes as U+FFFD.
        const auto& identity = package.value().leaf_node.credential.identity;
        for (const auto& member : current.value()) {
            if (member.identity == identity)
                return DeviceError::invalid(utf8_lossy(identity) + " is already in the group");
        }
        packages.push_back(package.take());
    }

    // The epoch is read before committing, so CommitOut carries the epoch the group had when it
    // committed; a group at epoch 7 reports 7.
    const uint64_t epoch = group->epoch();
    auto out =
        group.kept_if_ok(engine([&] { return group->commit(packages, {}, signer_.private_key, now_seconds()); }));
    if (!out) return out.error();
    // The group id is copied into owned bytes so the result outlives the caller's view.
    return CommitOut{std::move(out.value().commit), std::move(out.value().welcome), epoch, mls::to_bytes(group_id)};
}

// Takes identities as text and compares them byte for byte with member identities; the first name
// without a match aborts the whole removal with UnknownMember before anything is committed.
Result<CommitOut> MlsDevice::remove_members(mls::ByteView group_id, const std::vector<std::string>& identities) const
{
    if (identities.empty()) return DeviceError::invalid("no members to remove");
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    auto current = engine([&] { return group->members(); });
    if (!current) return current.error();

    std::vector<uint32_t> leaves;
    for (const auto& identity : identities) {
        const mls::Bytes wanted = mls::to_bytes(std::string_view(identity));
        const mls::Member* found = nullptr;
        for (const auto& member : current.value()) {
            if (member.identity == wanted) {
                found = &member;
                break;
            }
        }
        if (found == nullptr) return DeviceError::unknown_member(identity);
        leaves.push_back(found->leaf_index);
    }

    const uint64_t epoch = group->epoch();
    auto out = group.kept_if_ok(engine([&] { return group->commit({}, leaves, signer_.private_key, now_seconds()); }));
    if (!out) return out.error();
    return CommitOut{std::move(out.value().commit), std::move(out.value().welcome), epoch, mls::to_bytes(group_id)};
}

// An operational group has nothing pending, so it returns success without an engine call and keeps
// the cache. An inactive group returns the inactive Mls error and drops its cached copy; only a
// pending commit reaches the engine.
Status MlsDevice::confirm_commit(mls::ByteView group_id) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    switch (group->status()) {
    case mls::GroupStatus::operational:
        return group.kept_if_ok(Status(Unit{}));
    case mls::GroupStatus::inactive:
        return DeviceError::mls(mls::errors::kInactive);
    case mls::GroupStatus::pending_commit:
        break;
    }
    return group.kept_if_ok(engine_void([&] { group->confirm_commit(); }));
}

Status MlsDevice::discard_commit(mls::ByteView group_id) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    // Without a pending commit there is nothing to drop, so it returns success and keeps the
    // cached group.
    if (group->status() != mls::GroupStatus::pending_commit) return group.kept_if_ok(Status(Unit{}));
    return group.kept_if_ok(engine_void([&] { group->discard_commit(); }));
}

// The type check runs on a decoded copy before locking, and the engine then gets the original
// bytes. Group::join writes the joined state and returns its id, and any cached group under that
// id is dropped so the next use decodes the new state.
Result<mls::Bytes> MlsDevice::join(mls::ByteView welcome) const
{
    auto message = decode_message(welcome);
    if (!message) return message.error();
    if (message.value().get<mls::Welcome>() == nullptr) return DeviceError::invalid("not a Welcome message");
    std::lock_guard lock(groups_lock_);
    auto joined = engine([&] { return mls::Group::join(store(), welcome, join_config()); });
    if (joined) forget_group(joined.value());
    return joined;
}

Result<CommitOut> MlsDevice::join_external(mls::ByteView group_info) const
{
    auto message = decode_message(group_info);
    if (!message) return message.error();
    const auto* info = message.value().get<mls::GroupInfo>();
    if (info == nullptr) return DeviceError::invalid("not a GroupInfo message");
    // The ciphersuite is checked before the lock is taken or any local group is removed.
    if (info->group_context.cipher_suite != mls::kCipherSuite1)
        return DeviceError::invalid("group uses a different ciphersuite");
    // Owned copies, since the result carries them after message is gone.
    const mls::Bytes group_id = info->group_context.group_id;
    const uint64_t epoch = info->group_context.epoch;

    // From here the old local group is gone, whatever happens next.
    std::lock_guard lock(groups_lock_);
    // Dropping the cached copy makes has_group ask the store; only a readable group is deleted,
    // and an unknown one goes straight to the join.
    forget_group(group_id);
    if (has_group(group_id)) {
        auto deleted = delete_group_locked(group_id);
        if (!deleted) return deleted.error();
    }
    auto out = engine([&] {
        return mls::Group::join_external(store(), group_info, credential_with_key(), signer_.private_key, join_config(),
                                         now_seconds());
    });
    // Dropped again whether or not the join succeeded, so the next use decodes whatever the store
    // now holds.
    forget_group(group_id);
    if (!out) return out.error();
    // An external join produces no Welcome; the epoch is the one read from the GroupInfo.
    return CommitOut{std::move(out.value().commit), std::nullopt, epoch, group_id};
}

Result<mls::Bytes> MlsDevice::encrypt(mls::ByteView group_id, mls::ByteView plaintext) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    return group.kept_if_ok(engine([&] { return group->encrypt(plaintext, signer_.private_key); }));
}

Result<Processed> MlsDevice::process(mls::ByteView group_id, mls::ByteView message) const
{
    // The group is loaded before the message is decoded, so a malformed or misaddressed message
    // returns with the cached group dropped.
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    auto decoded = decode_message(message);
    if (!decoded) return decoded.error();

    const mls::Bytes* carried = nullptr;
    if (const auto* pub = decoded.value().get<mls::PublicMessage>())
        carried = &pub->content.group_id;
    else if (const auto* priv = decoded.value().get<mls::PrivateMessage>())
        carried = &priv->group_id;
    else
        return DeviceError::mls("not a PublicMessage or PrivateMessage");
    // Compares byte for byte, and the lengths must match too.
    if (!std::equal(carried->begin(), carried->end(), group_id.begin(), group_id.end()))
        return DeviceError::invalid("message is for a different group");

    auto out = group.kept_if_ok(engine([&] { return group->process(message, now_seconds()); }));
    if (!out) return out.error();
    auto& m = out.value();
    Processed p;
    // Proposals are reported as ignored with no sender or data; only application and commit
    // results carry fields across.
    switch (m.kind) {
    case mls::ProcessedMessage::Kind::application:
        p.kind = Processed::Kind::application;
        p.sender = std::move(m.sender_identity);
        p.data = std::move(m.data);
        break;
    case mls::ProcessedMessage::Kind::commit:
        p.kind = Processed::Kind::commit;
        p.sender = std::move(m.sender_identity);
        p.added = std::move(m.added);
        p.removed = std::move(m.removed);
        p.self_removed = m.self_removed;
        p.epoch = m.epoch;
        break;
    case mls::ProcessedMessage::Kind::proposal:
        p.kind = Processed::Kind::ignored;
        break;
    }
    return p;
}

// The group is loaded first, so a refused length or an inactive group still drops its cached copy.
// The cap is 8160: a length of 8160 reaches the engine, while 8161 returns the exporter-length
// error.
Result<mls::Bytes> MlsDevice::export_secret(mls::ByteView group_id, std::string_view label, mls::ByteView context,
                                            uint32_t length) const
{
    GroupUse group(*this, group_id);
    if (!group) return group.error();
    // HKDF-Expand cannot give more; the length is refused before the state.
    if (length > kMaxExporterLength) return DeviceError::mls(mls::errors::kExporterLength);
    if (group->status() == mls::GroupStatus::inactive) return DeviceError::mls(mls::errors::kInactive);
    return group.kept_if_ok(engine([&] { return group->export_secret(label, context, length); }));
}

}  // namespace velmarth::crypto
