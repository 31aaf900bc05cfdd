// Test hooks, present only with --test-hooks: steer replies and sockets so
// that clients' failure paths can be tested end to end.
#include "hub.h"
#include "service.h"

namespace velmarth::devserver {

void addHookRoutes(Router& r, Service& s)
{
    // The next request of METHOD path gets this status and body (the route
    // does not run), or, with only a delay, the route's own reply late.
    // With "cut_off" the route runs and its connection closes unanswered,
    // after the delay if one is given.
    r.add("POST", "/api/test/force", [&s](Call& c) {
        Body b = c.body();
        Service::ForcedReply f;
        std::string method = b.text("method");
        std::string path = b.text("path");
        if (b.has("status")) {
            int64_t status = b.integer("status");
            if (status < 100 || status > 599) badRequest("\"status\" is not an HTTP status");
            f.status = static_cast<int>(status);
        }
        if (b.present("body")) f.body = b.json().at("body");
        if (b.has("delay_ms")) {
            int64_t delay = b.integer("delay_ms");
            if (delay < 0 || delay > 60000) badRequest("\"delay_ms\" is out of range");
            f.delayMs = static_cast<int>(delay);
        }
        f.cutOff = b.has("cut_off") && b.boolean("cut_off");
        if (f.cutOff && f.status) badRequest("\"cut_off\" sends no status");
        s.forceReply(method, path, std::move(f));
        return HttpResponse::empty();
    });

    // The next accepted commit is applied, and its connection closed unanswered.
    r.add("POST", "/api/test/drop-commit-reply", [&s](Call&) {
        s.dropNextCommitReply();
        return HttpResponse::empty();
    });

    r.add("POST", "/api/test/push", [&s](Call& c) {
        Body b = c.body();
        std::string userId = b.text("user_id");
        const Json& frame = b.json().at("frame");
        QString text = QString::fromStdString(frame.is_string() ? frame.get<std::string>() : frame.dump());
        if (auto hub = s.hub()) (*hub)->sendRaw(userId, text);
        return HttpResponse::empty();
    });

    r.add("POST", "/api/test/drop-sockets", [&s](Call&) {
        if (auto hub = s.hub()) (*hub)->closeAll();
        return HttpResponse::empty();
    });

    r.add("POST", "/api/test/inject", [&s](Call& c) {
        Body b = c.body();
        ServerRec& server = s.serverOf(b.text("server_id"));
        LogEntry e;
        e.kind = b.optText("kind").value_or("application");
        e.epoch = b.optInteger("epoch").value_or(server.epoch);
        e.channelId = b.optText("channel_id").value_or("");
        e.senderDeviceId = b.optText("sender_device_id").value_or("");
        e.data = b.text("data");
        int64_t seq = s.appendLog(server, std::move(e)).seq;
        return HttpResponse::json(Json{{"seq", seq}});
    });

    r.add("POST", "/api/test/voice", [&s](Call& c) {
        Body b = c.body();
        ServerRec& server = s.serverOf(b.text("server_id"));
        std::string channelId = b.text("channel_id");
        if (!server.channel(channelId)) notFound("Channel not found");
        const Json& list = b.json().at("participants");
        if (!list.is_array()) badRequest("\"participants\" must be a list");
        std::vector<VoiceParticipantRec> seats;
        for (const auto& p : list) {
            if (!p.is_object()) badRequest("\"participants\" must hold objects");
            seats.push_back(VoiceParticipantRec{p.value("user_id", ""), p.value("device_id", ""),
                                                p.value("username", ""), p.value("streaming", false)});
        }
        server.voice[channelId] = seats;
        s.broadcast(server, Json{{"type", "voice_state"},
                                 {"server_id", server.id},
                                 {"channel_id", channelId},
                                 {"participants", Service::participantsJson(seats)}});
        return HttpResponse::empty();
    });
}

}  // namespace velmarth::devserver
