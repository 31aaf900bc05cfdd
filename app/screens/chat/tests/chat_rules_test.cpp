// The chat pane's pure rules: lock texts, grouping (also as the list's model
// applies it), day rules, times, the message actions and the inline image box.

#include "chat/chat_rules.h"
#include "chat/message_list.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

// Parses an ISO time and takes the value unchecked, so every time written in these tests must
// parse.
UtcTime at(const char* iso) { return *UtcTime::parse(iso); }

// Author id and username are the same string, so "me" here matches the current user id that
// messageActions is given.
Message message(const QString& author, const char* iso, const QString& id = QStringLiteral("m"))
{
    Message m;
    m.id = id;
    m.authorId = author;
    m.authorUsername = author;
    m.content = QStringLiteral("hi");
    m.createdAt = at(iso);
    return m;
}

ServerSummary server(QString status, bool encrypted, QString role = QStringLiteral("member"))
{
    ServerSummary s;
    s.id = QStringLiteral("s1");
    s.name = QStringLiteral("Guild");
    s.status = status;
    s.encrypted = encrypted;
    s.role = role;
    return s;
}

const QString kPending = QStringLiteral(
    "You're in! Unlocking the encrypted chat for you. This happens automatically as soon as anyone already in "
    "this server has the app open (usually within a few seconds).");
const QString kEncrypted = QStringLiteral(
    "Unlocking the encrypted chat on this device. This happens automatically as soon as anyone already in this "
    "server (or another device of yours) has the app open.");
const QString kSwitching = QStringLiteral(
    "This server is being switched to end-to-end encryption. It opens as soon as an owner or admin opens the app.");

// Each case's input is one combination of the open server, two flags and an optional start error;
// an expected nullopt means no lock.
TEST(ChatRules, LockTextsInTheirOrder)
{
    struct Case {
        const char* name;
        LockInput input;
        std::optional<QString> expected;
    };
    // With both flags true the chat is writable and nothing shows; pending wins even with both
    // flags false and an error text; the second flag false with the third true gives kEncrypted,
    // and both false give the couldn't-start text.
    const Case cases[] = {
        {"no server open", {std::nullopt, false, false, std::nullopt}, std::nullopt},
        {"writable", {server("active", true), true, true, std::nullopt}, std::nullopt},
        {"pending wins over a failed start",
         {server("pending", true), false, false, QStringLiteral("no keystore")},
         kPending},
        {"no encryption, no failure text",
         {server("active", true), false, false, std::nullopt},
         QStringLiteral("End-to-end encryption couldn't start on this device. Try reloading the app.")},
        {"no encryption, with failure text",
         {server("active", true), false, false, QStringLiteral("no keystore")},
         QStringLiteral("End-to-end encryption couldn't start on this device (no keystore). Try reloading the app.")},
        {"encrypted, not held", {server("active", true), false, true, std::nullopt}, kEncrypted},
        {"not encrypted yet", {server("active", false), false, true, std::nullopt}, kSwitching},
        // The owner's own app is switching it: no one else to wait for.
        {"not encrypted yet, own server",
         {server("active", false, QStringLiteral("owner")), false, true, std::nullopt},
         QStringLiteral("This server is being switched to end-to-end encryption.")},
        {"not encrypted yet, an admin",
         {server("active", false, QStringLiteral("admin")), false, true, std::nullopt},
         QStringLiteral("This server is being switched to end-to-end encryption.")},
    };
    // Each result is compared as an optional, so a text where none is expected fails too.
    for (const Case& c : cases) EXPECT_EQ(lockText(c.input), c.expected) << c.name;
}

