/*
 * MlsE2ee keeps an end-to-end encryption device for one signed-in user. start() loads the sealed
 * vault state or registers a new device, keeps the service's stock of key packages topped up, and
 * joins server groups from pending welcomes. _enqueue runs a task on a per-server Chain, so tasks
 * on one server take turns in arrival order, and every _save waits its turn on one shared
 * SaveChain and builds the state text only when its turn comes. _stateJson writes the vault text
 * from parts, reusing each server's message text from the previous save, and _load reads that
 * layout back, changing held state only after everything parsed. Member names and roles are
 * fetched from the service on demand and kept in _names and _roles.
 */
#include "mls_e2ee.h"

#include "api.h"
#include "roles.h"
#include "secret_json.h"
#include "service_paths.h"
#include "clock.h"
#include "secure_store.h"

#include <QDebug>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <set>
#include <coroutine>
#include <deque>
#include <stdexcept>

namespace velmarth {

namespace {

using e2ee_detail::decodeBase64;
using e2ee_detail::serverPath;

// A key package count below this makes the device upload more, up to kKeyPackageTarget.
constexpr int64_t kKeyPackageFloor = 10;
// _topUpKeyPackages uploads kKeyPackageTarget minus the current count, so a count of 7 gets 13 new
// packages and a count of 10 or more gets none.
constexpr int64_t kKeyPackageTarget = 20;

// Returned by _usernameOf when the members list has no entry for the user or could not be fetched.
const QString kUnknownUser = QString("Unknown user");

// Raised by _serviceApi, _enqueue, _save and the public entry points once dispose() has set
// _disposed.
E2eeException disposedFailure() { return E2eeException(QString("Encryption has stopped for this sign-in")); }

// Standard Base64 as a std::string, the form the service bodies and the vault state use for binary
// data.
std::string base64Text(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

// Only _stateJsonWhole uses the tree form; _stateJson writes message text through
// e2ee_detail::messagesText.
Json messagesJson(const std::vector<Message>& messages)
{
    Json list = Json::array();
    for (const Message& m : messages) list.push_back(m.toJson());
    return list;
}

// A bad element is reported with its position: a failure under key k in element 2 of "messages"
// becomes "messages[2].k", and _load prefixes that with "servers.<id>.".
std::vector<Message> messagesFrom(const Json& value, const std::string& key)
{
    if (!value.is_array()) throw FormatError(key, "expected a list");
    std::vector<Message> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        try {
            out.push_back(Message::fromJson(value[i]));
        } catch (const FormatError& e) {
            throw FormatError(key + '[' + std::to_string(i) + "]." + e.key(), e.problem());
        }
    }
    return out;
}

// Posts whose reply may have been lost, as the vault keeps them: server id →
// {"channel_id", "data" (Base64 of the MLS message), "payload" (its
// plaintext), "created_at"}, or a list of such objects, oldest first, when
// the server has more than one. The key is written only while there is one,
// so a vault without any reads as before.
constexpr const char* kUnconfirmedKey = "unconfirmed";

// The payload goes in as a raw JSON string built from its bytes, and created_at as ISO 8601 text
// that UtcTime::parse reads back in unconfirmedPostFrom.
Json unconfirmedPostJson(const MlsE2ee::Unconfirmed& post)
{
    Json entry = Json::object();
    entry["channel_id"] = post.channelId.toStdString();
    entry["data"] = base64Text(post.data);
    entry["payload"] = std::string(post.payload.constData(), size_t(post.payload.size()));
    entry["created_at"] = post.createdAt.toIso8601().toStdString();
    return entry;
}

// Servers with an empty list are skipped, so the reader never sees an empty entry.
Json unconfirmedJson(const std::map<QString, std::vector<MlsE2ee::Unconfirmed>>& posts)
{
    Json out = Json::object();
    for (const auto& [serverId, kept] : posts) {
        if (kept.empty()) continue;
        if (kept.size() == 1) {
            out[serverId.toStdString()] = unconfirmedPostJson(kept.front());
            continue;
        }
        Json list = Json::array();
        for (const MlsE2ee::Unconfirmed& post : kept) list.push_back(unconfirmedPostJson(post));
        out[serverId.toStdString()] = std::move(list);
    }
    return out;
}

// Any Json exception inside this block, which at() and get_ref raise for a missing or non-string
// "payload", is reported under "payload"; FormatError from the reader passes through with its own
// key.
MlsE2ee::Unconfirmed unconfirmedPostFrom(const Json& value)
{
    try {
        const JsonReader r(value);
        const QString channelId = r.text("channel_id");
        const QByteArray data = decodeBase64(r.text("data"), "data");
        const std::string& payload = value.at("payload").get_ref<const std::string&>();
        const std::optional<UtcTime> createdAt = UtcTime::parse(r.text("created_at").toStdString());
        if (!createdAt) throw FormatError("created_at", "not a time");
        return MlsE2ee::Unconfirmed(channelId, data, QByteArray(payload.data(), qsizetype(payload.size())), *createdAt);
    } catch (const Json::exception&) {
        throw FormatError("payload", "expected a text");
    }
}

// An absent or null key gives an empty map. Both shapes are accepted, and a server whose list is
// empty gets no entry, as on the write side.
std::map<QString, std::vector<MlsE2ee::Unconfirmed>> unconfirmedFrom(const Json& state)
{
    std::map<QString, std::vector<MlsE2ee::Unconfirmed>> out;
    const auto it = state.find(kUnconfirmedKey);
    if (it == state.end() || it->is_null()) return out;
    if (!it->is_object()) throw FormatError(kUnconfirmedKey, "expected an object");
    for (const auto& [serverId, value] : it->items()) {
        const std::string key = std::string(kUnconfirmedKey) + "." + serverId;
        std::vector<MlsE2ee::Unconfirmed> kept;
        // Prefixes the inner key with the post's position, so a bad time in the second post of
        // server s1 reads as "unconfirmed.s1[1].created_at".
        const auto read = [&](const Json& post, const std::string& at) {
            try {
                kept.push_back(unconfirmedPostFrom(post));
            } catch (const FormatError& e) {
                throw FormatError(at + (e.key().empty() ? "" : "." + e.key()), e.problem());
            }
        };
        if (value.is_array()) {
            for (size_t i = 0; i < value.size(); ++i) read(value[i], key + '[' + std::to_string(i) + ']');
        } else {
            read(value, key);
        }
        if (!kept.empty()) out.emplace(QString::fromStdString(serverId), std::move(kept));
    }
    return out;
}

}  // namespace

// A FIFO turnstile on the UI thread: one holder at a time, waiters resumed
// in the order they arrived. The next waiter is resumed from the event loop,
// not from inside the finishing task, so long chains never nest stacks.
struct MlsE2ee::Chain {
    // True from the moment one task takes its turn until handOver finds nobody waiting.
    bool busy = false;
    std::deque<std::coroutine_handle<>> waiting;

