#include "velmarth/crypto/signer.h"

#include <openssl/evp.h>

#include <memory>

namespace velmarth::crypto {
namespace {

constexpr size_t kKeyLen = 32;
constexpr uint8_t kEntryVersion = 1;
constexpr char kEntryPrefix[] = "signature_key/";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

mls::Bytes raw_key(EVP_PKEY* pkey, bool is_private)
{
    mls::Bytes out(kKeyLen);
    size_t len = out.size();
    const int ok = is_private ? EVP_PKEY_get_raw_private_key(pkey, out.data(), &len)
                              : EVP_PKEY_get_raw_public_key(pkey, out.data(), &len);
    if (ok != 1 || len != kKeyLen) throw mls::Error("Ed25519 key export failed");
    return out;
}

} // namespace

Signer Signer::generate()
{
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) throw mls::Error("Ed25519 key generation failed");
    return Signer{raw_key(pkey.get(), true), raw_key(pkey.get(), false), kEd25519Scheme};
}

std::optional<Signer> Signer::from_private(mls::ByteView private_key)
{
    if (private_key.size() != kKeyLen) return std::nullopt;
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
    if (!pkey) return std::nullopt;
    return Signer{mls::to_bytes(private_key), raw_key(pkey.get(), false), kEd25519Scheme};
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
