// Starts the real program the way a user does, against a local service, in a
// throw-away home: it must come up, restore the saved session, register this
// device with the service, stay up, send a second start away, and end
// cleanly when asked to.

#include "devserver_process.h"

#include "wait_until.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velmarth {
namespace {

using devserver::testing::DevServerProcess;
using testing::waitUntil;

// One request to the service, waited for; the reply's JSON object.
QJsonObject call(QNetworkAccessManager& http, const QString& method, const QUrl& url, const QByteArray& token,
                 const QJsonObject& body = {})
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token);
    QNetworkReply* reply = method == u"GET" ? http.get(request) : http.post(request, QJsonDocument(body).toJson());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

// The service's devices of one user, from its state database.
int devicesOf(const QString& stateFile, const QString& userId)
{
    sqlite3* db = nullptr;
    int count = 0;
    if (sqlite3_open_v2(stateFile.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM devices WHERE user_id = ?", -1, &query, nullptr)
            == SQLITE_OK) {
            const QByteArray id = userId.toUtf8();
            sqlite3_bind_text(query, 1, id.constData(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(query) == SQLITE_ROW) count = sqlite3_column_int(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return count;
}

// Lines a healthy start-up and shutdown never print.
const char* const kBadSigns[] = {
    "Running without end-to-end encryption",
    "QObject::",
    "QWidget::",
    "QSocketNotifier",
    "QThread:",
    "Fatal",
    "terminate called",
    "Segmentation",
    "AddressSanitizer",
    "runtime error",
};

TEST(Startup, TheProgramRestoresTheSessionStaysUpAndQuitsOnSigterm)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString stateFile = folder.filePath("service-state.json");
    DevServerProcess::Config config;
    config.stateFile = stateFile;
    DevServerProcess server(config);
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    // The first account, as the sign-in screen would create it.
    QNetworkAccessManager http;
    const QString api = server.apiUrl().toString();
    const QJsonObject registered = call(
        http, "POST", QUrl(api + "/auth/register"), {},
        {{"username", "ann"}, {"password", "correct horse"}, {"invite", server.inviteToken()}, {"accept_terms", true}});
    const QByteArray token = registered.value("token").toString().toUtf8();
    ASSERT_FALSE(token.isEmpty());
    const QString userId = call(http, "GET", QUrl(api + "/me"), token).value("id").toString();
    ASSERT_FALSE(userId.isEmpty());
    ASSERT_EQ(devicesOf(stateFile, userId), 0);

    // A throw-away home whose settings hold the session as an older
    // installation left it, and no keystore: a session bus of its own that
    // answers no provider is there. Nothing of the real user's is read or
    // written.
    const QString home = folder.filePath("home");
    for (const char* sub : {"config", "data", "cache", "runtime"}) ASSERT_TRUE(QDir().mkpath(home + '/' + sub));
    const QString busConfig = home + "/bus.conf";
    {
        QFile conf(busConfig);
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("<busconfig><type>session</type><listen>unix:path=" + home.toUtf8()
                   + "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                     "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>");
    }
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + busConfig});
    ASSERT_TRUE(bus.waitForStarted(10000)) << bus.errorString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(home + "/bus"); }, std::chrono::seconds(10)));
    QFile::setPermissions(home + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString settingsFile = home + "/config/Velmarth/Velmarth Chat.conf";
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue("session_token", QString::fromUtf8(token));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VELMARTH_CORE_DIR", "SESSION_MANAGER"})
        environment.remove(name);
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CACHE_HOME", home + "/cache");
    environment.insert("XDG_RUNTIME_DIR", home + "/runtime");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/bus");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("VELMARTH_WEB_APP_URL", server.origin().toString());

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(home);  // the native library must be found beside the program
    program.start(QStringLiteral(VELMARTH_CHAT_BINARY), {});
    ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();

    // Restored from the settings it names itself by, against the configured
    // service, with the native library loaded: the device registers.
    const bool registeredDevice =
        waitUntil([&] { return devicesOf(stateFile, userId) == 1; }, std::chrono::seconds(30));
    const bool stillUp =
        registeredDevice
        && !waitUntil([&] { return program.state() != QProcess::Running; }, std::chrono::milliseconds(1000));
    EXPECT_TRUE(registeredDevice);
    EXPECT_TRUE(stillUp);
    EXPECT_FALSE(QSettings(settingsFile, QSettings::IniFormat).contains("session_token"));

    // A second start in the same session brings the first forward and ends
    // at once, without a session or a device of its own.
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(home);
    second.start(QStringLiteral(VELMARTH_CHAT_BINARY), {});
    ASSERT_TRUE(second.waitForStarted(10000)) << second.errorString().toStdString();
    const bool secondEnded = second.waitForFinished(15000);
    if (!secondEnded) {
        second.kill();
        second.waitForFinished(5000);
    }
    const QString secondErrors = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(secondEnded);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << secondErrors.toStdString();
    EXPECT_EQ(second.exitCode(), 0) << secondErrors.toStdString();
    for (const char* sign : kBadSigns)
        EXPECT_FALSE(secondErrors.contains(QLatin1String(sign))) << sign << " in:\n" << secondErrors.toStdString();
    EXPECT_FALSE(waitUntil([&] { return program.state() != QProcess::Running; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(devicesOf(stateFile, userId), 1);

    program.terminate();
    const bool ended = program.waitForFinished(15000);
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(ended);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << errors.toStdString();
    for (const char* sign : kBadSigns)
        EXPECT_FALSE(errors.contains(QLatin1String(sign))) << sign << " in:\n" << errors.toStdString();
}

}  // namespace
}  // namespace velmarth
