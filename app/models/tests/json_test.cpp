/*
 * Tests JsonReader and parseJson: integer versus number keys, required versus optional keys, error
 * paths through nested objects and lists, refusal of anything that is not an object, and parse
 * failures. Every failure case is checked through failingKey, which returns the key that the
 * FormatError names.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmarth {
namespace {

// Runs `read` and returns the key the FormatError names, or "<no error>".
std::string failingKey(const std::function<void()>& read)
{
    try {
        read();
    } catch (const FormatError& e) {
        // Also checks that the exception message includes the problem text.
        EXPECT_NE(std::string(e.what()).find(e.problem()), std::string::npos);
        return e.key();
    }
    return "<no error>";
}

TEST(JsonReader, IntegerKeysTakeOnlyJsonIntegers)
{
    const Json j = Json::parse(R"({"a": 7, "b": -7, "c": 7.0, "d": "7", "e": 9223372036854775808})");
    const JsonReader r(j);
    EXPECT_EQ(r.integer("a"), 7);
    EXPECT_EQ(r.integer("b"), -7);
    EXPECT_EQ(failingKey([&] { r.integer("c"); }), "c");
    EXPECT_EQ(failingKey([&] { r.integer("d"); }), "d");
    // 9223372036854775808 is one past the int64 maximum, so it is refused even though it is a JSON
    // integer.
    EXPECT_EQ(failingKey([&] { r.integer("e"); }), "e");
}

TEST(JsonReader, NumberKeysTruncateTowardZero)
{
    const Json j = Json::parse(R"({"a": 640.0, "b": 2.9, "c": -2.9, "d": 12, "e": "12", "f": 1e300, "g": -0.5})");
    const JsonReader r(j);
    EXPECT_EQ(r.number("a"), 640);
    EXPECT_EQ(r.number("b"), 2);
    EXPECT_EQ(r.number("c"), -2);
    EXPECT_EQ(r.number("d"), 12);
    // Truncation toward zero turns -0.5 into 0, not -1.
    EXPECT_EQ(r.number("g"), 0);
    EXPECT_EQ(failingKey([&] { r.number("e"); }), "e");
    // 1e300 is a valid double but does not fit in int64, so it is refused instead of being
    // truncated.
    EXPECT_EQ(failingKey([&] { r.number("f"); }), "f");
}

TEST(JsonReader, RequiredKeysFailWhenMissingNullOrWrongTyped)
{
    const Json j = Json::parse(R"({"s": "x", "n": null, "i": 1, "b": true, "t": "noon"})");
    const JsonReader r(j);
    EXPECT_EQ(failingKey([&] { r.text("missing"); }), "missing");
    EXPECT_EQ(failingKey([&] { r.text("n"); }), "n");
    EXPECT_EQ(failingKey([&] { r.text("i"); }), "i");
    EXPECT_EQ(failingKey([&] { r.boolean("s"); }), "s");
    EXPECT_EQ(failingKey([&] { r.boolean("i"); }), "i");
    EXPECT_EQ(failingKey([&] { r.time("t"); }), "t");
    EXPECT_EQ(failingKey([&] { r.time("i"); }), "i");
}

TEST(JsonReader, OptionalKeysDefaultWhenMissingOrNullButNotWhenWrongTyped)
{
    const Json j = Json::parse(R"({"n": null, "i": 1, "s": "x"})");
    const JsonReader r(j);
    EXPECT_EQ(r.optText("missing"), std::nullopt);
    EXPECT_EQ(r.optText("n"), std::nullopt);
    EXPECT_EQ(r.textOr("n", "active"), "active");
    EXPECT_FALSE(r.booleanOr("missing", false));
    // A null value gives the fallback, so true comes back here.
    EXPECT_TRUE(r.booleanOr("n", true));
    EXPECT_EQ(r.optInteger("n"), std::nullopt);
    EXPECT_EQ(r.optTime("n"), std::nullopt);
    EXPECT_EQ(failingKey([&] { r.optText("i"); }), "i");
    EXPECT_EQ(failingKey([&] { r.booleanOr("s", false); }), "s");
    EXPECT_EQ(failingKey([&] { r.optInteger("s"); }), "s");
}

TEST(JsonReader, NestedErrorsNameTheWholePath)
{
    const auto readName = [](const Json& j) { return JsonReader(j).text("name"); };
    const Json j = Json::parse(R"({"one": {"name": 1}, "list": [{"name": "a"}, {"name": null}], "notList": {}})");
    const JsonReader r(j);
    EXPECT_EQ(failingKey([&] { r.object("one", readName); }), "one.name");
    EXPECT_EQ(failingKey([&] { r.list("list", readName); }), "list[1].name");
    EXPECT_EQ(failingKey([&] { r.list("notList", readName); }), "notList");
    EXPECT_EQ(failingKey([&] { r.list("missing", readName); }), "missing");
    EXPECT_TRUE(r.listOrEmpty("missing", readName).empty());
    // The item is the string "a", so the inner JsonReader throws with an empty key. The path stays
    // "list[0]", with no trailing dot.
    EXPECT_EQ(failingKey([&] { r.list("list", [](const Json& item) { return JsonReader(item.at("name")); }); }),
              "list[0]");
}

TEST(JsonReader, OnlyObjectsCanBeRead)
{
    for (const char* text : {"[]", "1", "\"x\"", "null"}) {
        const Json j = Json::parse(text);
        EXPECT_THROW(JsonReader{j}, FormatError) << text;
    }
}

TEST(ParseJson, FailsWithFormatErrorOnNonJson)
{
    EXPECT_EQ(parseJson(R"({"b": 1, "a": 2})").dump(), R"({"b":1,"a":2})");  // key order kept
    // A number beyond a double is out of range, not a syntax error.
    for (const char* text : {"", "<html>", "{\"a\":", "{} x", "\xff", "1e1615", "{\"seq\": -1e999}"})
        EXPECT_THROW(parseJson(text), FormatError) << text;
}

}  // namespace
}  // namespace velmarth
