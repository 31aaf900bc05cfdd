/*
 * Parses a 64-bit Windows executable in memory just far enough for the build checks: headers,
 * section table, imported library names and numbered resources three levels deep. Reader does
 * little-endian reads, and each offset is checked with Has before it is read, so truncated or
 * inconsistent input gives nullopt rather than a partial image. FileOffset maps relative virtual
 * addresses to file offsets through the section table for both imports and resources.
 * ReadVersionInfo separately walks the node tree of a version resource.
 */
#include "pe_image.h"

#include "host_rules.h"

#include <algorithm>
#include <functional>

namespace velmarth::win32::testing {

namespace {

// The high bit of an entry's target marks a subdirectory; the remaining bits are its offset from
// the resource root.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;

struct Reader {
    const Bytes& bytes;

    bool Has(std::size_t offset, std::size_t size) const
    {
        // Written as a subtraction so that offset + size cannot wrap, e.g. with 100 bytes, offset
        // 96 and size 8: 96 <= 100, but 8 <= 4 fails.
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    std::uint16_t U16(std::size_t offset) const
    {
        // Little-endian: bytes 0x34 then 0x12 read as 0x1234.
        return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    }
    std::uint32_t U32(std::size_t offset) const
    {
        // Reads the low half first, then the high half shifted up by 16.
        return static_cast<std::uint32_t>(U16(offset)) | (static_cast<std::uint32_t>(U16(offset + 2)) << 16);
    }
};

struct Section {
    std::uint32_t virtual_address;
    std::uint32_t virtual_size;
    std::uint32_t raw_offset;
    std::uint32_t raw_size;
};

std::optional<std::size_t> FileOffset(const std::vector<Section>& sections, std::uint32_t rva)
{
    for (const Section& s : sections) {
        // The larger of the two sizes is used, so an address in a zero-filled tail is still found
        // in its own section and then rejected below for having no file bytes.
        const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
        if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
            const std::uint32_t into = rva - s.virtual_address;
            // e.g. a section with virtual size 0x2000 and raw size 0x1000, addressed 0x1800 into
            // it, gives nullopt.
            if (into >= s.raw_size) return std::nullopt;
            return std::size_t{s.raw_offset} + into;
        }
    }
    return std::nullopt;
}

// Reads the three levels (type, id, language) below the resource root.
bool ReadResources(const Reader& in, const std::vector<Section>& sections, std::size_t root, PeImage& image)
{
    struct Entry {
        std::uint32_t id;
        std::uint32_t target;
    };
    // A directory has a 16-byte header whose last two 16-bit fields count the named entries and
    // then the numbered ones, followed by 8-byte entries with the named ones first. Only numbered
    // entries are kept, e.g. 2 named and 3 numbered collect indices 2 to 4.
    const auto entries = [&](std::size_t directory, std::vector<Entry>& out) {
        if (!in.Has(directory, 16)) return false;
        const std::size_t named = in.U16(directory + 12);
        const std::size_t numbered = in.U16(directory + 14);
        const std::size_t first = directory + 16;
        if (!in.Has(first, (named + numbered) * 8)) return false;
        for (std::size_t i = named; i < named + numbered; ++i)
            out.push_back({in.U32(first + i * 8), in.U32(first + i * 8 + 4)});
        return true;
    };

    std::vector<Entry> types;
    if (!entries(root, types)) return false;
    for (const Entry& type : types) {
        // The type and id levels must point to subdirectories; anything else fails the whole read.
        if (!(type.target & kSubdirectoryFlag)) return false;
        std::vector<Entry> ids;
        if (!entries(root + (type.target & ~kSubdirectoryFlag), ids)) return false;
        for (const Entry& id : ids) {
            if (!(id.target & kSubdirectoryFlag)) return false;
            std::vector<Entry> languages;
            if (!entries(root + (id.target & ~kSubdirectoryFlag), languages)) return false;
            for (const Entry& language : languages) {
                // Language entries point to data entries, whose offset is relative to the root and
                // has no flag.
                const std::size_t leaf = root + language.target;
                if ((language.target & kSubdirectoryFlag) || !in.Has(leaf, 16)) return false;
                // A data entry begins with the data's relative address, followed by its size.
                const auto offset = FileOffset(sections, in.U32(leaf));
                const std::uint32_t size = in.U32(leaf + 4);
                if (!offset || !in.Has(*offset, size)) return false;
                const auto start = in.bytes.begin() + static_cast<std::ptrdiff_t>(*offset);
                image.resources.push_back({type.id, id.id, language.id, Bytes(start, start + size)});
            }
        }
    }
    return true;
}

std::optional<std::string> NulTerminatedAscii(const Reader& in, std::size_t offset)
{
    std::string text;
    while (in.Has(offset, 1) && in.bytes[offset] != 0) text += static_cast<char>(in.bytes[offset++]);
    if (!in.Has(offset, 1)) return std::nullopt;
    return text;
}

bool ReadImports(const Reader& in, const std::vector<Section>& sections, std::size_t table, PeImage& image)
{
    // Descriptors are 20 bytes long with the name address at +12. A zero name ends the table, and
    // the loop leaves only through a return.
    for (std::size_t descriptor = table;; descriptor += 20) {
        if (!in.Has(descriptor, 20)) return false;
        const std::uint32_t name_rva = in.U32(descriptor + 12);
        if (name_rva == 0) return true;
        const auto name_offset = FileOffset(sections, name_rva);
        if (!name_offset) return false;
        const auto name = NulTerminatedAscii(in, *name_offset);
        if (!name) return false;
        image.imported_libraries.push_back(*name);
    }
}

// Rounds up to a multiple of 4, e.g. 5 becomes 8 and 8 stays 8.
std::size_t Align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

}  // namespace

// Returns the first match in any language, or null.
const Resource* PeImage::Find(std::uint32_t type, std::uint32_t id) const
{
    for (const Resource& r : resources)
        if (r.type == type && r.id == id) return &r;
    return nullptr;
}

std::size_t PeImage::Count(std::uint32_t type) const
{
    return static_cast<std::size_t>(
        std::count_if(resources.begin(), resources.end(), [type](const Resource& r) { return r.type == type; }));
}

std::optional<PeImage> ReadPeImage(const Bytes& bytes)
{
    const Reader in{bytes};
    if (!in.Has(0, 64) || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
    // The 32-bit value at 0x3C gives the offset of the PE header.
    const std::size_t pe = in.U32(0x3C);
    if (!in.Has(pe, 24) || in.U32(pe) != 0x00004550u) return std::nullopt;

    PeImage image;
    // The machine is at +4, the section count at +6 and the optional header's size at +20; the
    // optional header begins 24 bytes in.
    image.machine = in.U16(pe + 4);
    const std::size_t section_count = in.U16(pe + 6);
    const std::size_t optional_size = in.U16(pe + 20);
    const std::size_t optional = pe + 24;
    // PE32+ only: the directories start at 112 and the resource one is third.
    if (!in.Has(optional, optional_size) || optional_size < 112 + 3 * 8 || in.U16(optional) != 0x20B)
        return std::nullopt;
    image.subsystem = in.U16(optional + 68);
    // Data directory entries are 8 bytes each: imports are at index 1 and resources at index 2.
    const std::uint32_t import_rva = in.U32(optional + 112 + 8);
    const std::uint32_t resource_rva = in.U32(optional + 112 + 16);

    std::vector<Section> sections;
    // The section table follows the optional header's declared size, not a fixed size.
    const std::size_t table = optional + optional_size;
    if (!in.Has(table, section_count * 40)) return std::nullopt;
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t s = table + i * 40;
        // The header holds the virtual size at +8, the virtual address at +12, the raw size at +16
        // and the raw offset at +20, reordered here into Section.
        sections.push_back({in.U32(s + 12), in.U32(s + 8), in.U32(s + 20), in.U32(s + 16)});
    }

    // A zero address means the image has no such table, which is not an error.
    if (import_rva != 0) {
        const auto imports = FileOffset(sections, import_rva);
        if (!imports || !ReadImports(in, sections, *imports, image)) return std::nullopt;
    }
    if (resource_rva != 0) {
        const auto root = FileOffset(sections, resource_rva);
        if (!root || !ReadResources(in, sections, *root, image)) return std::nullopt;
    }
    return image;
}

std::optional<VersionInfo> ReadVersionInfo(const Bytes& data)
{
    const Reader in{data};
    VersionInfo info;
    // This is set only by a valid root node; without it the result is nullopt.
    bool fixed_seen = false;

    // Every node: length, value length, type (1: text), NUL-terminated UTF-16
    // key, padding, value, padding, children up to its length.
    const std::function<bool(std::size_t, std::size_t, std::vector<std::string>&)> node =
        [&](std::size_t offset, std::size_t end, std::vector<std::string>& path) -> bool {
        if (!in.Has(offset, 6)) return false;
        const std::size_t length = in.U16(offset);
        const std::size_t value_length = in.U16(offset + 2);
        const bool text = in.U16(offset + 4) == 1;
        // A node must cover its own 6-byte header and stay inside its parent.
        if (length < 6 || offset + length > end) return false;
        const std::size_t node_end = offset + length;

        std::u16string key;
        std::size_t cursor = offset + 6;
        for (;; cursor += 2) {
            if (cursor + 2 > node_end) return false;
            const char16_t unit = in.U16(cursor);
            if (unit == 0) break;
            key += unit;
        }
        // Skips the key's NUL, then aligns to 4 bytes, which works because node offsets are
        // counted from the start of the data.
        cursor = Align4(cursor + 2);
        // Text values count UTF-16 units, so a value length of 6 means 12 bytes.
        const std::size_t value_bytes = text ? value_length * 2 : value_length;
        if (cursor + value_bytes > node_end && value_length != 0) return false;
        const std::string name = Utf16ToUtf8(key);

        if (path.empty()) {
            // The root must be named VS_VERSION_INFO and its value must hold at least 52 bytes of
            // fixed information, starting with the expected signature.
            if (name != "VS_VERSION_INFO" || value_length < 52 || in.U32(cursor) != 0xFEEF04BDu) return false;
            // Each version is stored as two 32-bit words with the high half first, e.g. 0x00010000
            // and 0x00000001 give 1, 0, 0, 1.
            const auto halves = [&](std::size_t at, std::uint16_t* out) {
                out[0] = static_cast<std::uint16_t>(in.U32(at) >> 16);
                out[1] = static_cast<std::uint16_t>(in.U32(at));
                out[2] = static_cast<std::uint16_t>(in.U32(at + 4) >> 16);
                out[3] = static_cast<std::uint16_t>(in.U32(at + 4));
            };
            halves(cursor + 8, info.file_version);
            halves(cursor + 16, info.product_version);
            fixed_seen = true;
        } else if (path.size() == 3 && path[1] == "StringFileInfo" && text) {
            std::u16string value;
            // Stops at the first NUL within the declared length.
            for (std::size_t i = 0; i < value_length; ++i) {
                const char16_t unit = in.U16(cursor + 2 * i);
                if (unit == 0) break;
                value += unit;
            }
            info.strings[name] = Utf16ToUtf8(value);
        }

        path.push_back(name);
        // Children follow the aligned value, and each one starts aligned to 4. A child of zero
        // length would never advance, so it fails the read.
        for (std::size_t child = Align4(cursor + value_bytes); child < node_end;) {
            const std::size_t child_length = child + 2 <= node_end ? in.U16(child) : 0;
            if (child_length == 0 || !node(child, node_end, path)) return false;
            child = Align4(child + child_length);
        }
        path.pop_back();
        return true;
    };

    std::vector<std::string> path;
    if (!node(0, data.size(), path) || !fixed_seen) return std::nullopt;
    return info;
}

}  // namespace velmarth::win32::testing
