#pragma once
// Just enough of the Windows executable format to check what the cross build
// put into velmarth_chat.exe: machine, subsystem, imported libraries and the
// resources (version information, manifest, icons).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmarth::win32::testing {

using Bytes = std::vector<std::uint8_t>;

struct Resource {
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t language = 0;
    Bytes data;
};

struct PeImage {
    std::uint16_t machine = 0;
    std::uint16_t subsystem = 0;
    std::vector<std::string> imported_libraries;
    std::vector<Resource> resources;  // numbered ones; named entries are skipped

    const Resource* Find(std::uint32_t type, std::uint32_t id) const;
    std::size_t Count(std::uint32_t type) const;
};

// Nothing when `bytes` is not a well-formed 64-bit image.
std::optional<PeImage> ReadPeImage(const Bytes& bytes);

struct VersionInfo {
    std::uint16_t file_version[4] = {};
    std::uint16_t product_version[4] = {};
    std::map<std::string, std::string> strings;  // of every string table
};

// Nothing when `data` is not a well-formed version resource.
std::optional<VersionInfo> ReadVersionInfo(const Bytes& data);

}  // namespace velmarth::win32::testing
