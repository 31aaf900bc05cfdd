/*
 * Defines the RFC 9420 proposal bodies and the Proposal variant that holds exactly one of them.
 * Each body encodes and decodes itself through the TLS writer and reader, and Proposal works on
 * whichever alternative it holds. The variant's alternatives are in proposal type order. Add,
 * Update, PreSharedKey and ReInit are kept in a Box so that the variant stays small, and get<T>
 * hides that boxing from callers, returning null when another type is held.
 */
#pragma once
// RFC 9420 §12.1 proposals. Add, Remove and ExternalInit are what the engine
// applies; the others are decoded so that they can be reported and refused.
#include "mls/box.h"
#include "mls/key_package.h"

#include <type_traits>
#include <variant>

namespace mls {

// The enumerator values are the RFC 9420 code points written on the wire.
enum class PSKType : uint8_t { external = 1, resumption = 2 };
enum class ResumptionPSKUsage : uint8_t { application = 1, reinit = 2, branch = 3 };

// RFC 9420 §8.4.
struct PreSharedKeyID {
    PSKType psktype = PSKType::external;
    Bytes psk_id;                                                // external
    ResumptionPSKUsage usage = ResumptionPSKUsage::application;  // resumption
    Bytes psk_group_id;                                          // resumption
    uint64_t psk_epoch = 0;                                      // resumption
    // Used by both PSK types, unlike the fields above it, each of which belongs to one type.
    Bytes psk_nonce;

    void encode(tls::Writer& w) const;
    static PreSharedKeyID decode(tls::Reader& r);
    bool operator==(const PreSharedKeyID&) const = default;
};

struct Add {
    KeyPackage key_package;
    void encode(tls::Writer& w) const { key_package.encode(w); }
    static Add decode(tls::Reader& r) { return {KeyPackage::decode(r)}; }
    bool operator==(const Add&) const = default;
};

struct Update {
    LeafNode leaf_node;
    void encode(tls::Writer& w) const { leaf_node.encode(w); }
    static Update decode(tls::Reader& r) { return {LeafNode::decode(r)}; }
    bool operator==(const Update&) const = default;
};

struct Remove {
    // Leaf index of the member to remove, encoded as a bare u32 with no length prefix.
    uint32_t removed = 0;
    void encode(tls::Writer& w) const { w.u32(removed); }
    static Remove decode(tls::Reader& r) { return {r.u32()}; }
    bool operator==(const Remove&) const = default;
};

struct PreSharedKey {
    PreSharedKeyID psk;
    void encode(tls::Writer& w) const { psk.encode(w); }
    static PreSharedKey decode(tls::Reader& r) { return {PreSharedKeyID::decode(r)}; }
    bool operator==(const PreSharedKey&) const = default;
};

struct ReInit {
    Bytes group_id;
    ProtocolVersion version = kMls10;
    CipherSuite cipher_suite = kCipherSuite1;
    ExtensionList extensions;

    void encode(tls::Writer& w) const;
    static ReInit decode(tls::Reader& r);
    bool operator==(const ReInit&) const = default;
};

struct ExternalInit {
    Bytes kem_output;
    // The KEM output is written as a length-prefixed opaque vector; the holder of the external key
    // pair recovers the joiner's init_secret from it.
    void encode(tls::Writer& w) const { w.opaque(kem_output); }
    static ExternalInit decode(tls::Reader& r) { return {r.opaque()}; }
    bool operator==(const ExternalInit&) const = default;
};

struct GroupContextExtensions {
    ExtensionList extensions;
    void encode(tls::Writer& w) const { extensions.encode(w); }
    static GroupContextExtensions decode(tls::Reader& r) { return {ExtensionList::decode(r)}; }
    bool operator==(const GroupContextExtensions&) const = default;
};

// A proposal type outside this list has no known length, so it cannot be
// skipped: decoding it is a DecodeError naming the type.
struct Proposal {
    // Alternatives in proposal type order; the large ones are boxed.
    using Content = std::variant<Box<Add>, Box<Update>, Remove, Box<PreSharedKey>, Box<ReInit>, ExternalInit,
                                 GroupContextExtensions>;
    Content content;

    uint16_t proposal_type() const;
    template <class T>
    const T* get() const
    {
        // For a boxed type, std::get_if finds the Box and get() reaches the body inside it, so a
        // caller never sees the Box.
        if constexpr (
            std::is_same_v<
                T, Add> || std::is_same_v<T, Update> || std::is_same_v<T, PreSharedKey> || std::is_same_v<T, ReInit>) {
            const auto* boxed = std::get_if<Box<T>>(&content);
            return boxed ? boxed->get() : nullptr;
        } else {
            // Remove, ExternalInit and GroupContextExtensions sit in the variant unboxed.
            return std::get_if<T>(&content);
        }
    }

    void encode(tls::Writer& w) const;
    static Proposal decode(tls::Reader& r);
    bool operator==(const Proposal&) const = default;
};

}  // namespace mls
