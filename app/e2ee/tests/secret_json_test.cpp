// The state JSON's text and tree: written as dump() writes it, without a
// growing string, and every string of the tree wiped afterwards.
#include "e2ee/secret_json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmarth;
using namespace velmarth::e2ee_detail;

namespace {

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
        const QByteArray text = dumpInPlace(json);
        EXPECT_EQ(text.toStdString(), json.dump());
    }
}

// Held messages are written without their trees: the text must be the
// trees' dump to the byte, whatever the strings hold.
TEST(SecretJson, MessagesAreWrittenAsTheirTreesDump)
{
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c) controls.append(QChar(c));
    controls.append(QChar(0x7F));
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
    messages.push_back(Message{.id = QStringLiteral("e2ee-S-99"),
                               .seq = std::numeric_limits<int64_t>::min(),
                               .image = MessageImage{QStringLiteral("att-1"), QStringLiteral("a2V5\\/=="), 1280, -1}});
    messages.push_back(Message{.createdAt = UtcTime::fromMicros(-62'000'000'000'000'000), .seq = 1});
    messages.push_back(Message{.content = QString(5000, QChar(0x20AC)) + controls + QString(3000, u'"')});

    const auto dumped = [](auto begin, auto end) {
        Json list = Json::array();
        for (auto it = begin; it != end; ++it) list.push_back(it->toJson());
        return list.dump();
    };
    EXPECT_EQ(messagesText(messages.begin(), messages.end()).toStdString(), dumped(messages.begin(), messages.end()));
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
    EXPECT_THROW(dumpInPlace(bad), Json::type_error);
}

TEST(SecretJson, EveryStringValueIsWipedAtAnyDepth)
{
    Json state = sampleState();
    wipeStrings(state);
    EXPECT_EQ(state["device_state"], "");
    EXPECT_EQ(state["device_id"], "");
    EXPECT_EQ(state["servers"]["s1"]["messages"][0]["content"], "");
    // Structure, keys and other values stay.
    EXPECT_EQ(state["version"], 1);
    EXPECT_EQ(state["servers"]["s1"]["cursor"], 7);
    EXPECT_EQ(state.dump(), R"({"version":1,"device_id":"","device_state":"",)"
                            R"("servers":{"s1":{"cursor":7,"messages":[{"content":""}]}},"parked":{}})");
}
