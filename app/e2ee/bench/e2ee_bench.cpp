// How long a fresh device takes to read a long group log, how long one
// vault save of a long history takes, and one text message sent with that
// history held.
//
//     VELMARTH_CORE_DIR=build/release/native build/release/app/velmarth_e2ee_bench

#include "e2ee_fixture.h"

#include "secure_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace velmarth {
namespace {

using testing::runTask;

// A fresh device joined to a peer's group, with `count` messages of the
// peer waiting in the log after the join.
struct SyncScene {
    QNetworkAccessManager nam;
    testing::ScriptedService service;
    ApiClient api{nam, service.http.url(), {}};
    std::shared_ptr<testing::MemoryVault> vault = std::make_shared<testing::MemoryVault>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MlsE2ee> e2ee =
        std::make_shared<MlsE2ee>(api, QStringLiteral("Windows PC"), vault, User{"u1", "ann", false}, clock);
    CryptoDevice peer = CryptoDevice::create("u2/d2");

    explicit SyncScene(int count)
    {
        runTask(e2ee->start());
        peer.createGroup("S");
        CommitOut out = peer.addMembers("S", {service.keyPackages.front()});
        peer.confirmCommit("S");
        Json commit = Json::object();
        commit["data"] = out.commit.toBase64().toStdString();
        commit["sender_device_id"] = "d2";
        commit["kind"] = "commit";
        commit["epoch"] = out.epoch;
        commit["channel_id"] = nullptr;
        commit["created_at"] = "2027-01-15T08:00:00Z";
        service.appendLog("S", commit);
        service.welcomes.push_back(
            Json{{"id", "w"}, {"server_id", "S"}, {"data", out.welcome->toBase64().toStdString()}, {"after_seq", 1}});
        service.members["S"] = Json::array({Json{{"user_id", "u2"}, {"username", "bob"}, {"role", "member"}}});
        runTask(e2ee->acceptWelcomes());
        for (int i = 0; i < count; ++i) {
            const Json payload{
                {"type", "message"}, {"text", "message number " + std::to_string(i)}, {"channel_id", "c1"}};
            Json e = commit;
            e["data"] = peer.encrypt("S", QByteArray::fromStdString(payload.dump())).toBase64().toStdString();
            e["kind"] = "application";
            e["epoch"] = peer.epoch("S");
            e["channel_id"] = "c1";
            service.appendLog("S", e);
        }
    }
};

void BM_SyncLongLogIntoFreshDevice(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<SyncScene>(count);
        state.ResumeTiming();
        runTask(scene->e2ee->sync("S"), std::chrono::minutes(10));
        state.PauseTiming();
        if (scene->e2ee->messagesFor("S", "c1").size() != static_cast<size_t>(count))
            state.SkipWithError("not every message arrived");
        scene.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SyncLongLogIntoFreshDevice)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A started device whose vault is on disk, against a scripted service.
struct DeviceOnDisk {
    QTemporaryDir folder;
    QNetworkAccessManager nam;
    testing::ScriptedService service;
    ApiClient api{nam, service.http.url(), {}};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MlsE2ee> e2ee = std::make_shared<MlsE2ee>(
        api, QStringLiteral("Windows PC"),
        createVaultStore(std::make_shared<MemorySecureStore>(), clock, folder.path()), User{"u1", "ann", false}, clock);

    DeviceOnDisk() { runTask(e2ee->start()); }

