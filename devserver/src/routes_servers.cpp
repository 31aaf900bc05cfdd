// Servers, members, channels, categories, retention and direct conversations.
#include "service.h"

#include <algorithm>
#include <cctype>

namespace velmarth::devserver {

namespace {

// Gives a new channel the position one past the highest in its category, or 0 for an empty
// category. Positions 0, 1 and 4 give 5, so gaps are not filled. An empty category id stands for
// channels with no category.
int64_t nextPosition(const ServerRec& server, const std::string& categoryId)
{
    int64_t next = 0;
    for (const auto& c : server.channels)
        if (c.categoryId == categoryId) next = std::max(next, c.position + 1);
    return next;
}

// Lowercases a copy, used only to sort contacts case-insensitively. The unsigned char parameter
// keeps tolower defined for bytes above 127.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

void addServerRoutes(Router& r, Service& s)
{
    r.add("GET", "/api/servers", [&s](Call& c) {
        auto me = s.auth(c);
        Json list = Json::array();
        for (auto& server : s.state().servers)
            if (server.member(me.user->id)) list.push_back(s.summaryJson(server, me.user->id));
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/servers", [&s](Call& c) {
        auto me = s.auth(c);
        std::string name = cleanName(c.body().text("name"), "The server name");
        // The third argument is false here and true for direct conversations. The creator is then
        // joined with the role "owner".
        ServerRec& server = s.createServer(name, me.user->id, false);
        s.join(server, me.user->id, "owner");
        return HttpResponse::json(s.detailJson(server, me.user->id));
    });

    r.add("GET", "/api/servers/{s}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        // memberOf checks only for a member record, so a pending member can read the server's
        // details too.
        s.memberOf(server, *me.user);
        return HttpResponse::json(s.detailJson(server, me.user->id));
    });

    // ---- members ----
    r.add("GET", "/api/servers/{s}/members", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.memberOf(server, *me.user);
        Json list = Json::array();
        for (const auto& m : server.members) list.push_back(s.memberJson(m));
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/servers/{s}/members/{u}/role", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        // The caller must be able to manage. The role can be set only to admin or member, and the
        // owner's role never changes.
        MemberRec& mine = s.managerOf(server, *me.user);
        std::string role = c.body().text("role");
        if (role != "admin" && role != "member") badRequest("The role must be \"admin\" or \"member\"");
        MemberRec* target = server.member(c.param("u"));
        if (!target) notFound("Member not found");
        if (target->role == "owner") forbidden("The owner's role can't change");
        // An admin may change their own role or a plain member's, but only the owner may change
        // another admin's. An admin demoting themselves passes, while an admin demoting another
        // admin is refused.
        if (mine.role != "owner" && target->role == "admin" && target->userId != me.user->id)
            forbidden("Only the owner can change an admin's role");
        target->role = role;
        s.changed();
        Json member = s.memberJson(*target);
        s.broadcast(server, Json{{"type", "member_updated"}, {"server_id", server.id}, {"member", member}});
        return HttpResponse::json(member);
    });

