/*
 * Turns a whole device into one versioned byte string and rebuilds it from one. Export writes the
 * version byte, the identity, the signature public key, and every store entry, each with its
 * length prefix. Import reads the same fields in the same order, rejecting short or excess input.
 * It then fills a fresh provider's store and finds the signer in that store by the public key.
 */
#include "device_state.h"

#include "velmarth/crypto/signer.h"

#include <optional>

namespace velmarth::native {
namespace {

// Most significant byte first. For example, 300 becomes 00 00 00 00 00 00 01 2C.
void put_u64(mls::Bytes& out, uint64_t v)
{
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

void put_prefixed(mls::Bytes& out, mls::ByteView v)
{
    put_u64(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

// A cursor over the state that never reads past its end. Views it returns point into the input, so
// they stay valid only while that input does.
class StateReader {
public:
    explicit StateReader(mls::ByteView in) : in_(in) {}

    std::optional<uint64_t> u64()
    {
        if (left() < 8) return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | in_[pos_++];
        return v;
    }

    // The length is weighed against the bytes left before anything is
    // allocated, so a forged length costs nothing.
    std::optional<mls::ByteView> read_len_prefixed()
    {
        auto n = u64();
        // A length of 10 with 6 bytes left fails here, with nothing allocated.
        if (!n || *n > left()) return std::nullopt;
        mls::ByteView v = in_.subspan(pos_, size_t(*n));
        pos_ += size_t(*n);
        return v;
    }

    size_t left() const { return in_.size() - pos_; }

private:
    mls::ByteView in_;
    size_t pos_ = 0;
};

crypto::DeviceError invalid(const char* reason) { return crypto::DeviceError::invalid(reason); }

}  // namespace

mls::Bytes export_state(const crypto::MlsDevice& device)
{
    // The version byte comes first, so import can reject an unknown layout before it reads
    // anything else.
    mls::Bytes out{kStateVersion};
    put_prefixed(out, device.identity());
    put_prefixed(out, device.signature_key());
    // One consistent snapshot, already in key order.
    const auto entries = device.store().entries();
    put_u64(out, entries.size());
    for (const auto& [key, value] : entries) {
        put_prefixed(out, key);
        put_prefixed(out, value);
    }
    return out;
}

crypto::Result<std::unique_ptr<crypto::MlsDevice>> import_state(mls::ByteView state)
{
    if (state.empty()) return invalid("state is truncated");
    if (state[0] != kStateVersion) return invalid("unknown state version");
    StateReader r(state.subspan(1));
    auto identity = r.read_len_prefixed();
    if (!identity) return invalid("state is truncated");
    auto public_key = r.read_len_prefixed();
    if (!public_key) return invalid("state is truncated");
    auto count = r.u64();
    if (!count) return invalid("state is truncated");

    // The provider is made before any entry is read. This is where seeding can throw.
    auto provider = crypto::Provider::make();
    std::vector<mls::MemoryStore::Entry> entries;
    // The count is not weighed against the input; running out of bytes is
    // what stops a forged one.
    for (uint64_t i = 0; i < *count; ++i) {
        auto key = r.read_len_prefixed();
        if (!key) return invalid("state is truncated");
        auto value = r.read_len_prefixed();
        if (!value) return invalid("state is truncated");
        // Copies the key and value out of the input view into owned bytes.
        entries.emplace_back(mls::to_bytes(*key), mls::to_bytes(*value));
    }
    // A repeated key takes the later value.
    provider->store().replace_all(std::move(entries));
    // Bytes left after the last entry make the whole state invalid, even though the store is
    // already filled. That provider is then dropped with the error.
    if (r.left() != 0) return invalid("trailing bytes in state");

    // The signer is found by the public key among the imported entries. If no entry matches,
    // import fails.
    auto signer = crypto::load_signer(provider->store(), *public_key);
    if (!signer) return invalid("signing key missing from state");
    return crypto::MlsDevice::from_parts(std::move(provider), std::move(*signer), *identity);
}

}  // namespace velmarth::native