TEST(ChatRules, GroupingByAuthorAndWholeMinutes)
{
    struct Case {
        const char* name;
        const char* previousAuthor;
        const char* previousAt;
        const char* at;
        bool grouped;
    };
    // 4:59.999999 still groups and 5:00 does not, so the window is strictly under five minutes at
    // microsecond precision; a negative gap groups, while a change of author or a UTC midnight
    // between them never does, even 40 seconds apart.
    const Case cases[] = {
        {"4:59 apart groups", "ann", "2026-03-06T10:00:00Z", "2026-03-06T10:04:59Z", true},
        {"4:59.999999 apart groups", "ann", "2026-03-06T10:00:00Z", "2026-03-06T10:04:59.999999Z", true},
        {"5:00 apart starts a header", "ann", "2026-03-06T10:00:00Z", "2026-03-06T10:05:00Z", false},
        {"same second groups", "ann", "2026-03-06T10:00:00Z", "2026-03-06T10:00:00Z", true},
        {"a negative gap groups", "ann", "2026-03-06T10:10:00Z", "2026-03-06T10:00:00Z", true},
        {"another author never groups", "bob", "2026-03-06T10:00:00Z", "2026-03-06T10:00:30Z", false},
        {"across midnight never groups", "ann", "2026-03-06T23:59:30Z", "2026-03-07T00:00:10Z", false},
    };
    const QTimeZone utc = QTimeZone::utc();
    for (const Case& c : cases) {
        // The previous author varies by case; the newer message is always ann's.
        const Message p = message(QString::fromLatin1(c.previousAuthor), c.previousAt, QStringLiteral("p"));
        const Message m = message(QStringLiteral("ann"), c.at, QStringLiteral("m"));
        EXPECT_EQ(isGrouped(&p, m, utc), c.grouped) << c.name;

        // The list's headers and day rules follow the same rule (its tests
        // run in UTC).
        MessageListModel model;
        // Both messages in time order give a row for p, possibly a day rule, then m, so m's row is
        // at least 1.
        model.setMessages({p, m});
        const int row = model.rowOf(QStringLiteral("m"));
        ASSERT_GE(row, 1) << c.name;
        // The model shows a header exactly where isGrouped says no.
        EXPECT_EQ(model.index(row).data(MessageListModel::ShowHeaderRole).toBool(), !c.grouped) << c.name;
        // The row right above m is a day rule exactly when isNewDay sees the two times on
        // different days.
        const bool dayRule = model.index(row - 1).data(MessageListModel::KindRole).toString() == "day";
        EXPECT_EQ(dayRule, isNewDay(p.createdAt, m.createdAt, utc)) << c.name;
    }
    EXPECT_FALSE(isGrouped(nullptr, message(QStringLiteral("ann"), "2026-03-06T10:00:00Z"), utc))
        << "the oldest message always has a header";
}

TEST(ChatRules, DayRulesFollowLocalMidnight)
{
    // Berlin is UTC+1 in March: local midnight is 23:00 UTC.
    const QTimeZone berlin("Europe/Berlin");
    // Stops if the time-zone data lacks Berlin, since every case depends on it.
    ASSERT_TRUE(berlin.isValid());
    struct Case {
        const char* name;
        const char* previous;  // empty: none
        const char* at;
        bool newDay;
    };
    // 23:30Z and 00:30Z are 00:30 and 01:30 on the same Berlin day; 23:00Z is 00:00 on the 7th and
    // 22:59Z is 23:59 on the 6th, so a step back across local midnight also starts a new day.
    const Case cases[] = {
        {"the oldest message", "", "2026-03-06T10:00:00Z", true},
        {"same local day", "2026-03-06T10:00:00Z", "2026-03-06T22:59:59Z", false},
        {"one second past local midnight", "2026-03-06T22:59:59Z", "2026-03-06T23:00:00Z", true},
        {"UTC midnight is not local midnight", "2026-03-06T23:30:00Z", "2026-03-07T00:30:00Z", false},
        {"back across midnight (clock skew)", "2026-03-06T23:00:00Z", "2026-03-06T22:59:00Z", true},
    };
    for (const Case& c : cases) {
        // An empty previous stands for none, and the oldest message always opens a day.
        const std::optional<UtcTime> previous = *c.previous ? std::optional(at(c.previous)) : std::nullopt;
        EXPECT_EQ(isNewDay(previous, at(c.at), berlin), c.newDay) << c.name;
    }
    // A gap of seconds across local midnight still starts a new header.
    const Message p = message(QStringLiteral("ann"), "2026-03-06T22:59:50Z");
    const Message m = message(QStringLiteral("ann"), "2026-03-06T23:00:05Z");
    // 23:59:50 and 00:00:05 Berlin time, fifteen seconds apart by the same author, still split.
    EXPECT_FALSE(isGrouped(&p, m, berlin));
}

