// The store is built only with every adapter it reaches the world through.

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace velmarth {
namespace {

// Builds the store once from a complete platform to show that a full set of adapters is accepted.
// It then builds it once per adapter with just that one reset, and expects an invalid_argument
// naming the missing adapter.
TEST(StorePlatform, EveryAdapterIsRequired)
{
    testing::StoreParts parts;
    // Each call returns a fresh platform holding the same fixture adapters, so one case's reset
    // never leaks into the next. The URL points at a loopback port where nothing listens.
    const auto complete = [&parts] {
        return StorePlatform{.webAppUrl = QStringLiteral("http://127.0.0.1:1"),
                             .mustUpdate = {},
                             .secureStore = parts.secureStore,
                             .preferences = parts.preferences,
                             .clock = parts.clock,
                             .media = parts.media,
                             .sounds = parts.sounds,
                             .programs = parts.programs};
    };
    EXPECT_NO_THROW(ChatStore(E2eeFactory{}, complete()));

    struct Case {
        const char* missing;
        std::function<void(StorePlatform&)> drop;
    };
    const Case cases[] = {
        {"secure store", [](StorePlatform& p) { p.secureStore.reset(); }},
        {"preferences", [](StorePlatform& p) { p.preferences.reset(); }},
        {"clock", [](StorePlatform& p) { p.clock.reset(); }},
        {"media", [](StorePlatform& p) { p.media.reset(); }},
        {"sounds", [](StorePlatform& p) { p.sounds.reset(); }},
        {"program list", [](StorePlatform& p) { p.programs.reset(); }},
    };
    for (const Case& c : cases) {
        StorePlatform platform = complete();
        c.drop(platform);
        try {
            ChatStore store(E2eeFactory{}, std::move(platform));
            // Reached only if the constructor accepted a platform without this adapter. The
            // expected refusal is handled by the catch below.
            ADD_FAILURE() << "built without its " << c.missing;
        } catch (const std::invalid_argument& e) {
            // The text is "ChatStore needs a " + the case's label + " adapter", for example
            // "ChatStore needs a clock adapter" when the clock was reset.
            EXPECT_EQ(std::string(e.what()), std::string("ChatStore needs a ") + c.missing + " adapter");
        }
    }
}

}  // namespace
}  // namespace velmarth
