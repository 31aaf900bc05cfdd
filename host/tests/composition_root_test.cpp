// The composition root hands the store every real adapter, wires the
// service's refusal of this version to Updates and loads the native library.

#include "composition_root.h"

#include "game_detection.h"
#include "api.h"
#include "crypto_lib.h"
#include "network_media.h"
#include "clock.h"
#include "preferences.h"
#include "secure_store.h"
#include "sounds.h"
#include "http_fixture.h"
#include "run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// Only the service origin is set; every other setting keeps its default.
Updates::Settings settingsFor(const QString& webAppUrl)
{
    Updates::Settings settings;
    settings.webAppUrl = webAppUrl;
    return settings;
}

// Sets or removes one environment variable for its own lifetime, then puts back what was there.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, std::optional<QByteArray> value) : name_(name), saved_(qgetenv(name))
    {
        // qgetenv returns an empty array both for an unset variable and for an empty one, so this
        // flag tells the two apart on restore.
        had_ = qEnvironmentVariableIsSet(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (had_)
            qputenv(name_, saved_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    QByteArray saved_;
    bool had_ = false;
};

TEST(CompositionRoot, TheEnvironmentMayNameAnotherServiceOrigin)
{
    const QString compiledIn = defaultWebAppUrl();
    struct Case {
        std::optional<QByteArray> value;
        QString origin;
    };
    // Surrounding spaces and one trailing slash are trimmed. A value that is empty, uses a scheme
    // other than http or https, has no scheme or has no host falls back to the compiled-in origin.
    const Case cases[] = {
        {std::nullopt, compiledIn},
        {"", compiledIn},
        {"http://127.0.0.1:9999", QStringLiteral("http://127.0.0.1:9999")},
        {"  https://chat.example  ", QStringLiteral("https://chat.example")},
        {"https://chat.example/", QStringLiteral("https://chat.example")},
        {"ftp://chat.example", compiledIn},
        {"chat.example", compiledIn},
        {"http://", compiledIn},
    };
    for (const Case& c : cases) {
        // Scoped to one iteration, so each case starts from the variable as it was before the
        // test.
        EnvironmentVariable variable(host::kWebAppUrlVariable, c.value);
        EXPECT_EQ(host::configuredWebAppUrl(), c.origin) << c.value.value_or("(unset)").toStdString();
    }
}

TEST(CompositionRoot, TheDesktopPlatformNamesEveryRealAdapter)
{
    // Port 1 is an address nothing answers on; these Updates are only inspected, never contacted.
    Updates updates(settingsFor(QStringLiteral("http://127.0.0.1:1")));
    const StorePlatform platform = host::desktopPlatform(QStringLiteral("http://127.0.0.1:8471"), updates);
    EXPECT_EQ(platform.webAppUrl, QStringLiteral("http://127.0.0.1:8471"));
    // mustUpdate is expected to be wired to Updates even though nothing has been refused yet.
    EXPECT_TRUE(platform.mustUpdate);
    // Each dynamic_pointer_cast succeeds only when the slot holds that concrete adapter type.
    EXPECT_TRUE(std::dynamic_pointer_cast<SessionFallbackSecureStore>(platform.secureStore));
    EXPECT_TRUE(std::dynamic_pointer_cast<SettingsPreferences>(platform.preferences));
    EXPECT_TRUE(std::dynamic_pointer_cast<SystemClock>(platform.clock));
    EXPECT_TRUE(std::dynamic_pointer_cast<media::NetworkMediaClient>(platform.media));
    EXPECT_TRUE(std::dynamic_pointer_cast<AssetSounds>(platform.sounds));
    EXPECT_TRUE(platform.programs);

    const Updates::Settings settings = host::updateSettings(QStringLiteral("http://127.0.0.1:8471"));
    EXPECT_EQ(settings.webAppUrl, QStringLiteral("http://127.0.0.1:8471"));
    EXPECT_TRUE(settings.installer);
}

// A refusal of this version by the service reaches Updates, which switches
// the client to the update-required screen.
TEST(CompositionRoot, TheServicesRefusalOfThisVersionReachesUpdates)
{
    HttpFixture service;
    // The handler answers 426 with an update_required field only at /api/me, so the expectation
    // below holds only if the store's get of /me reaches that path.
    service.setHandler([](const HttpRequest& request) {
        return request.path() == "/api/me" ? HttpReply::json(426, R"({"error":"old","update_required":"1.09"})")
                                           : HttpReply::text(404, "no");
    });
    Updates updates(settingsFor(service.url()));
    ChatStore store(E2eeFactory{}, host::desktopPlatform(service.url(), updates));

    EXPECT_THROW(runTask(store.api->get(QStringLiteral("/me"))), ApiException);
    // The version named in the 426 body, here 1.09, ends up in Updates.
    EXPECT_EQ(updates.updateRequired, QStringLiteral("1.09"));
}

TEST(CompositionRoot, TheStoreGetsTheEncryptionFactoryWhenTheLibraryLoads)
{
    // Points the library lookup at the build's test folder, where the native library is expected
    // to be found.
    EnvironmentVariable folder(CryptoLib::kFolderVariable, QByteArray(VELMARTH_CORE_TEST_DIR));
    Updates updates(settingsFor(QStringLiteral("http://127.0.0.1:1")));
    std::unique_ptr<ChatStore> store =
        runTask(host::buildStore(host::desktopPlatform(QStringLiteral("http://127.0.0.1:1"), updates)));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->e2eeFactory);
    EXPECT_EQ(store->api->webAppUrl(), QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(store->pendingInvite, std::nullopt);
    // A freshly built store starts in the restoring state, with no invite waiting.
    EXPECT_TRUE(store->restoring);
}

TEST(CompositionRoot, WithoutTheLibraryTheStoreRunsUnencrypted)
{
    QTemporaryDir empty;
    // An empty temporary folder holds no library, so the load fails and the store gets no
    // encryption factory.
    EnvironmentVariable folder(CryptoLib::kFolderVariable, empty.path().toUtf8());
    Updates updates(settingsFor(QStringLiteral("http://127.0.0.1:1")));
    std::unique_ptr<ChatStore> store =
        runTask(host::buildStore(host::desktopPlatform(QStringLiteral("http://127.0.0.1:1"), updates)));
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->e2eeFactory);
}

}  // namespace
}  // namespace velmarth
