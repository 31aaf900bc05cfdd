/*
 * Tests Updates and its free functions against a loopback HttpFixture: version comparison,
 * fetching and validating the release manifest, periodic checks, the forced-update state and the
 * download-verify-start-exit sequence. UpdatesTest builds one Updates per test with a fixed clock
 * and a timer hook that only records what it is asked for, so the manifest query and the timer
 * period can be checked exactly and a timer is fired by calling its stored callback.
 * RecordingInstaller writes verify, start and exit as text and can be set to refuse the signature
 * or report the platform unsupported, so every install path runs without launching anything. A raw
 * TCP server that sends its body one byte per tick checks that the manifest time limit covers the
 * whole reply, and a test built off Windows checks the system platform's refusal.
 */
#include "updates.h"

#include "http_fixture.h"
#include "run_task.h"
#include "wait_until.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// By these cases the running version is 1.04 and each part compares as a number: "1.4" and "1.04"
// are equal, "01.005" is 1.5 and so newer, "2" is newer on the major part, and "1.5.7" is newer
// because 5 beats 4 at the minor part.
TEST(IsNewer, ComparesMajorThenMinorAgainst104)
{
    struct Case {
        const char* version;
        bool newer;
    };
    const Case cases[] = {
        {"1.4", false}, {"1.04", false}, {"1.03", false}, {"1.05", true},  {"1.10", true},
        {"2", true},    {"0.99", false}, {"1", false},    {"1.5.7", true}, {"01.005", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isNewer(QString::fromLatin1(c.version)), c.newer) << c.version;
    // Empty strings, letters, a "v" prefix and empty parts all throw instead of comparing as
    // older.
    for (const char* bad : {"", "1.x", "v1.05", "two", "1..5", ".5"})
        EXPECT_THROW(isNewer(QString::fromLatin1(bad)), std::invalid_argument) << bad;
    EXPECT_EQ(versionLabel(QStringLiteral("1.04")), QStringLiteral("v1.04"));
}

// Records the Windows-only steps instead of running them.
struct RecordingInstaller final : InstallerPlatform {
    QString folder;
    // InstallFailuresLandInError resets both flags for each case; verifySignature records the call
    // before it throws, so a refused signature still shows up in calls.
    bool isSupported = true;
    bool signatureValid = true;
    QStringList calls;

    bool supported() const override { return isSupported; }
    QString installerPath(const QString& version) const override
    {
        return folder + QStringLiteral("/VelmarthChat-Setup-") + version + QStringLiteral(".exe");
    }
    void verifySignature(const QString& file) override
    {
        calls << QStringLiteral("verify ") + file;
        if (!signatureValid) throw SignatureError("the installer's signature failed verification");
    }
    void startDetached(const QString& program, const QStringList& arguments) override
    {
        // The arguments are joined into the record so the installer's command-line flags can be
        // compared too.
        calls << QStringLiteral("start ") + program + u' ' + arguments.join(u' ');
    }
    void exitProcess(int code) override { calls << QStringLiteral("exit %1").arg(code); }
};

class UpdatesTest : public ::testing::Test {
protected:
    // Because nowMs is fixed, the manifest target is always /release.json?t=1700000000123;
    // startTimer stores each period and callback in timers and returns a dummy handle.
    UpdatesTest()
    {
        installer->folder = dir.path();
        updates = std::make_unique<Updates>(Updates::Settings{
            .webAppUrl = service.url() + u'/',
            .makerSite = QStringLiteral("https://maker.example"),
            .installer = installer,
            .startTimer =
                [this](std::chrono::milliseconds every, std::function<void()> fire) {
                    timers.push_back({every, std::move(fire)});
                    return std::make_shared<int>(0);
                },
            .nowMs = [] { return int64_t(1'700'000'000'123); },
            .manifestLimit = {},
        });
    }

    // Each call replaces the handler, so the next check sees only the latest manifest; every other
    // path gets 404.
    void serveManifest(QByteArray json)
    {
        service.setHandler([json](const HttpRequest& r) {
            return r.path() == "/release.json" ? HttpReply::json(200, json) : HttpReply::text(404, "no");
        });
    }
    // Members are built in declaration order before the constructor body runs, so service, dir and
    // installer exist when Updates is made, and updates, declared last, is destroyed first.
    HttpFixture service;
    QTemporaryDir dir;
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::unique_ptr<Updates> updates;
};

TEST_F(UpdatesTest, CheckFetchesTheManifestWithoutServiceHeaders)
{
    serveManifest(R"({"version":"1.05","windows":"https://dl.example/setup.exe"})");
    QSignalSpy notified(updates.get(), &Updates::changed);
    runTask(updates->check());
    ASSERT_EQ(service.requests().size(), 1u);
    const HttpRequest& sent = service.requests()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/release.json?t=1700000000123");
    // The manifest request carries none of the service client's headers; header() matches names in
    // any case.
    for (const char* header : {"authorization", "x-app-version", "x-device-id", "content-type"})
        EXPECT_FALSE(sent.header(header)) << header;
    EXPECT_EQ(updates->version, QStringLiteral("1.05"));
    EXPECT_EQ(updates->installerUrl, QStringLiteral("https://dl.example/setup.exe"));
    EXPECT_EQ(notified.size(), 1);

    // changed is emitted only when the version actually differs.
    runTask(updates->check());  // the same version again
    EXPECT_EQ(notified.size(), 1);

    serveManifest(R"({"version":"1.10"})");
    runTask(updates->check());
    EXPECT_EQ(updates->version, QStringLiteral("1.10"));
    // A manifest without "windows" resets installerUrl to nullopt instead of keeping the earlier
    // URL.
    EXPECT_EQ(updates->installerUrl, std::nullopt);
    EXPECT_EQ(notified.size(), 2);
}

TEST_F(UpdatesTest, BadManifestsChangeNothing)
{
    // Each reply fails for a different reason: a non-200 status, a body that isn't JSON, an array,
    // a numeric version, an unparsable version, a version not newer than 1.04, and no version at
    // all.
    const std::pair<int, QByteArray> replies[] = {
        {404, R"({"version":"2.0"})"},
        {200, "not json"},
        {200, R"(["2.0"])"},
        {200, R"({"version":2})"},
        {200, R"({"version":"2.x"})"},
        {200, R"({"version":"1.4"})"},
        {200, R"({})"},
    };
    QSignalSpy notified(updates.get(), &Updates::changed);
    for (const auto& [status, body] : replies) {
        // Queued replies are served before the handler, one per request, so each check gets
        // exactly one of these.
        service.enqueue(HttpReply::json(status, body));
        runTask(updates->check());
        EXPECT_EQ(updates->version, std::nullopt) << body.toStdString();
    }
    service.enqueue(HttpReply::dropConnection());
    runTask(updates->check());
    // None of the failures emits changed, and none escapes check(), since runTask would rethrow
    // it.
    EXPECT_EQ(notified.size(), 0);
}

TEST_F(UpdatesTest, StartChecksAtOnceAndEvery1800Seconds)
{
    serveManifest(R"({"version":"1.04"})");
    // Each check finds a newer release, so the version shows when it ended.
    serveManifest(R"({"version":"1.05"})");
    // start() begins one check right away and asks for a single timer of 1800 s.
    updates->start();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, std::chrono::seconds(1800));
    ASSERT_TRUE(testing::waitUntil([&] { return updates->version == QStringLiteral("1.05"); }));
    EXPECT_EQ(service.requests().size(), 1u);

    serveManifest(R"({"version":"1.06"})");
    // A second start() checks again at once but adds no timer.
    updates->start();  // no second timer
    EXPECT_EQ(timers.size(), 1u);
    ASSERT_TRUE(testing::waitUntil([&] { return updates->version == QStringLiteral("1.06"); }));
    EXPECT_EQ(service.requests().size(), 2u);

    serveManifest(R"({"version":"1.07"})");
    // Calling the recorded callback acts as the timer firing and starts the third check.
    timers[0].second();
    ASSERT_TRUE(testing::waitUntil([&] { return updates->version == QStringLiteral("1.07"); }));
    EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(UpdatesTest, OnlyTheFirstRefusalCounts)
{
    serveManifest(R"({"version":"1.04"})");
    QSignalSpy notified(updates.get(), &Updates::changed);
    // A refusal that names no version records "?" and emits changed once.
    updates->mustUpdate(std::nullopt);
    EXPECT_EQ(updates->updateRequired, QStringLiteral("?"));
    EXPECT_EQ(notified.size(), 1);
    // The refusal starts a check.
    ASSERT_TRUE(testing::waitUntil([&] { return !service.requests().empty(); }));
    EXPECT_EQ(service.requests().size(), 1u);

    // Once one refusal is recorded, later refusals change neither updateRequired nor the signal
    // count, even when they name a version.
    updates->mustUpdate(QStringLiteral("1.07"));
    EXPECT_EQ(updates->updateRequired, QStringLiteral("?"));
    EXPECT_EQ(notified.size(), 1);

    UpdateRequiredContent content = updateRequiredContent(*updates);
    EXPECT_EQ(content.title, QStringLiteral("Update required"));
    EXPECT_EQ(content.line, QStringLiteral("Velmarth Chat v? is out. This is v1.04, which can't connect anymore."));
    EXPECT_EQ(content.buttonLabel, QStringLiteral("update to v?"));
    EXPECT_FALSE(content.spinner);

    runTask(updates->install());  // nothing known to install yet
    EXPECT_FALSE(updates->installing);
    EXPECT_EQ(updates->error, std::nullopt);
    EXPECT_TRUE(installer->calls.isEmpty());

    // After a check, the text shows the manifest's 1.06 even though updateRequired is still "?".
    serveManifest(R"({"version":"1.06"})");
    runTask(updates->check());
    content = updateRequiredContent(*updates);
    EXPECT_EQ(content.line, QStringLiteral("Velmarth Chat v1.06 is out. This is v1.04, which can't connect anymore."));
    EXPECT_EQ(content.buttonLabel, QStringLiteral("update to v1.06"));
}

TEST_F(UpdatesTest, InstallDownloadsVerifiesStartsAndExits)
{
    service.setHandler([](const HttpRequest& r) {
        if (r.path() == "/release.json") return HttpReply::json(200, R"({"version":"1.05","windows":"/dl/setup.exe"})");
        if (r.path() == "/dl/setup.exe") return HttpReply::text(200, "MZ installer bytes", "application/octet-stream");
        return HttpReply::text(404, "no");
    });
    runTask(updates->check());
    // The test points installerUrl at the fixture's absolute URL for the download.
    updates->installerUrl = service.url() + QStringLiteral("/dl/setup.exe");
    runTask(updates->install());

    const QString path = dir.path() + QStringLiteral("/VelmarthChat-Setup-1.05.exe");
    // The steps run in this order: verify the downloaded file, start it with the silent-install
    // flags, then exit with 0.
    EXPECT_EQ(installer->calls,
              QStringList({QStringLiteral("verify ") + path,
                           QStringLiteral("start ") + path
                               + QStringLiteral(" /SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /RELAUNCH"),
                           QStringLiteral("exit 0")}));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "MZ installer bytes");
    EXPECT_EQ(updates->error, std::nullopt);
    EXPECT_TRUE(updates->installing);  // the process is ending
}

TEST_F(UpdatesTest, InstallFailuresLandInError)
{
    struct Case {
        const char* name;
        std::optional<QString> url;
        bool supported;
        bool signatureValid;
        QString error;
        QStringList calls;
    };
    const QString base = service.url();
    // An unsupported platform or a missing URL fails before any download with the maker-site
    // message; a 404 fails in the download before verify; a refused signature fails after verify,
    // so only the verify line is recorded.
    const Case cases[] = {
        {"no installer in the manifest",
         std::nullopt,
         true,
         true,
         QStringLiteral("Couldn't update: Unsupported operation: Get the new version from https://maker.example"),
         {}},
        {"platform without an installer",
         base + QStringLiteral("/dl/setup.exe"),
         false,
         true,
         QStringLiteral("Couldn't update: Unsupported operation: Get the new version from https://maker.example"),
         {}},
        {"download answered 404",
         base + QStringLiteral("/dl/missing.exe"),
         true,
         true,
         QStringLiteral("Couldn't update: HttpException: download failed (404)"),
         {}},
        {"signature refused",
         base + QStringLiteral("/dl/setup.exe"),
         true,
         false,
         QStringLiteral("Couldn't update: the installer's signature failed verification"),
         {QStringLiteral("verify ") + dir.path() + QStringLiteral("/VelmarthChat-Setup-1.05.exe")}},
    };
    service.setHandler([](const HttpRequest& r) {
        return r.path() == "/dl/setup.exe" ? HttpReply::text(200, "MZ") : HttpReply::text(404, "no");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installer->calls.clear();
        installer->isSupported = c.supported;
        installer->signatureValid = c.signatureValid;
        // version and installerUrl are set directly, without check(), so every case starts from
        // the same state.
        updates->version = QStringLiteral("1.05");
        updates->installerUrl = c.url;
        // The spy is made inside the loop so that it counts only this case's install.
        QSignalSpy notified(updates.get(), &Updates::changed);
        runTask(updates->install());
        EXPECT_EQ(updates->error, c.error);
        EXPECT_FALSE(updates->installing);
        EXPECT_EQ(notified.size(), 2);  // installing, then failed
        EXPECT_EQ(installer->calls, c.calls);
    }
}

TEST_F(UpdatesTest, ASecondInstallWhileOneRunsDoesNothing)
{
    service.setHandler([](const HttpRequest&) { return HttpReply::text(404, "no"); });
    updates->version = QStringLiteral("1.05");
    updates->installerUrl = service.url() + QStringLiteral("/dl/setup.exe");
    // Calling install() runs it up to its first suspension, so installing is already true before
    // the task is awaited.
    QCoro::Task<void> first = updates->install();
    EXPECT_TRUE(updates->installing);
    // While the first install runs, a second one returns at once without sending a request.
    runTask(updates->install());
    runTask(std::move(first));
    EXPECT_EQ(service.requests().size(), 1u);
    // The first install still finishes and records the 404 from its download.
    EXPECT_EQ(updates->error, QStringLiteral("Couldn't update: HttpException: download failed (404)"));
}

TEST_F(UpdatesTest, AManifestVersionNeverChangesTheInstallerPath)
{
    // A version containing "/" and ".." is rejected before any download or platform call, and the
    // error still begins with "Couldn't update: ".
    updates->version = QStringLiteral("1.5./../../evil");
    updates->installerUrl = service.url() + QStringLiteral("/dl/setup.exe");
    runTask(updates->install());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(installer->calls.isEmpty());
    ASSERT_TRUE(updates->error);
    EXPECT_TRUE(updates->error->startsWith(QStringLiteral("Couldn't update: ")));
}

// Answers every request with the headers at once and then the body one byte
// per tick, so the connection is never idle for long but the whole reply
// takes ticks × body length.
class DribblingServer {
public:
    DribblingServer(QByteArray body, std::chrono::milliseconds tick) : body_(std::move(body))
    {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this, tick] {
            QTcpSocket* socket = server_.nextPendingConnection();
            auto* timer = new QTimer(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, timer, tick] {
                request_ += socket->readAll();
                // The server answers only once the request headers are complete; the active timer
                // keeps a later readyRead from sending the headers a second time.
                if (!request_.contains("\r\n\r\n") || timer->isActive()) return;
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: "
                              + QByteArray::number(body_.size()) + "\r\n\r\n");
                timer->start(tick);
            });
            QObject::connect(timer, &QTimer::timeout, [this, socket, timer] {
                // Sending stops after the last byte or once the client has gone, which leaves
                // sent() below total() when the client cut the reply off.
                if (sent_ == body_.size() || socket->state() != QAbstractSocket::ConnectedState) {
                    timer->stop();
                    return;
                }
                socket->write(body_.mid(sent_++, 1));
            });
            // deleteLater also removes the timer, which is the socket's child.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    qsizetype sent() const { return sent_; }
    qsizetype total() const { return body_.size(); }

private:
    QTcpServer server_;
    QByteArray body_;
    QByteArray request_;
    qsizetype sent_ = 0;
};

TEST(UpdatesManifestLimit, TheLimitCoversTheWholeRequestNotJustIdleTime)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds tick;
        int padding;  // spaces after the manifest, dribbled too
        bool cutOff;
    };
    // The in-time body is 18 bytes at 10 ms each, about 180 ms; the dribbled one is 118 bytes at
    // 40 ms each, about 4.7 s against a limit of 400 ms.
    const Case cases[] = {
        // Complete well inside the limit: read as usual.
        {"in time", Updates::kManifestLimit, std::chrono::milliseconds(10), 0, false},
        // Never idle for a tick, yet far longer than the limit in total; the
        // manifest itself has arrived when the limit strikes, the reply has not.
        {"dribbled", std::chrono::milliseconds(400), std::chrono::milliseconds(40), 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DribblingServer service(QByteArray(R"({"version":"1.05"})") + QByteArray(c.padding, ' '), c.tick);
        Updates::Settings settings;
        settings.webAppUrl = service.url();
        settings.installer = std::make_shared<RecordingInstaller>();
        settings.manifestLimit = c.limit;
        Updates updates(std::move(settings));
        // A check that ignored its limit would still finish well within 30 s here and then fail on
        // the version and byte-count checks.
        runTask(updates.check(), std::chrono::seconds(30));
        if (c.cutOff) {
            EXPECT_LT(service.sent(), service.total());
            EXPECT_EQ(updates.version, std::nullopt);
        } else {
            EXPECT_EQ(service.sent(), service.total());
            EXPECT_EQ(updates.version, QStringLiteral("1.05"));
        }
    }
}

#ifndef _WIN32
TEST(SystemInstaller, SendsUsersToTheWebSiteOffWindows)
{
    QNetworkAccessManager http;
    // Off Windows the system platform reports unsupported, and install() throws
    // UnsupportedOperation naming the site given in InstallSettings.
    const auto platform = systemInstallerPlatform();
    EXPECT_FALSE(platform->supported());
    try {
        runTask(install(http, *platform, InstallSettings{QStringLiteral("https://maker.example")},
                        QStringLiteral("1.05"), QStringLiteral("http://127.0.0.1:1/setup.exe")));
        ADD_FAILURE() << "installed";
    } catch (const UnsupportedOperation& e) {
        EXPECT_STREQ(e.what(), "Unsupported operation: Get the new version from https://maker.example");
    }
}
#endif

}  // namespace
}  // namespace velmarth