TEST(ChatRules, DayRuleAndTimeTexts)
{
    const QTimeZone utc = QTimeZone::utc();
    const QTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(dayRuleText(at("2026-03-06T12:00:00Z"), utc), "Fri 6 Mar 2026");
    EXPECT_EQ(dayRuleText(at("2026-03-09T00:00:00Z"), utc), "Mon 9 Mar 2026");
    // 23:30 UTC on 13 December is 00:30 on 14 December in Berlin, a Monday.
    EXPECT_EQ(dayRuleText(at("2026-12-13T23:30:00Z"), berlin), "Mon 14 Dec 2026");
    // Seconds are dropped, not rounded: 07:05:59 shows as 07:05.
    EXPECT_EQ(timeText(at("2026-03-06T07:05:59Z"), utc), "07:05");
    // The same instant in Berlin: 00:30.
    EXPECT_EQ(timeText(at("2026-03-06T23:30:00Z"), berlin), "00:30");
}

TEST(ChatRules, ActionsByAuthorAndRights)
{
    struct Case {
        const char* name;
        bool own;
        bool image;
        bool canManage;
        std::vector<QString> values;
    };
    // Own text can be edited and deleted; an image can't be edited; others' messages can only be
    // reported unless the user may manage, which adds delete ahead of report. The vectors also fix
    // the order.
    const Case cases[] = {
        {"own text", true, false, false, {"edit", "delete"}},
        {"own image", true, true, false, {"delete"}},
        {"own text, manager", true, false, true, {"edit", "delete"}},
        {"other's text, member", false, false, false, {"report"}},
        {"other's text, owner or admin", false, false, true, {"delete", "report"}},
        {"other's image, owner or admin", false, true, true, {"delete", "report"}},
    };
    for (const Case& c : cases) {
        Message m = message(c.own ? QStringLiteral("me") : QStringLiteral("them"), "2026-03-06T10:00:00Z");
        // Setting an image makes the message an image message.
        if (c.image) m.image = MessageImage{QStringLiteral("a1"), QStringLiteral("k"), 10, 10};
        std::vector<QString> values;
        // Only the action values are compared here; labels are checked below.
        for (const auto& [value, label] : messageActions(m, QStringLiteral("me"), c.canManage)) values.push_back(value);
        EXPECT_EQ(values, c.values) << c.name;
    }
    const auto labels =
        messageActions(message(QStringLiteral("me"), "2026-03-06T10:00:00Z"), QStringLiteral("me"), true);
    // Own text with the right to manage gives no report, so exactly edit and delete.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].second, "Edit message");
    EXPECT_EQ(labels[1].second, "Delete message");
    EXPECT_EQ(
        messageActions(message(QStringLiteral("x"), "2026-03-06T10:00:00Z"), QStringLiteral("me"), false)[0].second,
        "Report message");
}

TEST(ChatRules, InlineImageBox)
{
    struct Case {
        int64_t w, h;
        QSize box;
    };
    // Images fit a 360×300 box and are never enlarged: 720×300 scales by 360/720 = 0.5 to 360×150,
    // 300×600 by 300/600 = 0.5 to 150×300; a zero or negative side gives the fixed box; 100000×1
    // would scale its height to 0.0036 and keeps one pixel.
    const Case cases[] = {
        {100, 50, {100, 50}},                                                  // never enlarged
        {720, 300, {360, 150}},                                                // width-bound
        {300, 600, {150, 300}},                                                // height-bound
        {360, 300, {360, 300}},                                                // exactly the box
        {0, 0, {360, 300}},                                                    // no size: the fixed box
        {0, 200, {360, 300}},                                                  // one side 0: no division by zero
        {640, 0, {360, 300}},   {-5, 100, {360, 300}}, {100000, 1, {360, 1}},  // a thin strip keeps a pixel
    };
    for (const Case& c : cases) EXPECT_EQ(inlineImageSize(c.w, c.h), c.box) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace velmarth::screens
