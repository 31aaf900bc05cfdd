// The state JSON's text and tree: written as dump() writes it, without a
// growing string, and every string of the tree wiped afterwards.
#include "secret_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

using namespace velmarth;
using namespace velmarth::e2ee_detail;

namespace {

// Holds integers, a 300-byte string, non-ASCII and four-byte content, nested objects, an array and
// an empty object, so the dump comparisons meet each kind of value the state uses.
Json sampleState()
{
    Json state = Json::object();
    state["version"] = 1;
    state["device_id"] = "d-1";
    state["device_state"] = std::string(300, 'Q');
    const Json message = Json{{"content", "hi \u00e9\U0001F600"}};
    state["servers"] = Json{{"s1", Json{{"cursor", 7}, {"messages", Json::array({message})}}}};
    state["parked"] = Json::object();
    return state;
}

}  // namespace

TEST(SecretJson, TheTextIsWhatDumpWrites)
{
    const Json cases[] = {sampleState(), Json::object(), Json("a \"quoted\"\n line"), Json::array({1, 2.5, nullptr})};
    for (const Json& json : cases) {
        // The in-place text is compared byte for byte with what dump() returns for the same tree.
        const QByteArray text = dumpInPlace(json);
        EXPECT_EQ(text.toStdString(), json.dump());
    }
}

