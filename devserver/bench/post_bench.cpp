// What a message post costs with a state file, with and without many stored
// attachments: a save must cost what the change costs. Built with
// VELMARTH_BENCH, run by hand: build/release/devserver/devserver_bench
#include "dev_server.h"
#include "secrets.h"
#include "service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace {

using namespace velmarth::devserver;
using Json = nlohmann::ordered_json;

class Client {
public:
    explicit Client(std::string origin) : origin_(std::move(origin)) {}

    Json send(const std::string& method, const std::string& path, const QByteArray& body,
              const char* contentType = "application/json")
    {
        QNetworkRequest req(QUrl(QString::fromStdString(origin_ + path)));
        req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        if (!token_.empty()) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token_));
        if (!device_.empty()) req.setRawHeader("X-Device-Id", QByteArray::fromStdString(device_));
        QNetworkReply* reply = nam_.sendCustomRequest(req, QByteArray::fromStdString(method), body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished()) loop.exec();
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QByteArray out = reply->readAll();
        reply->deleteLater();
        if (status >= 300) throw std::runtime_error(method + " " + path + ": " + std::to_string(status));
        return out.isEmpty() ? Json() : Json::parse(out.toStdString());
    }
    Json post(const std::string& path, const Json& body)
    {
        return send("POST", path, QByteArray::fromStdString(body.dump()));
    }
    Json get(const std::string& path) { return send("GET", path, {}); }

    std::string token_, device_;

private:
    std::string origin_;
    QNetworkAccessManager nam_;
};

void PostMessage(benchmark::State& state)
{
    const int64_t storedMib = state.range(0);
    QTemporaryDir dir;
    Options o;
    o.stateFile = (dir.path() + "/state.json").toStdString();
    o.passwordIterations = 1000;
    DevServer server(o);
    server.start();
    Client c(server.origin());
    std::string invite = server.bootstrapInviteLink().substr(server.bootstrapInviteLink().rfind('/') + 1);
    c.token_ = c.post("/api/auth/register", Json{{"username", "bench"},
                                                 {"password", "correct horse"},
                                                 {"invite", invite},
                                                 {"accept_terms", true}})["token"];
    c.device_ = c.post("/api/devices", Json{{"name", "bench"}})["id"];
    std::string sid = server.service().state().bootstrapServerId;
    std::string channel = c.get("/api/servers/" + sid)["channels"][0]["id"];
    c.post("/api/servers/" + sid + "/mls/init", Json::object());

    const QByteArray image(4 * 1024 * 1024, '\x5a');
    for (int64_t stored = 0; stored < storedMib; stored += 4) {
        std::string ticket = c.post("/api/servers/" + sid + "/images/check",
                                    Json{{"channel_id", channel}, {"image", base64Encode("jpeg")}})["ticket"];
        c.send("POST", "/api/servers/" + sid + "/attachments?ticket=" + ticket + "&channel_id=" + channel, image,
               "application/octet-stream");
    }

    const Json message{{"epoch", 0}, {"channel_id", channel}, {"data", base64Encode(std::string(256, 'm'))}};
    for (auto _ : state) benchmark::DoNotOptimize(c.post("/api/servers/" + sid + "/mls/messages", message));
}
BENCHMARK(PostMessage)->ArgName("stored_mib")->Arg(0)->Arg(100)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
