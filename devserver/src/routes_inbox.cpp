// Reports, suggestions and the release-notes claim: the global admins' inbox.
#include "service.h"

#include <algorithm>

namespace velmarth::devserver {

namespace {

void requireGlobalAdmin(const UserRec& user)
{
    // Checks the service-wide isAdmin flag, not a role on any server.
    if (!user.isAdmin) forbidden("Only the service's admins can do that");
}

Json reportJson(const ReportRec& r, Service& s)
{
    // resolved_at is JSON null while the report is open, never an empty string.
    return Json{{"id", r.id},
                {"reporter_username", s.usernameOf(r.reporterId)},
                {"server_name", r.serverName},
                {"channel_name", r.channelName},
                {"author_username", r.authorUsername},
                {"content", r.content},
                {"reason", r.reason},
                {"created_at", r.createdAt},
                {"resolved_at", r.resolvedAt.empty() ? Json() : Json(r.resolvedAt)}};
}

Json suggestionJson(const SuggestionRec& g, Service& s)
{
    return Json{
        {"id", g.id},         {"username", s.usernameOf(g.userId)}, {"title", g.title},         {"details", g.details},
        {"status", g.status}, {"admin_note", g.adminNote},          {"created_at", g.createdAt}};
}

// Returns the text unchanged when it fits; nothing is trimmed, and the limit counts bytes.
std::string limited(const std::string& text, size_t max, const char* what)
{
    if (text.size() > max) badRequest(std::string(what) + " is too long");
    return text;
}

}  // namespace

void addInboxRoutes(Router& r, Service& s)
{
    r.add("POST", "/api/servers/{s}/reports", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        // Any member may report; this uses memberOf rather than activeMemberOf.
        s.memberOf(server, *me.user);
        Body b = c.body();
        std::string channelId = b.text("channel_id");
        // seq, author and content are taken as the client sends them; only the channel's existence
        // and seq being 1 or more are checked here.
        int64_t seq = b.integer("seq");
        std::string authorId = b.text("author_id");
        std::string content = limited(b.text("content"), 8000, "The reported text");
        std::string reason = limited(b.text("reason"), 2000, "The reason");
        ChannelRec* ch = server.channel(channelId);
        if (!ch) notFound("Channel not found");
        if (seq < 1) badRequest("\"seq\" must be 1 or more");
        std::string authorName = s.usernameOf(authorId);
        ReportRec rep;
        rep.id = newId();
        rep.reporterId = me.user->id;
        rep.serverId = server.id;
        rep.channelId = ch->id;
        // Server and channel names are copied at report time, so the report keeps reading the same
        // after a rename.
        rep.serverName = server.name;
        rep.channelName = ch->name;
        rep.authorId = authorId;
        // An author id for which usernameOf returns an empty name is stored as "Unknown user".
        rep.authorUsername = authorName.empty() ? "Unknown user" : authorName;
        rep.seq = seq;
        rep.content = content;
        rep.reason = reason;
        rep.createdAt = s.nowIso();
        s.state().reports.push_back(rep);
        s.changed();
        return HttpResponse::empty();
    });

    r.add("GET", "/api/admin/reports", [&s](Call& c) {
        auto me = s.auth(c);
        requireGlobalAdmin(*me.user);
        // Absent means "false", so by default only open reports are listed; anything other than
        // the exact strings "true" or "false", such as "1", is refused.
        std::string all = c.query("all").value_or("false");
        if (all != "true" && all != "false") badRequest("\"all\" is true or false");
        Json list = Json::array();
        for (const auto& rep : s.state().reports)
            if (all == "true" || rep.resolvedAt.empty()) list.push_back(reportJson(rep, s));
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/admin/reports/{id}/resolve", [&s](Call& c) {
        auto me = s.auth(c);
        requireGlobalAdmin(*me.user);
        for (auto& rep : s.state().reports) {
            if (rep.id != c.param("id")) continue;
            // Resolving an already resolved report keeps the first resolvedAt, yet still answers
            // the same way.
            if (rep.resolvedAt.empty()) rep.resolvedAt = s.nowIso();
            s.changed();
            return HttpResponse::empty();
        }
        // Reached only when no stored report has the id in the path.
        notFound("Report not found");
    });

    r.add("GET", "/api/suggestions/mine", [&s](Call& c) {
        auto me = s.auth(c);
        Json list = Json::array();
        for (const auto& g : s.state().suggestions)
            if (g.userId == me.user->id) list.push_back(suggestionJson(g, s));
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/suggestions", [&s](Call& c) {
        auto me = s.auth(c);
        Body b = c.body();
        SuggestionRec g;
        g.id = newId();
        g.userId = me.user->id;
        // The title goes through cleanName with a 200 limit; the details get only a length check.
        g.title = cleanName(b.text("title"), "The title", 200);
        g.details = limited(b.text("details"), 8000, "The details");
        g.status = "open";
        g.createdAt = s.nowIso();
        s.state().suggestions.push_back(g);
        s.changed();
        return HttpResponse::empty();
    });

    r.add("GET", "/api/admin/suggestions", [&s](Call& c) {
        auto me = s.auth(c);
        requireGlobalAdmin(*me.user);
        Json list = Json::array();
        for (const auto& g : s.state().suggestions)
            if (g.status == "open") list.push_back(suggestionJson(g, s));
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/admin/suggestions/{id}", [&s](Call& c) {
        auto me = s.auth(c);
        requireGlobalAdmin(*me.user);
        Body b = c.body();
        std::string status = b.text("status");
        // A suggestion is looked up without checking its current status, so a decided one can be
        // decided again.
        if (status != "approved" && status != "declined") badRequest("The status must be \"approved\" or \"declined\"");
        // A missing note becomes "", which replaces any earlier note.
        std::string note = limited(b.optText("note").value_or(""), 4000, "The note");
        for (auto& g : s.state().suggestions) {
            if (g.id != c.param("id")) continue;
            g.status = status;
            g.adminNote = note;
            s.changed();
            return HttpResponse::empty();
        }
        notFound("Suggestion not found");
    });

    // One client per version may post the release notes; giving the claim
    // back lets the next one try.
    r.add("POST", "/api/admin/changelog/{version}", [&s](Call& c) {
        auto me = s.auth(c);
        requireGlobalAdmin(*me.user);
        // insert's second is true only for a version not yet in the set: the first POST for
        // "1.2.0" gets true, and later ones get false until a DELETE frees it.
        bool claimed = s.state().changelogClaims.insert(c.param("version")).second;
        if (claimed) s.changed();
        return HttpResponse::json(Json{{"claimed", claimed}});
    });

    r.add("DELETE", "/api/admin/changelog/{version}", [&s](Call& c) {
        auto me = s.auth(c);
        requireGlobalAdmin(*me.user);
        // erase returns how many entries went, so giving back an unclaimed version is not an error
        // and calls no changed().
        if (s.state().changelogClaims.erase(c.param("version"))) s.changed();
        return HttpResponse::empty();
    });
}

}  // namespace velmarth::devserver
