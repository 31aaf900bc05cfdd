/*
 * Carries an HPKE ciphertext on the wire and converts it to and from the crypto layer's struct.
 */
#pragma once
// RFC 9420 §7.6 HPKECiphertext, the wire form of crypto::HpkeCiphertext.
#include "mls/crypto.h"
#include "mls/tls.h"

namespace mls {

struct HPKECiphertext {
    Bytes kem_output;
    Bytes ciphertext;

    // Takes the crypto struct by value and moves both buffers out, so an rvalue argument is never
    // copied.
    static HPKECiphertext from(crypto::HpkeCiphertext c) { return {std::move(c.kem_output), std::move(c.ciphertext)}; }
    crypto::HpkeCiphertext to_crypto() const { return {kem_output, ciphertext}; }

    void encode(tls::Writer& w) const;
    static HPKECiphertext decode(tls::Reader& r);
    bool operator==(const HPKECiphertext&) const = default;
};

}  // namespace mls
