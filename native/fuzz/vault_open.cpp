// Vault open with arbitrary keys and blobs: only the three error texts or
// a plaintext 28 bytes shorter than the blob.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 16) return 0;
    const size_t key_len = data[0] % 40;
    if (size - 1 < key_len) return 0;
    const uint8_t* key = data + 1;
    const uint8_t* blob = key + key_len;
    const size_t blob_len = size - 1 - key_len;
    std::vector<uint8_t> args;
    auto put = [&](const uint8_t* p, size_t n) {
        for (int i = 0; i < 4; ++i) args.push_back(uint8_t(n >> (8 * i)));
        args.insert(args.end(), p, p + n);
    };
    put(key, key_len);
    put(blob, blob_len);
    const auto r = fuzz::call(22, args.data(), args.size());
    fuzz::check_envelope(r);
    if (r[0] == 3) std::abort();
    if (r[0] == 0 && r.size() != 5 + blob_len - 28) std::abort();
    return 0;
}
