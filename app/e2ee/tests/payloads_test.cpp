// What one member's payload can make of another member's client: every fault
// is a placeholder, a skip or no presence.

#include "e2ee/payloads.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using Kind = LogPayload::Kind;

TEST(LogPayload, EachShapeHasItsAnswer)
{
    const QString channel = QStringLiteral("c1");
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
        if (payload.kind != c.kind) continue;
        EXPECT_EQ(payload.text, QString::fromUtf8(c.text)) << c.plain;
        EXPECT_EQ(payload.target, c.target) << c.plain;
    }
}

TEST(PresencePayload, ReadsAGameAndItsStartAndNothingElse)
{
    const auto presence = readPresencePayload(R"({"game":"Chess","since":"2026-12-15T01:02:03.000Z"})");
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->game, "Chess");
    ASSERT_TRUE(presence->since);
    EXPECT_EQ(presence->since->toIso8601(), "2026-12-15T01:02:03.000Z");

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
    EXPECT_FALSE(noTime->since);
}

TEST(PresencePayload, ALongNameIsCutWithoutSplittingACharacter)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB2");  // two UTF-16 units
    const QString name = QString(63, u'a') + emoji + QStringLiteral("tail");
    const QByteArray plain = QByteArray(R"({"game":")") + name.toUtf8() + QByteArray(R"("})");
    const auto presence = readPresencePayload(plain);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->game, QString(63, u'a'));

    const QString exact = QString(70, u'b');
    const auto cut = readPresencePayload(QByteArray(R"({"game":")") + exact.toUtf8() + QByteArray(R"("})"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->game.size(), 64);
}

}  // namespace
}  // namespace velmarth
