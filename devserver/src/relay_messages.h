#pragma once
// What a call participant may say to the media relay in text messages (see
// media/relay_protocol.h). Read strictly and without a socket, so that it can
// be tested and fuzzed on its own.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmarth::devserver::relay {

struct Join {
    std::string token;
};
struct Publish {
    int track = 0;
    std::string kind;    // "audio" or "video"
    std::string source;  // "microphone", "screen_share" or "screen_share_audio"
};
struct Unpublish {
    int track = 0;
};
struct Mute {
    int track = 0;
    bool muted = false;
};

using ClientMessage = std::variant<Join, Publish, Unpublish, Mute>;

struct ReadMessage {
    std::optional<ClientMessage> message;
    std::string error;  // when there is no message: why, for the client
};

ReadMessage readClientMessage(std::string_view text);

}  // namespace velmarth::devserver::relay
