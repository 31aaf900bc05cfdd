#include "velmarth/crypto/signer.h"

#include "mls/crypto.h"

#include <algorithm>

namespace velmarth::crypto {
namespace {

constexpr size_t kKeyLen = mls::crypto::kSignatureKeyLen;
constexpr uint8_t kEntryVersion = 1;
constexpr char kEntryPrefix[] = "signature_key/";

} // namespace

Signer Signer::generate()
{
    auto pair = mls::crypto::SignatureKeyPair::generate();
    return Signer{std::move(pair.private_key), std::move(pair.public_key), kEd25519Scheme};
}

std::optional<Signer> Signer::from_private(mls::ByteView private_key)
{
    if (private_key.size() != kKeyLen) return std::nullopt;
    try {
        auto pair = mls::crypto::SignatureKeyPair::from_private(private_key);
        return Signer{std::move(pair.private_key), std::move(pair.public_key), kEd25519Scheme};
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

mls::Bytes signer_entry_key(mls::ByteView public_key, uint16_t scheme)
{
    mls::Bytes key = mls::to_bytes(std::string_view(kEntryPrefix));
    key.push_back(static_cast<uint8_t>(scheme >> 8));
    key.push_back(static_cast<uint8_t>(scheme));
    key.insert(key.end(), public_key.begin(), public_key.end());
    return key;
}

// Entry value: version byte, then the 32-byte seed.
void store_signer(mls::MemoryStore& store, const Signer& signer)
{
    mls::Bytes value{kEntryVersion};
    value.insert(value.end(), signer.private_key.begin(), signer.private_key.end());
    store.put(signer_entry_key(signer.public_key, signer.scheme), value);
}

std::optional<Signer> load_signer(const mls::MemoryStore& store, mls::ByteView public_key)
{
    auto value = store.get(signer_entry_key(public_key));
    if (!value || value->size() != 1 + kKeyLen || (*value)[0] != kEntryVersion) return std::nullopt;
    auto signer = Signer::from_private(mls::ByteView(*value).subspan(1));
    if (!signer || !std::equal(signer->public_key.begin(), signer->public_key.end(), public_key.begin(),
                               public_key.end()))
        return std::nullopt;
    return signer;
}

} // namespace velmarth::crypto