    // await_ready takes the turn at once when it is free, or else await_suspend queues the
    // coroutine. When handOver resumes a waiter, busy stays true, so the turn passes straight to
    // it and a newcomer in the gap queues behind.
    struct Turn {
        Chain& chain;
        bool await_ready() const noexcept
        {
            if (chain.busy) return false;
            chain.busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { chain.waiting.push_back(h); }
        void await_resume() const noexcept {}
    };

    // Ends the current holder's turn, also when its task failed.
    struct Release {
        std::shared_ptr<Chain> chain;
        // Runs when the holding coroutine's frame ends, including unwinding from an exception, so
        // a failed task never keeps the chain busy.
        ~Release() { chain->handOver(); }
    };

    void handOver()
    {
        if (waiting.empty()) {
            busy = false;
            return;
        }
        auto next = waiting.front();
        waiting.pop_front();
        // Resuming from a zero-delay timer runs the waiter from the Qt event loop after the
        // current call stack has unwound.
        QTimer::singleShot(0, [next] { next.resume(); });
    }
};

// A type of its own for the one chain every _save of this object shares, apart from the per-server
// chains in _chains.
struct MlsE2ee::SaveChain : MlsE2ee::Chain {};

// The shared SaveChain is made here so every _save of this object waits on the same turnstile.
MlsE2ee::MlsE2ee(ApiClient& api, QString deviceName, std::shared_ptr<VaultStore> vault, User user,
                 std::shared_ptr<Clock> clock)
    : _api(api), _user(std::move(user)), _vault(std::move(vault)), _deviceName(std::move(deviceName)),
      _clock(std::move(clock)), _saveChain(std::make_shared<SaveChain>())
{}

MlsE2ee::~MlsE2ee()
{
    // The history, the device and the text of the last save go with this
    // object; without this the allocator would keep their pages.
    _histories.clear();
    // Clearing _savedHistories and _savedParked runs ~SavedMessages, which wipes each cached text
    // before its memory is freed.
    _parked.clear();
    _savedHistories.clear();
    _savedParked.clear();
    _device.reset();
    returnFreeHeap();
}

// The cause text is kept apart as well as folded into the what() message.
OutOfStep::OutOfStep(const QString& causeText)
    : std::runtime_error(("This device fell out of step with the group (" + causeText + ")").toStdString()),
      cause_(causeText)
{}

// Each call builds a fresh MlsE2ee with its own vault store for the given user, all sharing the
// secure store, clock and vault folder.
E2eeFactory mlsE2eeFactory(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock, QString vaultFolder)
{
    return [secureStore, clock, vaultFolder](ApiClient& api, const User& user) -> std::shared_ptr<E2ee> {
        return std::make_shared<MlsE2ee>(api, QString::fromLatin1(MlsE2ee::kDeviceName),
                                         createVaultStore(secureStore, clock, vaultFolder), user, clock);
    };
}

// If the crypto library fails to initialise, the reason is logged and a default-constructed
// factory is returned instead of an exception.
QCoro::Task<E2eeFactory> loadEncryption(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock,
                                        QString vaultFolder)
{
    try {
        co_await CryptoLib::init();
        co_return mlsE2eeFactory(std::move(secureStore), std::move(clock), std::move(vaultFolder));
    } catch (const std::exception& e) {
        qWarning().noquote() << "Running without end-to-end encryption:" << e.what();
    }
    co_return E2eeFactory{};
}

// ---- start, registration, key packages ---------------------------------------

QCoro::Task<void> MlsE2ee::start()
{
    // A strong reference held across every suspension keeps this object alive until start
    // finishes.
    auto keep = weak_from_this().lock();
    if (_disposed) throw disposedFailure();
    _names[_user.id] = _user.username;

    std::optional<QByteArray> stored;
    try {
        auto loading = _vault->load(_user.id);
        stored = co_await std::move(loading);
    } catch (const SecureStoreUnavailable& e) {
        // The vault is still there; only its key could not be read now.
        throw E2eeRetryLater(QStringLiteral("Couldn't read the encryption key from this device's secure storage "
                                            "(%1). Encryption will try again shortly.")
                                 .arg(QString::fromStdString(e.what())));
    }
    // Wipes the loaded plaintext when start leaves, on success and on failure alike.
    Wiped wipedState(stored);
    // Disposed while the vault was read: its sign-in has ended.
    if (_disposed) throw disposedFailure();
    if (stored) {
        // _load replaces held state only after the whole text parsed, so a bad vault throws here
        // with nothing changed.
        _load(*stored);
        _serviceApi().deviceId = _deviceId;
    } else {
        co_await _register();
    }

    // A 404 on the key-package count is read as the service having dropped this device. It
    // re-registers once; a second failure of any kind propagates.
    bool unknownDevice = false;
    try {
        co_await _topUpKeyPackages();
    } catch (const ApiException& e) {
        if (e.statusCode() != 404) throw;
        unknownDevice = true;
    }
    if (unknownDevice) {
        // The service no longer knows this device: start over as a new one.
        co_await _register();
        co_await _topUpKeyPackages();
    }

    co_await acceptWelcomes();
}

// Only sets the flag: running tasks fail at their next _serviceApi, _enqueue or _save check.
void MlsE2ee::dispose() { _disposed = true; }

ApiClient& MlsE2ee::_serviceApi()
{
    if (_disposed) throw disposedFailure();
    return _api;
}

std::optional<QString> MlsE2ee::deviceId() const { return _deviceId; }

bool MlsE2ee::hasServer(const QString& serverId) const { return _histories.count(serverId) != 0; }

// Returns -1 both for a server without a history and when no device has been created or loaded
// yet.
int64_t MlsE2ee::epochOf(const QString& serverId) const
{
    if (!hasServer(serverId) || !_device) return -1;
    // A query of the store's: a held server whose group is momentarily gone
    // (a repair under way) answers "not held" rather than throwing.
    try {
        return const_cast<CryptoDevice&>(*_device).epoch(serverId);
    } catch (const std::exception&) {
        return -1;
    }
}

// Copies the channel's messages in held order; an unknown server gives an empty list.
std::vector<Message> MlsE2ee::messagesFor(const QString& serverId, const QString& channelId) const
{
    std::vector<Message> out;
    auto it = _histories.find(serverId);
    if (it == _histories.end()) return out;
    for (const Message& m : it->second.messages)
        if (m.channelId == channelId) out.push_back(m);
    return out;
}

QCoro::Task<void> MlsE2ee::topUpKeyPackages()
{
    auto keep = weak_from_this().lock();
    if (_disposed) throw disposedFailure();
    co_await _topUpKeyPackages();
}

// Clears the client's device id before the request and sets the new id only after the old
// histories have been parked, then saves the new device.
QCoro::Task<void> MlsE2ee::_register()
{
    _serviceApi().deviceId.reset();
    const Json body{{"name", _deviceName.toStdString()}};
    const Json reply = co_await _serviceApi().post(QString("/devices"), body);
    const JsonReader r(reply);
    const QString id = r.text("id");
    const QString identity = r.text("identity");
    _device.reset();
    // The old device is dropped before the new one is built from the identity the service
    // returned.
    _device.emplace(CryptoDevice::create(identity));
    _deviceId = id;

    // The new device holds no group, but the held histories are the only
    // readable copy of what was said: park them for the re-join.
    for (auto& [serverId, history] : _histories) {
        // A server already parked from an earlier re-registration gets these messages appended
        // after the ones parked before.
        auto& parked = _parked[serverId];
        parked.insert(parked.end(), std::make_move_iterator(history.messages.begin()),
                      std::make_move_iterator(history.messages.end()));
    }
    _histories.clear();
    // Posts of the old device are never this device's own entries.
    _unconfirmed.clear();

    _serviceApi().deviceId = _deviceId;
    co_await _save();
}

// A negative count is treated as 0, so wanted is at most kKeyPackageTarget, 20.
QCoro::Task<void> MlsE2ee::_topUpKeyPackages()
{
    const Json reply = co_await _serviceApi().get(QString("/device/key-packages"));
    const int64_t count = JsonReader(reply).integer("count");
    if (count >= kKeyPackageFloor) co_return;
    const auto wanted = static_cast<uint32_t>(kKeyPackageTarget - std::max<int64_t>(count, 0));
    const std::vector<QByteArray> packages = _device->newKeyPackages(wanted);
    // The private halves exist only in the device state: store them before
    // the service can hand the public halves out.
    co_await _save();
    Json list = Json::array();
    for (const QByteArray& p : packages) list.push_back(base64Text(p));
    const Json body{{"key_packages", std::move(list)}};
    co_await _serviceApi().post(QString("/device/key-packages"), body);
}

// ---- welcomes --------------------------------------------------------------

namespace {
// The id is only handed back in the deletion's path, so a service that numbers
// its welcomes works as well as one that names them.
QString welcomeId(const Json& entry)
{
    // A numeric id is dumped as its decimal text, so 42 becomes "42"; anything else must be a
    // string.
    const auto it = entry.find("id");
    if (it != entry.end() && it->is_number_integer()) return QString::fromStdString(it->dump());
    return JsonReader(entry).text("id");
}
}  // namespace

// Each welcome is handled under its server's lock and deleted from the service whether or not it
// was used. A welcome for a held server is deleted unjoined, a join failure is swallowed, and a
// failed deletion stops the loop. Key packages are refilled only after at least one join.
QCoro::Task<std::vector<QString>> MlsE2ee::acceptWelcomes()
{
    auto keep = weak_from_this().lock();
    if (_disposed) throw disposedFailure();

    const Json list = co_await _serviceApi().get(QString("/device/welcomes"));
    if (!list.is_array()) throw FormatError("", "expected a list of welcomes");

    std::vector<QString> joined;
    for (const Json& entry : list) {
        const QString id = welcomeId(entry);
        const QString serverId = JsonReader(entry).text("server_id");
        // Capturing by reference works because the task is awaited through _locked before this
        // loop iteration ends.
        std::function<QCoro::Task<bool>()> task = [&]() -> QCoro::Task<bool> {
            bool accepted = false;
            if (!hasServer(serverId)) {
                try {
                    accepted = co_await _joinWelcome(serverId, entry);
                } catch (const std::exception&) {
                    // A welcome that cannot be used is dropped like any other.
                }
            }
            co_await _serviceApi().del(QString("/device/welcomes/") + pathSegment(id));
            co_return accepted;
        };
        const bool ok = co_await _locked<bool>(serverId, task);
        if (ok) joined.push_back(serverId);
    }
    if (!joined.empty()) co_await _topUpKeyPackages();
    co_return joined;
}

// Any group already held under this id is deleted first, since hasServer was false and no history
// refers to it.
QCoro::Task<bool> MlsE2ee::_joinWelcome(QString serverId, Json entry)
{
    const JsonReader r(entry);
    const QByteArray welcome = decodeBase64(r.text("data"), "data");
    const int64_t afterSeq = r.integer("after_seq");
    if (_device->hasGroup(serverId)) _device->deleteGroup(serverId);
    const QString groupId = _device->join(welcome);
    // The welcome named another group than its server_id: nothing is installed, and false tells
    // acceptWelcomes not to count it.
    if (groupId != serverId) {
        // Never drop a group this device holds for another server.
        if (!hasServer(groupId) && _device->hasGroup(groupId)) _device->deleteGroup(groupId);
        co_return false;
    }
    co_await _installHistory(serverId, afterSeq);
    co_return true;
}

// The cursor comes from the welcome's after_seq, and messages parked for this server by a
// re-registration become the start of its history again.
QCoro::Task<void> MlsE2ee::_installHistory(QString serverId, int64_t cursor)
{
    ServerHistory history{cursor, {}};
    if (auto it = _parked.find(serverId); it != _parked.end()) {
        history.messages = std::move(it->second);
        _parked.erase(it);
    }
    _histories[serverId] = std::move(history);
    co_await _save();
}

// ---- chains and saving ---------------------------------------------------------

QCoro::Task<void> MlsE2ee::_enqueue(QString serverId, std::function<QCoro::Task<void>()> task)
{
    auto keep = weak_from_this().lock();
    auto& slot = _chains[serverId];
    if (!slot) slot = std::make_shared<Chain>();
    std::shared_ptr<Chain> chain = slot;
    co_await Chain::Turn{*chain};
    Chain::Release release{chain};
    // Checked after taking the turn: a dispose while waiting fails the task, and Release still
    // hands the turn on.
    if (_disposed) throw disposedFailure();
    co_await task();
}

// Saves queue on the one SaveChain, so two writes to the vault never run at once.
QCoro::Task<void> MlsE2ee::_save()
{
    auto keep = weak_from_this().lock();
    std::shared_ptr<SaveChain> chain = _saveChain;
    co_await Chain::Turn{*chain};
    Chain::Release release{chain};
    // A later sign-in may have loaded the vault by now: this state is older
    // than what it holds. Failing, the caller does not post what depends on it.
    if (_disposed) throw disposedFailure();
    // Built now, not when requested: a save writes the newest state. The
    // vault store seals and writes it on a worker thread, which lets go of
    // the text last and so wipes it there.
    QByteArray plaintext = _stateJson();
    Wiped wiped(plaintext);
    co_await _vault->save(_user.id, std::move(plaintext));
}

// The cached text holds plaintext messages, so it is wiped before its memory is freed.
MlsE2ee::SavedMessages::~SavedMessages() { wipe(json); }

// Moves the server's cached entry from the last save (saved) into this save's cache (kept),
// reusing, extending or rebuilding its text. Entries never visited stay in saved and are wiped
// when the caller replaces the cache. The returned reference points into a node of kept.
const QByteArray& MlsE2ee::_savedJson(SavedParts& saved, SavedParts& kept, const QString& serverId,
                                      const std::vector<Message>& messages)
{
    auto node = saved.extract(serverId);
    // Messages only added at the end, as sending and syncing do: the text of
    // the new ones goes after the old text.
    if (node && node.mapped().messages.size() < messages.size()
        && std::equal(node.mapped().messages.begin(), node.mapped().messages.end(), messages.begin())) {
        SavedMessages& old = node.mapped();
        const auto from = messages.begin() + std::ptrdiff_t(old.messages.size());
        QByteArray tail = e2ee_detail::messagesText(from, messages.end());
        Wiped wipedTail(tail);
        // "[old]" and "[new]" make "[old,new]"; an empty old list is "[]".
        const qsizetype prefix = old.messages.empty() ? 1 : old.json.size() - 1;
        QByteArray joined;
        // Non-empty: prefix + 1 comma + (tail.size() - 1) equals prefix + tail.size(); empty: 1 +
        // tail.size() - 1.
        joined.reserve(prefix + tail.size() - (old.messages.empty() ? 1 : 0));
        joined.append(old.json.constData(), prefix);
        if (!old.messages.empty()) joined.append(',');
        joined.append(tail.constData() + 1, tail.size() - 1);
        wipe(old.json);
        old.json = std::move(joined);
        old.messages.insert(old.messages.end(), from, messages.end());
        return kept.insert(std::move(node)).position->second.json;
    }
    // Missing, shortened or edited lists are rendered again from scratch.
    if (!node || node.mapped().messages != messages) {
        SavedMessages fresh;
        fresh.json = e2ee_detail::messagesText(messages.begin(), messages.end());
        fresh.messages = messages;
        auto& slot = kept[serverId];
        slot = std::move(fresh);
        return slot.json;
    }
    // Unchanged lists keep their old text as it was.
    auto placed = kept.insert(std::move(node));
    return placed.position->second.json;
}

// The same text as the whole tree's dump, put together from parts: each
// server's messages come from the text of the last save while they are
// unchanged, and everything goes into one allocation of its final size.
QByteArray MlsE2ee::_stateJson() const
{
    if (!_device || !_deviceId) throw std::logic_error("no device to save");
    const auto dumped = [](const auto& value) { return Json(value).dump(); };

    std::set<std::string> keys;
    std::vector<std::pair<std::string, std::string>> serverHeads;  // key, then its fixed part
    for (const auto& [serverId, history] : _histories) {
        std::string key = serverId.toStdString();
        // Two distinct QString ids that give the same UTF-8 bytes would make one JSON key twice,
        // so the tree form is used, where the later one wins.
        if (!keys.insert(key).second) return _stateJsonWhole();  // two ids of one spelling: the tree keeps the later
        // dumped gives the quoted, escaped key and the cursor's decimal text, ready to paste.
        serverHeads.emplace_back(dumped(key), dumped(history.cursor));
    }
    keys.clear();
    std::vector<std::string> parkedKeys;
    for (const auto& [serverId, messages] : _parked) {
        std::string key = serverId.toStdString();
        if (!keys.insert(key).second) return _stateJsonWhole();
        parkedKeys.push_back(dumped(key));
    }

    SavedParts histories;
    SavedParts parked;
    std::vector<const QByteArray*> historyTexts;
    for (const auto& [serverId, history] : _histories)
        historyTexts.push_back(&_savedJson(_savedHistories, histories, serverId, history.messages));
    std::vector<const QByteArray*> parkedTexts;
    for (const auto& [serverId, messages] : _parked)
        parkedTexts.push_back(&_savedJson(_savedParked, parked, serverId, messages));
    // The new caches replace the old ones. The text pointers reach into map nodes, which the move
    // carries across, so the old caches' leftover entries are wiped here.
    _savedHistories = std::move(histories);
    _savedParked = std::move(parked);

    QByteArray exported = const_cast<CryptoDevice&>(*_device).exportState();
    QByteArray encoded = exported.toBase64();
    // The raw export is wiped as soon as its Base64 form exists; the Base64 is wiped when this
    // function leaves.
    wipe(exported);
    Wiped wipedEncoded(encoded);
    const std::string deviceId = dumped(_deviceId->toStdString());
    QByteArray unconfirmed;
    if (!_unconfirmed.empty()) {
        Json posts = unconfirmedJson(_unconfirmed);
        const auto wipePosts = qScopeGuard([&posts] { e2ee_detail::wipeStrings(posts); });
        QByteArray dumpedPosts = e2ee_detail::dumpInPlace(posts);
        Wiped wipedPosts(dumpedPosts);
        // Written only when posts exist, with its own leading comma, so a state without posts has
        // no "unconfirmed" key.
        constexpr std::string_view kUnconfirmed = R"(,"unconfirmed":)";
        unconfirmed.reserve(qsizetype(kUnconfirmed.size()) + dumpedPosts.size());
        unconfirmed.append(kUnconfirmed.data(), qsizetype(kUnconfirmed.size()));
        unconfirmed.append(dumpedPosts);
    }
    Wiped wipedUnconfirmed(unconfirmed);

    constexpr std::string_view kHead = R"({"version":1,"device_id":)";
    constexpr std::string_view kState = R"(,"device_state":")";
    constexpr std::string_view kServers = R"(","servers":{)";
    constexpr std::string_view kCursor = R"({"cursor":)";
    constexpr std::string_view kMessages = R"(,"messages":)";
    constexpr std::string_view kParked = R"(},"parked":{)";
    // The 2 is the "}" closing "parked" and the final "}". Each server adds its key, ":", the
    // cursor and messages parts, one "}", and a "," from the second on; each parked entry adds
    // key, ":" and a comma from the second on.
    qsizetype size = qsizetype(kHead.size() + deviceId.size() + kState.size()) + encoded.size()
                     + qsizetype(kServers.size() + kParked.size()) + 2 + unconfirmed.size();
    for (size_t i = 0; i < serverHeads.size(); ++i)
        size += qsizetype(serverHeads[i].first.size() + 1 + kCursor.size() + serverHeads[i].second.size()
                          + kMessages.size() + 1 + (i ? 1 : 0))
                + historyTexts[i]->size();
    for (size_t i = 0; i < parkedKeys.size(); ++i)
        size += qsizetype(parkedKeys[i].size() + 1 + (i ? 1 : 0)) + parkedTexts[i]->size();

