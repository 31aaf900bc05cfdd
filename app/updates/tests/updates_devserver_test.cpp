// Against the local service: its release manifest, and its refusal of this
// version reaching Updates through the service client.
#include "updates.h"

#include "api.h"
#include "devserver_process.h"
#include "http_fixture.h"
#include "run_task.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using devserver::testing::DevServerProcess;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// Records each platform step as one line of text in calls, so a test compares the whole sequence
// at once; installerPath puts the download inside folder and names it after the version.
struct RecordingInstaller final : InstallerPlatform {
    QString folder;
    QStringList calls;
    bool supported() const override { return true; }
    QString installerPath(const QString& version) const override
    {
        return folder + QStringLiteral("/VelmarthChat-Setup-") + version + QStringLiteral(".exe");
    }
    void verifySignature(const QString& file) override { calls << QStringLiteral("verify ") + file; }
    void startDetached(const QString& program, const QStringList&) override
    {
        calls << QStringLiteral("start ") + program;
    }
    void exitProcess(int code) override { calls << QStringLiteral("exit %1").arg(code); }
};

// Each test starts its own service and gives it the release and version rules as command-line
// arguments.
DevServerProcess::Config withArgs(QStringList args)
{
    DevServerProcess::Config config;
    config.testHooks = false;
    config.extraArgs = std::move(args);
    return config;
}

// The startTimer callback never calls fire and returns a dummy handle, so the service is reached
// only by the explicit check() and install() calls in each test.
std::unique_ptr<Updates> updatesFor(const DevServerProcess& server, std::shared_ptr<InstallerPlatform> installer)
{
    return std::make_unique<Updates>(Updates::Settings{
        .webAppUrl = server.origin().toString(),
        .makerSite = QStringLiteral("https://maker.example"),
        .installer = std::move(installer),
        .startTimer = [](std::chrono::milliseconds, std::function<void()>) { return std::make_shared<int>(0); },
        .nowMs = {},
        .manifestLimit = {},
    });
}

TEST(UpdatesAgainstDevServer, NewerReleaseIsDownloadedAndStarted)
{
    HttpFixture downloads;
    downloads.setHandler([](const HttpRequest& r) {
        return r.path() == "/setup.exe" ? HttpReply::text(200, "MZ", "application/octet-stream")
                                        : HttpReply::text(404, "no");
    });
    // The service's manifest offers 1.06 with a Windows URL on the local fixture, which serves
    // "MZ" at /setup.exe and 404 at any other path.
    DevServerProcess server(
        withArgs({QStringLiteral("--release-version"), QStringLiteral("1.06"), QStringLiteral("--release-windows-url"),
                  downloads.url() + QStringLiteral("/setup.exe")}));
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QTemporaryDir dir;
    auto installer = std::make_shared<RecordingInstaller>();
    installer->folder = dir.path();
    auto updates = updatesFor(server, installer);

    // 1.06 counts as newer, so check() fills version and installerUrl from the manifest exactly as
    // the service sent them.
    runTask(updates->check());
    EXPECT_EQ(updates->version, QStringLiteral("1.06"));
    EXPECT_EQ(updates->installerUrl, downloads.url() + QStringLiteral("/setup.exe"));

    // install() downloads into the recorder's folder and then verifies, starts and exits in that
    // order; the expected path shows that the file name comes from installerPath with the manifest
    // version.
    runTask(updates->install());
    const QString path = dir.path() + QStringLiteral("/VelmarthChat-Setup-1.06.exe");
    EXPECT_EQ(installer->calls, QStringList({QStringLiteral("verify ") + path, QStringLiteral("start ") + path,
                                             QStringLiteral("exit 0")}));
}

// With no release arguments the manifest's release is not newer than this client, so version stays
// unset.
TEST(UpdatesAgainstDevServer, TheCurrentReleaseIsNoNews)
{
    DevServerProcess server(withArgs({}));
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    auto updates = updatesFor(server, std::make_shared<RecordingInstaller>());
    runTask(updates->check());
    EXPECT_EQ(updates->version, std::nullopt);

    // With no version known, install() returns without an error and without calling the installer.
    runTask(updates->install());  // nothing to install
    EXPECT_EQ(updates->error, std::nullopt);
}

// A minimum of 1.05 makes the service refuse this client (1.04) with status 426, and its manifest
// offers 1.05 with no Windows URL.
TEST(UpdatesAgainstDevServer, ARefusedVersionRequiresTheUpdate)
{
    DevServerProcess server(withArgs({QStringLiteral("--min-version"), QStringLiteral("1.05"),
                                      QStringLiteral("--release-version"), QStringLiteral("1.05")}));
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    auto updates = updatesFor(server, std::make_shared<RecordingInstaller>());
    QNetworkAccessManager http;
    // The callback passes the version the service demands on to mustUpdate; after the refused call
    // below, updateRequired holds "1.05".
    ApiClient api(http, server.origin().toString(), [&](const std::optional<QString>& v) { updates->mustUpdate(v); });

    // The request must fail; reaching ADD_FAILURE means the service accepted this version.
    try {
        runTask(api.get(QStringLiteral("/me")));
        ADD_FAILURE() << "the service accepted version 1.04";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 426);
    }
    EXPECT_EQ(updates->updateRequired, QStringLiteral("1.05"));
    runTask(updates->check());
    EXPECT_EQ(updates->version, QStringLiteral("1.05"));
    // The label is built from the checked version and prefixed with "v".
    EXPECT_EQ(updateRequiredContent(*updates).buttonLabel, QStringLiteral("update to v1.05"));
    // No installer in the manifest: the user is sent to the web site.
    runTask(updates->install());
    // install() catches the UnsupportedOperation itself and stores "Couldn't update: " plus its
    // message in error, so runTask does not rethrow anything.
    EXPECT_EQ(updates->error,
              QStringLiteral("Couldn't update: Unsupported operation: Get the new version from https://maker.example"));
}

}  // namespace
}  // namespace velmarth
