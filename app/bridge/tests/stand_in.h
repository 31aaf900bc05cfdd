#pragma once
// A stand-in for the native library: the seven bridge exports, recording
// every call, with results and content hash scripted by the test.

#include <cstdint>
#include <vector>

#if defined(_WIN32)
#define STAND_IN_API __declspec(dllexport)
#else
#define STAND_IN_API __attribute__((visibility("default")))
#endif

namespace stand_in {

using Bytes = std::vector<uint8_t>;

enum class Event { BufferNew, BufferResize, Dispatch, ContentHash, Retain, Release, ResultFree };

struct Call {
    static Call of(Event e)
    {
        Call c;
        c.event = e;
        return c;
    }
    Event event = Event::Dispatch;
    int32_t id = 0;                   // Dispatch: function id
    int32_t allocated = 0;            // BufferNew/Resize: the new length; Dispatch: allocated length
    int32_t written = 0;              // Dispatch: data length
    Bytes args;                       // Dispatch: the written argument bytes
    uint64_t handle = 0;              // Retain/Release
    const uint8_t* result = nullptr;  // ResultFree: the buffer handed back
};

// Forgets calls and scripted results; the hash returns to the real value.
STAND_IN_API void reset();
STAND_IN_API void setContentHash(int32_t hash);
// Results are answered in order; with none left a call answers the 1-byte
// unit success.
STAND_IN_API void queueResult(Bytes result);
// The n-th later bridge_buffer_new or bridge_buffer_resize (counting from 1)
// answers a null pointer, as a library out of memory would.
STAND_IN_API void failBufferCall(int n);
STAND_IN_API const std::vector<Call>& calls();
// Result buffers handed out and not yet freed.
STAND_IN_API int liveResults();
// Frees of buffers that were never handed out, or were freed before.
STAND_IN_API int badFrees();

// Builders for scripted results.
inline void putU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void putBytes(Bytes& b, const Bytes& v)
{
    putU32(b, uint32_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

}  // namespace stand_in
