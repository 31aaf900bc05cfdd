/*
 * Checks how ImageStanding reads JSON and how it picks its refusal message. The tests cover
 * fromJson over the defaults, update's keep-or-replace rules with the null paused_until exception,
 * FormatError on wrong shapes, and the order blockedReason follows. Each table builds its expected
 * standings by copying a base and changing one field. Comparing whole standings then also checks
 * that every other field stayed as it was.
 */
#include "image_standing.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be a valid time.
UtcTime at(const char* iso) { return *UtcTime::parse(iso); }

TEST(ImageStanding, FromJsonStartsFromTheDefaults)
{
    // An empty object leaves every field at its default.
    EXPECT_EQ(ImageStanding::fromJson(Json::object()), ImageStanding{});
    const auto s = ImageStanding::fromJson(Json::parse(R"({"available":false,"warnings":2,"pauses":1,
        "paused_until":"2027-03-07T09:05:00Z","revoked":true,"warnings_per_pause":4.9,"pause_days":14,"pauses_to_revoke":2})"));
    EXPECT_FALSE(s.available);
    EXPECT_EQ(s.warnings, 2);
    EXPECT_EQ(s.pauses, 1);
    EXPECT_EQ(s.pausedUntil, at("2027-03-07T09:05:00Z"));
    EXPECT_TRUE(s.revoked);
    // 4.9 gives 4, not the rounded 5.
    EXPECT_EQ(s.warningsPerPause, 4);  // reals are truncated
    EXPECT_EQ(s.pauseDays, 14);
    EXPECT_EQ(s.pausesToRevoke, 2);
}

TEST(ImageStanding, UpdateKeepsAbsentAndNullKeysButNullPauseClears)
{
    // before sets a pause, two warnings and revoked. Each case can then show whether a key kept or
    // changed one of them.
    ImageStanding before;
    before.warnings = 2;
    before.pausedUntil = at("2027-03-07T09:05:00Z");
    before.revoked = true;

    struct Case {
        const char* name;
        const char* json;
        ImageStanding expected;
    };
    ImageStanding cleared = before;
    cleared.pausedUntil.reset();
    ImageStanding moreWarnings = before;
    moreWarnings.warnings = 3;
    ImageStanding moved = before;
    moved.pausedUntil = at("2027-04-01T00:00:00Z");
    const Case cases[] = {
        {"absent keys keep", "{}", before},
        {"null keeps other fields", R"({"warnings":null,"revoked":null})", before},
        {"null paused_until clears", R"({"paused_until":null})", cleared},
        {"a value replaces", R"({"warnings":3})", moreWarnings},
        {"a new pause replaces", R"({"paused_until":"2027-04-01T00:00:00Z"})", moved},
    };
    // The case name is printed with any failure, so the failing row can be seen.
    for (const Case& c : cases) EXPECT_EQ(before.update(Json::parse(c.json)), c.expected) << c.name;
}

TEST(ImageStanding, UpdateRejectsWrongShapes)
{
    // Three shapes are rejected: a non-object, a string where a number belongs, and a time string
    // that does not parse.
    EXPECT_THROW(ImageStanding{}.update(Json::array()), FormatError);
    EXPECT_THROW(ImageStanding{}.update(Json::parse(R"({"warnings":"two"})")), FormatError);
    EXPECT_THROW(ImageStanding{}.update(Json::parse(R"({"paused_until":"soon"})")), FormatError);
}

TEST(ImageStanding, BlockedReasonTakesTheFirstThatApplies)
{
    // now is 65 minutes before pausedOnly's end and one minute after ended's end.
    const UtcTime now = at("2027-03-07T08:00:00Z");
    ImageStanding pausedOnly;
    pausedOnly.pausedUntil = at("2027-03-07T09:05:00Z");
    ImageStanding ended;
    ended.pausedUntil = at("2027-03-07T07:59:00Z");  // a minute ago
    ImageStanding unavailableAndRevoked;
    unavailableAndRevoked.available = false;
    unavailableAndRevoked.revoked = true;
    unavailableAndRevoked.pausedUntil = pausedOnly.pausedUntil;
    ImageStanding revokedAndPaused = pausedOnly;
    revokedAndPaused.revoked = true;

    struct Case {
        const char* name;
        ImageStanding standing;
        bool paused;
        std::optional<QString> reason;
    };
    // The paused text expects local time to be UTC, because blockedReason converts to local time
    // before formatting.
    const Case cases[] = {
        {"clear", ImageStanding{}, false, std::nullopt},
        {"pause ended a minute ago", ended, false, std::nullopt},
        {"paused (TZ=UTC)", pausedOnly, true, QStringLiteral("Sending images is paused for you until 3/7 09:05.")},
        {"unavailable wins", unavailableAndRevoked, true,
         QStringLiteral("Sending images isn't set up on this server yet.")},
        {"revoked before paused", revokedAndPaused, true,
         QStringLiteral("You can't send images anymore: too many images broke the rules.")},
    };
    for (const Case& c : cases) {
        // paused() looks only at the pause end. The last two cases therefore still report paused,
        // while their reason comes from an earlier check.
        EXPECT_EQ(c.standing.paused(now), c.paused) << c.name;
        EXPECT_EQ(c.standing.blockedReason(now), c.reason) << c.name;
    }
}

}  // namespace
}  // namespace velmarth
