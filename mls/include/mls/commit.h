/*
 * Encodes and decodes a Commit: a list of proposals, each given inline or as a reference, plus an
 * optional UpdatePath.
 */
#pragma once
// RFC 9420 §12.4 Commit.
#include "mls/proposal.h"
#include "mls/update_path.h"

#include <optional>
#include <variant>
#include <vector>

namespace mls {

// A proposal by value, or by its ProposalRef (RFC 9420 §5.2).
struct ProposalOrRef {
    // Bytes holds the reference; the variant's active index tells which form is present.
    std::variant<Proposal, Bytes> content;

    bool is_reference() const { return std::holds_alternative<Bytes>(content); }
    const Proposal* proposal() const { return std::get_if<Proposal>(&content); }
    const Bytes* reference() const { return std::get_if<Bytes>(&content); }

    void encode(tls::Writer& w) const;
    static ProposalOrRef decode(tls::Reader& r);
    bool operator==(const ProposalOrRef&) const = default;
};

// The defaulted equality compares the proposals in order and the presence and value of the path.
struct Commit {
    std::vector<ProposalOrRef> proposals;
    std::optional<UpdatePath> path;

    void encode(tls::Writer& w) const;
    static Commit decode(tls::Reader& r);
    bool operator==(const Commit&) const = default;
};

}  // namespace mls
