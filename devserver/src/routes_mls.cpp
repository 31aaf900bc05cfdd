// Devices, key packages, welcomes and each server's MLS delivery: group
// creation, group information, self-join, the log, pending changes, key
// package claims and commits. The service never decrypts; it reads only the
// framing header of commits to hold them to the group's current epoch, and
// the credential of every leaf a device brings in itself (self-join, key
// packages), which must be the identity that device was registered with.
#include "hub.h"
#include "mls_frame.h"
#include "service.h"

#include <algorithm>
#include <charconv>

namespace velmarth::devserver {

namespace {

// Upper bound on the key packages one device may hold. An upload that would go past it is refused
// as a whole, so with 190 stored, 10 more are accepted and 11 are not.
constexpr size_t kMaxKeyPackagesPerDevice = 200;
// Largest page the log route returns. It is also the page size used when the client sends no
// "limit".
constexpr int64_t kPageSize = 200;

// The credential text a device's leaf must carry: the user id, a slash, then the device id. User
// "u1" with device "d7" gives "u1/d7". Key package uploads and self-joins are compared against it,
// and the pending lists report it.
std::string identityOf(const DeviceRec& d) { return d.userId + "/" + d.id; }

// Resolves the server from the path parameter "s" and requires the caller to be an active member.
// activeMemberOf is called only for that check, and its result is dropped.
ServerRec& groupOf(Service& s, Call& c, const UserRec& user)
{
    ServerRec& server = s.serverOf(c.param("s"));
    s.activeMemberOf(server, user);
    return server;
}

void requireGroup(const ServerRec& server)
{
    // Routes that read or extend the group call this first, so before init nothing can be
    // committed, claimed or stored as group information.
    if (!server.mlsInit) conflict("This server has no encrypted group yet");
}

// Commits and messages come only from devices the group holds; a device
// outside it gets in by a self-join or by another member's commit.
void requireInGroup(const ServerRec& server, const DeviceRec& device)
{
    // Membership is checked by device id alone: a device the user still owns but that was removed
    // by a commit fails here.
    if (!server.groupDevices.count(device.id)) forbidden("This device isn't in the encrypted group");
}

// Devices of members that the group does not hold yet, in member order.
std::vector<const DeviceRec*> devicesToAdd(Service& s, const ServerRec& server)
{
    std::vector<const DeviceRec*> out;
    // Every member record counts here, pending ones included, because only the user id is matched.
    // This is how a pending member's devices become claimable and addable by a commit. One user's
    // devices all come before the next member's, and the cost is members times devices.
    for (const auto& m : server.members)
        for (const auto& [id, d] : s.state().devices)
            if (d.userId == m.userId && !server.groupDevices.count(id)) out.push_back(&d);
    return out;
}

// Parses a whole decimal number that may not be negative. from_chars must consume every character,
// so "12" gives 12, while "", "12a", "-3" and a value beyond int64's range are each rejected with
// a message naming the field.
int64_t parseNonNegative(const std::string& text, const char* what)
{
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0)
        badRequest(std::string("\"") + what + "\" must be a whole number");
    return v;
}

}  // namespace

