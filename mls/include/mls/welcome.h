/*
 * Wire types of a Welcome. Each joiner's group secrets are HPKE-encrypted separately and tagged
 * with its KeyPackageRef, so a joiner finds its own entry through find and decrypts only that one.
 */
#pragma once
// RFC 9420 §12.4.3.1 Welcome and the group secrets it carries.
#include "mls/hpke_ciphertext.h"
#include "mls/proposal.h"

#include <optional>
#include <vector>

namespace mls {

struct GroupSecrets {
    Bytes joiner_secret;
    std::optional<Bytes> path_secret;  // optional<PathSecret>
    // PSKs the joiner must also hold to derive psk_secret; psk.h holds these ids to its
    // commit-and-Welcome rules.
    std::vector<PreSharedKeyID> psks;

    void encode(tls::Writer& w) const;
    static GroupSecrets decode(tls::Reader& r);
    bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
    Bytes new_member;  // KeyPackageRef
    HPKECiphertext encrypted_group_secrets;

    void encode(tls::Writer& w) const;
    static EncryptedGroupSecrets decode(tls::Reader& r);
    bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
    CipherSuite cipher_suite = kCipherSuite1;
    std::vector<EncryptedGroupSecrets> secrets;
    Bytes encrypted_group_info;

    const EncryptedGroupSecrets* find(ByteView key_package_ref) const;

    void encode(tls::Writer& w) const;
    static Welcome decode(tls::Reader& r);
    bool operator==(const Welcome&) const = default;
};

}  // namespace mls
