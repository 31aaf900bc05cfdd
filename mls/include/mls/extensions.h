#pragma once
// RFC 9420 §13.4 extensions. Unknown extensions are kept verbatim and in
// order: they enter hashes and signatures exactly as received.
#include "mls/credential.h"
#include "mls/protocol.h"

#include <optional>
#include <vector>

namespace mls {

struct Extension {
    uint16_t extension_type = 0;
    Bytes extension_data;

    void encode(tls::Writer& w) const;
    static Extension decode(tls::Reader& r);
    bool operator==(const Extension&) const = default;
};

// Extension extensions<V>; a type may appear at most once.
struct ExtensionList {
    std::vector<Extension> entries;

    const Extension* find(uint16_t type) const;
    bool has(uint16_t type) const { return find(type) != nullptr; }
    // Replaces an entry of the same type in place, or appends.
    void set(uint16_t type, Bytes data);
    void remove(uint16_t type);
    bool empty() const { return entries.empty(); }

    void encode(tls::Writer& w) const;
    static ExtensionList decode(tls::Reader& r);
    bool operator==(const ExtensionList&) const = default;
};

// Bodies of the default extensions (RFC 9420 §12.1.8.1, §11.1, §12.4.3.2).
struct ExternalSender {
    Bytes signature_key;
    Credential credential;

    void encode(tls::Writer& w) const;
    static ExternalSender decode(tls::Reader& r);
    bool operator==(const ExternalSender&) const = default;
};

struct ExternalSenders {
    std::vector<ExternalSender> senders;

    void encode(tls::Writer& w) const;
    static ExternalSenders decode(tls::Reader& r);
    bool operator==(const ExternalSenders&) const = default;
};

struct RequiredCapabilities {
    std::vector<uint16_t> extension_types;
    std::vector<uint16_t> proposal_types;
    std::vector<uint16_t> credential_types;

    void encode(tls::Writer& w) const;
    static RequiredCapabilities decode(tls::Reader& r);
    bool operator==(const RequiredCapabilities&) const = default;
};

struct ExternalPub {
    Bytes external_pub;

    void encode(tls::Writer& w) const;
    static ExternalPub decode(tls::Reader& r);
    bool operator==(const ExternalPub&) const = default;
};

}  // namespace mls
