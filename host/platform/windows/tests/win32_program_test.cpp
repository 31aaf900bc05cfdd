// What the cross build put into velmarth_chat.exe. Run by cross_build.cmake on
// the program it has just built (VELMARTH_WIN32_PROGRAM names it).

#include "pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmarth::win32::testing {
namespace {

// These are the numeric resource types the checks look up.
constexpr std::uint32_t kIcon = 3;
constexpr std::uint32_t kGroupIcon = 14;
constexpr std::uint32_t kVersion = 16;
constexpr std::uint32_t kManifest = 24;

class Win32Program : public ::testing::Test {
protected:
    // The file is read once per suite. A missing variable or unreadable file leaves image_ empty,
    // which SetUp then reports for every test.
    static void SetUpTestSuite()
    {
        const char* path = std::getenv("VELMARTH_WIN32_PROGRAM");
        if (path == nullptr) return;
        std::ifstream file(path, std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        image_ = ReadPeImage(bytes);
    }

    // ASSERT stops each test before image_ is dereferenced.
    void SetUp() override { ASSERT_TRUE(image_) << "VELMARTH_WIN32_PROGRAM does not name a readable 64-bit program"; }

    static std::string Text(const Resource& resource) { return {resource.data.begin(), resource.data.end()}; }

    static inline std::optional<PeImage> image_;
};

TEST_F(Win32Program, IsA64BitGuiProgram)
{
    // 0x8664 is the x64 machine value.
    EXPECT_EQ(image_->machine, 0x8664);
    EXPECT_EQ(image_->subsystem, 2) << "the Windows GUI subsystem: no console of its own";
}

TEST_F(Win32Program, NeedsNoRuntimeLibraryOfTheCompiler)
{
    // A clean Windows has none of these beside the program.
    for (std::string library : image_->imported_libraries) {
        std::transform(library.begin(), library.end(), library.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(library.rfind("libstdc++", 0), std::string::npos) << library;
        EXPECT_EQ(library.rfind("libgcc", 0), std::string::npos) << library;
        EXPECT_EQ(library.rfind("libwinpthread", 0), std::string::npos) << library;
    }
    // Unlike the checks above, this lookup is exact and case-sensitive.
    EXPECT_NE(std::find(image_->imported_libraries.begin(), image_->imported_libraries.end(), "dwmapi.dll"),
              image_->imported_libraries.end());
}

TEST_F(Win32Program, CarriesItsVersion)
{
    // The version information is expected as resource 1.
    const Resource* resource = image_->Find(kVersion, 1);
    ASSERT_NE(resource, nullptr);
    const std::optional<VersionInfo> version = ReadVersionInfo(resource->data);
    ASSERT_TRUE(version);

    // The fixed file version and product version must both be 1.0.0.1.
    const std::uint16_t numeric[4] = {1, 0, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(numeric), std::end(numeric), version->file_version));
    EXPECT_TRUE(std::equal(std::begin(numeric), std::end(numeric), version->product_version));

    const std::map<std::string, std::string> expected = {
        {"FileDescription", "Velmarth Chat"},      {"ProductName", "Velmarth Chat"}, {"InternalName", "velmarth_chat"},
        {"OriginalFilename", "velmarth_chat.exe"}, {"FileVersion", "1.0.0+1"},       {"ProductVersion", "1.0.0+1"},
    };
    for (const auto& [key, value] : expected) {
        const auto found = version->strings.find(key);
        ASSERT_NE(found, version->strings.end()) << key;
        EXPECT_EQ(found->second, value) << key;
    }
}

TEST_F(Win32Program, HasOneManifestForPerMonitorDpiAsTheInvokingUser)
{
    // Counted across all ids and languages.
    EXPECT_EQ(image_->Count(kManifest), 1u) << "a second manifest would be ignored or refused";
    const Resource* manifest = image_->Find(kManifest, 1);
    ASSERT_NE(manifest, nullptr);
    const std::string text = Text(*manifest);
    // Each marker is a plain substring search in the manifest text.
    for (const char* needle : {
             ">PerMonitorV2<", "level=\"asInvoker\"", "uiAccess=\"false\"",
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10
         })
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
}

TEST_F(Win32Program, HasIconGroup101WithEveryIconItNames)
{
    const Resource* group = image_->Find(kGroupIcon, 101);
    ASSERT_NE(group, nullptr);
    const Bytes& d = group->data;
    ASSERT_GE(d.size(), 6u);
    // The group header is 6 bytes with the icon count at offset 4, followed by 14-byte entries,
    // e.g. a count of 3 needs exactly 48 bytes.
    const std::size_t count = d[4] | (d[5] << 8);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(d.size(), 6 + 14 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 14 * i;
        // The last two bytes of each entry hold the icon's resource id.
        const std::uint32_t id = d[entry + 12] | (d[entry + 13] << 8);
        EXPECT_NE(image_->Find(kIcon, id), nullptr) << "icon " << id;
    }
}

}  // namespace
}  // namespace velmarth::win32::testing
