// The program itself, started through the reusable child-process fixture.
#include "devserver_process.h"
#include "test_client.h"

#include <QNetworkReply>
#include <QProcess>

namespace velmarth::devserver::test {
namespace {

using testing::DevServerProcess;

Reply get(QNetworkAccessManager& nam, const QUrl& url)
{
    QNetworkReply* reply = nam.get(QNetworkRequest(url));
    EXPECT_TRUE(waitUntil([reply] { return reply->isFinished(); }, 10000));
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll().toStdString();
    reply->deleteLater();
    return out;
}

TEST(DevServerProcessTest, StartsOnAFreePortAndPrintsTheBootstrapInvite)
{
    DevServerProcess server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    EXPECT_NE(server.port(), 0);
    EXPECT_TRUE(server.inviteLink().startsWith(server.origin().toString() + "/#/invite/"));
    EXPECT_GE(server.inviteToken().size(), 20);

    QNetworkAccessManager nam;
    Reply release = get(nam, QUrl(server.origin().toString() + "/release.json"));
    EXPECT_EQ(release.status, 200);
    EXPECT_EQ(release.json()["version"], "1.04");
    EXPECT_EQ(get(nam, QUrl(server.apiUrl().toString() + "/me")).status, 401);

    server.stop();
    EXPECT_FALSE(server.running());
}

TEST(DevServerProcessTest, RefusesUnknownOptions)
{
    QProcess p;
    p.start(QStringLiteral(VELMARTH_DEVSERVER_BINARY), {"--bogus"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("unknown option --bogus"));
}

} // namespace
} // namespace velmarth::devserver::test
