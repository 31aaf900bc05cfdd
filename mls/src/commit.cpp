#include "mls/commit.h"

#include "mls/codec.h"

namespace mls {

// A by-reference entry can be two bytes on the wire; keep its slot small
// (the big proposal bodies are boxed).
static_assert(sizeof(ProposalOrRef) <= 64);

namespace {
constexpr uint8_t kByValue = 1;
constexpr uint8_t kByReference = 2;
}  // namespace

void ProposalOrRef::encode(tls::Writer& w) const
{
    if (const Proposal* p = proposal()) {
        w.u8(kByValue);
        p->encode(w);
    } else {
        w.u8(kByReference);
        w.opaque(*reference());
    }
}

ProposalOrRef ProposalOrRef::decode(tls::Reader& r)
{
    if (codec::read_enum8(r, kByValue, kByReference, "proposal or ref type") == kByValue) return {Proposal::decode(r)};
    return {r.opaque()};
}

void Commit::encode(tls::Writer& w) const
{
    codec::write_list(w, proposals);
    w.optional(path.has_value(), [&](tls::Writer& body) { path->encode(body); });
}

Commit Commit::decode(tls::Reader& r)
{
    Commit c;
    c.proposals = codec::read_list<ProposalOrRef>(r);
    if (r.present()) c.path = UpdatePath::decode(r);
    return c;
}

}  // namespace mls
