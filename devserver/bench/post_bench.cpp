// What the service's state costs: posting a message, reading a page of the
// group log and starting up, with 0 and with 100,000 messages held, and a
// post with many stored attachments. Built with VELMARTH_BENCH, run by hand:
// build/release/devserver/devserver_bench
#include "dev_server.h"
#include "secrets.h"
#include "service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace velmarth::devserver;
using Json = nlohmann::ordered_json;

// Sends blocking HTTP requests for the bench: each request runs a local event loop until the reply
// finishes, with the bearer token and device id attached when set.
class Client {
public:
    explicit Client(std::string origin) : origin_(std::move(origin)) {}

    Json send(const std::string& method, const std::string& path, const QByteArray& body,
              const char* contentType = "application/json")
    {
        QByteArray out = raw(method, path, body, contentType);
        // An empty answer body becomes a null Json instead of a parse error.
        return out.isEmpty() ? Json() : Json::parse(out.toStdString());
    }
    // The answer's bytes, unread.
    QByteArray raw(const std::string& method, const std::string& path, const QByteArray& body,
                   const char* contentType = "application/json")
    {
        QNetworkRequest req(QUrl(QString::fromStdString(origin_ + path)));
        req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        if (!token_.empty()) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token_));
        if (!device_.empty()) req.setRawHeader("X-Device-Id", QByteArray::fromStdString(device_));
        QNetworkReply* reply = nam_.sendCustomRequest(req, QByteArray::fromStdString(method), body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished will not emit finished again, so the loop runs only
        // when it has not.
        if (!reply->isFinished()) loop.exec();
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QByteArray out = reply->readAll();
        reply->deleteLater();
        // Any status of 300 or more aborts the benchmark with the method, path and status; the
        // reply has already been scheduled for deletion by then.
        if (status >= 300) throw std::runtime_error(method + " " + path + ": " + std::to_string(status));
        return out;
    }
    Json post(const std::string& path, const Json& body)
    {
        return send("POST", path, QByteArray::fromStdString(body.dump()));
    }
    Json get(const std::string& path) { return send("GET", path, {}); }

    // Public so HeldState::client can fill them; an empty value leaves its header out.
    std::string token_, device_;

private:
    std::string origin_;
    QNetworkAccessManager nam_;
};

// A 256-byte message in base64, the payload of every posted message and every held log entry.
const std::string kMessage = base64Encode(std::string(256, 'm'));