// Held messages are written without their trees: the text must be the
// trees' dump to the byte, whatever the strings hold.
TEST(SecretJson, MessagesAreWrittenAsTheirTreesDump)
{
    // Every code unit below 0x20 plus 0x7F must come out exactly as dump writes it.
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c) controls.append(QChar(c));
    controls.append(QChar(0x7F));
    // The lone and reversed surrogates cannot form valid characters. The text writer must still
    // match whatever toJson followed by dump produces for them.
    const QString texts[] = {
        QString(),
        QStringLiteral("plain words"),
        QStringLiteral("a \"quoted\" back\\slash / and a\ttab\r\n"),
        controls,
        QString::fromUtf8("caf\u00e9 \u4e2d\u6587 \U0001F600 \u26A0"),
        QString(QChar(0xD83D)) + QStringLiteral("x"),                           // a high surrogate alone
        QStringLiteral("x") + QString(QChar(0xDE00)),                           // a low surrogate alone
        QStringLiteral("ends high ") + QString(QChar(0xD83D)),                  // a high surrogate at the end
        QString(QChar(0xDE00)) + QString(QChar(0xD83D)) + QStringLiteral("\"")  // reversed pair, then an escape
    };
    std::vector<Message> messages;
    int64_t seq = 0;
    for (const QString& text : texts) {
        // Each text fills channelId, authorUsername and content, so escaping is checked in every
        // string field. seq shifts createdAt by one microsecond and alternates edited.
        Message m{.id = QStringLiteral("e2ee-S-%1").arg(++seq),
                  .channelId = text,
                  .authorId = QStringLiteral("u2"),
                  .authorUsername = text,
                  .content = text,
                  .createdAt = UtcTime::fromMicros(1'768'464'000'123'456 + seq),
                  .seq = seq,
                  .edited = seq % 2 == 0,
                  .image = std::nullopt};
        messages.push_back(m);
    }
    // Covers the minimum int64 seq and an image whose string holds a backslash and whose last
    // number is negative.
    messages.push_back(Message{.id = QStringLiteral("e2ee-S-99"),
                               .seq = std::numeric_limits<int64_t>::min(),
                               .image = MessageImage{QStringLiteral("att-1"), QStringLiteral("a2V5\\/=="), 1280, -1}});
    // A negative microsecond count, far before the epoch.
    messages.push_back(Message{.createdAt = UtcTime::fromMicros(-62'000'000'000'000'000), .seq = 1});
    // Yields a long output where each of the 3000 quotes is written as two characters, checking
    // the writer past any small buffer.
    messages.push_back(Message{.content = QString(5000, QChar(0x20AC)) + controls + QString(3000, u'"')});

    // The reference goes through the tree: toJson for each message, pushed into one array, then a
    // single dump.
    const auto dumped = [](auto begin, auto end) {
        Json list = Json::array();
        for (auto it = begin; it != end; ++it) list.push_back(it->toJson());
        return list.dump();
    };
    EXPECT_EQ(messagesText(messages.begin(), messages.end()).toStdString(), dumped(messages.begin(), messages.end()));
    // One-message ranges check that nothing from one message, such as a separator, leaks into the
    // next.
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messagesText(messages.begin() + i, messages.begin() + i + 1).toStdString(),
                  dumped(messages.begin() + i, messages.begin() + i + 1))
            << "message " << i;
    EXPECT_EQ(messagesText(messages.end(), messages.end()).toStdString(), "[]");
}

TEST(SecretJson, TextThatIsNotUtf8FailsAsDumpDoes)
{
    const Json bad = Json{{"k", std::string("\xff")}};
    EXPECT_THROW(bad.dump(), Json::type_error);
    // Invalid UTF-8 must raise the same type_error that dump raises, rather than being written
    // out.
    EXPECT_THROW(dumpInPlace(bad), Json::type_error);
}

TEST(SecretJson, EveryStringValueIsWipedAtAnyDepth)
{
    Json state = sampleState();
    // The tree is changed in place, so the checks below read the same state object.
    wipeStrings(state);
    EXPECT_EQ(state["device_state"], "");
    EXPECT_EQ(state["device_id"], "");
    EXPECT_EQ(state["servers"]["s1"]["messages"][0]["content"], "");
    // Structure, keys and other values stay.
    EXPECT_EQ(state["version"], 1);
    EXPECT_EQ(state["servers"]["s1"]["cursor"], 7);
    // The full dump shows that keys and their insertion order survive and only string values turn
    // empty.
    EXPECT_EQ(state.dump(), R"({"version":1,"device_id":"","device_state":"",)"
                            R"("servers":{"s1":{"cursor":7,"messages":[{"content":""}]}},"parked":{}})");
}

// The state reader and the library's parser take the same texts: a corner
// one of them handles differently is a state that loads in one place and
// not in the other.
TEST(SecretJson, TheStateReaderTakesExactlyWhatTheParserTakes)
{
    using namespace std::string_literals;
    // Wraps inner in depth brackets, so nested(3, "1") gives [[[1]]].
    const auto nested = [](int depth, const std::string& inner) {
        return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
    };
    const std::string bom = "\xEF\xBB\xBF";  // the byte order mark
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Both readers must agree on the byte order mark, which is accepted only once and only at the
    // very start. A NUL after a complete document ends the text unread, while one inside it is an
    // error. Depth is accepted up to kJsonMaxDepth and refused one past it. Brackets inside a
    // string must not count toward depth.
    const Case cases[] = {
        {"mark before an object", bom + R"({"a":1})", true},
        {"mark before a scalar", bom + "42", true},
        {"mark, then space", bom + " [true]", true},
        {"mark after space", " " + bom + "42", false},
        {"mark before a scalar in an array", "[" + bom + "1]", false},
        {"mark before a value of an object", R"({"a":)" + bom + "null}", false},
        {"two marks", bom + bom + "1", false},
        {"half a mark", bom.substr(0, 2) + "1", false},
        {"NUL in an array", "[1\0]"s, false},
        {"NUL after a number in an object", "{\"a\":12\0}"s, false},
        {"NUL after a literal in an array", "[true\0]"s, false},
        {"NUL after the document", "{\"a\":[]}\0rest"s, true},
        {"NUL after a scalar document", "12\0x"s, true},
        {"NUL after space after the document", "[1] \0 ]"s, true},
        {"NUL alone", "\0"s, false},
        {"NUL in a string", "\"a\0\""s, false},
        {"nested to the limit", nested(kJsonMaxDepth, "1"), true},
        {"objects nested to the limit",
         [] {
             std::string text;
             // kJsonMaxDepth objects, each opened by {"k":, so objects count toward depth just as
             // arrays do.
             for (int i = 0; i < kJsonMaxDepth; ++i) text += "{\"k\":";
             return text + "0" + std::string(size_t(kJsonMaxDepth), '}');
         }(),
         true},
        {"nested one past the limit", nested(kJsonMaxDepth + 1, ""), false},
        {"nested far past the limit", nested(100000, ""), false},
        {"brackets in a string do not nest", "[\"" + std::string(1000, '[') + "\\\"\"]", true},
        {"a number then a letter", "[1x]", false},
        {"a leading zero", "[01]", false},
        {"a bare minus", "[-]", false},
        {"a dot without digits", "[1.]", false},
        {"an exponent without digits", "[1e+]", false},
        {"a literal cut short", "[tru]", false},
        {"a literal run on", "[truex]", false},
        {"numbers of every kind", "[-0,0.5,1E+2,1e-400,18446744073709551616,-9223372036854775809]", true},
        {"form feed is no space", "[1,\f2]", false},
    };
    // A FormatError from either reader leaves its optional empty, so acceptance is compared as
    // has_value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Json> parsed;
        try {
            parsed = parseJson(c.text);
        } catch (const FormatError&) {
        }
        std::optional<Json> read;
        try {
            read = SecretJsonReader(c.text).document();
        } catch (const FormatError&) {
        }
        EXPECT_EQ(parsed.has_value(), c.accepted);
        EXPECT_EQ(read.has_value(), c.accepted);
        if (parsed && read) {
            // When both accept, their trees must also match, compared through dump.
            EXPECT_EQ(read->dump(), parsed->dump());
        }
    }
}