    QByteArray text;
    text.reserve(size);
    const auto add = [&text](std::string_view part) { text.append(part.data(), qsizetype(part.size())); };
    add(kHead);
    add(deviceId);
    add(kState);
    text.append(encoded);
    add(kServers);
    for (size_t i = 0; i < serverHeads.size(); ++i) {
        if (i) add(",");
        add(serverHeads[i].first);
        add(":");
        add(kCursor);
        add(serverHeads[i].second);
        add(kMessages);
        text.append(*historyTexts[i]);
        add("}");
    }
    add(kParked);
    for (size_t i = 0; i < parkedKeys.size(); ++i) {
        if (i) add(",");
        add(parkedKeys[i]);
        add(":");
        text.append(*parkedTexts[i]);
    }
    add("}");
    text.append(unconfirmed);
    add("}");
    // A length that differs from the plan throws rather than returning text, and the text is wiped
    // first.
    if (text.size() != size) {
        wipe(text);
        throw std::logic_error("the state JSON came out at another length than planned");
    }
    return text;
}

// Builds the whole tree and dumps it; the scope guard wipes the tree's strings when the function
// leaves, after dumpInPlace has made the text.
QByteArray MlsE2ee::_stateJsonWhole() const
{
    Json servers = Json::object();
    for (const auto& [serverId, history] : _histories)
        servers[serverId.toStdString()] =
            Json{{"cursor", history.cursor}, {"messages", messagesJson(history.messages)}};
    Json parked = Json::object();
    for (const auto& [serverId, messages] : _parked) parked[serverId.toStdString()] = messagesJson(messages);

    Json state = Json::object();
    const auto wipeState = qScopeGuard([&state] { e2ee_detail::wipeStrings(state); });
    QByteArray exported = const_cast<CryptoDevice&>(*_device).exportState();
    QByteArray encoded = exported.toBase64();
    wipe(exported);
    state["version"] = 1;
    state["device_id"] = _deviceId->toStdString();
    state["device_state"] = std::string(encoded.constData(), size_t(encoded.size()));
    wipe(encoded);
    state["servers"] = std::move(servers);
    state["parked"] = std::move(parked);
    if (!_unconfirmed.empty()) state[kUnconfirmedKey] = unconfirmedJson(_unconfirmed);
    return e2ee_detail::dumpInPlace(state);
}

// Reads every part into locals first; a FormatError names the path, such as "servers.s1.cursor",
// and leaves this object untouched.
void MlsE2ee::_load(const QByteArray& plaintext)
{
    Json tree =
        e2ee_detail::SecretJsonReader(std::string_view(plaintext.constData(), size_t(plaintext.size()))).document();
    const auto wipeTree = qScopeGuard([&tree] { e2ee_detail::wipeStrings(tree); });
    const Json& state = tree;
    const JsonReader r(state);
    const QString deviceId = r.text("device_id");
    QString deviceStateText = r.text("device_state");
    Wiped wipedText(deviceStateText);
    QByteArray deviceState = decodeBase64(deviceStateText, "device_state");
    Wiped wipedState(deviceState);

    if (!state.contains("servers") || !state["servers"].is_object()) throw FormatError("servers", "expected an object");
    std::vector<std::pair<QString, ServerHistory>> histories;
    for (const auto& [serverId, value] : state["servers"].items()) {
        const std::string key = "servers." + serverId;
        try {
            const JsonReader h(value);
            ServerHistory history;
            history.cursor = h.integer("cursor");
            if (!value.contains("messages")) throw FormatError("messages", "missing");
            history.messages = messagesFrom(value["messages"], "messages");
            histories.emplace_back(QString::fromStdString(serverId), std::move(history));
        } catch (const FormatError& e) {
            throw FormatError(key + (e.key().empty() ? "" : "." + e.key()), e.problem());
        }
    }

    std::vector<std::pair<QString, std::vector<Message>>> parked;
    // "parked" may be absent or null; any other non-object value is an error.
    if (state.contains("parked") && !state["parked"].is_null()) {
        if (!state["parked"].is_object()) throw FormatError("parked", "expected an object");
        for (const auto& [serverId, value] : state["parked"].items())
            parked.emplace_back(QString::fromStdString(serverId), messagesFrom(value, "parked." + serverId));
    }

    std::map<QString, std::vector<Unconfirmed>> unconfirmed = unconfirmedFrom(state);

    // Everything read; only now replace what this object holds.
    CryptoDevice device = CryptoDevice::importState(deviceState);
    _device.reset();
    _device.emplace(std::move(device));
    _deviceId = deviceId;
    _histories.clear();
    for (auto& [serverId, history] : histories) _histories.emplace(serverId, std::move(history));
    _parked.clear();
    for (auto& [serverId, messages] : parked) _parked.emplace(serverId, std::move(messages));
    _unconfirmed = std::move(unconfirmed);
}

// ---- members and names -----------------------------------------------------------

QCoro::Task<void> MlsE2ee::_loadMembers(QString serverId)
{
    try {
        const Json list = co_await _serviceApi().get(serverPath(serverId) + "/members");
        auto& roles = _roles[serverId];
        roles.clear();
        if (!list.is_array()) co_return;
        for (const Json& member : list) {
            const JsonReader r(member);
            const QString userId = r.text("user_id");
            _names[userId] = r.text("username");
            roles[userId] = r.text("role");
        }
    } catch (const std::exception&) {
        // What was filled before the failure stays; names fall back to
        // "Unknown user" and roles to "not an admin".
    }
}

QCoro::Task<QString> MlsE2ee::_usernameOf(QString serverId, QString userId)
{
    // Fetches only when the name is unknown, and at most once per call.
    if (!_names.count(userId)) co_await _loadMembers(serverId);
    auto it = _names.find(userId);
    co_return it == _names.end() ? kUnknownUser : it->second;
}

QCoro::Task<bool> MlsE2ee::_isAdmin(QString serverId, QString userId)
{
    // Fetches every time, so a role changed on the service is seen on the next check.
    co_await _loadMembers(serverId);
    auto server = _roles.find(serverId);
    if (server == _roles.end()) co_return false;
    auto role = server->second.find(userId);
    co_return role != server->second.end() && mayManage(role->second);
}

// ---- held state ------------------------------------------------------------------

void MlsE2ee::_replace(const QString& serverId, int64_t seq, const std::function<Message(const Message&)>& change)
{
    auto it = _histories.find(serverId);
    if (it == _histories.end()) return;
    auto& messages = it->second.messages;
    auto m = std::find_if(messages.begin(), messages.end(), [&](const Message& x) { return x.seq == seq; });
    if (m != messages.end()) *m = change(*m);
}

// Drops the group, history and pending posts, but keeps any messages parked for the server; the
// caller saves.
void MlsE2ee::_forget(const QString& serverId)
{
    if (_device && _device->hasGroup(serverId)) _device->deleteGroup(serverId);
    _histories.erase(serverId);
    _unconfirmed.erase(serverId);
}

QString MlsE2ee::_messageId(const QString& serverId, int64_t seq)
{
    // Server "s1" and seq 42 give "e2ee-s1-42".
    return QString("e2ee-") + serverId + u'-' + QString::number(seq);
}

QCoro::Task<void> MlsE2ee::forgetServer(QString serverId)
{
    auto keep = weak_from_this().lock();
    // Runs under the server's lock so it cannot interleave with another task on the same server.
    std::function<QCoro::Task<void>()> task = [this, serverId]() -> QCoro::Task<void> {
        _forget(serverId);
        co_await _save();
    };
    co_await _locked<void>(serverId, task);
}

QCoro::Task<void> MlsE2ee::forgetChannel(QString serverId, QString channelId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> task = [this, serverId, channelId]() -> QCoro::Task<void> {
        if (auto it = _histories.find(serverId); it != _histories.end())
            std::erase_if(it->second.messages, [&](const Message& m) { return m.channelId == channelId; });
        // Saves even when no message matched.
        co_await _save();
    };
    co_await _locked<void>(serverId, task);
}

QCoro::Task<bool> MlsE2ee::forgetMessage(QString serverId, int64_t seq)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<bool>()> task = [this, serverId, seq]() -> QCoro::Task<bool> {
        auto it = _histories.find(serverId);
        if (it == _histories.end()) co_return false;
        // Saves only when at least one message was removed, and reports whether any was.
        if (std::erase_if(it->second.messages, [&](const Message& m) { return m.seq == seq; }) == 0) co_return false;
        co_await _save();
        co_return true;
    };
    co_return co_await _locked<bool>(serverId, task);
}

}  // namespace velmarth
