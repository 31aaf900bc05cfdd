// Device-state import: never crashes, and whatever imports exports to a
// form that imports again to the same bytes.
#include "fuzz_support.h"

namespace {

// Argument format: a four-byte little-endian length followed by the bytes. Inputs are capped at 1
// MiB, so the length fits.
std::vector<uint8_t> bytes_arg(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> args{uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    args.insert(args.end(), data, data + size);
    return args;
}

// The handle is retained, then lent to operation 9 as eight little-endian bytes. Any failure
// aborts, because a device that imported must also export. The export bytes start after a
// five-byte prefix in the reply.
std::vector<uint8_t> export_of(uint64_t h)
{
    crypto_device_retain(h);
    std::vector<uint8_t> args;
    for (int i = 0; i < 8; ++i) args.push_back(uint8_t(h >> (8 * i)));
    auto r = fuzz::call(9, args.data(), args.size());
    if (r.empty() || r[0] != 0) std::abort();
    return std::vector<uint8_t>(r.begin() + 5, r.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs over 1 MiB are ignored to keep runs short.
    if (size > 1 << 20) return 0;
    auto args = bytes_arg(data, size);
    const auto r = fuzz::call(14, args.data(), args.size());
    fuzz::check_envelope(r);
    // Rejected imports are expected, and only successful ones go on to the round trip.
    if (r[0] != 0) return 0;
    const uint64_t h = fuzz::handle_of(r);
    const auto first = export_of(h);
    crypto_device_release(h);

    // Re-importing the export must succeed with a 13-byte reply and export the same bytes again.
    // Any difference aborts, so the fuzzer keeps the input.
    args = bytes_arg(first.data(), first.size());
    const auto again = fuzz::call(14, args.data(), args.size());
    if (again.size() != 13 || again[0] != 0) std::abort();
    const uint64_t h2 = fuzz::handle_of(again);
    if (export_of(h2) != first) std::abort();
    // Both devices are released after use, so handles do not pile up across runs.
    crypto_device_release(h2);
    return 0;
}
