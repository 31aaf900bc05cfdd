// libFuzzer target: what a call participant sends the media relay as text,
// read as a control message and as a voice token. Nothing may crash, and
// no forged token may hold.
#include "relay_messages.h"
#include "voice_token.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = velmarth::devserver::relay::readClientMessage(text);
    if (!read.message && read.error.empty()) std::abort();
    auto token = velmarth::devserver::readVoiceToken("fuzzing key", text, 1000);
    if (token.claims) std::abort();  // a valid signature is beyond guessing
    if (token.error.empty()) std::abort();
    return 0;
}
