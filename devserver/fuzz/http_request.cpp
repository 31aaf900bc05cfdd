// libFuzzer target: the bytes a client sends on one connection, read as the
// server does: heads, Content-Length bodies, pipelined requests. Nothing may
// crash or read past the bytes, and every request read must fit in them.
#include "http_parse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {
constexpr size_t kMaxHead = 4096;
constexpr int64_t kMaxBody = 1 << 20;
const std::vector<std::string> kUpgradePaths{"/api/ws", "/media"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    using velmarth::devserver::HeadResult;
    while (!rest.empty()) {
        HeadResult r = velmarth::devserver::readRequestHead(rest, kUpgradePaths, kMaxHead);
        if (r.kind != HeadResult::Ready) {
            if (r.kind == HeadResult::Failed && (r.status < 400 || r.status > 599 || r.message.empty())) std::abort();
            break;
        }
        if (r.headBytes > rest.size() || r.headBytes > kMaxHead + 4 || r.bodyBytes < 0) std::abort();
        if (r.request.path.empty() || r.request.path[0] != '/') std::abort();
        (void)velmarth::devserver::keepAliveFor(r.request);
        if (r.bodyBytes > kMaxBody || static_cast<uint64_t>(r.bodyBytes) > rest.size() - r.headBytes) break;
        r.request.body = std::string(rest.substr(r.headBytes, static_cast<size_t>(r.bodyBytes)));
        rest.remove_prefix(r.headBytes + static_cast<size_t>(r.bodyBytes));
    }
    return 0;
}
