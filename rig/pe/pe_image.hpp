// PE image loader and resource reader for 32-bit x86 (PE32, i386) DLLs.
//
// Pure C++: parses a module file, validates every structure the rig relies on,
// lays the image out at any base address (with base relocations applied) and
// decodes the bitmap and version resources. Malformed input never crashes:
// every problem is reported as a LoadError saying what is wrong and where.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/format.hpp"
#include "pe/reader.hpp"

namespace rig {

// The largest module image (size_of_image) and module file the rig takes.
inline constexpr uint32_t kMaxImageSize = 64u << 20;

struct Section {
    std::string name;  // up to 8 characters, trailing NULs removed
    uint32_t rva, virtual_size, raw_offset, raw_size, characteristics;
    // Bytes the section occupies when mapped: virtual_size, or raw_size when virtual_size is 0.
    // Raw data past it is not loaded; the loader zero-fills past the raw data.
    uint32_t extent() const { return virtual_size ? virtual_size : raw_size; }
    bool contains(uint32_t an_rva) const { return an_rva >= rva && an_rva - rva < extent(); }
    bool writable() const { return (characteristics & pe::kImageScnMemWrite) != 0; }
    bool executable() const { return (characteristics & pe::kImageScnMemExecute) != 0; }
};

struct Import {
    std::string dll;   // as written in the module, e.g. "USER32.dll"
    std::string name;  // empty when imported by ordinal
    uint16_t ordinal;  // by_ordinal: the ordinal; otherwise the hint
    bool by_ordinal;
    uint32_t slot_rva;  // RVA of the 4-byte IAT slot the caller must fill
};

struct Export {
    std::string name;  // empty if exported by ordinal only
    uint32_t ordinal;  // base + index
    uint32_t rva;      // for forwarders: RVA of the forwarder string
    bool forwarded;
    std::string forwarder;  // "DLL.Name" when forwarded
};

struct Bitmap {
    uint32_t id;
    int32_t width, height;  // as stored; negative height = rows stored top-down
    uint16_t bit_count;
    uint32_t compression;           // 0 = BI_RGB
    std::vector<uint32_t> palette;  // 0x00RRGGBB, as many entries as stored
    std::vector<uint8_t> pixels;    // 8-bit BI_RGB only: palette indexes, rows top-down,
                                    // width bytes per row (no padding); empty otherwise
    uint32_t data_size;             // bytes of the resource
};

struct VersionInfo {
    uint16_t file_version[4], product_version[4];  // {major, minor, build, revision}
    uint32_t file_flags_mask, file_flags, file_os, file_type, file_subtype;
    // StringFileInfo key/value pairs in stored order, UTF-8 (from all string tables).
    std::vector<std::pair<std::string, std::string>> strings;
    std::string block;     // name of the first string table, e.g. "040904E4"
    uint32_t translation;  // first VarFileInfo\Translation entry as (language << 16) | codepage, 0 if none
};

class PeImage {
public:
    PeImage() = default;  // an empty image (no sections); real ones come from parse / load_file
    // Parses and validates a whole module file. Throws LoadError.
    static PeImage parse(std::vector<uint8_t> file);
    // Reads and parses a file; LoadError also when it cannot be read.
    static PeImage load_file(const std::string& path);

    // ---- header facts
    uint16_t machine = 0, characteristics = 0, subsystem = 0, dll_characteristics = 0;
    uint16_t major_subsystem_version = 0, minor_subsystem_version = 0;
    uint16_t major_os_version = 0, minor_os_version = 0;
    uint32_t preferred_base = 0, size_of_image = 0, size_of_headers = 0, entry_rva = 0, file_size = 0;
    uint32_t section_alignment = 0, file_alignment = 0, timestamp = 0;
    bool has_tls = false;                    // a TLS directory is present
    bool has_relocations = false;            // a non-empty base relocation directory is present
    bool relocations_stripped_flag = false;  // IMAGE_FILE_RELOCS_STRIPPED

    struct DataDirectory {
        uint32_t rva = 0, size = 0;
    };
    enum : unsigned { kExportDir = 0, kImportDir = 1, kResourceDir = 2, kRelocDir = 5, kTlsDir = 9, kIatDir = 12 };
    std::array<DataDirectory, 16> directories{};  // absent entries are {0, 0}

    std::vector<Section> sections;
    std::vector<Import> imports;            // in descriptor order, then thunk order
    std::string export_dll_name;            // name in the export directory, empty if none
    std::vector<Export> exports;            // ascending ordinal
    std::vector<uint32_t> relocation_rvas;  // HIGHLOW fixups, in table order

    bool is_dll() const { return (characteristics & pe::kImageFileDll) != 0; }

    // Lays the image out as mapped at `base`: size_of_image bytes, headers and section data copied,
    // the rest zero. Applies base relocations when base != preferred_base. Import slots are left as
    // stored for the caller to bind. Throws LoadError if the image cannot live at `base`.
    std::vector<uint8_t> map_at(uint32_t base) const;

    const Export* find_export(std::string_view name) const;
    const Export* find_export_ordinal(uint32_t ordinal) const;
    const Section* section_for_rva(uint32_t rva) const;  // the section whose extent holds rva

    // Resource decoding happens on demand; malformed resource data throws LoadError.
    std::vector<Bitmap> bitmaps() const;  // all RT_BITMAP (2) with numeric ids, ascending id
    std::optional<Bitmap> bitmap(uint32_t id) const;
    std::optional<VersionInfo> version() const;  // RT_VERSION (16), id 1

    // Resource tree, flattened in directory order (named entries before numeric ones at each level).
    struct ResourceEntry {
        uint32_t type;          // 0 if the type is named
        std::string type_name;  // UTF-8, empty for numeric types
        uint32_t id;            // 0 if the resource is named
        std::string name;       // UTF-8, empty for numeric ids
        uint32_t language;
        uint32_t rva, size;  // the data, validated to lie inside the image
    };
    std::vector<ResourceEntry> resources;

    const std::vector<uint8_t>& file_bytes() const { return file_; }

private:
    std::vector<uint8_t> file_;
    std::vector<uint8_t> image_;  // mapped at preferred_base, no relocations applied

    const ResourceEntry* find_resource(uint32_t type, uint32_t id) const;
    Bitmap decode_bitmap(const ResourceEntry& e) const;
};

}  // namespace rig
