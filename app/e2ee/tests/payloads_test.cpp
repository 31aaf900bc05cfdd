// What one member's payload can make of another member's client: every fault
// is a placeholder, a skip or no presence.

#include "payloads.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using Kind = LogPayload::Kind;

TEST(LogPayload, EachShapeHasItsAnswer)
{
    // The reader is given the channel it reads for; a payload naming another channel, naming none,
    // or naming it with a non-string value comes back as otherChannel.
    const QString channel = QStringLiteral("c1");
    // Each row is the raw payload and the answer expected from it. Text stays empty and target
    // zero where the kind carries neither: a deletion keeps target 9 but has no text.
    const struct {
        const char* plain;
        Kind kind;
        const char* text;
        int64_t target;
    } cases[] = {
        {R"({"type":"message","channel_id":"c1","text":"hi <b>x</b>"})", Kind::message, "hi <b>x</b>", 0},
        {R"({"type":"edit","channel_id":"c1","target":7,"text":"new"})", Kind::edit, "new", 7},
        {R"({"type":"delete","channel_id":"c1","target":9})", Kind::deletion, "", 9},
        {R"({"type":"poll","channel_id":"c1"})", Kind::unknown, "", 0},
        // Another channel's payload is skipped before anything else is read.
        {R"({"type":"message","channel_id":"c2","text":"hi"})", Kind::otherChannel, "", 0},
        {R"({"type":"message","text":"hi"})", Kind::otherChannel, "", 0},
        {R"({"type":"message","channel_id":5,"text":"hi"})", Kind::otherChannel, "", 0},
        {R"({"type":"bogus","channel_id":"c2"})", Kind::otherChannel, "", 0},
        // Faults of the payload itself.
        {"not json", Kind::malformed, "", 0},
        {"[1,2]", Kind::malformed, "", 0},
        {"\xff\xfe", Kind::malformed, "", 0},
        {R"({"channel_id":"c1","text":"hi"})", Kind::malformed, "", 0},
        {R"({"type":3,"channel_id":"c1"})", Kind::malformed, "", 0},
        {R"({"type":"message","channel_id":"c1"})", Kind::malformed, "", 0},
        {R"({"type":"message","channel_id":"c1","text":null})", Kind::malformed, "", 0},
        {R"({"type":"edit","channel_id":"c1","target":"7","text":"x"})", Kind::malformed, "", 0},
        {R"({"type":"edit","channel_id":"c1","target":7.5,"text":"x"})", Kind::malformed, "", 0},
        {R"({"type":"delete","channel_id":"c1"})", Kind::malformed, "", 0},
        {R"({"type":"image","channel_id":"c1"})", Kind::malformed, "", 0},
    };
    for (const auto& c : cases) {
        const LogPayload payload = readLogPayload(QByteArray(c.plain), channel);
        EXPECT_EQ(payload.kind, c.kind) << c.plain;
        // Text and target are compared only when the kind matched, so one wrong kind reports one
        // failure instead of three.
        if (payload.kind != c.kind) continue;
        // The first row shows that text comes back as sent, markup included, with nothing
        // stripped.
        EXPECT_EQ(payload.text, QString::fromUtf8(c.text)) << c.plain;
        EXPECT_EQ(payload.target, c.target) << c.plain;
    }
}

TEST(PresencePayload, ReadsAGameAndItsStartAndNothingElse)
{
    // The result is an optional whose since is itself optional, so each level is asserted before
    // it is read.
    const auto presence = readPresencePayload(R"({"game":"Chess","since":"2026-12-15T01:02:03.000Z"})");
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->game, "Chess");
    ASSERT_TRUE(presence->since);
    EXPECT_EQ(presence->since->toIso8601(), "2026-12-15T01:02:03.000Z");

    // Each of these yields no presence at all: a null, blank or non-string game, a non-string
    // since, a non-object, empty input, or bytes that are not UTF-8.
    const char* nothing[] = {
        R"({"game":null,"since":null})",
        R"({"game":"   "})",
        R"({"game":5})",
        R"({"game":"x","since":1})",
        "[]",
        "",
        "\xc3\x28",
    };
    for (const char* plain : nothing) EXPECT_FALSE(readPresencePayload(QByteArray(plain))) << plain;

    // A start that is not a time is taken as "now" by the caller.
    const auto noTime = readPresencePayload(R"({"game":"Go","since":"yesterday"})");
    ASSERT_TRUE(noTime);
    // Compare the "since":1 row above. A string that is not a time keeps the game and clears only
    // since, while a non-string since rejects the whole payload.
    EXPECT_FALSE(noTime->since);
}

