// Invites: list, create, revoke, preview and accept.
#include "service.h"

#include <algorithm>

namespace velmarth::devserver {

namespace {

Json inviteJson(Service& s, const InviteRec& inv)
{
    Json expires;
    // expiresAtMicros holds microseconds since the epoch; no expiry is sent as JSON null.
    if (inv.expiresAtMicros) expires = isoTime(TimePoint(std::chrono::microseconds(*inv.expiresAtMicros)));
    return Json{
        {"id", inv.id},          {"created_by_username", s.usernameOf(inv.createdBy)},    {"created_at", inv.createdAt},
        {"expires_at", expires}, {"max_uses", inv.maxUses ? Json(*inv.maxUses) : Json()}, {"uses", inv.uses}};
}

}  // namespace

void addInviteRoutes(Router& r, Service& s)
{
    r.add("GET", "/api/servers/{s}/invites", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        // This tick count is compared directly with expiresAtMicros, which is built from s.now()
        // the same way when the invite is made.
        int64_t now = s.now().time_since_epoch().count();
        Json list = Json::array();
        for (const auto& inv : s.state().invites) {
            if (inv.serverId != server.id) continue;
            // Expired or used-up invites are only hidden here and stay stored.
            if (inv.expiresAtMicros && *inv.expiresAtMicros <= now) continue;
            if (inv.maxUses && inv.uses >= *inv.maxUses) continue;
            list.push_back(inviteJson(s, inv));
        }
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/servers/{s}/invites", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        Body b = c.body();
        auto minutes = b.optInteger("expires_in_minutes");
        auto maxUses = b.optInteger("max_uses");
        // The upper bound is 366 days in minutes, 527040.
        if (minutes && (*minutes < 1 || *minutes > 366 * 24 * 60)) badRequest("\"expires_in_minutes\" is out of range");
        if (maxUses && (*maxUses < 1 || *maxUses > 100000)) badRequest("\"max_uses\" is out of range");
        // Only the digest is stored, so the plain token appears in this reply and can never be
        // listed again.
        std::string token = newToken();
        InviteRec inv;
        inv.id = newId();
        inv.serverId = server.id;
        inv.digest = tokenDigest(token);
        inv.createdBy = me.user->id;
        inv.createdAt = s.nowIso();
        if (minutes) inv.expiresAtMicros = (s.now() + std::chrono::minutes(*minutes)).time_since_epoch().count();
        inv.maxUses = maxUses;
        s.state().invites.push_back(inv);
        s.changed();
        return HttpResponse::json(Json{{"invite", inviteJson(s, inv)}, {"token", token}});
    });

    r.add("DELETE", "/api/servers/{s}/invites/{i}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        auto& invites = s.state().invites;
        // Matching both the id and the server keeps a manager of one server from deleting another
        // server's invite through their own server's path.
        auto it = std::find_if(invites.begin(), invites.end(), [&](const InviteRec& inv) {
            return inv.id == c.param("i") && inv.serverId == server.id;
        });
        if (it == invites.end()) notFound("Invite not found");
        invites.erase(it);
        s.changed();
        return HttpResponse::empty();
    });

    r.add("POST", "/api/invites/preview", [&s](Call& c) {
        // Any signed-in user may preview; membership is not required.
        auto me = s.auth(c);
        InviteRec& inv = s.validInvite(c.body().text("token"));
        ServerRec& server = s.serverOf(inv.serverId);
        return HttpResponse::json(Json{{"server_id", server.id},
                                       {"server_name", server.name},
                                       {"member_count", static_cast<int64_t>(server.members.size())},
                                       {"already_member", server.member(me.user->id) != nullptr}});
    });

    r.add("POST", "/api/invites/accept", [&s](Call& c) {
        auto me = s.auth(c);
        InviteRec& inv = s.validInvite(c.body().text("token"));
        ServerRec& server = s.serverOf(inv.serverId);
        // An existing member's accept neither counts a use nor joins again, and gets the same
        // detail reply.
        if (!server.member(me.user->id)) {
            inv.uses += 1;
            s.join(server, me.user->id, "member");
        }
        return HttpResponse::json(s.detailJson(server, me.user->id));
    });
}

}  // namespace velmarth::devserver