void addMlsRoutes(Router& r, Service& s)
{
    // ---- devices ----
    r.add("POST", "/api/devices", [&s](Call& c) {
        auto me = s.auth(c);
        DeviceRec d;
        d.id = newId();
        d.userId = me.user->id;
        d.name = cleanName(c.body().text("name"), "The device name");
        s.state().devices[d.id] = d;
        s.changed();
        return HttpResponse::json(Json{{"id", d.id}, {"identity", identityOf(d)}});
    });

    r.add("GET", "/api/device/key-packages", [&s](Call& c) {
        auto me = s.auth(c);
        DeviceRec& d = s.deviceOf(c, *me.user);
        // deviceOf picks the calling device and ties it to the authenticated user. The count tells
        // the client how many unclaimed packages are left, so it can upload more.
        return HttpResponse::json(Json{{"count", static_cast<int64_t>(d.keyPackages.size())}});
    });

    r.add("POST", "/api/device/key-packages", [&s](Call& c) {
        auto me = s.auth(c);
        DeviceRec& d = s.deviceOf(c, *me.user);
        Body b = c.body();
        auto packages = b.texts("key_packages");
        // Every package is checked before any is stored, so one bad entry leaves the device's list
        // unchanged.
        for (const auto& p : packages) {
            auto raw = base64Decode(p);
            if (!raw || raw->empty()) badRequest("\"key_packages\" must hold Base64 texts");
            // Whoever claims a package puts its credential into the group:
            // it must name this device and nobody else.
            if (keyPackageIdentity(*raw) != identityOf(d))
                badRequest("Every key package must carry this device's identity " + identityOf(d));
        }
        if (d.keyPackages.size() + packages.size() > kMaxKeyPackagesPerDevice)
            badRequest("Too many key packages for one device");
        // New packages go to the back and claims take from the front, so packages are handed out
        // oldest first.
        d.keyPackages.insert(d.keyPackages.end(), packages.begin(), packages.end());
        s.changed();
        // A pending member's device just became addable: announce the
        // member again so that the group's devices carry out the change.
        for (auto& server : s.state().servers) {
            MemberRec* m = server.member(me.user->id);
            // Only servers where the caller is pending, the group exists and this device is not
            // yet in it get the announcement. An active member's upload announces nothing.
            if (m && m->status == "pending" && server.mlsInit && !server.groupDevices.count(d.id))
                s.broadcast(server,
                            Json{{"type", "member_updated"}, {"server_id", server.id}, {"member", s.memberJson(*m)}});
        }
        return HttpResponse::empty();
    });

    r.add("GET", "/api/device/welcomes", [&s](Call& c) {
        auto me = s.auth(c);
        DeviceRec& d = s.deviceOf(c, *me.user);
        // Only welcomes for the calling device are listed. after_seq is the log sequence number of
        // the commit that brought the device in.
        Json list = Json::array();
        for (const auto& w : s.state().welcomes)
            if (w.deviceId == d.id)
                list.push_back(
                    Json{{"id", w.id}, {"server_id", w.serverId}, {"data", w.data}, {"after_seq", w.afterSeq}});
        return HttpResponse::json(list);
    });

    r.add("DELETE", "/api/device/welcomes/{id}", [&s](Call& c) {
        auto me = s.auth(c);
        DeviceRec& d = s.deviceOf(c, *me.user);
        auto& ws = s.state().welcomes;
        auto before = ws.size();
        // An entry is removed only when both the id and the owning device match. Another device's
        // welcome or an unknown id changes nothing and still gets an empty reply.
        ws.erase(std::remove_if(ws.begin(), ws.end(),
                                [&](const WelcomeRec& w) { return w.id == c.param("id") && w.deviceId == d.id; }),
                 ws.end());
        // State is marked changed only when something was actually removed.
        if (ws.size() != before) s.changed();
        return HttpResponse::empty();
    });

    // ---- group ----
    r.add("POST", "/api/servers/{s}/mls/init", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        MemberRec& m = s.activeMemberOf(server, *me.user);
        // An active owner or admin may start the group, and in a direct conversation any active
        // member may.
        if (!Service::canManage(m) && !server.isDm) forbidden("Only the owner and admins can encrypt this server");
        DeviceRec& d = s.deviceOf(c, *me.user);
        // A second init is refused, so the epoch, the device set and the stored group information
        // of an existing group can't be reset by this route.
        if (server.mlsInit) conflict("This server already has an encrypted group");
        server.mlsInit = true;
        server.encrypted = true;
        server.epoch = 0;
        server.groupInfo.reset();
        // The group starts at epoch 0 holding only the caller's device. Every other device enters
        // through a commit or a self-join.
        server.groupDevices = {d.id};
        server.staleDevices.clear();
        s.changed();
        return HttpResponse::empty();
    });

    r.add("PUT", "/api/servers/{s}/mls/group-info", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        requireGroup(server);
        Body b = c.body();
        // Any active member may upload group information, and a new upload replaces the old one.
        int64_t epoch = b.integer("epoch");
        std::string data = b.bytes("data");
        if (data.empty()) badRequest("\"data\" is empty");
        // Only information of the group's current epoch lets others join.
        if (epoch != server.epoch) conflict("The group is at epoch " + std::to_string(server.epoch));
        // The stored value is the field's text as sent. The bytes read above serve only to refuse
        // empty data.
        server.groupInfo = GroupInfoRec{epoch, b.text("data")};
        s.changed();
        return HttpResponse::empty();
    });

    r.add("GET", "/api/servers/{s}/mls/group-info", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        MemberRec& m = s.memberOf(server, *me.user);
        // A pending member and a server with no stored information both get the same "not found",
        // so a pending member can't learn whether the group exists.
        if (m.status != "active" || !server.groupInfo) notFound("No group information");
        return HttpResponse::json(Json{{"epoch", server.groupInfo->epoch}, {"data", server.groupInfo->data}});
    });

    r.add("POST", "/api/servers/{s}/mls/self-join", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        MemberRec& m = s.memberOf(server, *me.user);
        // Only active members may self-join. A pending member's device has to be added by another
        // member's commit, which also activates them.
        if (m.status != "active") conflict("This device has to be added by another member");
        DeviceRec& d = s.deviceOf(c, *me.user);
        Body b = c.body();
        std::string commit = b.bytes("commit");
        requireGroup(server);
        auto frame = readMlsFrame(commit);
        // Only the framing header is read. A private or unreadable message is refused before its
        // epoch or group id is looked at.
        if (!frame || frame->wireFormat != static_cast<uint16_t>(WireFormat::PublicMessage))
            conflict("A self-join must be a public commit");
        if (frame->groupId != server.id) conflict("That commit is for another group");
        if (static_cast<int64_t>(frame->epoch) != server.epoch)
            conflict("The group is at epoch " + std::to_string(server.epoch));
        // The joiner's leaf is what every member shows this device's messages under.
        if (externalJoinerIdentity(commit) != identityOf(d))
            conflict("A self-join must bring in this device's own identity " + identityOf(d));
        // The commit is logged under the epoch it was made for, and the group moves on by one. At
        // epoch 5 the entry holds 5 and the server goes to 6, so any other commit for epoch 5 is
        // then refused.
        LogEntry e;
        e.kind = "commit";
        e.epoch = server.epoch;
        e.senderDeviceId = d.id;
        e.data = b.text("commit");
        server.epoch += 1;
        // From here on the device passes requireInGroup and may post messages and commits.
        server.groupDevices.insert(d.id);
        // An external join replaces the device's old leaf (RFC 9420 §12.4.3.2).
        server.staleDevices.erase(d.id);
        int64_t seq = s.appendLog(server, std::move(e)).seq;
        return HttpResponse::json(Json{{"seq", seq}});
    });

    // ---- log ----
    r.add("GET", "/api/servers/{s}/mls/messages", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        // "after" defaults to 0. Both parameters must be plain non-negative numbers.
        int64_t after = parseNonNegative(c.query("after").value_or("0"), "after");
        int64_t limit = parseNonNegative(c.query("limit").value_or(std::to_string(kPageSize)), "limit");
        if (limit < 1) badRequest("\"limit\" must be 1 or more");
        // "limit=500" gives 200 and "limit=0" is refused above, so a page holds between 1 and
        // kPageSize entries.
        limit = std::min(limit, kPageSize);
        HttpResponse page;
        page.contentType = "application/json";
        // The body is built as text by logEntriesText, so the content type is set by hand.
        page.body = Service::logEntriesText(s.logPage(server, after, limit));
        return page;
    });

    r.add("POST", "/api/servers/{s}/mls/messages", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        DeviceRec& d = s.deviceOf(c, *me.user);
        Body b = c.body();
        int64_t epoch = b.integer("epoch");
        std::string channelId = b.text("channel_id");
        std::string data = b.bytes("data");
        // The epoch is checked only for being non-negative. It is not compared with the group's
        // epoch, so messages sent under an older epoch are still logged.
        if (epoch < 0) badRequest("\"epoch\" must be 0 or more");
        if (data.empty()) badRequest("\"data\" is empty");
        requireGroup(server);
        requireInGroup(server, d);
        ChannelRec* ch = server.channel(channelId);
        if (!ch) notFound("Channel not found");
        // The channel must exist on this server and be a text channel, and the entry keeps the
        // channel's stored id.
        if (ch->kind != "text") badRequest("Messages go to text channels");
        LogEntry e;
        e.kind = "application";
        e.epoch = epoch;
        e.channelId = ch->id;
        e.senderDeviceId = d.id;
        e.data = b.text("data");
        int64_t seq = s.appendLog(server, std::move(e)).seq;
        return HttpResponse::json(Json{{"seq", seq}});
    });

    r.add("DELETE", "/api/servers/{s}/mls/messages/{seq}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        int64_t seq = parseNonNegative(c.param("seq"), "seq");
        auto entry = s.logEntry(server, seq);
        if (!entry) notFound("Message not found");
        // Only application entries can be deleted; any commit entry is refused.
        if (entry->kind == "commit") badRequest("Commits stay in the log");
        auto sender = s.state().devices.find(entry->senderDeviceId);
        // Authorship is judged through the sending device's user. If that device record no longer
        // exists, only an owner or admin can delete the entry.
        bool author = sender != s.state().devices.end() && sender->second.userId == me.user->id;
        // groupOf has already required an active member record, so the lookup here finds one.
        if (!author && !Service::canManage(*server.member(me.user->id)))
            forbidden("You can't delete other people's messages");
        s.deleteLogEntry(server, seq);
        // Every member is told which sequence number disappeared, so clients can drop it from
        // their copy of the log.
        s.broadcast(server, Json{{"type", "group_message_deleted"}, {"server_id", server.id}, {"seq", seq}});
        return HttpResponse::empty();
    });

    // ---- group changes ----
    r.add("GET", "/api/servers/{s}/mls/pending", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        Json toRemove = Json::array();
        Json toAdd = Json::array();
        // Before init both lists are empty.
        if (server.mlsInit) {
            for (const auto& id : server.groupDevices) {
                auto d = s.state().devices.find(id);
                if (d == s.state().devices.end()) continue;
                // A group device is listed for removal when its user has no member record on this
                // server any more, or when it is marked stale. Devices whose record is gone are
                // skipped.
                if (!server.member(d->second.userId) || server.staleDevices.count(id))
                    toRemove.push_back(Json{{"identity", identityOf(d->second)}, {"device_id", id}});
            }
            // Each device that could be added is reported with its count of unclaimed key
            // packages. A count of 0 means a claim would return nothing for it.
            for (const DeviceRec* d : devicesToAdd(s, server))
                toAdd.push_back(Json{{"identity", identityOf(*d)},
                                     {"device_id", d->id},
                                     {"key_packages", static_cast<int64_t>(d->keyPackages.size())}});
        }
        return HttpResponse::json(Json{{"to_remove", toRemove}, {"to_add", toAdd}});
    });

    r.add("POST", "/api/servers/{s}/mls/claim", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        requireGroup(server);
        auto ids = c.body().texts("device_ids");
        std::set<std::string> wanted;
        for (const DeviceRec* d : devicesToAdd(s, server)) wanted.insert(d->id);
        Json list = Json::array();
        std::set<std::string> done;
        for (const auto& id : ids) {
            // Ids that can't be added, and repeats of an id, are skipped silently, so the reply
            // can be shorter than the request.
            if (!wanted.count(id) || !done.insert(id).second) continue;
            // at() finds the device, since wanted holds only ids taken from the device map.
            DeviceRec& d = s.state().devices.at(id);
            // A device with no packages left is skipped, and nothing is consumed for it.
            if (d.keyPackages.empty()) continue;
            // One key package per device and claim: it is used up.
            list.push_back(Json{{"device_id", id}, {"key_package", d.keyPackages.front()}});
            d.keyPackages.erase(d.keyPackages.begin());
            s.changed();
        }
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/servers/{s}/mls/commits", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = groupOf(s, c, *me.user);
        DeviceRec& d = s.deviceOf(c, *me.user);
        Body b = c.body();
        int64_t epoch = b.integer("epoch");
        std::string commit = b.bytes("commit");
        std::optional<std::string> welcome;
        if (b.has("welcome")) {
            // The welcome is kept as text. It must decode as Base64 and not be empty, and the same
            // welcome is stored once for each added device.
            welcome = b.text("welcome");
            if (!base64Decode(*welcome) || welcome->empty()) badRequest("\"welcome\" must be Base64");
        }
        auto added = b.optTexts("added_device_ids");
        auto removed = b.optTexts("removed_device_ids");
        requireGroup(server);
        auto frame = readMlsFrame(commit);
        if (!frame) badRequest("\"commit\" is not an MLS message");
        if (frame->groupId != server.id) badRequest("That commit is for another group");
        // A body epoch that differs from the frame's is a malformed request. An epoch that differs
        // from the group's is a conflict, which tells the client to catch up first.
        if (static_cast<int64_t>(frame->epoch) != epoch) badRequest("\"epoch\" doesn't match the commit");
        // One commit per epoch: whoever comes second has lost the race.
        if (epoch != server.epoch) conflict("The group is at epoch " + std::to_string(server.epoch));
        requireInGroup(server, d);

        std::set<std::string> addable;
        for (const DeviceRec* dev : devicesToAdd(s, server)) addable.insert(dev->id);
        std::set<std::string> addedSet(added.begin(), added.end());
        std::set<std::string> removedSet(removed.begin(), removed.end());
        // Duplicates are found by comparing sizes: ["a","a"] makes a set of 1 against a list of 2.
        if (addedSet.size() != added.size() || removedSet.size() != removed.size())
            badRequest("A device is listed twice");
        for (const auto& id : added)
            if (!addable.count(id)) badRequest("Device " + id + " can't be added to this group");
        for (const auto& id : removed)
            if (!server.groupDevices.count(id)) badRequest("Device " + id + " isn't in this group");
        // A commit that only removes devices needs no welcome.
        if (!added.empty() && !welcome) badRequest("Adding devices needs a \"welcome\"");

        // Every check above runs before any state changes, so a refused commit leaves the epoch
        // and the device sets untouched.
        LogEntry e;
        e.kind = "commit";
        e.epoch = epoch;
        e.senderDeviceId = d.id;
        e.data = b.text("commit");
        server.epoch += 1;
        // A removed device also loses its stale mark, so it stops showing in the pending removals.
        for (const auto& id : removed) {
            server.groupDevices.erase(id);
            server.staleDevices.erase(id);
        }
        for (const auto& id : added) server.groupDevices.insert(id);
        int64_t seq = s.appendLog(server, std::move(e)).seq;

        // Records members already switched to active, so a member with several devices added in
        // one commit is activated and announced once.
        std::set<std::string> activated;
        for (const auto& id : added) {
            const DeviceRec& dev = s.state().devices.at(id);
            // The welcome stores this commit's sequence number as after_seq.
            s.state().welcomes.push_back(WelcomeRec{newId(), id, server.id, *welcome, seq});
            s.emitTo({dev.userId}, Json{{"type", "welcome"}, {"device_id", id}, {"server_id", server.id}});
            MemberRec* m = server.member(dev.userId);
            // A pending member becomes active when the first of their devices is added.
            if (m && m->status == "pending" && activated.insert(m->userId).second) {
                m->status = "active";
                s.broadcast(server,
                            Json{{"type", "member_updated"}, {"server_id", server.id}, {"member", s.memberJson(*m)}});
            }
        }
        s.changed();
        HttpResponse resp = HttpResponse::json(Json{{"seq", seq}});
        // When takeDropCommitReply() returns true, the reply is marked to drop the connection. The
        // commit is already logged and applied at that point.
        if (s.takeDropCommitReply()) resp.dropConnection = true;
        return resp;
    });
}

}  // namespace velmarth::devserver
