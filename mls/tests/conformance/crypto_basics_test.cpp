/*
 * Runs each crypto-basics vector of the implemented cipher suite through the labelled hash,
 * expand, derive, sign and encrypt helpers of mls::crypto. Cases of other suites are skipped and
 * reported through other_suite. Deterministic results are compared as hex strings with the
 * vector's output. Signing and encryption are also checked by round trip: a fresh result is
 * checked through verify and decrypt, not byte for byte. ran counts only the cases that were not
 * skipped, and report gets it along with the total, so skipped cases stay visible.
 */
#include "mls/crypto.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace mls::conformance {
namespace {

TEST(Conformance, CryptoBasics)
{
    const Json cases = load("crypto-basics.json");
    size_t ran = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const Json& c = cases[index];
        if (other_suite("crypto-basics.json", index, c)) continue;
        SCOPED_TRACE("case " + std::to_string(index));

        const Json& rh = c.at("ref_hash");
        EXPECT_EQ(to_hex(crypto::ref_hash(rh.at("label").get<std::string>(), hex(rh, "value"))),
                  rh.at("out").get<std::string>());

        const Json& ewl = c.at("expand_with_label");
        EXPECT_EQ(to_hex(crypto::expand_with_label(hex(ewl, "secret"), ewl.at("label").get<std::string>(),
                                                   hex(ewl, "context"), ewl.at("length").get<size_t>())),
                  ewl.at("out").get<std::string>());

        const Json& ds = c.at("derive_secret");
        EXPECT_EQ(to_hex(crypto::derive_secret(hex(ds, "secret"), ds.at("label").get<std::string>())),
                  ds.at("out").get<std::string>());

        const Json& dts = c.at("derive_tree_secret");
        EXPECT_EQ(
            to_hex(crypto::derive_tree_secret(hex(dts, "secret"), dts.at("label").get<std::string>(),
                                              dts.at("generation").get<uint32_t>(), dts.at("length").get<size_t>())),
            dts.at("out").get<std::string>());

        const Json& swl = c.at("sign_with_label");
        const std::string sign_label = swl.at("label").get<std::string>();
        const Bytes pub = hex(swl, "pub");
        const Bytes content = hex(swl, "content");
        // Checks that the vector's private key derives the given public key, so both verifications
        // below use a matching pair.
        EXPECT_EQ(crypto::SignatureKeyPair::from_private(hex(swl, "priv")).public_key, pub);
        EXPECT_TRUE(crypto::verify_with_label(pub, sign_label, content, hex(swl, "signature")));
        // Both the vector's own signature and a freshly made one must verify; the fresh one is
        // never compared byte for byte with the vector's.
        EXPECT_TRUE(crypto::verify_with_label(pub, sign_label, content,
                                              crypto::sign_with_label(hex(swl, "priv"), sign_label, content)));

        const Json& e = c.at("encrypt_with_label");
        const std::string enc_label = e.at("label").get<std::string>();
        const Bytes priv = hex(e, "priv");
        const Bytes context = hex(e, "context");
        const Bytes plaintext = hex(e, "plaintext");
        EXPECT_EQ(crypto::hpke_public_key(priv), hex(e, "pub"));
        // Decrypting the vector's KEM output and ciphertext checks the receiving side against an
        // encryption made elsewhere.
        EXPECT_EQ(crypto::decrypt_with_label(priv, enc_label, context, {hex(e, "kem_output"), hex(e, "ciphertext")}),
                  plaintext);
        // HPKE encryption draws a fresh ephemeral key, so its output can only be checked by
        // decrypting it again with the same label and context.
        const auto sealed = crypto::encrypt_with_label(hex(e, "pub"), enc_label, context, plaintext);
        EXPECT_EQ(crypto::decrypt_with_label(priv, enc_label, context, sealed), plaintext);
        ++ran;
    }
    report("crypto-basics.json", ran, cases.size());
}

}  // namespace
}  // namespace mls::conformance
