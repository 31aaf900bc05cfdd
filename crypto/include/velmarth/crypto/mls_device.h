#pragma once
// This device's MLS client: its signing key, its identity and credential,
// and the store that holds every group it belongs to. The store is the whole
// mutable state; groups are also kept decoded between operations, because
// decoding a large tree costs more than most operations on it. Every change
// goes through to the store in the same step, and a group whose operation
// failed is read from the store afresh next time.
#include "velmarth/crypto/device_error.h"
#include "velmarth/crypto/signer.h"

#include "mls/bytes.h"
#include "mls/credential.h"
#include "mls/group.h"
#include "mls/key_package.h"
#include "mls/store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace velmarth::crypto {

// The engine's provider: the device's store and its cryptographic back end.
class Provider {
public:
    // Seeds the back end's generator from the OS random source; throws
    // RandomSourceFailure when that source fails.
    static std::unique_ptr<Provider> make();

    mls::MemoryStore& store() { return store_; }
    const mls::MemoryStore& store() const { return store_; }

private:
    Provider() = default;
    mls::MemoryStore store_;
};

// The one configuration of every group this device creates or joins.
mls::GroupConfig join_config();

// A commit this device made: the commit, the Welcome if any, and the epoch
// the commit was made in. join_external also reports the group id.
struct CommitOut {
    mls::Bytes commit;
    std::optional<mls::Bytes> welcome;
    uint64_t epoch = 0;
    mls::Bytes group_id;
};

// What a message of the group's log turned out to be.
struct Processed {
    enum class Kind { application, commit, ignored };
    Kind kind = Kind::ignored;
    mls::Bytes sender;
    mls::Bytes data;
    std::vector<mls::Bytes> added;
    std::vector<mls::Bytes> removed;
    bool self_removed = false;
    uint64_t epoch = 0;
};

class MlsDevice {
public:
    static Result<std::unique_ptr<MlsDevice>> create(mls::ByteView identity);
    static std::unique_ptr<MlsDevice> from_parts(std::unique_ptr<Provider> provider, Signer signer,
                                                 mls::ByteView identity);

    const mls::Bytes& identity() const { return credential_.identity; }
    const Signer& signer() const { return signer_; }
    const mls::Credential& credential() const { return credential_; }
    const mls::Bytes& signature_key() const { return signature_key_; }
    mls::MemoryStore& store() const { return provider_->store(); }

    // Groups. load_group reads the store, whatever this device has decoded.
    Result<mls::Group> load_group(mls::ByteView group_id) const;
    bool has_group(mls::ByteView group_id) const;
    Status create_group(mls::ByteView group_id) const;
    Status delete_group(mls::ByteView group_id) const;
    Result<uint64_t> epoch(mls::ByteView group_id) const;
    Result<std::vector<mls::Bytes>> members(mls::ByteView group_id) const;
    Result<mls::Bytes> group_info(mls::ByteView group_id) const;
    Result<std::vector<mls::Bytes>> new_key_packages(uint32_t count) const;
    Result<mls::KeyPackage> check_key_package(mls::ByteView bytes) const;

    // Membership changes.
    Result<CommitOut> add_members(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages) const;
    Result<CommitOut> remove_members(mls::ByteView group_id, const std::vector<std::string>& identities) const;
    Status confirm_commit(mls::ByteView group_id) const;
    Status discard_commit(mls::ByteView group_id) const;
    Result<mls::Bytes> join(mls::ByteView welcome) const;
    Result<CommitOut> join_external(mls::ByteView group_info) const;

    // Traffic.
    Result<mls::Bytes> encrypt(mls::ByteView group_id, mls::ByteView plaintext) const;
    Result<Processed> process(mls::ByteView group_id, mls::ByteView message) const;
    Result<mls::Bytes> export_secret(mls::ByteView group_id, std::string_view label, mls::ByteView context,
                                     uint32_t length) const;

private:
    MlsDevice(std::unique_ptr<Provider> provider, Signer signer, mls::Credential credential, mls::Bytes signature_key)
        : provider_(std::move(provider)), signer_(std::move(signer)), credential_(std::move(credential)),
          signature_key_(std::move(signature_key))
    {}
    mls::CredentialWithKey credential_with_key() const;

    class GroupUse;
    // The decoded group, loaded on first use; the caller holds groups_lock_.
    Result<mls::Group*> cached_group(mls::ByteView group_id) const;
    void forget_group(mls::ByteView group_id) const;
    Status delete_group_locked(mls::ByteView group_id) const;

    std::unique_ptr<Provider> provider_;
    Signer signer_;
    mls::Credential credential_;
    mls::Bytes signature_key_;
    // Operations on groups take turns: a decoded group is not shared.
    mutable std::recursive_mutex groups_lock_;
    mutable std::map<mls::Bytes, std::unique_ptr<mls::Group>> groups_;
};

}  // namespace velmarth::crypto
