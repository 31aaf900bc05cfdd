/*
 * Records every bridge export call in one process-wide State and answers each dispatch from a FIFO
 * of scripted results. A dispatch copies only the written argument bytes, frees the argument
 * buffer itself, and hands out a fresh result buffer that a live map tracks by pointer and length.
 * bridge_result_free checks each handed-back buffer against that map. Buffer creation or growth
 * can be made to fail at a scripted call. reset clears calls, results, the failure countdown and
 * the hash, but keeps the live map, so leaks survive a reset.
 */
#include "stand_in.h"

#include "velmarth_bridge_ids.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace stand_in {
namespace {

struct State {
    int32_t hash = VELMARTH_BRIDGE_CONTENT_HASH;
    std::deque<Bytes> results;
    std::vector<Call> calls;
    std::map<const uint8_t*, int32_t> live;
    int badFrees = 0;
    // Counts down buffer calls to the one that fails; 0 means none fails.
    int bufferCallsToFailure = 0;  // 0: none fails
};

State& state()
{
    static State s;
    return s;
}

// True when this buffer call is the one scripted to fail.
bool bufferCallFails()
{
    State& s = state();
    // With n = 2: the first call takes it to 1 and succeeds, the second to 0 and fails, and later
    // calls see 0 and succeed.
    return s.bufferCallsToFailure > 0 && --s.bufferCallsToFailure == 0;
}

}  // namespace

void reset()
{
    State& s = state();
    s.hash = VELMARTH_BRIDGE_CONTENT_HASH;
    s.results.clear();
    s.calls.clear();
    s.badFrees = 0;
    s.bufferCallsToFailure = 0;
}

void setContentHash(int32_t hash) { state().hash = hash; }
void queueResult(Bytes result) { state().results.push_back(std::move(result)); }
void failBufferCall(int n) { state().bufferCallsToFailure = n; }
const std::vector<Call>& calls() { return state().calls; }
int liveResults() { return int(state().live.size()); }
int badFrees() { return state().badFrees; }

}  // namespace stand_in

using namespace stand_in;

extern "C" {

struct BridgeResult {
    uint8_t* ptr;
    int32_t len;
};

STAND_IN_API BridgeResult bridge_dispatch_sync(int32_t func_id, uint8_t* args, int32_t alloc_len, int32_t data_len)
{
    State& s = state();
    Call c = Call::of(Event::Dispatch);
    c.id = func_id;
    c.allocated = alloc_len;
    c.written = data_len;
    c.args.assign(args, args + data_len);
    s.calls.push_back(std::move(c));
    std::free(args);

    // With nothing queued, a dispatch answers the single byte 0.
    Bytes out{0};
    if (!s.results.empty()) {
        out = std::move(s.results.front());
        s.results.pop_front();
    }
    // An empty result still gets its own pointer from new[], so it is tracked and freed like any
    // other.
    auto* buf = new uint8_t[out.size()];
    if (!out.empty()) std::memcpy(buf, out.data(), out.size());
    s.live[buf] = int32_t(out.size());
    return BridgeResult{buf, int32_t(out.size())};
}

STAND_IN_API int32_t bridge_content_hash(void)
{
    state().calls.push_back(Call::of(Event::ContentHash));
    return state().hash;
}

#if !defined(STAND_IN_WITHOUT_RETAIN)
STAND_IN_API void crypto_device_retain(uint64_t handle)
{
    Call c = Call::of(Event::Retain);
    c.handle = handle;
    state().calls.push_back(c);
}
#endif

STAND_IN_API void crypto_device_release(uint64_t handle)
{
    Call c = Call::of(Event::Release);
    c.handle = handle;
    state().calls.push_back(c);
}

STAND_IN_API uint8_t* bridge_buffer_new(int32_t len)
{
    Call c = Call::of(Event::BufferNew);
    c.allocated = len;
    state().calls.push_back(c);
    if (bufferCallFails()) return nullptr;
    // A length of zero or less still allocates one byte, so the pointer is never null on success.
    return static_cast<uint8_t*>(std::malloc(len > 0 ? size_t(len) : 1));
}

STAND_IN_API uint8_t* bridge_buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len)
{
    Call c = Call::of(Event::BufferResize);
    c.allocated = new_len;
    c.written = old_len;
    state().calls.push_back(c);
    if (bufferCallFails()) {
        std::free(ptr);  // the caller must not touch it again either way
        return nullptr;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(ptr, new_len > 0 ? size_t(new_len) : 1));
    // The grown tail is zeroed, so bytes the caller never wrote read as 0.
    if (new_len > old_len) std::memset(p + old_len, 0, size_t(new_len - old_len));
    return p;
}

STAND_IN_API void bridge_result_free(BridgeResult result)
{
    State& s = state();
    Call c = Call::of(Event::ResultFree);
    c.result = result.ptr;
    s.calls.push_back(c);
    auto it = s.live.find(result.ptr);
    // A pointer freed before, never handed out, or returned with a different length counts as a
    // bad free and is not deleted.
    if (it == s.live.end() || it->second != result.len) {
        ++s.badFrees;
        return;
    }
    s.live.erase(it);
    delete[] result.ptr;
}

}  // extern "C"
