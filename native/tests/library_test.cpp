// The shared library as the app meets it: loaded by file name, resolved by
// export name, and exporting nothing else.
#include "velmarth_core.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

// Every symbol the library exports. The second test requires the dynamic symbol table to define
// exactly these, so a new export must also be added here.
const char* const kExports[] = {
    "bridge_dispatch_sync", "bridge_content_hash",  "crypto_device_retain", "crypto_device_release",
    "bridge_buffer_new",    "bridge_buffer_resize", "bridge_result_free",
};

}  // namespace

TEST(SharedLibrary, LoadsByFileNameAndAnswersTheContentHash)
{
    // RTLD_NOW resolves all undefined symbols at load time, so an unresolved dependency fails here
    // rather than at a later call.
    void* lib = dlopen(VELMARTH_CORE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;

    auto hash = reinterpret_cast<int32_t (*)()>(dlsym(lib, "bridge_content_hash"));
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash(), int32_t(0x897B3F38));

    // One full call through the loaded copy.
    auto buffer_new = reinterpret_cast<uint8_t* (*)(int32_t)>(dlsym(lib, "bridge_buffer_new"));
    auto dispatch =
        reinterpret_cast<BridgeResult (*)(int32_t, uint8_t*, int32_t, int32_t)>(dlsym(lib, "bridge_dispatch_sync"));
    auto result_free = reinterpret_cast<void (*)(BridgeResult)>(dlsym(lib, "bridge_result_free"));
    // Id 21 is kNewVaultKey in the wire enum, and 8 allocated bytes with 0 written make an empty
    // argument list. The 37-byte reply is the action byte 0, a four-byte length and the 32 key
    // bytes.
    BridgeResult r = dispatch(21, buffer_new(8), 8, 0);
    ASSERT_EQ(r.len, 37);
    EXPECT_EQ(r.ptr[0], 0);
    result_free(r);
    dlclose(lib);
}

TEST(SharedLibrary, ExportsExactlyTheBridgeSymbols)
{
    const std::string command = std::string("nm -D --defined-only ") + VELMARTH_CORE_LIBRARY_FILE;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    std::array<char, 512> line{};
    while (fgets(line.data(), int(line.size()), pipe) != nullptr) {
        std::string s(line.data());
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // nm prints the address, type and name separated by spaces, so the text after the last
        // space is the name. A line without a space is kept whole.
        const auto space = s.rfind(' ');
        defined.insert(space == std::string::npos ? s : s.substr(space + 1));
    }
    ASSERT_EQ(pclose(pipe), 0) << "nm failed";
    EXPECT_EQ(defined, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}
