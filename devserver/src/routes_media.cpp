// Images and sealed attachments, voice, the music bot and presence.
#include "service.h"
#include "voice_token.h"

#include <QUrl>

#include <algorithm>

namespace velmarth::devserver {

namespace {

// Upper bound, in bytes, for the "data" field of a presence post.
constexpr size_t kMaxPresenceBytes = 4096;
// 6 × 3600 = 21600 seconds, the lifetime handed to signVoiceToken.
constexpr int64_t kVoiceTokenSeconds = 6 * 3600;

// A missing channel gives 404 and one of the wrong kind gives 400, for example a voice token asked
// for a text channel.
ChannelRec& channelOf(ServerRec& server, const std::string& id, const char* kind)
{
    ChannelRec* ch = server.channel(id);
    if (!ch) notFound("Channel not found");
    if (ch->kind != kind) badRequest(std::string("That isn't a ") + kind + " channel");
    return *ch;
}

Json presenceJson(const PresenceRec& p)
{
    return Json{{"device_id", p.deviceId}, {"user_id", p.userId}, {"epoch", p.epoch}, {"data", p.data}};
}

}  // namespace

void addMediaRoutes(Router& r, Service& s)
{
    // ---- images ----
    r.add("POST", "/api/servers/{s}/images/check", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        Body b = c.body();
        std::string channelId = b.text("channel_id");
        // The image bytes are only checked for being non-empty; the outcome below depends on the
        // policy and the caller's standing, not on the content.
        std::string image = b.bytes("image");
        ChannelRec& ch = channelOf(server, channelId, "text");
        if (image.empty()) badRequest("\"image\" is empty");

        const Options& o = s.options();
        // operator[] creates a default standing for a user who has none, even on the Off path,
        // though changed() is called only in the Block branch.
        StandingRec& st = s.state().standings[me.user->id];
        int64_t now = s.now().time_since_epoch().count();
        bool allowed = false;
        std::string message;
        std::string ticket;
        // Checked in order: policy off, revoked, paused, then block or allow; a revoked or paused
        // user gets no further warnings.
        if (o.imagePolicy == ImagePolicy::Off) {
            message = "Sending images isn't set up on this server yet.";
        } else if (st.revoked) {
            message = "You can't send images anymore: too many images broke the rules.";
        } else if (st.pausedUntilMicros && *st.pausedUntilMicros > now) {
            message = "Sending images is paused for you.";
        } else if (o.imagePolicy == ImagePolicy::Block) {
            // With warningsPerPause 3, the third blocked image resets warnings to 0, adds a pause
            // of pauseDays × 24 hours, and once pauses reaches pausesToRevoke the user is revoked
            // for good.
            st.warnings += 1;
            message = "That image breaks the rules and wasn't sent (warning " + std::to_string(st.warnings) + " of "
                      + std::to_string(o.warningsPerPause) + ").";
            if (st.warnings >= o.warningsPerPause) {
                st.warnings = 0;
                st.pauses += 1;
                st.pausedUntilMicros = (s.now() + std::chrono::hours(24 * o.pauseDays)).time_since_epoch().count();
                message = "That image breaks the rules; sending images is paused for " + std::to_string(o.pauseDays)
                          + " days.";
                if (st.pauses >= o.pausesToRevoke) {
                    st.revoked = true;
                    message = "That image breaks the rules; you can't send images anymore.";
                }
            }
            s.changed();
        } else {
            allowed = true;
            // The ticket's digest is stored with the user, server and channel, and the attachment
            // upload accepts it once, for exactly those three.
            ticket = newToken();
            s.state().tickets[tokenDigest(ticket)] = TicketRec{me.user->id, server.id, ch.id};
        }
        return HttpResponse::json(
            Json{{"status", s.standingJson(st)}, {"allowed", allowed}, {"message", message}, {"ticket", ticket}});
    });

    r.add("GET", "/api/me/images", [&s](Call& c) {
        auto me = s.auth(c);
        auto it = s.state().standings.find(me.user->id);
        // find, not operator[], so a user with no record gets a default standing without one being
        // stored.
        return HttpResponse::json(s.standingJson(it == s.state().standings.end() ? StandingRec{} : it->second));
    });

