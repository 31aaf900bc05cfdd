// process, join and join_external with arbitrary bytes, and with real
// messages of a live group damaged by the input.
#include "fuzz_support.h"

#include <string>

namespace {

// Group id used when the fixture creates the group, when it adds members, when it encrypts and
// when it asks for group info, and again when b processes fuzzed messages, so every call here
// names the same group.
const std::string kGroup = "fuzz-group";

// Writes the low four bytes of n, least significant first, which matches the bridge's
// little-endian numbers. For example, 300 becomes 2C 01 00 00.
void put_len(std::vector<uint8_t>& out, size_t n)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
}

void put(std::vector<uint8_t>& out, const std::vector<uint8_t>& v)
{
    put_len(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Builds the argument buffer as the 8-byte little-endian handle followed by each argument with its
// length prefix. It adds one reference to the handle before each call, then requires that the
// result is a whole envelope.
std::vector<uint8_t> on(uint64_t h, int32_t id, const std::vector<std::vector<uint8_t>>& args)
{
    crypto_device_retain(h);
    std::vector<uint8_t> buf;
    for (int i = 0; i < 8; ++i) buf.push_back(uint8_t(h >> (8 * i)));
    for (const auto& a : args) put(buf, a);
    auto r = fuzz::call(id, buf.data(), buf.size());
    fuzz::check_envelope(r);
    return r;
}

// The payload of a byte-string success.
std::vector<uint8_t> payload(const std::vector<uint8_t>& r)
{
    // A byte-string success is status 0, a 4-byte length, and then the bytes. Any other shape
    // stops the process.
    if (r.size() < 5 || r[0] != 0) std::abort();
    return std::vector<uint8_t>(r.begin() + 5, r.end());
}

uint64_t new_device(const std::string& identity)
{
    std::vector<uint8_t> args;
    put(args, text(identity));
    // Id 3 is create. The reply must be exactly 13 bytes, with status 0 first and the handle in
    // bytes 1 to 8.
    auto r = fuzz::call(3, args.data(), args.size());
    if (r.size() != 13 || r[0] != 0) std::abort();
    return fuzz::handle_of(r);
}

// Built once. Device a creates the group and adds both b and joiner in one commit, then confirms
// that commit. Only b joins through the welcome. This keeps joiner outside the group, so it can
// still try the same welcome, as well as the group info.
struct Fixture {
    uint64_t a = new_device("fuzz/a");
    uint64_t b = new_device("fuzz/b");
    uint64_t joiner = new_device("fuzz/joiner");
    std::vector<uint8_t> application, welcome, group_info;

    Fixture()
    {
        // Create_group succeeds with no value, and that reply is the single byte 0.
        if (on(a, 4, {text(kGroup)}) != std::vector<uint8_t>{0}) std::abort();
        // new_key_packages(1): one list item after action and count.
        std::vector<uint8_t> count{1, 0, 0, 0};
        // Key package reply: status, a 4-byte count and a 4-byte item length, which makes 9 bytes
        // before the one package.
        auto kp_of = [&](uint64_t h) {
            crypto_device_retain(h);
            std::vector<uint8_t> buf;
            for (int i = 0; i < 8; ++i) buf.push_back(uint8_t(h >> (8 * i)));
            buf.insert(buf.end(), count.begin(), count.end());
            auto r = fuzz::call(18, buf.data(), buf.size());
            if (r.size() < 9 || r[0] != 0) std::abort();
            return std::vector<uint8_t>(r.begin() + 9, r.end());
        };
        // The key package list goes in raw: a count of 2, then each package with its length
        // prefix. This is why the add_members call is assembled here rather than through on.
        std::vector<uint8_t> list{2, 0, 0, 0};
        put(list, kp_of(b));
        put(list, kp_of(joiner));
        crypto_device_retain(a);
        std::vector<uint8_t> buf;
        for (int i = 0; i < 8; ++i) buf.push_back(uint8_t(a >> (8 * i)));
        put(buf, text(kGroup));
        buf.insert(buf.end(), list.begin(), list.end());
        auto out = fuzz::call(1, buf.data(), buf.size());
        if (out.empty() || out[0] != 0) std::abort();
        // CommitOut: commit, presence byte, welcome, epoch.
        size_t pos = 1;
        // Reads a 4-byte little-endian length and then that many bytes, and moves pos past both.
        auto read = [&] {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n |= uint32_t(out.at(pos + size_t(i))) << (8 * i);
            pos += 4;
            std::vector<uint8_t> v(out.begin() + long(pos), out.begin() + long(pos + n));
            pos += n;
            return v;
        };
        // The commit is skipped. Device a applies it below through confirm_commit instead.
        read();
        // Presence byte 1 means a welcome follows. Adding members has to produce one.
        if (out.at(pos++) != 1) std::abort();
        welcome = read();
        // Confirming applies a's pending commit. Device a then encrypts, and asks for group info,
        // in the epoch that b joins.
        if (on(a, 2, {text(kGroup)}) != std::vector<uint8_t>{0}) std::abort();
        on(b, 15, {welcome});
        application = payload(on(a, 7, {text(kGroup), text("fuzzing")}));
        group_info = payload(on(a, 11, {text(kGroup)}));
    }
};

// XORs each input byte into the message, wrapping around. For a 4-byte message and 6 input bytes,
// bytes 0 and 1 are changed twice and bytes 2 and 3 once. Empty input returns the message
// unchanged.
std::vector<uint8_t> damaged(const std::vector<uint8_t>& message, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out = message;
    for (size_t i = 0; i < size; ++i) out[i % out.size()] ^= data[i];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One fixture is kept across all inputs, so whatever state b and joiner reach in one run
    // carries into the next.
    static Fixture f;
    if (size == 0 || size > 1 << 14) return 0;
    // Modes 0 to 2 send the raw bytes as a message for b to process, as a welcome for joiner, or
    // as group info for joiner's external join. Modes 3 to 5 send the real message of the same
    // kind, damaged by the input.
    const uint8_t mode = data[0] % 6;
    const std::vector<uint8_t> raw(data + 1, data + size);
    switch (mode) {
    case 0:
        on(f.b, 19, {text(kGroup), raw});
        break;
    case 1:
        on(f.joiner, 15, {raw});
        break;
    case 2:
        on(f.joiner, 16, {raw});
        break;
    case 3:
        on(f.b, 19, {text(kGroup), damaged(f.application, data + 1, size - 1)});
        break;
    case 4:
        on(f.joiner, 15, {damaged(f.welcome, data + 1, size - 1)});
        break;
    case 5:
        on(f.joiner, 16, {damaged(f.group_info, data + 1, size - 1)});
        break;
    }
    return 0;
}
