/*
 * Derives each epoch's secrets and the values built from them. EpochSecrets::derive extracts from
 * the previous init secret and the commit secret, then expands the result into a joiner secret.
 * from_joiner starts from a joiner secret it is given. Both continue on one shared path that mixes
 * in the PSK secret and expands the epoch secret into each named secret. The secrets serialize
 * with a version byte and a fixed field order. Free functions build the exporter, the welcome key
 * and nonce, external init through HPKE export, both transcript hashes and the two HMAC tags.
 */
#include "mls/key_schedule.h"

#include "mls/tls.h"

#include <array>

namespace mls {

namespace {

constexpr uint8_t kEncodingVersion = 1;

// Stands in for the PSK secret when none is supplied: kHashLen zero bytes.
Bytes zeros() { return Bytes(crypto::kHashLen, 0); }

// The member secret is extract(joiner, psk). The welcome secret comes straight from it, and every
// other secret comes from the epoch secret expanded with the group context. joiner_secret is taken
// by value so it can be moved into the result.
EpochSecrets from_joiner_secret(Bytes joiner_secret, ByteView group_context, ByteView psk_secret)
{
    const Bytes psk = psk_secret.empty() ? zeros() : to_bytes(psk_secret);
    const Bytes member = crypto::hkdf_extract(joiner_secret, psk);
    const Bytes epoch = crypto::expand_with_label(member, "epoch", group_context, crypto::kHashLen);

    EpochSecrets s;
    s.joiner_secret = std::move(joiner_secret);
    s.welcome_secret = crypto::derive_secret(member, "welcome");
    s.sender_data_secret = crypto::derive_secret(epoch, "sender data");
    s.encryption_secret = crypto::derive_secret(epoch, "encryption");
    s.exporter_secret = crypto::derive_secret(epoch, "exporter");
    s.external_secret = crypto::derive_secret(epoch, "external");
    s.confirmation_key = crypto::derive_secret(epoch, "confirm");
    s.membership_key = crypto::derive_secret(epoch, "membership");
    s.resumption_psk = crypto::derive_secret(epoch, "resumption");
    s.epoch_authenticator = crypto::derive_secret(epoch, "authentication");
    s.init_secret = crypto::derive_secret(epoch, "init");
    return s;
}

// Every field in declaration order, for the encoding.
template <class S>
auto fields(S& s)
{
    // encode and decode both walk this one array. Adding, removing or reordering an entry changes
    // the stored layout, so bytes written before the change would decode into the wrong fields.
    return std::array{&s.joiner_secret,   &s.welcome_secret,      &s.sender_data_secret, &s.encryption_secret,
                      &s.exporter_secret, &s.external_secret,     &s.confirmation_key,   &s.membership_key,
                      &s.resumption_psk,  &s.epoch_authenticator, &s.init_secret};
}

}  // namespace

EpochSecrets EpochSecrets::derive(ByteView init_secret, ByteView commit_secret, ByteView group_context,
                                  ByteView psk_secret)
{
    const Bytes prk = crypto::hkdf_extract(init_secret, commit_secret);
    return from_joiner_secret(crypto::expand_with_label(prk, "joiner", group_context, crypto::kHashLen), group_context,
                              psk_secret);
}

EpochSecrets EpochSecrets::from_joiner(ByteView joiner_secret, ByteView group_context, ByteView psk_secret)
{
    return from_joiner_secret(to_bytes(joiner_secret), group_context, psk_secret);
}

Bytes EpochSecrets::exporter(std::string_view label, ByteView context, size_t length) const
{
    return mls_exporter(exporter_secret, label, context, length);
}

crypto::HpkeKeyPair EpochSecrets::external_key_pair() const { return crypto::HpkeKeyPair::derive(external_secret); }

Bytes EpochSecrets::encode() const
{
    tls::Writer w;
    // The leading version byte lets decode reject bytes written with a different field layout.
    w.u8(kEncodingVersion);
    for (const Bytes* f : fields(*this)) w.opaque(*f);
    return w.take();
}

EpochSecrets EpochSecrets::decode(ByteView data)
{
    return tls::decode_all<EpochSecrets>(data, [](tls::Reader& r) {
        if (r.u8() != kEncodingVersion) throw DecodeError("unsupported epoch secrets version");
        EpochSecrets s;
        for (Bytes* f : fields(s)) {
            *f = r.opaque();
            // Each field must be empty or exactly kHashLen bytes. Empty is accepted so that an
            // unset field round-trips.
            if (!f->empty() && f->size() != crypto::kHashLen) throw DecodeError("invalid epoch secrets encoding");
        }
        return s;
    });
}

Bytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, size_t length)
{
    // Refuse before deriving anything: the limit is HKDF's, 255 blocks.
    if (length > crypto::kMaxExpandLen) throw Error("HKDF expand length too large");
    const Bytes secret = crypto::derive_secret(exporter_secret, label);
    // The context is hashed first, so a context of any length enters the expansion at a fixed
    // size. The label picks a distinct derived secret for each use.
    return crypto::expand_with_label(secret, "exported", crypto::hash(context), length);
}

Bytes welcome_key(ByteView welcome_secret)
{
    // Welcome key and nonce use the welcome secret with an empty context. They are sized to the
    // AEAD's key and nonce lengths.
    return crypto::expand_with_label(welcome_secret, "key", {}, crypto::kAeadKeyLen);
}

Bytes welcome_nonce(ByteView welcome_secret)
{
    return crypto::expand_with_label(welcome_secret, "nonce", {}, crypto::kAeadNonceLen);
}

namespace {
constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";
ByteView external_init_context()
{
    // The label's own bytes serve as the HPKE export context on both sides, so sender and receiver
    // export the same secret.
    return ByteView(reinterpret_cast<const uint8_t*>(kExternalInitLabel.data()), kExternalInitLabel.size());
}
}  // namespace

ExternalInitSecret external_init(ByteView external_pub)
{
    // Returns the KEM output, which goes to the group, and the exported secret, which stays local.
    // external_init_secret rebuilds that secret from the KEM output and the external private key.
    auto exported = crypto::hpke_export_sender(external_pub, {}, external_init_context(), crypto::kHashLen);
    return {std::move(exported.kem_output), std::move(exported.secret)};
}

Bytes external_init_secret(ByteView external_priv, ByteView kem_output)
{
    return crypto::hpke_export_receiver(external_priv, kem_output, {}, external_init_context(), crypto::kHashLen);
}

Bytes confirmed_transcript_hash(ByteView interim_transcript_hash, ByteView confirmed_input)
{
    // hash(interim || confirmed_input), with plain concatenation and no length prefixes.
    return crypto::hash(concat(interim_transcript_hash, confirmed_input));
}

Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag)
{
    tls::Writer w;
    // The confirmed hash is written raw and the tag with a length prefix, then the whole buffer is
    // hashed.
    w.raw(confirmed_transcript_hash);
    w.opaque(confirmation_tag);
    return crypto::hash(w.bytes());
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash)
{
    // HMAC over the confirmed transcript hash, keyed by this epoch's confirmation key.
    return crypto::hmac(confirmation_key, confirmed_transcript_hash);
}

Bytes membership_tag(ByteView membership_key, ByteView authenticated_content_tbm)
{
    return crypto::hmac(membership_key, authenticated_content_tbm);
}

}  // namespace mls
