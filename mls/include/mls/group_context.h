/*
 * Holds one epoch's GroupContext with its TLS encoding and decoding; that encoded form is what the
 * key schedule and framed-content signatures take.
 */
#pragma once
// RFC 9420 §8.1 GroupContext.
#include "mls/extensions.h"

namespace mls {

struct GroupContext {
    ProtocolVersion version = kMls10;
    CipherSuite cipher_suite = kCipherSuite1;
    Bytes group_id;
    uint64_t epoch = 0;
    Bytes tree_hash;
    Bytes confirmed_transcript_hash;
    ExtensionList extensions;

    void encode(tls::Writer& w) const;
    static GroupContext decode(tls::Reader& r);
    // Equality compares every field, extensions included.
    bool operator==(const GroupContext&) const = default;
};

}  // namespace mls
