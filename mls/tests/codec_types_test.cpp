// Codecs of the RFC 9420 value types: round trips, strictness on bad input,
// and the to-be-signed encodings that signatures depend on.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/messages.h"
#include "mls/tree_nodes.h"

#include <gtest/gtest.h>

#include <functional>

namespace mls {
namespace {

// Shorthand that turns a string literal into bytes for fields and expected values.
Bytes b(std::string_view s) { return to_bytes(s); }

// Builds a fully populated leaf whose optional fields depend on the source: only key-package
// leaves get a lifetime and only commit leaves a parent hash. The 64-byte signature encodes as 66
// bytes, because 64 is not below the one-byte limit of 64 and needs a two-byte length; tests strip
// those 66 bytes to get the signed prefix.
LeafNode sample_leaf(LeafNodeSource source)
{
    LeafNode leaf;
    leaf.encryption_key = Bytes(32, 0x11);
    leaf.signature_key = Bytes(32, 0x22);
    leaf.credential = Credential::basic(b("alice/laptop"));
    // GREASE and unknown code points are part of what gets signed.
    leaf.capabilities = {{1}, {1, 0x0a0a}, {0x1a1a, 0xff00}, {0x2a2a}, {1, 0x3a3a}};
    leaf.leaf_node_source = source;
    if (source == LeafNodeSource::key_package) leaf.lifetime = {100, 200};
    if (source == LeafNodeSource::commit) leaf.parent_hash = Bytes(32, 0x33);
    leaf.extensions.set(0xff00, b("unknown extension body"));
    leaf.signature = Bytes(64, 0x44);
    return leaf;
}

// The package carries its own extension as well, so both it and its leaf have non-empty extension
// lists.
KeyPackage sample_key_package()
{
    KeyPackage kp;
    kp.init_key = Bytes(32, 0x55);
    kp.leaf_node = sample_leaf(LeafNodeSource::key_package);
    kp.extensions.set(0x4a4a, b("grease"));
    kp.signature = Bytes(64, 0x66);
    return kp;
}

GroupContext sample_context()
{
    GroupContext gc;
    gc.group_id = b("server-42");
    gc.epoch = 7;
    gc.tree_hash = Bytes(32, 1);
    gc.confirmed_transcript_hash = Bytes(32, 2);
    gc.extensions.set(extension_type::external_senders,
                      encode(ExternalSenders{{{Bytes(32, 3), Credential::basic(b("ds"))}}}));
    return gc;
}

// Mixes an inline Add, an inline Remove and a proposal by reference, plus a one-node update path
// with two ciphertexts. This covers variant, list and optional encodings in one value.
Commit sample_commit()
{
    Commit c;
    c.proposals.push_back({Proposal{Add{sample_key_package()}}});
    c.proposals.push_back({Proposal{Remove{3}}});
    c.proposals.push_back({Bytes(32, 0x77)});
    UpdatePath path;
    path.leaf_node = sample_leaf(LeafNodeSource::commit);
    path.nodes.push_back({Bytes(32, 0x88), {{Bytes(32, 1), Bytes(48, 2)}, {Bytes(32, 3), Bytes(48, 4)}}});
    c.path = path;
    return c;
}

// Fixes the group, epoch and authenticated data around the content; the sender defaults to member
// 1.
FramedContent framed(Content content, Sender sender = Sender::member(1))
{
    return {b("server-42"), 7, sender, b("aad"), std::move(content)};
}

// One encoded sample of every message kind, with a decoder that re-encodes.
struct Sample {
    const char* name;
    Bytes bytes;
    // Decodes a buffer as the sample's type and encodes it again, so one call checks both
    // directions and can be fed cut or extended copies.
    std::function<Bytes(ByteView)> reencode;
};

template <class T>
Sample sample(const char* name, const T& value)
{
    return {name, encode(value), [](ByteView in) { return encode(decode<T>(in)); }};
}

std::vector<Sample> samples()
{
    PublicMessage commit_pub{framed({sample_commit()}), {Bytes(64, 9), Bytes(32, 8)}, Bytes(32, 7)};
    // Unlike the member commit, this message leaves its confirmation tag and membership tag empty,
    // covering both shapes of the optional auth fields.
    PublicMessage external_pub{
        framed({Proposal{Add{sample_key_package()}}}, {SenderType::new_member_proposal, 0}), {Bytes(64, 9), {}}, {}};
    PrivateMessage priv{b("server-42"), 7, ContentType::application, b("aad"), Bytes(28, 1), Bytes(80, 2)};
    Welcome welcome{1, {{Bytes(32, 1), {Bytes(32, 2), Bytes(64, 3)}}}, Bytes(100, 4)};
    GroupInfo info{sample_context(), {}, Bytes(32, 5), 2, Bytes(64, 6)};
    info.extensions.set(extension_type::ratchet_tree, b("tree"));
    PreSharedKeyID resumption{PSKType::resumption, {}, ResumptionPSKUsage::branch, b("g"), 9, Bytes(32, 1)};
    // The entries are leaf, parent, blank, blank, leaf. Blanks in the middle are accepted; only a
    // trailing blank is rejected on decode.
    RatchetTreeNodes tree{{Node{sample_leaf(LeafNodeSource::key_package)},
                           Node{ParentNode{Bytes(32, 1), Bytes(32, 2), {2}}}, std::nullopt, std::nullopt,
                           Node{sample_leaf(LeafNodeSource::commit)}}};
    return {
        sample("public commit", MLSMessage{kMls10, commit_pub}),
        sample("public external proposal", MLSMessage{kMls10, external_pub}),
        sample("private", MLSMessage{kMls10, priv}),
        sample("welcome", MLSMessage{kMls10, welcome}),
        sample("group info", MLSMessage{kMls10, info}),
        sample("key package", MLSMessage{kMls10, sample_key_package()}),
        sample("update", Proposal{Update{sample_leaf(LeafNodeSource::update)}}),
        sample("psk", Proposal{PreSharedKey{resumption}}),
        sample("reinit", Proposal{ReInit{b("new"), 1, 1, {}}}),
        sample("external init", Proposal{ExternalInit{Bytes(32, 1)}}),
        sample("gce", Proposal{GroupContextExtensions{}}),
        sample("group secrets", GroupSecrets{Bytes(32, 1), Bytes(32, 2), {resumption}}),
        sample(
            "authenticated content",
            AuthenticatedContent{WireFormat::public_message, framed({sample_commit()}), {Bytes(64, 1), Bytes(32, 2)}}),
        sample("ratchet tree", tree),
        sample("sender data", SenderData{3, 1000, {1, 2, 3, 4}}),
        sample("x509 credential", Credential{credential_type::x509, {}, {b("cert1"), b("cert2")}, {}}),
        sample("unknown credential", Credential{0xf000, {}, {}, b("opaque")}),
        sample("required capabilities", RequiredCapabilities{{0xff00}, {}, {1}}),
    };
}

TEST(CodecTypes, EveryKindRoundTripsByteIdentical)
{
    for (const auto& s : samples()) {
        // Comparing hex strings makes a failure print the differing bytes.
        EXPECT_EQ(to_hex(s.reencode(s.bytes)), to_hex(s.bytes)) << s.name;
    }
}

TEST(CodecTypes, EveryTruncationAndTrailingByteIsADecodeError)
{
    for (const auto& s : samples()) {
        for (size_t n = 0; n < s.bytes.size(); ++n) {
            // Every strict prefix, the empty one included, must fail with DecodeError
            // specifically. Together with the extra trailing byte below, this forces decoders to
            // consume exactly the whole input.
            EXPECT_THROW(s.reencode(ByteView(s.bytes).first(n)), DecodeError) << s.name << " cut to " << n;
        }
        Bytes longer = s.bytes;
        longer.push_back(0);
        EXPECT_THROW(s.reencode(longer), DecodeError) << s.name;
    }
}

TEST(CodecTypes, DecodedValuesKeepUnknownAndGreaseEntries)
{
    const auto kp = decode<KeyPackage>(encode(sample_key_package()));
    // Unknown and GREASE values must come back unchanged, because they are part of what was
    // signed.
    EXPECT_EQ(kp, sample_key_package());
    EXPECT_EQ(kp.leaf_node.capabilities.cipher_suites, (std::vector<uint16_t>{1, 0x0a0a}));
    ASSERT_NE(kp.leaf_node.extensions.find(0xff00), nullptr);
    EXPECT_EQ(kp.leaf_node.extensions.find(0xff00)->extension_data, b("unknown extension body"));
    EXPECT_TRUE(kp.extensions.has(0x4a4a));

    const auto cred = decode<Credential>(encode(Credential{0xf000, {}, {}, b("opaque")}));
    EXPECT_FALSE(cred.is_basic());
    EXPECT_EQ(cred.credential_type, 0xf000);
}

TEST(CodecTypes, GreaseValues)
{
    // Checks values on both sides of the is_grease boundary.
    for (uint16_t v : {0x0a0a, 0x1a1a, 0x7a7a, 0xeaea}) EXPECT_TRUE(is_grease(v)) << v;
    for (uint16_t v : {0x0001, 0xfafa, 0x0a1a, 0x0b0b, 0xaaab}) EXPECT_FALSE(is_grease(v)) << v;
}

// Hand-written inputs that are well-formed except for one field.
struct BadInput {
    const char* name;
    std::function<void()> decode;
};

TEST(CodecTypes, RejectsInvalidCodePointsAndStructure)
{
    const Bytes pub = encode(MLSMessage{kMls10, PublicMessage{framed({b("hi")}), {Bytes(4, 1), {}}, Bytes(4, 2)}});
    auto patched = [&](size_t offset, uint8_t value) {
        Bytes copy = pub;
        copy.at(offset) = value;
        return copy;
    };
    // Layout: version(2) wire_format(2) group_id(1+9) epoch(8) sender_type(1) leaf(4) aad(1+3) content_type(1)...
    const size_t sender_type_at = 4 + 10 + 8;
    // From the layout, 4 + 10 + 8 = 22 bytes come before the sender type. The sender type byte and
    // 4-byte leaf (5) plus the 4-byte aad put the content type at 22 + 5 + 4 = 31. The ASSERT
    // confirms that offset before any case patches it.
    const size_t content_type_at = sender_type_at + 5 + 4;
    ASSERT_EQ(pub.at(content_type_at), 1);

    Bytes dup_ext;
    {
        // The duplicate is written straight through a Writer, because ExtensionList::set replaces
        // an existing type instead of adding a second one.
        tls::Writer w;
        w.vector([](tls::Writer& body) {
            Extension{5, {}}.encode(body);
            Extension{5, {}}.encode(body);
        });
        dup_ext = w.take();
    }
    Bytes blank_last;
    {
        // The encoder writes a trailing blank without complaint, so this case tests only the
        // decoder's check.
        RatchetTreeNodes t{{Node{sample_leaf(LeafNodeSource::key_package)}, std::nullopt}};
        tls::Writer w;
        t.encode(w);
        blank_last = w.take();
    }
    // A single parent node lands at index 0, which is a leaf position.
    Bytes parent_at_leaf = encode(RatchetTreeNodes{{Node{ParentNode{}}}});

    const BadInput cases[] = {
        {"protocol version 2", [&] { decode<MLSMessage>(patched(1, 2)); }},
        {"wire format 6", [&] { decode<MLSMessage>(patched(3, 6)); }},
        {"wire format 0", [&] { decode<MLSMessage>(patched(3, 0)); }},
        {"sender type 0", [&] { decode<MLSMessage>(patched(sender_type_at, 0)); }},
        {"sender type 5", [&] { decode<MLSMessage>(patched(sender_type_at, 5)); }},
        {"content type 4", [&] { decode<MLSMessage>(patched(content_type_at, 4)); }},
        {"proposal type 8", [] { decode<Proposal>(from_hex("000800")); }},
        {"proposal type 0", [] { decode<Proposal>(from_hex("0000")); }},
        {"proposal or ref type 3", [] { decode<ProposalOrRef>(from_hex("0300")); }},
        {"optional presence 2", [] { decode<Commit>(from_hex("0002")); }},
        {"leaf node source 4",
         [] {
             LeafNode leaf = sample_leaf(LeafNodeSource::update);
             Bytes bytes = encode(leaf);
             // The 66-byte signature and the extension list come last. An update leaf has neither
             // lifetime nor parent hash, so the byte before them is the source; the ASSERT
             // confirms it is 2 before it is patched to 4.
             const size_t at = encode(leaf).size() - 66 - encode(leaf.extensions).size() - 1;
             ASSERT_EQ(bytes.at(at), 2);
             bytes.at(at) = 4;
             decode<LeafNode>(bytes);
         }},
        {"psk type 3", [] { decode<PreSharedKeyID>(from_hex("030000")); }},
        {"resumption usage 0", [] { decode<PreSharedKeyID>(from_hex("02000000000000000000000000")); }},
        {"node type 3", [] { decode<Node>(from_hex("03")); }},
        {"duplicate extension", [&] { decode<ExtensionList>(dup_ext); }},
        {"ratchet tree ending blank", [&] { decode<RatchetTreeNodes>(blank_last); }},
        {"empty ratchet tree", [] { decode<RatchetTreeNodes>(from_hex("00")); }},
        {"parent node at a leaf position", [&] { decode<RatchetTreeNodes>(parent_at_leaf); }},
        {"odd uint16 list", [] { decode<Capabilities>(from_hex("0300010200000000")); }},
        {"framed content wire format 3", [] { decode<AuthenticatedContent>(from_hex("0003")); }},
        // A vector header claiming 2^30-1 bytes must fail before allocating.
        {"huge capability list", [] { decode<Capabilities>(from_hex("bfffffff0001")); }},
        {"huge welcome secrets", [] { decode<Welcome>(from_hex("0001bfffffff00")); }},
    };
    // Each case must fail with DecodeError, not with another exception type.
    for (const auto& c : cases) EXPECT_THROW(c.decode(), DecodeError) << c.name;
}

TEST(CodecTypes, PrivateMessageContentPaddingMustBeZero)
{
    PrivateMessageContent pc{{b("hello")}, {Bytes(64, 1), {}}, 10};
    const Bytes bytes = encode(pc);
    auto decode_app = [](ByteView in) {
        return tls::decode_all<PrivateMessageContent>(
            in, [](tls::Reader& r) { return PrivateMessageContent::decode(r, ContentType::application); });
    };
    EXPECT_EQ(decode_app(bytes), pc);
    // Each of the last 10 bytes is padding. Setting any one of them nonzero must be rejected.
    for (size_t i = bytes.size() - 10; i < bytes.size(); ++i) {
        Bytes bad = bytes;
        bad[i] = 0x80;
        EXPECT_THROW(decode_app(bad), DecodeError) << "padding byte " << i;
    }
    // A commit carries a confirmation tag in its auth data; an application message does not.
    PrivateMessageContent commit{{sample_commit()}, {Bytes(64, 1), Bytes(32, 2)}, 0};
    // The content type passed to decode decides whether a confirmation tag is read, so the same
    // decoder handles both shapes.
    EXPECT_EQ(tls::decode_all<PrivateMessageContent>(
                  encode(commit), [](tls::Reader& r) { return PrivateMessageContent::decode(r, ContentType::commit); }),
              commit);
}

TEST(CodecTypes, LeafNodeTbsBindsGroupOnlyForUpdateAndCommit)
{
    const Bytes group = b("server-42");
    const LeafNode kp_leaf = sample_leaf(LeafNodeSource::key_package);
    // Key package leaves: TBS is the node without its signature, with no group binding.
    const Bytes kp_encoded = encode(kp_leaf);
    const Bytes kp_tbs = kp_leaf.to_be_signed(group, 5);
    // For a key-package leaf, the signed bytes are the encoding minus the 66-byte signature,
    // whatever group and index are passed.
    EXPECT_EQ(kp_tbs, Bytes(kp_encoded.begin(), kp_encoded.end() - 66));

    for (auto source : {LeafNodeSource::update, LeafNodeSource::commit}) {
        const LeafNode leaf = sample_leaf(source);
        const Bytes encoded = encode(leaf);
        Bytes expected(encoded.begin(), encoded.end() - 66);
        tls::Writer tail;
        tail.opaque(group);
        tail.u32(5);
        // For update and commit leaves, the group id and the 32-bit leaf index are appended to
        // that prefix, so changing the index changes the signed bytes.
        expected.insert(expected.end(), tail.bytes().begin(), tail.bytes().end());
        EXPECT_EQ(to_hex(leaf.to_be_signed(group, 5)), to_hex(expected));
        EXPECT_NE(leaf.to_be_signed(group, 5), leaf.to_be_signed(group, 6));
    }
}

TEST(CodecTypes, FramedContentTbsBindsContextForMemberSendersOnly)
{
    const Bytes context = encode(sample_context());
    struct Case {
        SenderType type;
        bool binds_context;
    };
    const Case cases[] = {{SenderType::member, true},
                          {SenderType::new_member_commit, true},
                          {SenderType::external, false},
                          {SenderType::new_member_proposal, false}};
    for (const auto& c : cases) {
        const FramedContent content = framed({b("x")}, {c.type, 0});
        tls::Writer w;
        w.u16(1);
        w.u16(2);
        content.encode(w);
        // The expected bytes are built by hand: two 16-bit header values, the content, then the
        // encoded context, but only for senders that bind it.
        if (c.binds_context) w.raw(context);
        EXPECT_EQ(framed_content_tbs(WireFormat::private_message, content, context), w.bytes())
            << static_cast<int>(c.type);
    }
}

TEST(CodecTypes, ToBeSignedEncodingsAreThePrefixBeforeTheSignature)
{
    const KeyPackage kp = sample_key_package();
    const Bytes kp_bytes = encode(kp);
    // The same 66-byte rule applies to key packages and group infos: the signed bytes are
    // everything before the signature.
    EXPECT_EQ(kp.to_be_signed(), Bytes(kp_bytes.begin(), kp_bytes.end() - 66));

    const GroupInfo info{sample_context(), {}, Bytes(32, 5), 2, Bytes(64, 6)};
    const Bytes info_bytes = encode(info);
    EXPECT_EQ(info.to_be_signed(), Bytes(info_bytes.begin(), info_bytes.end() - 66));
}

TEST(CodecTypes, TranscriptHashInputs)
{
    const AuthenticatedContent ac{WireFormat::public_message, framed({sample_commit()}), {Bytes(64, 1), Bytes(32, 2)}};
    tls::Writer confirmed;
    confirmed.u16(1);
    ac.content.encode(confirmed);
    confirmed.opaque(ac.auth.signature);
    // The confirmed input is a 16-bit value, the content and the length-prefixed signature. The
    // interim input below is the length-prefixed confirmation tag alone.
    EXPECT_EQ(ac.confirmed_transcript_hash_input(), confirmed.bytes());
    tls::Writer interim;
    interim.opaque(ac.auth.confirmation_tag);
    EXPECT_EQ(ac.interim_transcript_hash_input(), interim.bytes());
}

TEST(CodecTypes, SignaturesOverToBeSignedEncodings)
{
    const auto key = crypto::SignatureKeyPair::generate();
    const Bytes group = b("server-42");

    LeafNode leaf = sample_leaf(LeafNodeSource::commit);
    leaf.signature_key = key.public_key;
    leaf.sign(key.private_key, group, 3);
    EXPECT_TRUE(leaf.verify_signature(group, 3));
    EXPECT_FALSE(leaf.verify_signature(group, 4));
    EXPECT_FALSE(leaf.verify_signature(b("other"), 3));
    leaf.capabilities.cipher_suites.push_back(2);
    // Changing any signed field after signing, here the cipher suite list, must break
    // verification, just as a different index or group does.
    EXPECT_FALSE(leaf.verify_signature(group, 3));

    KeyPackage kp = sample_key_package();
    kp.leaf_node.signature_key = key.public_key;
    // The leaf is signed before the package, because the package's signed prefix contains the
    // leaf's signature.
    kp.leaf_node.sign(key.private_key);
    kp.sign(key.private_key);
    EXPECT_TRUE(kp.verify_signature());
    EXPECT_TRUE(kp.leaf_node.verify_signature(b("any group"), 9));  // key package leaves bind no group
    // The reference hashes the full encoding, signature included.
    EXPECT_EQ(kp.ref(), crypto::ref_hash("MLS 1.0 KeyPackage Reference", encode(kp)));
    kp.extensions.set(0xff01, {});
    EXPECT_FALSE(kp.verify_signature());

    GroupInfo info{sample_context(), {}, Bytes(32, 5), 2, {}};
    info.sign(key.private_key);
    EXPECT_TRUE(info.verify_signature(key.public_key));
    // The signer index is part of the signed bytes, so changing it after signing fails
    // verification.
    info.signer = 1;
    EXPECT_FALSE(info.verify_signature(key.public_key));
}

TEST(CodecTypes, ExtensionListEditing)
{
    ExtensionList list;
    list.set(3, b("a"));
    list.set(0xff00, b("b"));
    // Setting an existing type replaces its data in place, keeping two entries with type 3 still
    // first.
    list.set(3, b("c"));
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].extension_data, b("c"));
    list.remove(3);
    EXPECT_FALSE(list.has(3));
    EXPECT_TRUE(list.has(0xff00));
}

}  // namespace
}  // namespace mls
