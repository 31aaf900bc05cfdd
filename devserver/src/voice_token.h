#pragma once
// Voice tokens: the service signs one for each voice join (an HS256 JWT, in
// the form media servers take) and the media relay checks it on "join". The
// reader stands alone so that it can be fuzzed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmarth::devserver {

struct VoiceClaims {
    std::string identity;  // "sub": user id "/" device id
    std::string name;      // the user name shown in the room
    std::string room;      // the voice channel id
    int64_t notBefore = 0;
    int64_t expires = 0;
};

// A token valid from `nowSeconds` for `lifetimeSeconds`.
std::string signVoiceToken(const std::string& key, const std::string& identity, const std::string& name,
                           const std::string& room, int64_t nowSeconds, int64_t lifetimeSeconds);

struct VoiceTokenCheck {
    std::optional<VoiceClaims> claims;  // set when the token holds
    std::string error;                  // else why not, for the client
};

// Checks the form, the signature under `key`, and that `nowSeconds` lies in
// [nbf, exp). Any doubt refuses the token.
VoiceTokenCheck readVoiceToken(const std::string& key, std::string_view token, int64_t nowSeconds);

}  // namespace velmarth::devserver
