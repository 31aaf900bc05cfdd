// deserialization.json and messages.json: every object decodes strictly and
// re-encodes to the identical bytes.
#include "mls/codec.h"
#include "mls/messages.h"
#include "mls/tree_nodes.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace mls {
namespace {

// Each deserialization.json case pairs a variable-length header with the length it encodes. The
// reader must return exactly that length and consume all of the header's bytes, so a read that is
// too long or too short fails.
TEST(CodecConformance, Deserialization)
{
    const auto vectors = test::load_vectors("deserialization.json");
    size_t run = 0;
    for (const auto& v : vectors) {
        const Bytes header = test::hex_field(v, "vlbytes_header");
        tls::Reader r(header);
        EXPECT_EQ(r.varint(), v.at("length").get<uint64_t>()) << v.at("vlbytes_header");
        EXPECT_TRUE(r.empty());
        ++run;
    }
    // report_cases fails the test when run is zero, so an empty vector file cannot pass unnoticed.
    test::report_cases("deserialization.json", run, vectors.size());
    EXPECT_EQ(run, vectors.size());
}

// Decoding as T and then re-encoding must give back the input bytes, which shows the decoder is
// strict and the encoder canonical. A decode failure throws and is caught per field by the
// Messages loop.
template <class T>
Bytes round_trip(ByteView bytes)
{
    return encode(decode<T>(bytes));
}

// A framed message must also carry the wire format that its field names. A valid MLSMessage of
// another kind is turned into a DecodeError, so it is reported like any other decode failure.
Bytes mls_message_of(ByteView bytes, WireFormat expected)
{
    const MLSMessage m = decode<MLSMessage>(bytes);
    if (m.wire_format() != expected) throw DecodeError("unexpected wire format");
    return encode(m);
}

TEST(CodecConformance, Messages)
{
    using Codec = std::function<Bytes(ByteView)>;
    // Each entry pairs a messages.json field with the codec that must reproduce its bytes. The
    // three public_message fields share one wire-format check and differ only in their contents.
    const std::pair<const char*, Codec> fields[] = {
        {"mls_welcome", [](ByteView b) { return mls_message_of(b, WireFormat::welcome); }},
        {"mls_group_info", [](ByteView b) { return mls_message_of(b, WireFormat::group_info); }},
        {"mls_key_package", [](ByteView b) { return mls_message_of(b, WireFormat::key_package); }},
        {"ratchet_tree", round_trip<RatchetTreeNodes>},
        {"group_secrets", round_trip<GroupSecrets>},
        {"add_proposal", round_trip<Add>},
        {"update_proposal", round_trip<Update>},
        {"remove_proposal", round_trip<Remove>},
        {"pre_shared_key_proposal", round_trip<PreSharedKey>},
        {"re_init_proposal", round_trip<ReInit>},
        {"external_init_proposal", round_trip<ExternalInit>},
        {"group_context_extensions_proposal", round_trip<GroupContextExtensions>},
        {"commit", round_trip<Commit>},
        {"public_message_application", [](ByteView b) { return mls_message_of(b, WireFormat::public_message); }},
        {"public_message_proposal", [](ByteView b) { return mls_message_of(b, WireFormat::public_message); }},
        {"public_message_commit", [](ByteView b) { return mls_message_of(b, WireFormat::public_message); }},
        {"private_message", [](ByteView b) { return mls_message_of(b, WireFormat::private_message); }},
    };
    const auto vectors = test::load_vectors("messages.json");
    size_t run = 0;
    size_t cases = 0;
    // cases counts vector objects and run counts checked fields, so three cases of seventeen
    // fields give run 51.
    for (size_t i = 0; i < vectors.size(); ++i) {
        ++cases;
        for (const auto& [name, codec] : fields) {
            const Bytes bytes = test::hex_field(vectors[i], name);
            try {
                EXPECT_EQ(to_hex(codec(bytes)), to_hex(bytes)) << "case " << i << " " << name;
            } catch (const Error& e) {
                ADD_FAILURE() << "case " << i << " " << name << ": " << e.what();
            }
            ++run;
        }
    }
    test::report_cases("messages.json", cases, vectors.size());
    std::cout << "[conformance] messages.json: " << run << " object(s) checked" << std::endl;
}

// The signatures inside decoded trees and key packages verify over the
// to-be-signed encodings rebuilt from the decoded values.
TEST(CodecConformance, LeafNodeAndKeyPackageSignatures)
{
    size_t leaves = 0;
    size_t trees = 0;
    for (const auto& v : test::load_vectors("tree-validation.json")) {
        // Cases with any other cipher suite are passed over here without being reported.
        if (v.at("cipher_suite") != 1) continue;
        const Bytes group_id = test::hex_field(v, "group_id");
        const auto tree = decode<RatchetTreeNodes>(test::hex_field(v, "tree"));
        // Leaves sit at even node indices, so node 6 is leaf 3. Blank leaves are null and skipped.
        // The group id and leaf index go to verify_signature along with the leaf.
        for (size_t i = 0; i < tree.nodes.size(); i += 2) {
            if (!tree.nodes[i]) continue;
            const LeafNode& leaf = *tree.nodes[i]->leaf();
            EXPECT_TRUE(leaf.verify_signature(group_id, static_cast<uint32_t>(i / 2)))
                << "tree " << trees << " leaf " << i / 2;
            ++leaves;
        }
        ++trees;
    }
    size_t key_packages = 0;
    for (const auto& v : test::load_vectors("welcome.json")) {
        if (v.at("cipher_suite") != 1) continue;
        const auto kp = decode<MLSMessage>(test::hex_field(v, "key_package"));
        // ASSERT stops the test when the field is not a key-package message, because the next
        // lines dereference it.
        ASSERT_NE(kp.get<KeyPackage>(), nullptr);
        EXPECT_TRUE(kp.get<KeyPackage>()->verify_signature());
        EXPECT_TRUE(kp.get<KeyPackage>()->leaf_node.verify_signature());
        const auto welcome = decode<MLSMessage>(test::hex_field(v, "welcome"));
        ASSERT_NE(welcome.get<Welcome>(), nullptr);
        // The welcome must hold an entry matching the key package's reference, which ties the two
        // fields of the case together.
        EXPECT_NE(welcome.get<Welcome>()->find(kp.get<KeyPackage>()->ref()), nullptr);
        ++key_packages;
    }
    std::cout << "tree-validation.json: " << leaves << " leaf signatures in " << trees
              << " trees; welcome.json: " << key_packages << " key packages\n";
    // Both counts must be nonzero, so a run that filters out every case still fails.
    EXPECT_GT(leaves, 0u);
    EXPECT_GT(key_packages, 0u);
}

}  // namespace
}  // namespace mls