// Runs `once` for each iteration and reports the median time as well.
template <typename F>
void timed(benchmark::State& state, F once)
{
    // Each iteration's time in milliseconds, sorted afterwards to pick the median.
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        once();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 50 iterations the median is entry 25 of the sorted list, the 26th fastest; no
    // iterations report 0.
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

// A state file of the JSON format with one user, their device and an
// encrypted server whose log holds `messages` entries.
struct HeldState {
    QTemporaryDir dir;
    Options options;
    std::string token = newToken();
    std::string userId = newId(), deviceId = newId(), serverId = newId(), channelId = newId();

    // Writes the state file directly: a format 2 document with one admin user, a session keyed by
    // the token's digest, one device and one encrypted server.
    explicit HeldState(int64_t messages)
    {
        options.stateFile = (dir.path() + "/state.json").toStdString();
        options.passwordIterations = 1000;
        const std::string at = "2026-01-01T00:00:00.000Z";
        Json log = Json::array();
        // For 100000 messages this writes entries with seq 1 to 100000, and nextSeq becomes
        // 100001.
        for (int64_t seq = 1; seq <= messages; ++seq)
            log.push_back(Json{{"seq", seq},
                               {"kind", "application"},
                               {"epoch", 0},
                               {"channelId", channelId},
                               {"senderDeviceId", deviceId},
                               {"data", kMessage},
                               {"createdAt", at}});
        Json server{
            {"id", serverId},
            {"name", "Bench"},
            {"ownerId", userId},
            {"encrypted", true},
            {"isDm", false},
            {"members",
             Json::array({Json{{"userId", userId}, {"role", "owner"}, {"status", "active"}, {"joinedAt", at}}})},
            {"categories", Json::array()},
            {"channels", Json::array({Json{{"id", channelId},
                                           {"categoryId", ""},
                                           {"name", "general"},
                                           {"kind", "text"},
                                           {"position", 0},
                                           {"retentionSeconds", nullptr},
                                           {"isProtected", false}}})},
            {"mlsInit", true},
            {"epoch", 0},
            {"groupInfo", nullptr},
            {"groupDevices", Json::array({deviceId})},
            {"staleDevices", Json::array()},
            {"log", std::move(log)},
            {"nextSeq", messages + 1},
            {"presence", Json::object()},
            {"music", Json::object()}};
        Json state{
            {"format", 2},
            {"users", Json::array({Json{{"id", userId},
                                        {"username", "bench"},
                                        {"password", Json{{"salt", ""}, {"hash", ""}, {"iterations", 1}}},
                                        {"isAdmin", true},
                                        {"createdAt", at}}})},
            {"sessions", Json{{tokenDigest(token), userId}}},
            {"devices",
             Json{{deviceId,
                   Json{{"id", deviceId}, {"userId", userId}, {"name", "bench"}, {"keyPackages", Json::array()}}}}},
            {"servers", Json::array({std::move(server)})},
            {"welcomes", Json::array()},
            {"invites", Json::array()},
            {"reports", Json::array()},
            {"suggestions", Json::array()},
            {"attachments", Json::object()},
            {"standings", Json::object()},
            {"changelog_claims", Json::array()},
            {"bootstrap_server_id", serverId}};
        QFile f(QString::fromStdString(options.stateFile));
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("can't write the state file");
        f.write(QByteArray::fromStdString(state.dump()));
        f.close();
        // Whatever a first start does with the file once is not start-up.
        DevServer(options).start();
    }

    // Gives a client that sends requests as the held user's device to a started server's origin.
    std::unique_ptr<Client> client(const DevServer& server) const
    {
        auto c = std::make_unique<Client>(server.origin());
        c->token_ = token;
        c->device_ = deviceId;
        return c;
    }
    std::string messagesPath() const { return "/api/servers/" + serverId + "/mls/messages"; }
};

// The state and server are built outside the timed loop; each timed step is one post of kMessage
// to the channel at epoch 0.
void PostMessage(benchmark::State& state)
{
    HeldState held(state.range(0));
    DevServer server(held.options);
    server.start();
    auto c = held.client(server);
    const Json message{{"epoch", 0}, {"channel_id", held.channelId}, {"data", kMessage}};
    timed(state, [&] { benchmark::DoNotOptimize(c->post(held.messagesPath(), message)); });
}
// Runs 50 posts against an empty log and 50 against a log of 100,000 entries.
BENCHMARK(PostMessage)->ArgName("held_messages")->Arg(0)->Arg(100000)->Iterations(50)->Unit(benchmark::kMillisecond);

// A page of 200 entries: the oldest (after=0) or the newest.
void ReadLogPage(benchmark::State& state)
{
    const int64_t messages = 100000;
    HeldState held(messages);
    DevServer server(held.options);
    server.start();
    auto c = held.client(server);
    // The newest page asks for entries after 99,800 and the oldest after 0; both are expected to
    // give 200 entries.
    std::string path = held.messagesPath() + "?after=" + std::to_string(state.range(0) ? messages - 200 : 0);
    QByteArray page;
    // Only the last page is kept, and it is checked once after timing.
    timed(state, [&] { page = c->raw("GET", path, {}); });
    // What the service answers is timed, not the bench's reading of it.
    size_t entries = Json::parse(page.toStdString()).size();
    if (entries != 200) throw std::runtime_error("a page of " + std::to_string(entries));
}
BENCHMARK(ReadLogPage)->ArgName("newest")->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// Each iteration constructs and starts a server on the same state file.
void StartUp(benchmark::State& state)
{
    HeldState held(state.range(0));
    for (auto _ : state) {
        auto server = std::make_unique<DevServer>(held.options);
        server->start();
        // The pause keeps the server's destruction out of the measured time.
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(StartUp)->ArgName("held_messages")->Arg(0)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond);

// Attachment bytes are files of their own: many of them cost a post nothing.
void PostMessageWithAttachments(benchmark::State& state)
{
    // The argument is the number of MiB to store before timing.
    const int64_t storedMib = state.range(0);
    HeldState held(0);
    DevServer server(held.options);
    server.start();
    auto c = held.client(server);
    const QByteArray image(4 * 1024 * 1024, '\x5a');
    const std::string sid = held.serverId, channel = held.channelId;
    // Uploads 4 MiB images in steps of 4, so 100 gives 25 uploads and 100 MiB stored; each upload
    // first gets a ticket from images/check.
    for (int64_t stored = 0; stored < storedMib; stored += 4) {
        std::string ticket = c->post("/api/servers/" + sid + "/images/check",
                                     Json{{"channel_id", channel}, {"image", base64Encode("jpeg")}})["ticket"];
        c->send("POST", "/api/servers/" + sid + "/attachments?ticket=" + ticket + "&channel_id=" + channel, image,
                "application/octet-stream");
    }
    const Json message{{"epoch", 0}, {"channel_id", channel}, {"data", kMessage}};
    // Timed only by the library, without the median counter that timed adds.
    for (auto _ : state) benchmark::DoNotOptimize(c->post(held.messagesPath(), message));
}
BENCHMARK(PostMessageWithAttachments)->ArgName("stored_mib")->Arg(100)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

// Qt's application object exists before any client's network manager runs its event loop; the
// library then parses its own flags from argv.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
