// The program itself, started through the reusable child-process fixture.
#include "devserver_process.h"
#include "test_client.h"

#include <QNetworkReply>
#include <QWebSocket>
#include <QProcess>

namespace velmarth::devserver::test {
namespace {

using testing::DevServerProcess;

// Shorthand for a GET with no body, token or device, so the reply depends only on the URL.
Reply get(QNetworkAccessManager& nam, const QUrl& url) { return sendTo(nam, "GET", url); }

TEST(DevServerProcessTest, StartsOnAFreePortAndPrintsTheBootstrapInvite)
{
    DevServerProcess server;
    // start() runs the binary as a child process; when it fails, error() gives the reason and the
    // assertion prints it.
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    EXPECT_NE(server.port(), 0);
    // The invite link must begin with the origin the process was given, so the port picked at
    // start appears in the printed link.
    EXPECT_TRUE(server.inviteLink().startsWith(server.origin().toString() + "/#/invite/"));
    EXPECT_GE(server.inviteToken().size(), 20);

    QNetworkAccessManager nam;
    Reply release = get(nam, QUrl(server.origin().toString() + "/release.json"));
    EXPECT_EQ(release.status, 200);
    EXPECT_EQ(release.json()["version"], "1.04");
    // A call to /me without a session token is refused, so the new process lets nobody in before
    // registration.
    EXPECT_EQ(get(nam, QUrl(server.apiUrl().toString() + "/me")).status, 401);

    server.stop();
    // After stop() the fixture no longer counts the child as running.
    EXPECT_FALSE(server.running());
}

TEST(DevServerProcessTest, VoiceTokensLeadToItsOwnRelay)
{
    DevServerProcess server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QNetworkAccessManager nam;
    QString api = server.apiUrl().toString();
    // Registration is possible only with the bootstrap invite token read from the process's
    // output; the reply's token is then sent with each later call.
    Reply reg = sendTo(nam, "POST", QUrl(api + "/auth/register"),
                       Json{{"username", "ann"},
                            {"password", "correct horse"},
                            {"invite", server.inviteToken().toStdString()},
                            {"accept_terms", true}});
    ASSERT_EQ(reg.status, 200) << reg.body;
    std::string token = reg.json()["token"];
    std::string userId = sendTo(nam, "GET", QUrl(api + "/me"), nullptr, token).json()["id"];
    // The device id is sent as the last argument of the voice-token request, and the joined
    // identity checked below is built from it.
    std::string device = sendTo(nam, "POST", QUrl(api + "/devices"), Json{{"name", "Windows PC"}}, token).json()["id"];
    Json servers = sendTo(nam, "GET", QUrl(api + "/servers"), nullptr, token).json();
    ASSERT_EQ(servers.size(), 1u);
    std::string sid = servers[0]["id"];
    // The second channel of the only server is the voice channel here.
    std::string voice = sendTo(nam, "GET", QUrl(api + "/servers/" + QString::fromStdString(sid)), nullptr, token)
                            .json()["channels"][1]["id"];
    Reply grant = sendTo(nam, "POST",
                         QUrl(api + "/servers/" + QString::fromStdString(sid) + "/channels/"
                              + QString::fromStdString(voice) + "/voice-token"),
                         Json::object(), token, device);
    ASSERT_EQ(grant.status, 200) << grant.body;
    // The relay URL points back at the same port under /media, so the relay runs inside this same
    // process.
    EXPECT_EQ(grant.json()["url"], "ws://127.0.0.1:" + std::to_string(server.port()) + "/media");

    QWebSocket ws;
    std::optional<Json> answer;
    QObject::connect(&ws, &QWebSocket::textMessageReceived,
                     [&](const QString& t) { answer = Json::parse(t.toStdString(), nullptr, false); });
    // The join is sent only once the handshake has finished.
    QObject::connect(&ws, &QWebSocket::connected, [&] {
        ws.sendTextMessage(QString::fromStdString(Json{{"type", "join"}, {"token", grant.json()["token"]}}.dump()));
    });
    ws.open(QUrl(QString::fromStdString(grant.json()["url"].get<std::string>())));
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 10000));
    EXPECT_EQ((*answer)["type"], "joined");
    // The relay identity is the user id and the device id joined by a slash.
    EXPECT_EQ((*answer)["identity"], userId + "/" + device);
    // The voice list of the server reports the open socket as one participant.
    Json seats = sendTo(nam, "GET", QUrl(api + "/servers/" + QString::fromStdString(sid) + "/voice"), nullptr, token)
                     .json()[0]["participants"];
    EXPECT_EQ(seats.size(), 1u);
    ws.abort();
}

TEST(DevServerProcessTest, RefusesUnknownOptions)
{
    QProcess p;
    // The binary's path comes from a build-time macro. An unknown flag must end the process within
    // 10 seconds with exit code 2 and name the flag on stderr.
    p.start(QStringLiteral(VELMARTH_DEVSERVER_BINARY), {"--bogus"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("unknown option --bogus"));
}

}  // namespace
}  // namespace velmarth::devserver::test
