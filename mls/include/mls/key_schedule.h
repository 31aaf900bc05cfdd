#pragma once
// The key schedule of RFC 9420 §8: the secrets of an epoch, the exporter,
// the external key pair, transcript hashes and the MACs built on them.
// GroupContext and the transcript-hash inputs are taken already encoded.
#include "mls/bytes.h"
#include "mls/crypto.h"

#include <string_view>

namespace mls {

struct EpochSecrets {
    Bytes joiner_secret;
    Bytes welcome_secret;
    Bytes sender_data_secret;
    Bytes encryption_secret;
    Bytes exporter_secret;
    Bytes external_secret;
    Bytes confirmation_key;
    Bytes membership_key;
    Bytes resumption_psk;
    Bytes epoch_authenticator;
    Bytes init_secret;  // init_secret_[n], the next epoch's input

    // A member moving to the next epoch: init_secret_[n-1] and the commit
    // secret (all zero when the commit has no path). An empty psk_secret is
    // the all-zero one of a commit without PreSharedKey proposals.
    static EpochSecrets derive(ByteView init_secret, ByteView commit_secret, ByteView group_context,
                               ByteView psk_secret = {});
    // A new member, from the joiner_secret of its Welcome.
    static EpochSecrets from_joiner(ByteView joiner_secret, ByteView group_context, ByteView psk_secret = {});

    // MLS-Exporter (RFC 9420 §8.5).
    Bytes exporter(std::string_view label, ByteView context, size_t length) const;
    // KEM.DeriveKeyPair(external_secret), whose public key GroupInfo carries.
    crypto::HpkeKeyPair external_key_pair() const;

    // Versioned encoding for the store; fields a caller has cleared stay empty.
    Bytes encode() const;
    static EpochSecrets decode(ByteView data);
};

// MLS-Exporter over an exporter_secret; lengths above 255 * 32 are an Error.
Bytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, size_t length);

// Key and nonce that protect a Welcome's GroupInfo (RFC 9420 §12.4.3.1).
Bytes welcome_key(ByteView welcome_secret);
Bytes welcome_nonce(ByteView welcome_secret);

// External initialisation (RFC 9420 §8.3): the joiner exports a fresh
// init_secret to the holder of the external key pair.
struct ExternalInitSecret {  // not the ExternalInit proposal of proposal.h
    Bytes kem_output;
    Bytes init_secret;
};
ExternalInitSecret external_init(ByteView external_pub);
Bytes external_init_secret(ByteView external_priv, ByteView kem_output);

// Transcript hashes (RFC 9420 §8.2). `confirmed_input` is an encoded
// ConfirmedTranscriptHashInput; the interim hash takes the raw
// confirmation tag and encodes InterimTranscriptHashInput itself.
Bytes confirmed_transcript_hash(ByteView interim_transcript_hash, ByteView confirmed_input);
Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag);

// MAC(confirmation_key, confirmed_transcript_hash) (RFC 9420 §6.1).
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
// MAC(membership_key, AuthenticatedContentTBM) (RFC 9420 §6.2).
Bytes membership_tag(ByteView membership_key, ByteView authenticated_content_tbm);

}  // namespace mls
