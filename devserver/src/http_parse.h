#pragma once
// Reading an HTTP/1.1 request head from the bytes a client has sent so far:
// no socket, so that it can be tested and fuzzed on its own.
#include "http_server.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmarth::devserver {

struct HeadResult {
    enum Kind {
        NeedMore,  // no blank line yet, and still below the size limit
        Failed,    // answer `status` with `message` and close
        Upgrade,   // a WebSocket upgrade of the upgrade path: hand the bytes over
        Ready,     // `request` (without body), `headBytes` and `bodyBytes` are set
    };
    Kind kind = NeedMore;
    int status = 0;
    std::string message;
    HttpRequest request;
    size_t headBytes = 0;  // through the blank line
    int64_t bodyBytes = 0;
};

// Reads the head at the start of `buffered`. A WebSocket upgrade of one of
// `upgradePaths` is an Upgrade (its path in `request`). Heads longer than
// `maxHeadBytes` fail with 431.
HeadResult readRequestHead(std::string_view buffered, const std::vector<std::string>& upgradePaths,
                           size_t maxHeadBytes);

// Whether the connection stays open after answering this request.
bool keepAliveFor(const HttpRequest& request);

}  // namespace velmarth::devserver
