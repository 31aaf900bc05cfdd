// libFuzzer target: the first frame of an event socket, as text.
#include "hub.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto frame = velmarth::devserver::readAuthFrame(std::string(reinterpret_cast<const char*>(data), size));
    if (frame) (void)frame->token.size();
    return 0;
}