// The raw key package up to its credential, in the library's encoding.
QByteArray keyPackageHead(uint16_t version, uint16_t credentialType, const QByteArray& identity,
                          const QByteArray& identitySize = {})
{
    // Each int becomes one char, so only its low 8 bits reach the output.
    const auto bytes = [](std::initializer_list<int> values) {
        QByteArray out;
        for (int v : values) out.append(char(v));
        return out;
    };
    // Big-endian: 0x0102 becomes the bytes 0x01, 0x02.
    const auto u16 = [&](uint16_t v) { return bytes({v >> 8, v & 0xff}); };
    const auto vector = [&](const QByteArray& content) {
        // Sizes below 64 take one byte, below 16384 two.
        const int n = int(content.size());
        // The two-byte form puts 0x40 in the top byte. The 100-byte field gets the size bytes 0x40
        // 0x64, while 32 fits in the single byte 0x20.
        return (n < 64 ? bytes({n}) : bytes({0x40 | n >> 8, n & 0xff})) + content;
    };
    // The layout is the version, a fixed 1, three sized fields of 32, 100 and 32 bytes, the
    // credential type, then the identity. identitySize lets a test put a hand-made size before the
    // identity. The trailing bytes check that the reader stops after the identity.
    return u16(version) + u16(1) + vector(QByteArray(32, 'i')) + vector(QByteArray(100, 'e'))
           + vector(QByteArray(32, 's')) + u16(credentialType)
           + (identitySize.isNull() ? vector(identity) : identitySize + identity) + QByteArray("rest of the package");
}

TEST(KeyPackageIdentity, ReadsTheBasicCredentialAndNothingLessStrict)
{
    EXPECT_EQ(keyPackageIdentity(keyPackageHead(1, 1, "u2/d2")), QStringLiteral("u2/d2"));
    // The identity is decoded from UTF-8, so the two-byte sequence becomes one character.
    EXPECT_EQ(keyPackageIdentity(keyPackageHead(1, 1, "\xc3\xa9/d2")), QStringLiteral("\u00e9/d2"));

    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // honest's 100-byte field starts at offset 37 (4 header bytes, then 33 for the first field),
    // so left(100) cuts inside it.
    const QByteArray honest = keyPackageHead(1, 1, "u2/d2");
    // The size \x40\x05 is the two-byte form of 5, which fits in one byte. The size \x3f claims 63
    // bytes where only 5 identity bytes and 19 trailing bytes follow.
    const std::vector<Case> nothing = {
        {"empty", {}},
        {"another protocol version", keyPackageHead(2, 1, "u2/d2")},
        {"an X.509 credential", keyPackageHead(1, 2, "u2/d2")},
        {"an identity that is not UTF-8", keyPackageHead(1, 1, "u2\xc3\x28")},
        {"a byte-order mark before the identity", keyPackageHead(1, 1, "\xef\xbb\xbfu2/d2")},
        {"a size not in its shortest form", keyPackageHead(1, 1, "u2/d2", QByteArray("\x40\x05", 2))},
        {"a size with the reserved prefix",
         keyPackageHead(1, 1, "u2/d2", QByteArray("\xc0\x00\x00\x00\x00\x00\x00\x05", 8))},
        {"an identity running past the end", keyPackageHead(1, 1, "u2/d2", QByteArray("\x3f", 1))},
        {"cut inside the leaf node", honest.left(100)},
    };
    // Every row must give an empty optional, never a partial or lossily decoded identity.
    for (const Case& c : nothing) EXPECT_FALSE(keyPackageIdentity(c.bytes)) << c.what;
}

TEST(PresencePayload, ALongNameIsCutWithoutSplittingACharacter)
{
    // The emoji occupies units 63 and 64, so a 64-unit cut would keep only its first half. The
    // reader drops the whole character and leaves 63 units.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB2");  // two UTF-16 units
    const QString name = QString(63, u'a') + emoji + QStringLiteral("tail");
    const QByteArray plain = QByteArray(R"({"game":")") + name.toUtf8() + QByteArray(R"("})");
    const auto presence = readPresencePayload(plain);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->game, QString(63, u'a'));

    const QString exact = QString(70, u'b');
    const auto cut = readPresencePayload(QByteArray(R"({"game":")") + exact.toUtf8() + QByteArray(R"("})"));
    ASSERT_TRUE(cut);
    // With no character straddling the limit, 70 units are cut to exactly 64.
    EXPECT_EQ(cut->game.size(), 64);
}

}  // namespace
}  // namespace velmarth
