// Argument decoding of every operation. The first byte picks the id; when
// its top bit is set the arguments are preceded by the handle of a live
// device, lent to the call as the app would.
#include "fuzz_support.h"

#include <string>

namespace {

uint64_t live_device()
{
    static const uint64_t h = [] {
        const std::string id = "fuzz/device";
        std::vector<uint8_t> args{uint8_t(id.size()), 0, 0, 0};
        args.insert(args.end(), id.begin(), id.end());
        auto r = fuzz::call(3, args.data(), args.size());
        if (r.size() != 13 || r[0] != 0) std::abort();
        return fuzz::handle_of(r);
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 16) return 0;
    const int32_t id = int32_t(data[0] & 0x7F) % 23 + 1;
    std::vector<uint8_t> args;
    if (data[0] & 0x80) {
        const uint64_t h = live_device();
        crypto_device_retain(h);
        for (int i = 0; i < 8; ++i) args.push_back(uint8_t(h >> (8 * i)));
    }
    args.insert(args.end(), data + 1, data + size);
    // A count of key packages is honoured, however large; keep runs short.
    if (id == 18 && args.size() >= 12 && (args[8] > 4 || (args[9] | args[10] | args[11]) != 0)) {
        if (data[0] & 0x80) crypto_device_release(live_device());
        return 0;
    }
    const auto r = fuzz::call(id, args.data(), args.size());
    fuzz::check_envelope(r);
    // Devices made by create or import go again at once.
    if ((id == 3 || id == 14) && r[0] == 0) crypto_device_release(fuzz::handle_of(r));
    return 0;
}
