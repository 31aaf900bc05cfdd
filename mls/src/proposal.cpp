/*
 * Serializes and parses the bodies of group proposals: pre-shared key identifiers,
 * reinitialization requests and the tagged Proposal union. Each encode writes its fields in a
 * fixed order, and the matching decode reads them back in that same order, so any change must be
 * made to both. A Proposal stores its type only as the index of the active variant alternative. It
 * writes that index as a 16-bit tag ahead of the body, and decode switches on the tag to pick the
 * per-type decoder.
 */
#include "mls/proposal.h"

#include "mls/codec.h"

namespace mls {

void PreSharedKeyID::encode(tls::Writer& w) const
{
    // The type byte is written first because decode reads it to choose which branch of fields
    // follows. The nonce is written after either branch.
    w.u8(static_cast<uint8_t>(psktype));
    switch (psktype) {
    case PSKType::external:
        w.opaque(psk_id);
        break;
    case PSKType::resumption:
        w.u8(static_cast<uint8_t>(usage));
        w.opaque(psk_group_id);
        w.u64(psk_epoch);
        break;
    }
    w.opaque(psk_nonce);
}

PreSharedKeyID PreSharedKeyID::decode(tls::Reader& r)
{
    PreSharedKeyID id;
    // The two bounds passed here line up with the two cases the switch below handles.
    id.psktype = static_cast<PSKType>(codec::read_enum8(r, 1, 2, "psk type"));
    switch (id.psktype) {
    case PSKType::external:
        id.psk_id = r.opaque();
        break;
    case PSKType::resumption:
        id.usage = static_cast<ResumptionPSKUsage>(codec::read_enum8(r, 1, 3, "resumption psk usage"));
        id.psk_group_id = r.opaque();
        id.psk_epoch = r.u64();
        break;
    }
    id.psk_nonce = r.opaque();
    return id;
}

void ReInit::encode(tls::Writer& w) const
{
    w.opaque(group_id);
    w.u16(version);
    w.u16(cipher_suite);
    extensions.encode(w);
}

ReInit ReInit::decode(tls::Reader& r)
{
    ReInit ri;
    ri.group_id = r.opaque();
    ri.version = r.u16();
    ri.cipher_suite = r.u16();
    ri.extensions = ExtensionList::decode(r);
    return ri;
}

uint16_t Proposal::proposal_type() const
{
    // The variant's alternatives are in proposal type order, starting at add.
    return static_cast<uint16_t>(content.index() + proposal_type::add);
}

void Proposal::encode(tls::Writer& w) const
{
    w.u16(proposal_type());
    std::visit(
        [&](const auto& p) {
            // Some alternatives are held through a pointer-like wrapper and others by value. The
            // requires-check chooses p->encode or p.encode at compile time, so a new alternative
            // of either kind needs no change here.
            if constexpr (requires { p->encode(w); })
                p->encode(w);
            else
                p.encode(w);
        },
        content);
}

Proposal Proposal::decode(tls::Reader& r)
{
    const uint16_t type = r.u16();
    switch (type) {
    case proposal_type::add:
        return {Add::decode(r)};
    case proposal_type::update:
        return {Update::decode(r)};
    case proposal_type::remove:
        return {Remove::decode(r)};
    case proposal_type::psk:
        return {PreSharedKey::decode(r)};
    case proposal_type::reinit:
        return {ReInit::decode(r)};
    case proposal_type::external_init:
        return {ExternalInit::decode(r)};
    case proposal_type::group_context_extensions:
        return {GroupContextExtensions::decode(r)};
    default:
        // An unknown tag throws instead of being skipped, because with no known body layout the
        // reader cannot tell where the body ends.
        throw DecodeError("unsupported proposal type " + std::to_string(type));
    }
}

}  // namespace mls
