/*
 * Checks sender-data key derivation and the per-leaf handshake and application ratchet keys
 * against the secret-tree vectors for the implemented suite. One SecretTree is built per case from
 * the encryption secret and the leaf count. Every listed generation of every leaf is requested
 * from that same tree, so any state key_for keeps between calls is exercised along with the
 * derivation itself.
 */
#include "mls/message_protection.h"
#include "mls/secret_tree.h"
#include "vectors.h"

#include <gtest/gtest.h>

namespace mls::conformance {
namespace {

TEST(Conformance, SecretTree)
{
    const Json cases = load("secret-tree.json");
    size_t ran = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const Json& c = cases[index];
        if (other_suite("secret-tree.json", index, c)) continue;
        SCOPED_TRACE("case " + std::to_string(index));

        const Json& sd = c.at("sender_data");
        const Bytes sender_data_secret = hex(sd, "sender_data_secret");
        const Bytes ciphertext = hex(sd, "ciphertext");
        const AeadKey sender_data = sender_data_key(sender_data_secret, ciphertext);
        EXPECT_EQ(to_hex(sender_data.key), sd.at("key").get<std::string>());
        EXPECT_EQ(to_hex(sender_data.nonce), sd.at("nonce").get<std::string>());

        const Json& leaves = c.at("leaves");
        SecretTree tree(hex(c, "encryption_secret"), static_cast<uint32_t>(leaves.size()));
        // Leaf i of the vector is LeafIndex(i), which stays below the leaf count the tree was
        // built with.
        for (uint32_t i = 0; i < leaves.size(); ++i) {
            for (const Json& g : leaves.at(i)) {
                const uint32_t generation = g.at("generation").get<uint32_t>();
                SCOPED_TRACE("leaf " + std::to_string(i) + " generation " + std::to_string(generation));
                const RatchetKey hs = tree.key_for(LeafIndex(i), RatchetType::handshake, generation);
                const RatchetKey app = tree.key_for(LeafIndex(i), RatchetType::application, generation);
                // Only the handshake key's generation is checked; the application key is checked
                // by its key and nonce bytes.
                EXPECT_EQ(hs.generation, generation);
                EXPECT_EQ(to_hex(hs.key), g.at("handshake_key").get<std::string>());
                EXPECT_EQ(to_hex(hs.nonce), g.at("handshake_nonce").get<std::string>());
                EXPECT_EQ(to_hex(app.key), g.at("application_key").get<std::string>());
                EXPECT_EQ(to_hex(app.nonce), g.at("application_nonce").get<std::string>());
            }
        }
        ++ran;
    }
    report("secret-tree.json", ran, cases.size());
}

}  // namespace
}  // namespace mls::conformance
