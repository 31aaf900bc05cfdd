// The MLS group follows the service's membership: group creation, the
// published group information, and the commits that carry out pending
// removals and additions. The service takes one commit per epoch; whoever
// loses that race drops their commit and catches up.
#include "mls_e2ee.h"

#include "api.h"
#include "payloads.h"
#include "service_paths.h"

#include <QDebug>

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace velmarth {

namespace {

using e2ee_detail::serverPath;

Json textList(const QStringList& items)
{
    Json list = Json::array();
    for (const QString& item : items) list.push_back(item.toStdString());
    return list;
}

struct Removal {
    QString identity;
    QString deviceId;
};

struct Addition {
    QString identity;
    QString deviceId;
    int64_t keyPackages = 0;
};

struct Claimed {
    QString deviceId;
    QString keyPackage;
};

// The claimed key packages that belong where the service says, in the
// reply's order, with their device ids. The library checks a package's
// signature, lifetime and capabilities, not whose it is: an entry for a
// device never asked for, or whose credential names anyone but the identity
// the pending change gave that device, would put someone else's device into
// the group under that name. Such entries are left out; so is a second one
// for a device or identity already taken, which would be a second leaf.
std::pair<std::vector<QByteArray>, QStringList> boundToRequests(const std::vector<Claimed>& claimed,
                                                                std::map<QString, QString> identities)
{
    std::vector<QByteArray> keyPackages;
    QStringList added;
    const auto leaveOut = [](const QString& deviceId, const char* why) {
        qWarning() << "Left out the key package claimed for device" << deviceId << "-" << why;
    };
    for (const Claimed& c : claimed) {
        const auto wanted = identities.find(c.deviceId);
        if (wanted == identities.end()) {
            leaveOut(c.deviceId, "not asked for, or already taken");
            continue;
        }
        const auto bytes =
            QByteArray::fromBase64Encoding(c.keyPackage.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        const std::optional<QString> identity = bytes ? keyPackageIdentity(*bytes) : std::nullopt;
        if (!identity) {
            leaveOut(c.deviceId, "not a key package with a basic credential");
            continue;
        }
        if (*identity != wanted->second) {
            leaveOut(c.deviceId, "its credential names someone else");
            continue;
        }
        // One leaf per identity, even if the service named it for two devices.
        std::erase_if(identities, [&](const auto& entry) { return entry.second == *identity; });
        keyPackages.push_back(*bytes);
        added.push_back(c.deviceId);
    }
    return {std::move(keyPackages), std::move(added)};
}

}  // namespace

QCoro::Task<void> MlsE2ee::createGroup(QString serverId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> create = [this, serverId]() -> QCoro::Task<void> {
        const QString path = serverPath(serverId) + QStringLiteral("/mls/init");
        const Json empty = Json::object();
        co_await _serviceApi().post(path, empty);

        if (_device->hasGroup(serverId)) _device->deleteGroup(serverId);
        _device->createGroup(serverId);
        // Messages kept aside from an earlier group of this server are the
        // only readable copy of its history: they come back with the new group.
        ServerHistory history;
        if (auto parked = _parked.find(serverId); parked != _parked.end()) {
            history.messages = std::move(parked->second);
            _parked.erase(parked);
        }
        _histories[serverId] = std::move(history);
        co_await _save();
    };
    co_await _locked<void>(serverId, create);
    co_await publishJoinKit(serverId);
}

QCoro::Task<void> MlsE2ee::publishJoinKit(QString serverId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> publish = [this, serverId]() -> QCoro::Task<void> {
        if (!hasServer(serverId)) co_return;
        const int64_t epoch = _device->epoch(serverId);
        if (auto published = _published.find(serverId); published != _published.end() && published->second == epoch)
            co_return;

        Json body = Json::object();
        body["epoch"] = epoch;
        body["data"] = _device->groupInfo(serverId).toBase64().toStdString();
        const QString path = serverPath(serverId) + QStringLiteral("/mls/group-info");
        bool accepted = true;
        try {
            co_await _serviceApi().put(path, body);
        } catch (const ApiException& e) {
            // The service holds newer information; the next call tries again.
            if (e.statusCode() != 409) throw;
            accepted = false;
        }
        if (accepted) _published[serverId] = epoch;
    };
    co_await _locked<void>(serverId, publish);
}

QCoro::Task<void> MlsE2ee::adminWork(QString serverId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> work = [this, serverId]() -> QCoro::Task<void> {
        if (!hasServer(serverId)) co_return;
        co_await _syncLocked(serverId);
        if (!hasServer(serverId)) co_return;

        const QString base = serverPath(serverId);
        const QString pendingPath = base + QStringLiteral("/mls/pending");
        const Json pending = co_await _serviceApi().get(pendingPath);
        const JsonReader reader(pending);
        const auto toRemove = reader.list("to_remove", [](const Json& item) {
            const JsonReader r(item);
            return Removal{r.text("identity"), r.text("device_id")};
        });
        const auto toAdd = reader.list("to_add", [](const Json& item) {
            const JsonReader r(item);
            return Addition{r.text("identity"), r.text("device_id"), r.integer("key_packages")};
        });
        const QStringList memberList = _device->members(serverId);
        const std::set<QString> members(memberList.begin(), memberList.end());

        QStringList leaving;
        QStringList leavingDevices;
        for (const Removal& removal : toRemove) {
            if (members.count(removal.identity)) {
                leaving.push_back(removal.identity);
                leavingDevices.push_back(removal.deviceId);
            }
        }
        if (!leaving.isEmpty()) {
            const CommitOut out = _device->removeMembers(serverId, leaving);
            const QStringList none;
            const bool accepted = co_await _submit(serverId, out, none, leavingDevices);
            if (!accepted) co_return;
        }

        QStringList joining;
        std::map<QString, QString> identities;  // device id → the identity the change names
        for (const Addition& addition : toAdd) {
            if (members.count(addition.identity) || addition.deviceId == _deviceId || addition.keyPackages < 1)
                continue;
            joining.push_back(addition.deviceId);
            identities.emplace(addition.deviceId, addition.identity);
        }
        if (joining.isEmpty()) co_return;

        Json claimBody = Json::object();
        claimBody["device_ids"] = textList(joining);
        const QString claimPath = base + QStringLiteral("/mls/claim");
        const Json claimReply = co_await _serviceApi().post(claimPath, claimBody);
        if (!claimReply.is_array()) throw FormatError("", "expected a list");
        std::vector<Claimed> claimed;
        for (const Json& item : claimReply) {
            const JsonReader r(item);
            claimed.push_back(Claimed{r.text("device_id"), r.text("key_package")});
        }
        const auto [keyPackages, added] = boundToRequests(claimed, identities);
        if (keyPackages.empty()) co_return;
        std::optional<CommitOut> out;
        try {
            out = _device->addMembers(serverId, keyPackages);
        } catch (const CryptoLibException&) {
        }
        QStringList taken = added;
        if (!out) {
            // The library refuses the whole list for one package it will
            // not take; one such package must not keep the others out.
            std::vector<QByteArray> usable;
            taken.clear();
            for (qsizetype i = 0; i < added.size(); ++i) {
                const QByteArray& keyPackage = keyPackages[static_cast<size_t>(i)];
                try {
                    _device->addMembers(serverId, {keyPackage});
                } catch (const CryptoLibException& e) {
                    qWarning().noquote() << "Left out the key package claimed for device" << added[i] << "-"
                                         << e.text();
                    continue;
                }
                _device->discardCommit(serverId);  // only a trial
                usable.push_back(keyPackage);
                taken.push_back(added[i]);
            }
            if (usable.empty()) co_return;
            out = _device->addMembers(serverId, usable);
        }
        const QStringList none;
        co_await _submit(serverId, *out, taken, none);
    };
    co_await _locked<void>(serverId, work);
}

QCoro::Task<bool> MlsE2ee::_submit(QString serverId, CommitOut out, QStringList added, QStringList removed)
{
    // The pending commit is stored before it leaves, so a device stopped in
    // between finds it again. Nothing has left when this save fails: drop
    // the commit, or every later commit of this group would be refused.
    std::exception_ptr failure;
    try {
        co_await _save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _device->discardCommit(serverId);
        std::rethrow_exception(failure);
    }

    Json body = Json::object();
    body["epoch"] = out.epoch;
    body["commit"] = out.commit.toBase64().toStdString();
    if (out.welcome) body["welcome"] = out.welcome->toBase64().toStdString();
    body["added_device_ids"] = textList(added);
    body["removed_device_ids"] = textList(removed);
    const QString path = serverPath(serverId) + QStringLiteral("/mls/commits");

    bool lostRace = false;
    try {
        co_await _serviceApi().post(path, body);
    } catch (const ApiException& e) {
        lostRace = e.statusCode() == 409;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        _device->confirmCommit(serverId);
        co_await _save();
        co_return true;
    }
    _device->discardCommit(serverId);
    co_await _save();
    if (!lostRace) std::rethrow_exception(failure);
    co_await _syncLocked(serverId);
    co_return false;
}

}  // namespace velmarth