    // ---- attachments ----
    r.add("POST", "/api/servers/{s}/attachments", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        // The ticket and channel come in the query because the body is the raw attachment.
        auto ticket = c.query("ticket");
        auto channelId = c.query("channel_id");
        if (!ticket || ticket->empty()) badRequest("\"ticket\" is missing");
        if (!channelId || channelId->empty()) badRequest("\"channel_id\" is missing");
        if (c.request.body.empty()) badRequest("The attachment is empty");
        auto& tickets = s.state().tickets;
        auto it = tickets.find(tokenDigest(*ticket));
        // A ticket is good once, for the user, server and channel it was made for.
        if (it == tickets.end() || it->second.userId != me.user->id || it->second.serverId != server.id
            || it->second.channelId != *channelId)
            forbidden("That image wasn't checked for this channel");
        AttachmentRec a{newId(), server.id, *channelId, me.user->id};
        // The bytes are stored before the ticket is spent, so if put throws, the ticket is left in
        // place and no record is added.
        s.attachments().put(a.id, c.request.body);
        tickets.erase(it);
        s.state().attachments[a.id] = a;
        s.changed();
        return HttpResponse::json(Json{{"id", a.id}});
    });

    r.add("GET", "/api/servers/{s}/attachments/{a}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        auto it = s.state().attachments.find(c.param("a"));
        // An attachment from another server gives the same 404 as an unknown id.
        if (it == s.state().attachments.end() || it->second.serverId != server.id) notFound("Attachment not found");
        // The record can exist while its bytes are missing; that also gives 404.
        auto bytes = s.attachments().get(it->first);
        if (!bytes) notFound("Attachment not found");
        return HttpResponse::bytes(std::move(*bytes), "application/octet-stream");
    });

    r.add("DELETE", "/api/servers/{s}/attachments/{a}", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        MemberRec& m = s.activeMemberOf(server, *me.user);
        auto it = s.state().attachments.find(c.param("a"));
        if (it == s.state().attachments.end() || it->second.serverId != server.id) notFound("Attachment not found");
        // The uploader may always delete; anyone else needs a membership that canManage accepts.
        if (it->second.uploaderId != me.user->id && !Service::canManage(m))
            forbidden("You can't delete other people's images");
        s.attachments().remove(it->first);
        s.state().attachments.erase(it);
        s.changed();
        return HttpResponse::empty();
    });

    // ---- voice ----
    r.add("GET", "/api/servers/{s}/voice", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.memberOf(server, *me.user);
        Json list = Json::array();
        for (const auto& ch : server.channels) {
            // Every voice channel is listed, with an empty participant list when nobody is in it.
            if (ch.kind != "voice") continue;
            auto it = server.voice.find(ch.id);
            list.push_back(Json{
                {"channel_id", ch.id},
                {"participants", Service::participantsJson(it == server.voice.end() ? std::vector<VoiceParticipantRec>{}
                                                                                    : it->second)}});
        }
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/servers/{s}/channels/{c}/voice-token", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        ChannelRec& ch = channelOf(server, c.param("c"), "voice");
        DeviceRec& d = s.deviceOf(c, *me.user);
        // Remembers this voice channel as the one where the music bot plays for this user.
        server.musicChannelOf[me.user->id] = ch.id;
        int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(s.now().time_since_epoch()).count();
        // The identity "userId/deviceId" sets each device of a user apart in the call.
        std::string identity = me.user->id + "/" + d.id;
        std::string token =
            signVoiceToken(s.voiceTokenKey(), identity, me.user->username, ch.id, nowSeconds, kVoiceTokenSeconds);
        return HttpResponse::json(Json{{"url", s.voiceUrl()}, {"token", token}});
    });

    // ---- music ----
    r.add("GET", "/api/servers/{s}/music", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.memberOf(server, *me.user);
        // As it plays now: the timer that moves the queue on may not have
        // run since the last song ended.
        const int64_t now = s.now().time_since_epoch().count();
        Json list = Json::array();
        for (const auto& [channelId, state] : server.music) {
            // A copy is advanced so that reading does not change the stored queue.
            MusicRec playing = state;
            advanceMusic(playing, now);
            // Channels whose music has run out by now are left out.
            if (!playing.nowPlaying && playing.queue.empty()) continue;
            list.push_back(Json{{"channel_id", channelId}, {"state", s.musicJson(playing)}});
        }
        return HttpResponse::json(list);
    });

    // The bot plays in the voice channel the caller last joined, else in the
    // server's first voice channel.
    r.add("POST", "/api/servers/{s}/music", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        Body b = c.body();
        std::string action = b.text("action");
        std::string query = b.optText("query").value_or("");
        std::string channelId;
        auto last = server.musicChannelOf.find(me.user->id);
        // The remembered channel counts only while it still exists; otherwise the first voice
        // channel in server order is used.
        if (last != server.musicChannelOf.end() && server.channel(last->second)) channelId = last->second;
        for (const auto& ch : server.channels)
            if (channelId.empty() && ch.kind == "voice") channelId = ch.id;
        if (channelId.empty()) badRequest("This server has no voice channel");

        const int64_t now = s.now().time_since_epoch().count();
        MusicRec& music = server.music[channelId];
        // A skip skips the song that plays now, not one that has ended.
        advanceMusic(music, now);
        std::string message;
        if (action == "play") {
            std::string title = cleanName(query, "What to play", 200);
            // rfind with position 0 tests for a prefix, so only a title that starts with the
            // scheme counts as a link.
            bool link = title.rfind("https://", 0) == 0 || title.rfind("http://", 0) == 0;
            SongRec song{title,
                         link ? title
                              : "https://music.invalid/search?q="
                                    + QUrl::toPercentEncoding(QString::fromStdString(title)).toStdString(),
                         me.user->username, 120 + static_cast<int64_t>(std::hash<std::string>{}(title) % 180)};
            // playOrQueue returns true when the song starts now; otherwise the reported position
            // is the queue's new size.
            if (playOrQueue(music, std::move(song), now))
                message = "Now playing: " + title;
            else
                message = "Queued: " + title + " (#" + std::to_string(music.queue.size()) + ")";
        } else if (action == "skip") {
            if (!music.nowPlaying) {
                message = "Nothing is playing";
            } else {
                message = "Skipped: " + music.nowPlaying->title;
                // The current song is dropped and the queue's head is started at the current time.
                music.nowPlaying.reset();
                if (!music.queue.empty()) {
                    SongRec next = std::move(music.queue.front());
                    music.queue.erase(music.queue.begin());
                    playOrQueue(music, std::move(next), now);
                }
            }
        } else if (action == "stop") {
            // Stop clears both the song that plays and the queue.
            music = MusicRec{};
            message = "Stopped the music";
        } else {
            badRequest("The action must be \"play\", \"skip\" or \"stop\"");
        }
        // A channel with nothing playing and nothing queued is removed from the map, so the
        // listing does not keep empty entries.
        if (!music.nowPlaying && music.queue.empty()) server.music.erase(channelId);
        s.changed();
        s.announceMusic(server, channelId);
        return HttpResponse::json(Json{{"message", message}});
    });

    // ---- presence ----
    r.add("GET", "/api/servers/{s}/presence", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        Json list = Json::array();
        // One entry per device, in the map's key order.
        for (const auto& [deviceId, p] : server.presence) list.push_back(presenceJson(p));
        return HttpResponse::json(list);
    });

    r.add("POST", "/api/servers/{s}/presence", [&s](Call& c) {
        auto me = s.auth(c);
        ServerRec& server = s.serverOf(c.param("s"));
        s.activeMemberOf(server, *me.user);
        DeviceRec& d = s.deviceOf(c, *me.user);
        Body b = c.body();
        int64_t epoch = b.integer("epoch");
        std::string sealed = b.bytes("data");
        if (epoch < 0) badRequest("\"epoch\" must be 0 or more");
        // The size limit applies to what bytes() returns, while the record keeps the field's text
        // as sent.
        if (sealed.empty() || sealed.size() > kMaxPresenceBytes) badRequest("\"data\" has the wrong size");
        PresenceRec p{d.id, me.user->id, epoch, b.text("data")};
        // Keyed by device, so a newer post replaces the device's old one whatever its epoch.
        server.presence[d.id] = p;
        s.changed();
        s.broadcast(server, Json{{"type", "presence"}, {"server_id", server.id}, {"presence", presenceJson(p)}});
        return HttpResponse::empty();
    });
}

}  // namespace velmarth::devserver