    r.add("DELETE", "/api/servers/{s}/members/{u}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        MemberRec& mine = s.memberOf(server, *me.user);
        const std::string& userId = c.param("u");
        if (userId == me.user->id) {
            // Leaving needs no active status. The owner may leave only a direct conversation.
            if (mine.role == "owner" && !server.isDm) conflict("The owner can't leave their own server");
        } else {
            // Removing someone else needs an active owner or admin, and an admin may remove only
            // plain members.
            if (mine.status != "active" || !Service::canManage(mine))
                forbidden("Only the owner and admins can do that");
            MemberRec* target = server.member(userId);
            if (!target) notFound("Member not found");
            if (target->role == "owner") forbidden("The owner can't be removed");
            if (mine.role != "owner" && target->role == "admin") forbidden("Only the owner can remove an admin");
        }
        s.removeMember(server, userId);
        return HttpResponse::empty();
    });

    // ---- channels ----
    r.add("POST", "/api/servers/{s}/channels", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        Body b = c.body();
        std::string name = cleanName(b.text("name"), "The channel name");
        std::string kind = b.text("kind");
        // A channel must be either a text channel or a voice channel. Only text channels accept
        // group messages.
        if (kind != "text" && kind != "voice") badRequest("The kind must be \"text\" or \"voice\"");
        std::string categoryId = b.optText("category_id").value_or("");
        // An empty or missing category id puts the channel outside any category.
        if (!categoryId.empty() && !server.category(categoryId)) notFound("Category not found");
        ChannelRec ch{newId(), categoryId, name, kind, nextPosition(server, categoryId), std::nullopt, false};
        server.channels.push_back(ch);
        s.changed();
        Json channel = s.channelJson(server, ch);
        s.broadcast(server, Json{{"type", "channel_created"}, {"server_id", server.id}, {"channel", channel}});
        return HttpResponse::json(channel);
    });

    r.add("PATCH", "/api/servers/{s}/channels/{c}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        ChannelRec* ch = server.channel(c.param("c"));
        if (!ch) notFound("Channel not found");
        Body b = c.body();
        // present() tells a missing field apart from one that was sent, so at least one of the
        // three must be in the body.
        if (!b.present("name") && !b.present("protected") && !b.present("retention_seconds"))
            badRequest("Nothing to change: send \"name\", \"protected\" or \"retention_seconds\"");
        // Read everything before changing anything.
        std::optional<std::string> name;
        if (b.present("name")) name = cleanName(b.text("name"), "The channel name");
        std::optional<bool> isProtected;
        if (b.present("protected")) isProtected = b.boolean("protected");
        // The outer optional says whether the field was sent. The inner one holds the seconds, or
        // is empty when the field was sent as null, which clears the retention.
        std::optional<std::optional<int64_t>> retention;
        if (b.present("retention_seconds")) {
            auto seconds = b.optInteger("retention_seconds");
            // The allowed range is 0 up to ten 365-day years, which is 315,360,000 seconds.
            if (seconds && (*seconds < 0 || *seconds > int64_t{10} * 365 * 24 * 3600))
                badRequest("\"retention_seconds\" is out of range");
            retention = seconds;
        }
        if (name) ch->name = *name;
        if (isProtected) ch->isProtected = *isProtected;
        if (retention) ch->retentionSeconds = *retention;
        s.changed();
        Json channel = s.channelJson(server, *ch);
        s.broadcast(server, Json{{"type", "channel_updated"}, {"server_id", server.id}, {"channel", channel}});
        return HttpResponse::json(channel);
    });

    r.add("DELETE", "/api/servers/{s}/channels/{c}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        const std::string& id = c.param("c");
        if (!server.channel(id)) notFound("Channel not found");
        server.channels.erase(std::remove_if(server.channels.begin(), server.channels.end(),
                                             [&](const ChannelRec& ch) { return ch.id == id; }),
                              server.channels.end());
        // Music and voice state kept under the channel's id is dropped with it.
        server.music.erase(id);
        server.voice.erase(id);
        s.changed();
        s.broadcast(server, Json{{"type", "channel_deleted"}, {"server_id", server.id}, {"channel_id", id}});
        return HttpResponse::empty();
    });

    // ---- categories ----
    r.add("POST", "/api/servers/{s}/categories", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        std::string name = cleanName(c.body().text("name"), "The category name");
        int64_t position = 0;
        // Categories are placed the same way as channels: one past the highest position, or 0 for
        // the first category.
        for (const auto& k : server.categories) position = std::max(position, k.position + 1);
        server.categories.push_back(CategoryRec{newId(), name, position});
        s.changed();
        // back() is the category pushed just above.
        Json category = s.categoryJson(server, server.categories.back());
        s.broadcast(server, Json{{"type", "category_created"}, {"server_id", server.id}, {"category", category}});
        return HttpResponse::json(category);
    });

    r.add("PATCH", "/api/servers/{s}/categories/{k}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        CategoryRec* k = server.category(c.param("k"));
        if (!k) notFound("Category not found");
        k->name = cleanName(c.body().text("name"), "The category name");
        s.changed();
        Json category = s.categoryJson(server, *k);
        s.broadcast(server, Json{{"type", "category_updated"}, {"server_id", server.id}, {"category", category}});
        return HttpResponse::json(category);
    });

    r.add("DELETE", "/api/servers/{s}/categories/{k}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.managerOf(server, *me.user);
        const std::string& id = c.param("k");
        if (!server.category(id)) notFound("Category not found");
        server.categories.erase(std::remove_if(server.categories.begin(), server.categories.end(),
                                               [&](const CategoryRec& k) { return k.id == id; }),
                                server.categories.end());
        // Its channels stay, at their positions, without a category.
        for (auto& ch : server.channels)
            if (ch.categoryId == id) ch.categoryId.clear();
        s.changed();
        s.broadcast(server, Json{{"type", "category_deleted"}, {"server_id", server.id}, {"category_id", id}});
        return HttpResponse::empty();
    });

    // ---- retention ----
    r.add("GET", "/api/me/retention", [&s](Call& c) {
        auto me = s.auth(c);
        Json list = Json::array();
        for (const auto& server : s.state().servers) {
            bool member = std::any_of(server.members.begin(), server.members.end(),
                                      [&](const MemberRec& m) { return m.userId == me.user->id; });
            if (!member) continue;
            for (const auto& ch : server.channels)
                if (ch.retentionSeconds && *ch.retentionSeconds > 0)
                    list.push_back(Json{{"channel_id", ch.id}, {"seconds", *ch.retentionSeconds}});
        }
        return HttpResponse::json(list);
    });

    // ---- direct conversations ----
    r.add("GET", "/api/dms/contacts", [&s](Call& c) {
        auto me = s.auth(c);
        // The set removes duplicates when the same user shares several servers, direct
        // conversations included, with the caller.
        std::set<std::string> ids;
        for (const auto& server : s.state().servers) {
            if (!const_cast<ServerRec&>(server).member(me.user->id)) continue;
            for (const auto& m : server.members)
                if (m.userId != me.user->id) ids.insert(m.userId);
        }
        std::vector<const UserRec*> users;
        for (const auto& id : ids)
            if (const UserRec* u = s.state().user(id)) users.push_back(u);
        std::sort(users.begin(), users.end(), [](auto a, auto b) { return lower(a->username) < lower(b->username); });
        Json list = Json::array();
        for (auto* u : users) list.push_back(Json{{"user_id", u->id}, {"username", u->username}});
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/dms", [&s](Call& c) {
        auto me = s.auth(c);
        std::string otherId = c.body().text("user_id");
        if (!Router::validId(otherId)) badRequest("\"user_id\" is not a valid id");
        UserRec* other = s.state().user(otherId);
        if (!other) notFound("User not found");
        if (other->id == me.user->id) badRequest("You can't start a conversation with yourself");
        // An existing direct conversation holding both users is returned instead of a new one
        // being made.
        for (auto& server : s.state().servers)
            if (server.isDm && server.member(me.user->id) && server.member(other->id))
                return HttpResponse::json(s.detailJson(server, me.user->id));
        // Any shared server counts, direct conversations included.
        bool shareServer = std::any_of(s.state().servers.begin(), s.state().servers.end(), [&](ServerRec& server) {
            return server.member(me.user->id) && server.member(other->id);
        });
        if (!shareServer) forbidden("You can only message people you share a server with");
        std::string myName = me.user->username;
        std::string myId = me.user->id;
        ServerRec& dm = s.createServer(myName + ", " + other->username, myId, true);
        // Both users are joined with the role "member".
        s.join(dm, myId, "member");
        s.join(dm, other->id, "member");
        return HttpResponse::json(s.detailJson(dm, myId));
    });
}

}  // namespace velmarth::devserver
