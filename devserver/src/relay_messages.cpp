/*
 * Turns one text frame from a call participant into a Join, Publish, Unpublish or Mute, or into a
 * refusal whose reason can go back to the client. readClientMessage parses without exceptions and
 * requires an object with a string "type". It then checks the fields that type needs. The helpers
 * text and track return nothing for a missing or wrongly typed field, so each branch picks its own
 * refusal text. No state is kept between calls.
 */
#include "relay_messages.h"

#include <nlohmann/json.hpp>

namespace velmarth::devserver::relay {

namespace {

using Json = nlohmann::json;

// A refusal carries no message and only the reason, so callers test message to tell success from
// refusal.
ReadMessage refused(std::string why) { return {std::nullopt, std::move(why)}; }

// A value counts only when the key exists and holds a JSON string; a number, null or object under
// the key counts as absent.
std::optional<std::string> text(const Json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Tracks are numbered 0 to 255: a track byte leads each frame.
std::optional<int> track(const Json& j)
{
    auto it = j.find("track");
    // A float such as 3.0 or a string such as "3" fails is_number_integer and counts as absent.
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // nlohmann stores non-negative integers as unsigned, so a value like 7 takes this branch;
    // reading the stored type keeps a huge value from being converted before the 255 check.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > 255) return std::nullopt;
        return static_cast<int>(v);
    }
    auto v = it->get<int64_t>();
    if (v < 0 || v > 255) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

ReadMessage readClientMessage(std::string_view input)
{
    // With no callback and exceptions off, malformed text yields a discarded value instead of
    // throwing; that value is not an object, so it is refused on the next line.
    Json j = Json::parse(input, nullptr, false);
    if (!j.is_object()) return refused("A message must be a JSON object");
    auto type = text(j, "type");
    if (!type) return refused("A message needs a \"type\"");
    // "join" is handled before the track is read because it carries no track.
    if (*type == "join") {
        auto token = text(j, "token");
        if (!token) return refused("\"join\" needs a \"token\"");
        return {Join{*token}, {}};
    }
    // Read once for every type; a missing or out-of-range track refuses only publish, unpublish
    // and mute, while any other type falls through to "Unknown message type".
    auto t = track(j);
    if (!t && (*type == "publish" || *type == "unpublish" || *type == "mute"))
        return refused("\"" + *type + "\" needs a \"track\" from 0 to 255");
    if (*type == "publish") {
        auto kind = text(j, "kind");
        auto source = text(j, "source");
        // Only these exact lowercase strings pass; extra keys in the object are ignored.
        if (!kind || (*kind != "audio" && *kind != "video")) return refused("\"kind\" must be \"audio\" or \"video\"");
        if (!source || (*source != "microphone" && *source != "screen_share" && *source != "screen_share_audio"))
            return refused("\"source\" must be \"microphone\", \"screen_share\" or \"screen_share_audio\"");
        return {Publish{*t, *kind, *source}, {}};
    }
    if (*type == "unpublish") return {Unpublish{*t}, {}};
    if (*type == "mute") {
        // "muted" must be a JSON boolean; 0 or "false" are refused.
        auto it = j.find("muted");
        if (it == j.end() || !it->is_boolean()) return refused("\"mute\" needs \"muted\" as true or false");
        return {Mute{*t, it->get<bool>()}, {}};
    }
    return refused("Unknown message type");
}

}  // namespace velmarth::devserver::relay
