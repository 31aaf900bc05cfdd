// The state JSON's text and tree: written as dump() writes it, without a
// growing string, and every string of the tree wiped afterwards.
#include "e2ee/secret_json.h"

#include <gtest/gtest.h>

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
