#pragma once
// A store wired to in-memory platform pieces and a manual clock.

#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "store/chat_store.h"

#include <memory>

namespace velmarth::testing {

struct StoreParts {
    std::shared_ptr<MemorySecureStore> secureStore = std::make_shared<MemorySecureStore>();
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    // Nothing listens on port 1 of the loopback address: requests fail fast.
    std::unique_ptr<ChatStore> makeStore(QString webAppUrl = QStringLiteral("http://127.0.0.1:1"),
                                         E2eeFactory factory = {})
    {
        return std::make_unique<ChatStore>(std::move(factory),
                                           StorePlatform{.webAppUrl = webAppUrl,
                                                         .mustUpdate = {},
                                                         .secureStore = secureStore,
                                                         .preferences = preferences,
                                                         .clock = clock});
    }
};

} // namespace velmarth::testing