    // `count` ordinary messages of server "S" held in the history.
    void holdMessages(int count)
    {
        auto& history = e2ee->_histories["S"];
        for (int i = 0; i < count; ++i)
            history.messages.push_back(
                Message{.id = MlsE2ee::_messageId("S", i + 1),
                        .channelId = "c1",
                        .authorId = "u2",
                        .authorUsername = "bob",
                        .content = QString("message number %1, of an ordinary length for a chat").arg(i),
                        .createdAt = clock->now(),
                        .seq = i + 1,
                        .edited = false,
                        .image = std::nullopt});
    }
};

// CPU time of every thread of the process, in milliseconds: the CPU column
// counts the UI thread's alone, and the vault is sealed and written on
// another.
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_VaultSaveOfLongHistory(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    DeviceOnDisk device;
    const std::shared_ptr<MlsE2ee>& e2ee = device.e2ee;
    device.holdMessages(count);
    const double cpuBefore = processCpuMs();
    for (auto _ : state) runTask(e2ee->_save(), std::chrono::minutes(1));
    state.counters["all_threads_cpu_ms"] = (processCpuMs() - cpuBefore) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_VaultSaveOfLongHistory)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The disk's part of a save: a file of the size of the sealed vault with
// `count` messages written beside it, flushed, renamed over it and its
// folder flushed, as the vault store does it, without building or sealing.
void BM_VaultFileWriteOnly(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    DeviceOnDisk device;
    device.holdMessages(count);
    runTask(device.e2ee->_save(), std::chrono::minutes(1));
    const QString folder = device.folder.filePath(QStringLiteral("vault"));
    const QString path = folder + QStringLiteral("/u1.bin");
    const QByteArray bytes(QFileInfo(path).size(), 'x');
    for (auto _ : state) {
        const QString temp = path + QStringLiteral(".tmp");
        QFile file(temp);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
            || ::fsync(file.handle()) != 0) {
            state.SkipWithError("could not write the file");
            break;
        }
        file.close();
        if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
            state.SkipWithError("could not rename the file");
            break;
        }
        const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    state.counters["file_bytes"] = double(bytes.size());
}
BENCHMARK(BM_VaultFileWriteOnly)->Arg(10'000)->Unit(benchmark::kMillisecond);

// From send() to the service's reply and the save after it, with the vault
// on disk and `count` messages held. The log also holds the previous
// iteration's message, as it does for someone chatting.
void BM_SendWithLongHistory(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    DeviceOnDisk device;
    testing::ScriptedService& service = device.service;
    const std::shared_ptr<MlsE2ee>& e2ee = device.e2ee;

    CryptoDevice peer = CryptoDevice::create("u2/d2");
    peer.createGroup("S");
    CommitOut out = peer.addMembers("S", {service.keyPackages.front()});
    peer.confirmCommit("S");
    service.appendLog("S", Json{{"data", out.commit.toBase64().toStdString()},
                                {"sender_device_id", "d2"},
                                {"kind", "commit"},
                                {"epoch", out.epoch},
                                {"channel_id", nullptr},
                                {"created_at", "2027-01-15T08:00:00Z"}});
    service.welcomes.push_back(
        Json{{"id", "w"}, {"server_id", "S"}, {"data", out.welcome->toBase64().toStdString()}, {"after_seq", 1}});
    service.members["S"] = Json::array({Json{{"user_id", "u2"}, {"username", "bob"}, {"role", "member"}}});
    runTask(e2ee->acceptWelcomes());
    const QString deviceId = *e2ee->_deviceId;
    service.overrides["POST /api/servers/S/mls/messages"] = [&](const testing::HttpRequest& r) {
        const Json body = parseJson(r.body.toStdString());
        Json entry = body;
        entry["sender_device_id"] = deviceId.toStdString();
        entry["kind"] = "application";
        entry["created_at"] = "2027-01-15T08:00:00Z";
        const int64_t seq = service.appendLog("S", entry);
        return testing::HttpReply::json(200, QByteArray::fromStdString(Json{{"seq", seq}}.dump()));
    };

    device.holdMessages(count);
    runTask(e2ee->_save(), std::chrono::minutes(1));
    for (auto _ : state) runTask(e2ee->send("S", "c1", "a short reply"), std::chrono::minutes(1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendWithLongHistory)->Arg(10'000)->Unit(benchmark::kMillisecond);

#if defined(__GLIBC__)
// Bytes the allocator hands out now, and the process's resident memory.
size_t heapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }
size_t resident()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? size_t(fields[1].toULongLong()) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// The heap a long history holds, per message: the messages, the text of
// the last save kept for the next one, and what a send adds to both. Then
// what stays with the process once the store is signed out. The counters
// are those of the last iteration, after the process has set itself up.
void BM_MemoryOfLongHistory(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    constexpr int kSends = 200;
    for (auto _ : state) {
        const size_t before = heapInUse();
        const size_t heldBefore = resident();
        auto device = std::make_unique<DeviceOnDisk>();
        testing::ScriptedService& service = device->service;
        service.overrides["POST /api/servers/S/mls/messages"] = [&](const testing::HttpRequest&) {
            return testing::HttpReply::json(200, QByteArray::fromStdString(Json{{"seq", count + 1}}.dump()));
        };
        CryptoDevice peer = CryptoDevice::create("u2/d2");
        peer.createGroup("S");
        CommitOut out = peer.addMembers("S", {service.keyPackages.front()});
        peer.confirmCommit("S");
        service.welcomes.push_back(
            Json{{"id", "w"}, {"server_id", "S"}, {"data", out.welcome->toBase64().toStdString()}, {"after_seq", 1}});
        runTask(device->e2ee->acceptWelcomes());
        runTask(device->e2ee->_save(), std::chrono::minutes(1));

        const size_t started = heapInUse();
        device->holdMessages(count);
        runTask(device->e2ee->_save(), std::chrono::minutes(1));
        state.counters["held_bytes_per_message"] = double(heapInUse() - started) / count;

        // The messages a user sends, each with its two saves.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const size_t inUseBeforeSends = heapInUse();
        const size_t heldBeforeSends = resident();
        for (int i = 0; i < kSends; ++i)
            runTask(device->e2ee->send("S", "c1", "a short reply"), std::chrono::minutes(1));
        // Replies the network layer let go of, as the app's event loop deletes them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.counters["in_use_growth_per_sent_message"] = (double(heapInUse()) - double(inUseBeforeSends)) / kSends;
        state.counters["resident_growth_per_sent_message"] = (double(resident()) - double(heldBeforeSends)) / kSends;

        device.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.counters["in_use_after_sign_out"] = double(heapInUse()) - double(before);
        state.counters["resident_kept_after_sign_out"] = double(resident()) - double(heldBefore);
    }
}
BENCHMARK(BM_MemoryOfLongHistory)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(2);
#endif

}  // namespace
}  // namespace velmarth

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    velmarth::testing::ensureCryptoLib();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
