// Reading a server's group log: commits move the group on, application
// entries become held messages, edits and deletions change them. A device
// that cannot follow the group any more parks its history and re-joins.
//
// Malformed log entries:
// - an entry whose "seq" is not an integer ends the sync with a failure
//   before anything of it is applied: the cursor cannot move past it safely;
// - a commit that cannot be read (bad Base64, no epoch) is treated like one
//   that cannot be applied: the device repairs itself;
// - an application entry whose "data" is not Base64 or whose "created_at"
//   does not parse, and a decrypted payload whose fields have the wrong
//   type, become the placeholder message (stamped now when the time is bad);
// - an application entry whose "channel_id" is not a text has no channel to
//   show a placeholder in and is skipped like one without a channel.
#include "mls_e2ee.h"
#include "payloads.h"

#include "api.h"
#include "service_paths.h"
#include "clock.h"

#include <QDebug>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

namespace velmarth {

namespace {

using e2ee_detail::decodeBase64;
using e2ee_detail::decodeBase64Field;
using e2ee_detail::serverPath;

// The instant before which a channel's messages have run out, or none when
// nothing can be that old. A period longer than the clock reaches back (some
// 292,000 years and up) must not wrap around and purge what was just said;
// a negative period purges nothing either.
std::optional<int64_t> expiryCutoff(int64_t nowMicros, int64_t seconds)
{
    constexpr int64_t kMicrosPerSecond = 1'000'000;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // 0 means "keep": a channel without a period must never lose its history.
    if (seconds <= 0 || seconds > std::numeric_limits<int64_t>::max() / kMicrosPerSecond) return std::nullopt;
    const int64_t span = seconds * kMicrosPerSecond;
    if (nowMicros < kMin + span) return std::nullopt;
    return nowMicros - span;
}

constexpr int kPageSize = 200;

const QString kUndecryptable = QString("\u26A0 This message couldn't be decrypted.");
const QString kUnknownAuthor = QString("Unknown");

std::optional<QString> textAt(const Json& entry, const char* key)
{
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The user id of an identity "<user id>/<device>".
QString userOf(const QString& identity)
{
    const auto slash = identity.indexOf(u'/');
    return slash < 0 ? identity : identity.left(slash);
}

// Whether an MLS sender identity names the device the service says posted
// the entry. Nothing else ties the credential in a leaf to the device the
// service let in, so a sender that fails this is not taken at its word.
bool namesDevice(const QString& identity, const std::optional<QString>& deviceId)
{
    const auto slash = identity.indexOf(u'/');
    return deviceId && slash >= 0 && QStringView(identity).mid(slash + 1) == *deviceId;
}

void logImpostor(const std::optional<QString>& deviceId, const QString& identity, int64_t seq)
{
    qWarning().noquote() << "Log entry" << seq << "was posted by device" << deviceId.value_or(QStringLiteral("(none)"))
                         << "but its MLS sender is" << identity;
}

}  // namespace

QCoro::Task<bool> MlsE2ee::sync(QString serverId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<bool>()> task = [this, serverId] { return _syncLocked(serverId); };
    co_return co_await _locked<bool>(serverId, task);
}

QCoro::Task<bool> MlsE2ee::selfJoin(QString serverId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<bool>()> task = [this, serverId] { return _selfJoinLocked(serverId); };
    co_return co_await _locked<bool>(serverId, task);
}

QCoro::Task<std::set<QString>> MlsE2ee::purgeExpired(std::map<QString, int64_t> periods)
{
    auto keep = weak_from_this().lock();
    std::set<QString> changed;
    if (periods.empty()) co_return changed;
    const int64_t now = _clock->now().micros();
    std::vector<QString> held;
    for (const auto& [serverId, history] : _histories) held.push_back(serverId);

    for (const QString& serverId : held) {
        std::function<QCoro::Task<bool>()> task = [&]() -> QCoro::Task<bool> {
            auto it = _histories.find(serverId);
            if (it == _histories.end()) co_return false;
            const auto count = std::erase_if(it->second.messages, [&](const Message& m) {
                auto period = periods.find(m.channelId);
                if (period == periods.end()) return false;
                const std::optional<int64_t> cutoff = expiryCutoff(now, period->second);
                return cutoff && m.createdAt.micros() < *cutoff;
            });
            co_return count > 0;
        };
        const bool removed = co_await _locked<bool>(serverId, task);
        if (removed) changed.insert(serverId);
    }
    if (!changed.empty()) co_await _save();
    co_return changed;
}

QCoro::Task<bool> MlsE2ee::_syncLocked(QString serverId, bool saveAtEnd)
{
    if (!hasServer(serverId)) co_return false;
    if (!_device->hasGroup(serverId)) {
        co_await _repair(serverId);
        co_return true;
    }

    const QString path = serverPath(serverId) + "/mls/messages";
    bool changed = false;
    std::exception_ptr failure;
    try {
        for (;;) {
            const int64_t from = _histories.at(serverId).cursor;
            ApiClient::Query query;
            query.emplace_back(QString("after"), QString::number(from));
            query.emplace_back(QString("limit"), QString::number(kPageSize));
            Json page = co_await _serviceApi().get(path, std::move(query));
            if (!page.is_array()) throw FormatError("", "expected a list of log entries");

            for (Json& entry : page) {
                const int64_t seq = JsonReader(entry).integer("seq");
                // The cursor only grows: an entry at or before it was applied already.
                if (seq <= _histories.at(serverId).cursor) continue;

                std::optional<Message> message;
                bool outOfStep = false;
                try {
                    // Not looked at again: the entry goes to the task instead of a copy of it.
                    message = co_await _apply(serverId, std::move(entry));
                } catch (const OutOfStep&) {
                    outOfStep = true;
                }
                if (outOfStep) {
                    co_await _repair(serverId);
                    co_return true;
                }
                auto history = _histories.find(serverId);
                if (history == _histories.end()) {
                    // A commit removed this device.
                    co_await _save();
                    co_return true;
                }
                history->second.cursor = seq;
                if (message) history->second.messages.push_back(std::move(*message));
                changed = true;
            }
            // A full page that did not move the cursor would be fetched forever.
            if (static_cast<int>(page.size()) < kPageSize || _histories.at(serverId).cursor == from) break;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Keep what was applied before the failure: the device state has
        // moved with it, so the vault must follow.
        if (changed) {
            try {
                co_await _save();
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    if (changed && saveAtEnd) co_await _save();
    co_return changed;
}

QCoro::Task<std::optional<Message>> MlsE2ee::_apply(QString serverId, Json entry)
{
    const JsonReader r(entry);
    const int64_t seq = r.integer("seq");
    const std::optional<QString> senderDevice = textAt(entry, "sender_device_id");
    const bool own = _deviceId && senderDevice == _deviceId;
    const bool commit = textAt(entry, "kind") == QString("commit");

    if (commit) {
        try {
            const QByteArray data = decodeBase64Field(entry, "data");
            const int64_t epoch = r.integer("epoch");
            const int64_t current = _device->epoch(serverId);
            if (epoch < current) co_return std::nullopt;  // already past it
            if (own) {
                // Merges the commit if it is still pending here. When it is
                // not (it was discarded after its reply was lost), the group
                // moved on without this device: that is a repair.
                _device->confirmCommit(serverId);
                if (_device->epoch(serverId) <= epoch)
                    throw std::runtime_error("this device's own commit of epoch " + std::to_string(epoch)
                                             + " is no longer pending");
            } else {
                const Processed processed = _device->process(serverId, data);
                if (processed.kind == QString("commit") && !namesDevice(processed.sender, senderDevice)) {
                    logImpostor(senderDevice, processed.sender, seq);
                    throw std::runtime_error("the commit's MLS sender is not the device that posted it");
                }
                if (processed.selfRemoved) _forget(serverId);
            }
        } catch (const CryptoLibException& e) {
            throw OutOfStep(e.toString());
        } catch (const CryptoLibPanic& e) {
            throw OutOfStep(e.toString());
        } catch (const std::exception& e) {
            throw OutOfStep(QString::fromStdString(e.what()));
        }
        co_return std::nullopt;
    }

    if (own) {
        // The sender keeps its own copy, made when the post was answered; a
        // post whose reply was lost is known by its bytes and applied here.
        const auto data = QByteArray::fromBase64Encoding(textAt(entry, "data").value_or(QString()).toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
        if (!data) co_return std::nullopt;
        if (std::optional<Unconfirmed> posted = _takeUnconfirmed(serverId, *data))
            co_return _confirmPosted(serverId, *posted, seq);
        co_return std::nullopt;
    }
    const std::optional<QString> channelId = textAt(entry, "channel_id");
    if (!channelId) co_return std::nullopt;

    const std::optional<UtcTime> createdAt = [&]() -> std::optional<UtcTime> {
        const auto text = textAt(entry, "created_at");
        return text ? UtcTime::parse(text->toStdString()) : std::nullopt;
    }();
    const Message placeholder{
        .id = _messageId(serverId, seq),
        .channelId = *channelId,
        .authorId = {},
        .authorUsername = kUnknownAuthor,
        .content = kUndecryptable,
        .createdAt = createdAt.value_or(_clock->now()),
        .seq = seq,
        .edited = false,
        .image = std::nullopt,
    };
    if (!createdAt) co_return placeholder;

    LogPayload payload;
    QString authorId;
    try {
        const QByteArray data = decodeBase64Field(entry, "data");
        const Processed processed = _device->process(serverId, data);
        if (processed.kind != QString("application")) co_return std::nullopt;
        if (!namesDevice(processed.sender, senderDevice)) {
            logImpostor(senderDevice, processed.sender, seq);
            co_return placeholder;
        }
        payload = readLogPayload(processed.data, *channelId);
        authorId = userOf(processed.sender);
    } catch (const std::exception&) {
        co_return placeholder;
    }

    using Kind = LogPayload::Kind;
    switch (payload.kind) {
    case Kind::otherChannel:
    case Kind::unknown:
        co_return std::nullopt;
    case Kind::malformed:
        co_return placeholder;
    case Kind::message:
    case Kind::image: {
        Message m{
            .id = _messageId(serverId, seq),
            .channelId = *channelId,
            .authorId = authorId,
            .authorUsername = {},
            .content = payload.text,
            .createdAt = *createdAt,
            .seq = seq,
            .edited = false,
            .image = payload.image,
        };
        // A known author needs no detour through a task of its own.
        if (const auto known = _names.find(authorId); known != _names.end())
            m.authorUsername = known->second;
        else
            m.authorUsername = co_await _usernameOf(serverId, authorId);
        co_return m;
    }
    case Kind::edit: {
        const QString text = payload.text;
        _replace(serverId, payload.target, [&](const Message& m) {
            return m.authorId == authorId && m.channelId == *channelId ? m.copyWith(text) : m;
        });
        co_return std::nullopt;
    }
    case Kind::deletion:
        break;
    }

    // A deletion.
    const int64_t target = payload.target;
    // The first held message of that sequence number in the entry's channel.
    auto find = [&]() -> std::pair<std::vector<Message>*, std::vector<Message>::iterator> {
        auto history = _histories.find(serverId);
        if (history == _histories.end()) return {nullptr, {}};
        auto& messages = history->second.messages;
        auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const Message& m) { return m.seq == target && m.channelId == *channelId; });
        return {it == messages.end() ? nullptr : &messages, it};
    };
    std::vector<Message>* messages = nullptr;
    std::vector<Message>::iterator it;
    std::tie(messages, it) = find();
    if (!messages) co_return std::nullopt;
    if (it->authorId != authorId) {
        if (!co_await _isAdmin(serverId, authorId)) co_return std::nullopt;
        // The role check waited for the service: look again.
        std::tie(messages, it) = find();
        if (!messages) co_return std::nullopt;
    }
    messages->erase(it);
    co_return std::nullopt;
}

QCoro::Task<bool> MlsE2ee::_repair(QString serverId)
{
    std::vector<Message> held;
    if (auto history = _histories.find(serverId); history != _histories.end()) {
        held = std::move(history->second.messages);
        _histories.erase(history);
    }
    if (_device->hasGroup(serverId)) _device->deleteGroup(serverId);
    // The re-join starts reading the log after its own commit: posts whose
    // reply was lost can no longer be found there. They count as failed; the
    // send waiting on one fails, the others are reported here.
    if (auto kept = _unconfirmed.find(serverId); kept != _unconfirmed.end()) {
        for (const Unconfirmed& posted : kept->second) {
            if (const std::shared_ptr<bool> waiting = posted.givenUp.lock()) {
                *waiting = true;
                continue;
            }
            qWarning().noquote() << "A post to channel" << posted.channelId << "of server" << serverId << "made at"
                                 << posted.createdAt.toIso8601()
                                 << "was given up: this device had to rejoin the group before the service "
                                    "confirmed it.";
        }
        _unconfirmed.erase(kept);
    }
    // The parked list exists from here on, also when empty, until a re-join takes it.
    auto& parked = _parked[serverId];
    parked.insert(parked.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    co_await _save();
    co_return co_await _selfJoinLocked(serverId);
}

QCoro::Task<bool> MlsE2ee::_selfJoinLocked(QString serverId)
{
    if (hasServer(serverId)) co_return true;
    const QString base = serverPath(serverId);

    std::optional<Json> info;
    try {
        info = co_await _serviceApi().get(base + "/mls/group-info");
    } catch (const ApiException& e) {
        if (e.statusCode() != 404) throw;
    }
    if (!info) co_return false;  // nobody has published the group yet

    const QByteArray groupInfo = decodeBase64(JsonReader(*info).text("data"), "data");
    const CommitOut out = _device->joinExternal(groupInfo);
    co_await _save();

    std::optional<int64_t> seq;
    std::exception_ptr failure;
    bool refused = false;
    try {
        const Json body{{"commit", out.commit.toBase64().toStdString()}};
        const Json reply = co_await _serviceApi().post(base + "/mls/self-join", body);
        seq = JsonReader(reply).integer("seq");
    } catch (const ApiException& e) {
        refused = e.statusCode() == 409;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!seq) {
        if (_device->hasGroup(serverId)) _device->deleteGroup(serverId);
        co_await _save();
        if (refused) co_return false;
        std::rethrow_exception(failure);
    }

    co_await _installHistory(serverId, *seq);
    co_return true;
}

}  // namespace velmarth
