/*
 * Encodes and decodes group extensions and the payloads of several extension types, and manages an
 * ordered list of extensions keyed by a 16-bit type. ExtensionList keeps at most one entry per
 * type through set() and rejects duplicate types when decoding. The payload structs are stored by
 * callers as opaque extension_data and decoded from it when needed.
 */
#include "mls/extensions.h"

#include "mls/codec.h"

#include <algorithm>

namespace mls {

void Extension::encode(tls::Writer& w) const
{
    w.u16(extension_type);
    w.opaque(extension_data);
}

Extension Extension::decode(tls::Reader& r)
{
    Extension e;
    e.extension_type = r.u16();
    e.extension_data = r.opaque();
    return e;
}

const Extension* ExtensionList::find(uint16_t type) const
{
    // This is a linear scan. The returned pointer points into entries, so a later set() that
    // appends or a remove() can invalidate it.
    for (const auto& e : entries)
        if (e.extension_type == type) return &e;
    return nullptr;
}

void ExtensionList::set(uint16_t type, Bytes data)
{
    // Replacing in place keeps the entry's position, so setting an existing type again does not
    // reorder the encoded list. Only a type not yet present is appended at the end.
    for (auto& e : entries) {
        if (e.extension_type == type) {
            e.extension_data = std::move(data);
            return;
        }
    }
    entries.push_back({type, std::move(data)});
}

void ExtensionList::remove(uint16_t type)
{
    // Removes every entry of the type; an absent type leaves the list unchanged.
    std::erase_if(entries, [&](const Extension& e) { return e.extension_type == type; });
}

void ExtensionList::encode(tls::Writer& w) const { codec::write_list(w, entries); }

ExtensionList ExtensionList::decode(tls::Reader& r)
{
    ExtensionList list;
    r.each([&](tls::Reader& body) {
        Extension e = Extension::decode(body);
        // RFC 9420 §13.4: no list may carry a type twice.
        if (list.has(e.extension_type)) throw DecodeError("duplicate extension " + std::to_string(e.extension_type));
        list.entries.push_back(std::move(e));
    });
    return list;
}

void ExternalSender::encode(tls::Writer& w) const
{
    w.opaque(signature_key);
    credential.encode(w);
}

ExternalSender ExternalSender::decode(tls::Reader& r)
{
    ExternalSender s;
    s.signature_key = r.opaque();
    s.credential = Credential::decode(r);
    return s;
}

void ExternalSenders::encode(tls::Writer& w) const { codec::write_list(w, senders); }

ExternalSenders ExternalSenders::decode(tls::Reader& r) { return {codec::read_list<ExternalSender>(r)}; }

void RequiredCapabilities::encode(tls::Writer& w) const
{
    // The three lists are written in a fixed order: extensions, then proposals, then credentials.
    // Decode reads them in the same order.
    codec::write_u16_list(w, extension_types);
    codec::write_u16_list(w, proposal_types);
    codec::write_u16_list(w, credential_types);
}

RequiredCapabilities RequiredCapabilities::decode(tls::Reader& r)
{
    RequiredCapabilities c;
    c.extension_types = codec::read_u16_list(r);
    c.proposal_types = codec::read_u16_list(r);
    c.credential_types = codec::read_u16_list(r);
    return c;
}

void ExternalPub::encode(tls::Writer& w) const { w.opaque(external_pub); }

ExternalPub ExternalPub::decode(tls::Reader& r) { return {r.opaque()}; }

}  // namespace mls
