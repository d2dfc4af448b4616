// PE32 (i386) image parser, mapper and resource decoder. See pe_image.hpp.
//
// All reads go through pe::Reader (View here), which checks bounds with 64-bit arithmetic and
// assembles little-endian values byte by byte, so malformed input can only
// ever produce a LoadError.

#include "pe/pe_image.hpp"
#include "pe/format.hpp"
#include "pe/reader.hpp"

#include "common/files.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace rig {
namespace {

// The caps below bound how much work and memory a count or size stored in a file can ask for. Each
// is tested before the loop or allocation it governs goes further, and passing one ends the parse
// with a LoadError instead of a shortened result.
constexpr uint64_t kMaxFileSize = kMaxImageSize;  // load_file cap: no larger than an image can be
constexpr unsigned kMaxSections = 96;
constexpr uint32_t kMaxImportDescriptors = 4096;
// Counted through the size of pe.imports, so many descriptors with few thunks each share this one
// limit.
constexpr uint32_t kMaxImports = 65536;  // thunks over all descriptors
constexpr uint32_t kMaxExportFunctions = 65536;

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Numeric resource types as they stand at the first level of the resource tree; bitmaps() and
// bitmap() look for 2, version() for 16.
constexpr uint32_t kRtBitmap = 2;
constexpr uint32_t kRtVersion = 16;


using pe::range;

// Every check in the parser ends here. Because it never returns, the code after a failed test may
// rely on the condition as established, with no error value to pass back up.
[[noreturn]] void fail(const std::string& msg) { throw LoadError(msg); }

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8. The sum is taken in 64 bits, so
// offsets near the 32-bit limit do not wrap to a small number.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

using View = pe::Reader;

// Encodes one code point in one to four bytes by its size. 0x20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC. Surrogate values are not filtered here, so
// utf16_to_utf8 must pair or replace them before calling.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE code units -> UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const std::vector<uint16_t>& units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        // A high unit counts as a pair only when a low unit really follows; the index test comes
        // before units[i + 1] is read. D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // The low half is already used up; without this step the loop would meet it again and
            // add a U+FFFD.
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// Reads `count` UTF-16LE units at off.
std::string utf16_counted(const View& v, uint64_t off, uint64_t count, std::string_view ctx) {
    // Checked before the vector is made, so a length that overruns the data is refused without
    // allocating for it.
    v.need(off, 2 * count, ctx);
    std::vector<uint16_t> units(count);
    for (uint64_t i = 0; i < count; ++i) units[i] = v.u16(off + 2 * i, ctx);
    return utf16_to_utf8(units);
}

// Reads UTF-16LE units from off up to a NUL unit, not going past `end`.
// Returns false if no NUL was found; `after` is the offset just past the NUL (or end).
bool utf16_terminated(const View& v, uint64_t off, uint64_t end, std::string& out, uint64_t& after) {
    std::vector<uint16_t> units;
    uint64_t p = off;
    // A lone last byte is not a unit: from 0 to an end of 5, units are read at 0 and 2 and the
    // loop stops at 4.
    while (p + 2 <= end) {
        uint16_t u = v.u16(p, "UTF-16 string");
        p += 2;
        if (u == 0) {
            out = utf16_to_utf8(units);
            after = p;
            return true;
        }
        units.push_back(u);
    }
    out = utf16_to_utf8(units);
    after = end;
    return false;
}

// Wording for the messages of check_directories, whose list of directories matches the named
// cases.
const char* directory_name(unsigned i) {
    switch (i) {
        case PeImage::kExportDir: return "export";
        case PeImage::kImportDir: return "import";
        case PeImage::kResourceDir: return "resource";
        case PeImage::kRelocDir: return "base relocation";
        case PeImage::kTlsDir: return "TLS";
        case PeImage::kIatDir: return "import address table";
        default: return "data";
    }
}

// Walks the descriptors and, for each, its lookup table and address table in step, adding one
// Import per thunk. The directory's stated size is not used: an all-zero entry ends the
// descriptors and a zero thunk ends each table, so the walk is held in by the image bounds and the
// caps. Offsets are 64-bit so that an RVA near 4 GiB cannot wrap back into the image.
void parse_imports(PeImage& pe, const View& img) {
    const PeImage::DataDirectory d = pe.directories[PeImage::kImportDir];
    if (d.rva == 0) return;
    for (uint32_t i = 0;; ++i) {
        const std::string desc = "import descriptor #" + std::to_string(i);
        const uint64_t off = uint64_t{d.rva} + sizeof(pe::ImageImportDescriptor) * i;
        if (i >= kMaxImportDescriptors)
            fail("import descriptor table at RVA " + hex(d.rva) + " has more than " +
                 std::to_string(kMaxImportDescriptors) + " entries without a terminating entry");
        if (!img.has(off, sizeof(pe::ImageImportDescriptor)))
            fail(desc + " at RVA " + hex(off) + " runs past end of image (" + hex(img.size()) +
                 " bytes): the import descriptor table never ends");
        const auto descriptor = img.read<pe::ImageImportDescriptor>(off, "import descriptor");
        const uint32_t lookup_rva = descriptor.OriginalFirstThunk;
        const uint32_t name_rva = descriptor.Name;
        const uint32_t iat_rva = descriptor.FirstThunk;
        // Only these three fields decide the end of the table; the time stamp and forwarder chain
        // are not consulted.
        if (lookup_rva == 0 && name_rva == 0 && iat_rva == 0) break;
        if (name_rva == 0) fail(desc + " at RVA " + hex(off) + " has no DLL name");
        const std::string dll = img.cstr(name_rva, desc + " DLL name");
        if (dll.empty()) fail(desc + " at RVA " + hex(off) + " has an empty DLL name");
        if (iat_rva == 0) fail(desc + " (" + dll + ") has no import address table");
        // The lookup table is optional: when its RVA is zero, the address table is read for the
        // names as well. This works because the image is freshly laid out from the file, and no
        // slot has been overwritten with a resolved address.
        const uint64_t table = lookup_rva ? lookup_rva : iat_rva;
        for (uint32_t j = 0;; ++j) {
            const std::string what = "import #" + std::to_string(j) + " of " + dll;
            const uint64_t thunk = table + 4ull * j;
            // What to import is read from `thunk`, but the address to be filled in lives at
            // `slot`. With a lookup table at 0x2050 and an address table at 0x3000, entry 2 is
            // read at 0x2058 and its slot is 0x3008.
            const uint64_t slot = uint64_t{iat_rva} + 4ull * j;
            if (!img.has(thunk, 4))
                fail("import lookup table of " + dll + " at RVA " + hex(table) +
                     " runs past end of image without a terminating entry");
            // Tested before the zero thunk is looked for, so the address table needs room for its
            // terminating entry too.
            if (!img.has(slot, 4))
                fail("import address table of " + dll + " at RVA " + hex(iat_rva) + " runs past end of image (" +
                     hex(img.size()) + " bytes)");
            const uint32_t v = img.u32(thunk, "import thunk");
            if (v == 0) break;
            if (pe.imports.size() >= kMaxImports) fail("more than " + std::to_string(kMaxImports) + " imports");
            Import im{};
            im.dll = dll;
            im.slot_rva = static_cast<uint32_t>(slot);
            if (v & pe::kImageOrdinalFlag32) {
                // With the top bit set only the low 16 bits may be used: 0x80000010 is ordinal 16,
                // while 0x80010010 is refused.
                if (v & 0x7FFF0000u)
                    fail(what + ": ordinal entry " + hex(v) + " at RVA " + hex(thunk) + " has reserved bits set");
                im.by_ordinal = true;
                im.ordinal = static_cast<uint16_t>(v & 0xFFFF);
            } else {
                // Three bytes are the least a hint/name entry can take: the 16-bit hint and the
                // NUL of a name. A longer name is bounded by cstr below.
                if (!img.has(v, 3))
                    fail(what + ": hint/name RVA " + hex(v) + " lies outside the image (size " + hex(img.size()) + ")");
                im.by_ordinal = false;
                // For an import by name this field holds the hint, not an ordinal to bind by;
                // by_ordinal tells the two apart.
                im.ordinal = img.u16(v, "import hint");
                im.name = img.cstr(uint64_t{v} + 2, what + " name");
                if (im.name.empty()) fail(what + ": empty name at RVA " + hex(uint64_t{v} + 2));
            }
            pe.imports.push_back(std::move(im));
        }
    }
}

// Reads the address table first, one Export for each slot in use, then attaches the names, which
// refer to slots by index. The result is sorted by ordinal and may hold the same function more
// than once when it has several names.
void parse_exports(PeImage& pe, const View& img) {
    const PeImage::DataDirectory d = pe.directories[PeImage::kExportDir];
    if (d.rva == 0) return;
    if (d.size < sizeof(pe::ImageExportDirectory))
        fail("export directory at RVA " + hex(d.rva) + " is only " + hex(d.size) +
             " bytes (an export directory needs 0x28)");
    const auto dir = img.read<pe::ImageExportDirectory>(d.rva, "export directory");
    const uint32_t name_rva = dir.Name;
    const uint32_t base = dir.Base;
    const uint32_t nfuncs = dir.NumberOfFunctions;
    const uint32_t nnames = dir.NumberOfNames;
    const uint32_t funcs = dir.AddressOfFunctions;
    const uint32_t names = dir.AddressOfNames;
    const uint32_t ords = dir.AddressOfNameOrdinals;
    if (name_rva) pe.export_dll_name = img.cstr(name_rva, "export directory DLL name");
    // Comes before the tables are measured and before index_of is allocated, since both are sized
    // from these counts.
    if (nfuncs > kMaxExportFunctions || nnames > kMaxExportFunctions)
        fail("export directory at RVA " + hex(d.rva) + " claims " + std::to_string(nfuncs) + " functions and " +
             std::to_string(nnames) + " names (at most " + std::to_string(kMaxExportFunctions) + ")");
    // The last ordinal must fit in 16 bits. With base 1, 65535 functions end at exactly 65535 and
    // pass; one more would end at 65536. The test on nfuncs keeps the subtraction from going below
    // zero when the table is empty and the base is 0.
    if (nfuncs && uint64_t{base} + nfuncs - 1 > 0xFFFF)
        fail("export ordinals " + std::to_string(base) + ".." + std::to_string(uint64_t{base} + nfuncs - 1) +
             " exceed 65535");
    if (nfuncs) img.need(funcs, 4ull * nfuncs, "export address table");
    if (nnames) {
        img.need(names, 4ull * nnames, "export name pointer table");
        img.need(ords, 2ull * nnames, "export ordinal table");
    }
    // An export address that points back into the export directory is no code or data but the text
    // of a forwarder, so this range decides how each address is read.
    const uint64_t fwd_lo = d.rva, fwd_hi = uint64_t{d.rva} + d.size;
    std::vector<Export> out;
    // Maps an index in the address table to a position in `out`, as unused slots leave no entry
    // there. Addresses {0x1000, 0, 0x1200} give {0, SIZE_MAX, 1}; with base 1 the two exports have
    // ordinals 1 and 3.
    std::vector<size_t> index_of(nfuncs, SIZE_MAX);
    for (uint32_t i = 0; i < nfuncs; ++i) {
        const uint32_t rva = img.u32(uint64_t{funcs} + 4ull * i, "export address");
        if (rva == 0) continue;
        Export e{};
        e.ordinal = base + i;
        e.rva = rva;
        e.forwarded = rva >= fwd_lo && rva < fwd_hi;
        if (e.forwarded) {
            e.forwarder = img.cstr(rva, "forwarder of export ordinal " + std::to_string(e.ordinal));
        } else if (rva >= img.size()) {
            fail("export ordinal " + std::to_string(e.ordinal) + " RVA " + hex(rva) + " lies outside the image (size " +
                 hex(img.size()) + ")");
        }
        index_of[i] = out.size();
        out.push_back(std::move(e));
    }
    for (uint32_t k = 0; k < nnames; ++k) {
        const uint32_t name = img.u32(uint64_t{names} + 4ull * k, "export name pointer");
        // Despite the table's name this is an index into the address table, with the ordinal base
        // not yet added: index 2 under base 1 means ordinal 3.
        const uint16_t idx = img.u16(uint64_t{ords} + 2ull * k, "export ordinal");
        const std::string what = "export name #" + std::to_string(k);
        if (idx >= nfuncs)
            fail(what + " refers to function index " + std::to_string(idx) + " but only " + std::to_string(nfuncs) +
                 " functions are exported");
        if (index_of[idx] == SIZE_MAX)
            fail(what + " refers to function index " + std::to_string(idx) + ", which has no address");
        std::string s = img.cstr(name, what);
        if (s.empty()) fail(what + " at RVA " + hex(name) + " is empty");
        Export& e = out[index_of[idx]];
        if (e.name.empty()) {
            e.name = std::move(s);
        } else {  // a second name for the same function
            // The copy is complete before push_back, which may move the vector's storage and leave
            // `e` dangling. Aliases go at the end, so the positions in index_of stay right for the
            // names still to come. The first entry keeps its first name, and a third name makes
            // another copy.
            Export alias = e;
            alias.name = std::move(s);
            out.push_back(std::move(alias));
        }
    }
    // Must wait until all names are attached, since sorting breaks the positions in index_of.
    // Being stable, it keeps a function's first name ahead of its aliases, and find_export_ordinal
    // therefore returns that one.
    std::stable_sort(out.begin(), out.end(), [](const Export& a, const Export& b) { return a.ordinal < b.ordinal; });
    pe.exports = std::move(out);
}

// Flattens the blocks into a list of RVAs, each of a 32-bit word to be adjusted when the image
// moves. All validation happens here, so map_at can patch the words without checking them again.
void parse_relocations(PeImage& pe, const View& img) {
    const PeImage::DataDirectory d = pe.directories[PeImage::kRelocDir];
    if (d.rva == 0 || d.size == 0) return;
    pe.has_relocations = true;
    const uint64_t end = uint64_t{d.rva} + d.size;
    uint64_t off = d.rva;
    while (off < end) {
        if (end - off < sizeof(pe::ImageBaseRelocation))
            fail("relocation block at RVA " + hex(off) + " is truncated: only " + hex(end - off) +
                 " bytes left in the relocation table " + range(d.rva, d.size));
        const auto block = img.read<pe::ImageBaseRelocation>(off, "relocation block");
        const uint32_t page = block.VirtualAddress;
        const uint32_t bsize = block.SizeOfBlock;
        // The lower limit also keeps the loop moving: a block of size 0 would leave `off` where it
        // is for ever.
        if (bsize < sizeof(pe::ImageBaseRelocation) || bsize > end - off)
            fail("relocation block at RVA " + hex(off) + " has size " + hex(bsize) +
                 ", which does not fit the relocation table " + range(d.rva, d.size));
        if (bsize & 1) fail("relocation block at RVA " + hex(off) + " has odd size " + hex(bsize));
        // The entries fill the block after its 8-byte header, so a block size of 0x0C holds two of
        // them.
        for (uint64_t e = off + sizeof(pe::ImageBaseRelocation); e < off + bsize; e += 2) {
            const uint16_t v = img.u16(e, "relocation entry");
            // The top four bits are the type and the low twelve an offset from the page: 0x3A10 in
            // a block for page 0x1000 is type 3 at 0x1A10.
            const unsigned type = v >> 12;
            if (type == 0) continue;  // IMAGE_REL_BASED_ABSOLUTE: padding
            const uint64_t target = uint64_t{page} + (v & 0xFFF);
            // Type 3 (IMAGE_REL_BASED_HIGHLOW) adds the full 32-bit displacement, the one
            // adjustment map_at makes. Skipping another type would leave a word wrong after a
            // move, so the image is refused.
            if (type != 3)
                fail("unsupported relocation type " + std::to_string(type) + " for RVA " + hex(target) +
                     " (entry at RVA " + hex(e) + ")");
            // The whole word must fit, not just its first byte, because map_at reads and writes
            // four bytes there.
            if (target + 4 > img.size())
                fail("relocation target RVA " + hex(target) + " (entry at RVA " + hex(e) +
                     ") lies outside the image (size " + hex(img.size()) + ")");
            pe.relocation_rvas.push_back(static_cast<uint32_t>(target));
        }
        off += bsize;
    }
}

// Walks the type / name / language resource directory tree.
class ResourceWalker {
public:
    // `rsrc` points into the laid-out image and is not owned; it must stay alive through walk().
    // Offsets in the tree count from this start, while the data entries hold RVAs, which count
    // from the image.
    ResourceWalker(PeImage& pe, const uint8_t* rsrc, uint32_t rsrc_size)
        : pe_(pe), rs_(rsrc, rsrc_size, "resource directory") {}

    // Meant to be called once per object: seen_ keeps its offsets, so a second walk would take the
    // root for a loop.
    void walk() { directory(0, 0); }

private:
    PeImage& pe_;
    View rs_;
    // Offsets of the directories already entered.
    std::set<uint32_t> seen_;
    // The path to the entry at hand, indexed by level: 0 type, 1 name, 2 language. Each level
    // overwrites its own slot as it moves on to the next entry, and a leaf copies the path into
    // its ResourceEntry.
    uint32_t id_[3] = {};
    std::string name_[3];

    // Visits one level and recurses for the next. Depth is limited to three by the level tests,
    // and the set limits the total work: without it, entries sharing subdirectories could make the
    // walk repeat them many times over. A subdirectory reached from two parents is refused even
    // when it forms no cycle.
    void directory(uint32_t off, int level) {
        if (!seen_.insert(off).second)
            fail("resource directory loop: directory at offset " + hex(off) + " is reached twice");
        const auto dir = rs_.read<pe::ImageResourceDirectory>(off, "resource directory header");
        const uint64_t n = uint64_t{dir.NumberOfNamedEntries} + dir.NumberOfIdEntries;
        const uint64_t entries = uint64_t{off} + sizeof(pe::ImageResourceDirectory);
        rs_.need(entries, sizeof(pe::ImageResourceDirectoryEntry) * n, "resource directory entries");
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t e = entries + sizeof(pe::ImageResourceDirectoryEntry) * k;
            const auto entry = rs_.read<pe::ImageResourceDirectoryEntry>(e, "resource directory entry");
            const uint32_t key = entry.Name;
            const uint32_t target = entry.OffsetToData;
            if (key & pe::kImageResourceNameIsString) {
                const uint64_t s = key & pe::kImageResourceOffsetMask;
                const uint16_t len = rs_.u16(s, "resource name length");
                name_[level] = utf16_counted(rs_, s + 2, len, "resource name");
                // An empty name_ means a numeric id, and find_resource tests for that. A
                // zero-length name left empty would pass for id 0.
                if (name_[level].empty()) name_[level] = "?";  // keep "named" distinguishable from numeric
                id_[level] = 0;
            } else {
                // The previous entry on this level may have been a named one; its text would
                // otherwise stay and mark this id as named.
                name_[level].clear();
                id_[level] = key;
            }
            if (target & pe::kImageResourceDataIsDirectory) {
                if (level == 2)
                    fail("resource directory entry at offset " + hex(e) + " nests deeper than type/name/language");
                directory(target & pe::kImageResourceOffsetMask, level + 1);
            } else {
                if (level != 2)
                    fail("resource directory entry at offset " + hex(e) + " on level " + std::to_string(level) +
                         " points to data instead of a subdirectory");
                const auto data = rs_.read<pe::ImageResourceDataEntry>(target, "resource data entry");
                const uint32_t rva = data.OffsetToData;
                const uint32_t size = data.Size;
                // The only bounds check on the resource's own bytes against the image.
                // decode_bitmap and version() later build their views straight from rva and size
                // and depend on it.
                if (uint64_t{rva} + size > pe_.size_of_image)
                    fail("resource data " + range(rva, size) + " (entry at offset " + hex(target) +
                         ") lies outside the image (size " + hex(pe_.size_of_image) + ")");
                PeImage::ResourceEntry r{};
                r.type = id_[0];
                r.type_name = name_[0];
                r.id = id_[1];
                r.name = name_[1];
                r.language = id_[2];
                r.rva = rva;
                r.size = size;
                pe_.resources.push_back(std::move(r));
            }
        }
    }
};

// One block of the version resource with its parts located but not copied. The offsets count from
// the start of the resource and keep start <= value <= value_end <= children <= end.
struct VersionNode {
    uint64_t start, end;  // [start, end) within the resource
    uint16_t value_length, type;
    std::string key;
    uint64_t value;      // offset of the value
    uint64_t value_end;  // clamped to end
    uint64_t children;   // offset of the first child (<= end)
};

// Reads the block at `off`, which must end by `limit`, the end of its parent. Key, value and
// children follow one another, each starting on a multiple of four from the start of the resource.
// For a root at 0 the header takes 6 bytes and "VS_VERSION_INFO" with its NUL 32, so the key ends
// at 38 and the value starts at 40; a binary value of 52 bytes puts value_end and the children at
// 92.
VersionNode read_version_node(const View& v, uint64_t off, uint64_t limit, const char* what) {
    if (off + sizeof(pe::VsVersionBlockHeader) > limit)
        fail(std::string("version resource: ") + what + " at offset " + hex(off) +
             " is truncated (its parent ends at " + hex(limit) + ")");
    VersionNode n{};
    n.start = off;
    const auto header = v.read<pe::VsVersionBlockHeader>(off, "version block");
    const uint16_t len = header.wLength;
    n.value_length = header.wValueLength;
    n.type = header.wType;
    if (len < sizeof(pe::VsVersionBlockHeader) || off + len > limit)
        fail(std::string("version resource: ") + what + " at offset " + hex(off) + " has length " + hex(len) +
             ", which does not fit its parent (ends at " + hex(limit) + ")");
    n.end = off + len;
    uint64_t after = 0;
    if (!utf16_terminated(v, off + sizeof(pe::VsVersionBlockHeader), n.end, n.key, after))
        fail(std::string("version resource: key of ") + what + " at offset " + hex(off) + " is not terminated");
    // Rounding up may step past a block that ends right after its key; the clamp then leaves an
    // empty value at the end.
    n.value = std::min(align4(after), n.end);
    // The length of a text value (type 1) counts UTF-16 units, so 4 means 8 bytes; a binary
    // value's length is in bytes already.
    const uint64_t value_bytes = n.type == 1 ? 2ull * n.value_length : n.value_length;
    // A value length larger than the block is cut to it here, so readers of the value stay inside
    // the block.
    n.value_end = std::min(n.value + value_bytes, n.end);
    n.children = std::min(align4(n.value + value_bytes), n.end);
    return n;
}

// Calls f(child) for each child node of `parent`. A zero length ends the list (padding).
template <class F>
void for_each_version_child(const View& v, const VersionNode& parent, const char* what, F f) {
    uint64_t off = parent.children;
    // Fewer than six bytes left over cannot hold a header and are ignored as padding. The same
    // test ends the loop when the rounding below passes the parent's end.
    while (off + sizeof(pe::VsVersionBlockHeader) <= parent.end) {
        if (v.read<pe::VsVersionBlockHeader>(off, "version block").wLength == 0) break;
        VersionNode c = read_version_node(v, off, parent.end, what);
        f(c);
        // The next sibling starts on a four-byte boundary. Each accepted block is at least six
        // bytes long, so the offset always grows.
        off = align4(c.end);
    }
}

// The DOS header's pointer to the PE signature, checked; returns where the COFF file header begins.
uint64_t find_pe_header(const View& f) {
    if (f.size() < sizeof(pe::ImageDosHeader))
        fail("file of " + hex(f.size()) + " bytes is too small for a DOS header (0x40 bytes)");
    // The two letters as a little-endian word: 'M' is 0x4D and 'Z' 0x5A, so the value is 0x5A4D.
    if (f.u16(0, "DOS signature") != ('M' | 'Z' << 8)) fail("missing MZ signature at offset 0");
    const uint32_t pe_off = f.read<pe::ImageDosHeader>(0, "DOS header").e_lfanew;
    if (!f.has(pe_off, 4))
        fail("PE header offset " + hex(pe_off) + " (e_lfanew at 0x3C) lies past end of file (" + hex(f.size()) +
             " bytes)");
    // Compared as 32 bits, so the two zero bytes that follow the letters are checked too.
    if (f.u32(pe_off, "PE signature") != ('P' | 'E' << 8)) fail("missing PE signature at offset " + hex(pe_off));
    return uint64_t{pe_off} + 4;
}

// The COFF file header's facts; returns the header as stored.
pe::ImageFileHeader read_file_header(PeImage& pe, const View& f, uint64_t coff) {
    const auto header = f.read<pe::ImageFileHeader>(coff, "COFF file header");
    pe.machine = header.Machine;
    // Tested before the remaining fields, so that a module for another processor is named as such
    // and not refused for some later detail.
    if (pe.machine != kMachineI386) fail("machine type " + hex(pe.machine) + " is not i386 (0x14C)");
    pe.timestamp = header.TimeDateStamp;
    pe.characteristics = header.Characteristics;
    pe.relocations_stripped_flag = (pe.characteristics & pe::kImageFileRelocsStripped) != 0;
    if (header.NumberOfSections == 0) fail("image has no sections");
    if (header.NumberOfSections > kMaxSections)
        fail("image has " + std::to_string(header.NumberOfSections) + " sections (at most " +
             std::to_string(kMaxSections) + ")");
    return header;
}

// The PE32 optional header of `size` bytes at `opt` and its data directories.
void read_optional_header(PeImage& pe, const View& f, uint64_t opt, uint16_t size) {
    if (size < 2) fail("optional header size " + hex(size) + " is too small");
    const uint16_t magic = f.u16(opt, "optional header magic");
    if (magic == kMagicPe32Plus) fail("PE32+ (64-bit) images are not supported");
    if (magic != kMagicPe32) fail("unknown optional header magic " + hex(magic) + " at offset " + hex(opt));
    if (size < sizeof(pe::ImageOptionalHeader32))
        fail("optional header size " + hex(size) + " is too small for PE32 (needs at least 0x60)");
    f.need(opt, size, "optional header");
    const auto optional = f.read<pe::ImageOptionalHeader32>(opt, "optional header");
    pe.entry_rva = optional.AddressOfEntryPoint;
    pe.preferred_base = optional.ImageBase;
    pe.section_alignment = optional.SectionAlignment;
    pe.file_alignment = optional.FileAlignment;
    pe.major_os_version = optional.MajorOperatingSystemVersion;
    pe.minor_os_version = optional.MinorOperatingSystemVersion;
    pe.major_subsystem_version = optional.MajorSubsystemVersion;
    pe.minor_subsystem_version = optional.MinorSubsystemVersion;
    pe.size_of_image = optional.SizeOfImage;
    pe.size_of_headers = optional.SizeOfHeaders;
    pe.subsystem = optional.Subsystem;
    pe.dll_characteristics = optional.DllCharacteristics;
    // Directories beyond the sixteenth are ignored, whatever the header claims.
    const uint32_t ndirs = std::min<uint32_t>(optional.NumberOfRvaAndSizes, 16);
    // The directories must fit within the stated header size, because the section table begins
    // right after it. All sixteen need 96 + 8 * 16 = 224 bytes.
    if (sizeof(pe::ImageOptionalHeader32) + sizeof(pe::ImageDataDirectory) * ndirs > size)
        fail("optional header of " + hex(size) + " bytes is too small for its " + std::to_string(ndirs) +
             " data directories");
    for (uint32_t i = 0; i < ndirs; ++i) {
        const auto d = f.read<pe::ImageDataDirectory>(
            opt + sizeof(pe::ImageOptionalHeader32) + sizeof(pe::ImageDataDirectory) * i, "data directory");
        pe.directories[i].rva = d.VirtualAddress;
        pe.directories[i].size = d.Size;
    }
}

// The image's size, alignments, headers and entry point agree with each other and the file.
void check_image_geometry(const PeImage& pe, uint64_t file_size) {
    // A power of two has a single bit set, so clearing the lowest one leaves nothing: 0x1000 &
    // 0x0FFF is 0, while 0x1800 & 0x17FF leaves 0x1000. Zero needs its own test, as it would pass
    // the second.
    auto power_of_two = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!power_of_two(pe.section_alignment))
        fail("section alignment " + hex(pe.section_alignment) + " is not a power of two");
    if (!power_of_two(pe.file_alignment)) fail("file alignment " + hex(pe.file_alignment) + " is not a power of two");
    if (pe.size_of_image == 0) fail("size of image is zero");
    if (pe.size_of_image > kMaxImageSize)
        fail("size of image " + hex(pe.size_of_image) + " exceeds the limit of " + hex(kMaxImageSize));
    // Ending at exactly 4 GiB is allowed, since the last byte then still has a 32-bit address.
    if (uint64_t{pe.preferred_base} + pe.size_of_image > 0x100000000ull)
        fail("image at preferred base " + hex(pe.preferred_base) + " with size of image " + hex(pe.size_of_image) +
             " wraps past 4 GiB");
    if (pe.size_of_headers > pe.size_of_image)
        fail("size of headers " + hex(pe.size_of_headers) + " exceeds size of image " + hex(pe.size_of_image));
    if (pe.size_of_headers > file_size)
        fail("size of headers " + hex(pe.size_of_headers) + " runs past end of file (" + hex(file_size) + " bytes)");
    if (pe.entry_rva >= pe.size_of_image)
        fail("entry point RVA " + hex(pe.entry_rva) + " lies outside the image (size " + hex(pe.size_of_image) + ")");
}

// The `count` section headers at `table`: each one's raw data in the file, its extent in the
// image after the headers, ascending and disjoint.
void read_sections(PeImage& pe, const View& f, uint64_t table, unsigned count) {
    const uint64_t table_size = sizeof(pe::ImageSectionHeader) * uint64_t{count};
    // Also guarantees that the mapped headers contain the whole section table.
    if (table + table_size > pe.size_of_headers)
        fail("section table " + range(table, table_size) + " extends beyond size of headers " +
             hex(pe.size_of_headers));
    for (unsigned i = 0; i < count; ++i) {
        const auto header =
            f.read<pe::ImageSectionHeader>(table + sizeof(pe::ImageSectionHeader) * i, "section header");
        Section s{};
        // A name of eight characters fills the field with no NUL after it, so the length has to be
        // bounded.
        s.name.assign(header.Name, strnlen(header.Name, sizeof header.Name));
        s.virtual_size = header.VirtualSize;
        s.rva = header.VirtualAddress;
        s.raw_size = header.SizeOfRawData;
        s.raw_offset = header.PointerToRawData;
        s.characteristics = header.Characteristics;
        const std::string label = "section " + (s.name.empty() ? "#" + std::to_string(i) : s.name);
        // A section with no raw data may carry any file offset, as nothing is copied from it.
        if (s.raw_size && !f.has(s.raw_offset, s.raw_size))
            fail(label + " raw data " + range(s.raw_offset, s.raw_size) + " runs past end of file (" + hex(f.size()) +
                 " bytes)");
        if (s.rva < pe.size_of_headers)
            fail(label + " at RVA " + hex(s.rva) + " overlaps the headers (size of headers " + hex(pe.size_of_headers) +
                 ")");
        if (uint64_t{s.rva} + s.extent() > pe.size_of_image)
            fail(label + " " + range(s.rva, s.extent()) + " lies outside the image (size of image " +
                 hex(pe.size_of_image) + ")");
        if (!pe.sections.empty()) {
            const Section& p = pe.sections.back();
            // Comparing with the previous section alone is enough: each one starts at or after the
            // end of the one before, which makes the whole list ascending and disjoint. Sections
            // that touch are accepted.
            if (uint64_t{s.rva} < uint64_t{p.rva} + p.extent())
                fail(label + " at RVA " + hex(s.rva) + " overlaps section " + p.name + " " + range(p.rva, p.extent()) +
                     " (sections must be ascending and disjoint)");
        }
        pe.sections.push_back(std::move(s));
    }
}

// Every directory the rig reads lies inside the image.
void check_directories(PeImage& pe) {
    for (unsigned i : {PeImage::kExportDir, PeImage::kImportDir, PeImage::kResourceDir, PeImage::kRelocDir,
                       PeImage::kTlsDir, PeImage::kIatDir}) {
        const PeImage::DataDirectory d = pe.directories[i];
        if (d.rva == 0) continue;
        if (uint64_t{d.rva} + d.size > pe.size_of_image)
            fail(std::string(directory_name(i)) + " directory " + range(d.rva, d.size) +
                 " lies outside the image (size " + hex(pe.size_of_image) + ")");
    }
    pe.has_tls = pe.directories[PeImage::kTlsDir].rva != 0;
}

// The image as mapped at its preferred base: headers and each section's raw data, the rest zero.
std::vector<uint8_t> lay_out(const PeImage& pe, const std::vector<uint8_t>& file) {
    std::vector<uint8_t> image(pe.size_of_image, 0);
    if (pe.size_of_headers) std::memcpy(image.data(), file.data(), pe.size_of_headers);
    for (const Section& s : pe.sections) {
        // Raw data longer than the section's extent is cut, and where it is shorter the rest stays
        // zero. Raw size 0x200 with extent 0x150 copies 0x150 bytes.
        const uint32_t n = std::min(s.raw_size, s.extent());
        if (n) std::memcpy(image.data() + s.rva, file.data() + s.raw_offset, n);
    }
    return image;
}

}  // namespace

// Works in two stages. First the headers are read from the file by offset and checked; then the
// image is laid out and the tables are read from it by RVA. Each step depends on the earlier
// checks, so the order matters. The first failure throws, and no partly filled PeImage is
// returned.
PeImage PeImage::parse(std::vector<uint8_t> file) {
    PeImage pe;
    if (file.size() > 0xFFFFFFFFull) fail("file is larger than 4 GiB");
    pe.file_size = static_cast<uint32_t>(file.size());
    const View f(file.data(), file.size(), "file");

    const uint64_t coff = find_pe_header(f);
    const pe::ImageFileHeader file_header = read_file_header(pe, f, coff);
    const uint64_t opt = coff + sizeof(pe::ImageFileHeader);
    read_optional_header(pe, f, opt, file_header.SizeOfOptionalHeader);
    // Placed by the stated header size, not by the size of the struct, since the data directories
    // and any further bytes lie between.
    const uint64_t section_table = opt + file_header.SizeOfOptionalHeader;
    f.need(section_table, sizeof(pe::ImageSectionHeader) * file_header.NumberOfSections, "section table");
    check_image_geometry(pe, file.size());
    read_sections(pe, f, section_table, file_header.NumberOfSections);
    check_directories(pe);

    // All RVA-based reads use the image laid out at its preferred base.
    std::vector<uint8_t> image = lay_out(pe, file);
    const View img(image.data(), image.size(), "image");
    parse_imports(pe, img);
    parse_exports(pe, img);
    parse_relocations(pe, img);
    const DataDirectory rd = pe.directories[kResourceDir];
    // The walker's view points into the local `image`, so it has to finish before the buffer is
    // moved below.
    if (rd.rva != 0) ResourceWalker(pe, image.data() + rd.rva, rd.size).walk();

    // The buffers are moved in only after the last read through the views. Later calls work on
    // these members: map_at copies image_, and the resource decoders read from it.
    pe.image_ = std::move(image);
    pe.file_ = std::move(file);
    return pe;
}

namespace {

// A module file is a regular file no larger than an image can be; anything
// else is refused before a byte is read (a FIFO with no writer would wait for
// ever, /dev/zero or a sparse file would be read whole).
void check_module_file(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) fail(shown_text(path) + ": is " + file_kind(st.st_mode) + ", not a module file");
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize)
        fail(shown_text(path) + ": file of " + std::to_string(st.st_size) +
             " bytes is larger than a module image can be (" + hex(kMaxFileSize) + " bytes)");
}

}  // namespace

PeImage PeImage::load_file(const std::string& path) {
    // stat first, so that nothing but a regular file is ever opened (opening a
    // device can act on it); the open descriptor is checked again in case the
    // path changed in between, and O_NONBLOCK keeps that open from waiting.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fail(shown_text(path) + ": cannot open: " + std::strerror(errno));
    check_module_file(path, st);
    // O_CLOEXEC keeps the descriptor out of programs started by this process, and O_NOCTTY keeps a
    // terminal from becoming its controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail(shown_text(path) + ": cannot open: " + std::strerror(errno));
    std::vector<uint8_t> data;
    // errno is saved at once, because close() below may change it before the message is made.
    int error = fstat(fd, &st) != 0 ? errno : 0;
    if (!error) {
        try {
            check_module_file(path, st);
        } catch (...) {
            close(fd);
            throw;
        }
        // One byte more than its size, so that a file that grew is noticed.
        data.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        // read() may return less than was asked, so it is repeated until the buffer is full or the
        // file ends. An interrupted call is tried again and is no error.
        while (got < data.size()) {
            const ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // Drops the spare byte, and more if the file shrank meanwhile; parse() then judges the
        // bytes that were really read.
        data.resize(got);
    }
    close(fd);
    if (error) fail(shown_text(path) + ": cannot read: " + std::strerror(error));
    // For a file of 1000 bytes the buffer has 1001; filling it all means there was more than fstat
    // reported.
    if (data.size() > static_cast<uint64_t>(st.st_size)) fail(shown_text(path) + ": file grew while it was read");
    try {
        // The errors of parse() know nothing of the file, so they are caught and thrown again with
        // the path in front.
        return parse(std::move(data));
    } catch (const LoadError& e) {
        fail(shown_text(path) + ": " + e.what());
    }
}

// Returns a fresh copy of the image adjusted for `base`. The stored image is never changed, so
// calls for different bases are independent and each starts from the preferred base.
std::vector<uint8_t> PeImage::map_at(uint32_t base) const {
    if (uint64_t{base} + size_of_image > 0x100000000ull)
        fail("image of " + hex(size_of_image) + " bytes does not fit at base " + hex(base));
    std::vector<uint8_t> out = image_;
    if (base == preferred_base) return out;
    if (relocations_stripped_flag)
        fail("image has its relocations stripped and cannot move from " + hex(preferred_base) + " to " + hex(base));
    // Unsigned wrap-around makes moves downward work as well. From 0x10000000 to 0x00400000 the
    // delta is 0xF0400000, and a stored 0x10001234 becomes 0x00401234.
    const uint32_t delta = base - preferred_base;  // modular
    for (uint32_t rva : relocation_rvas) {         // validated: rva + 4 <= size_of_image
        uint8_t* p = out.data() + rva;
        // Put together from single bytes because a relocated word may sit at any address, aligned
        // or not.
        uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        v += delta;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
    return out;
}

// An empty `name` finds nothing, although exports known only by ordinal have an empty name. The
// pointer refers into `exports` and lasts only as long as that vector is left unchanged.
const Export* PeImage::find_export(std::string_view name) const {
    for (const Export& e : exports)
        if (!e.name.empty() && e.name == name) return &e;
    return nullptr;
}

// Takes the full ordinal with the base added, as stored in Export. For a function with several
// names the result carries the first one.
const Export* PeImage::find_export_ordinal(uint32_t ordinal) const {
    for (const Export& e : exports)
        if (e.ordinal == ordinal) return &e;
    return nullptr;
}

// Null when no section contains the address, so the result must be tested before use.
const Section* PeImage::section_for_rva(uint32_t rva) const {
    for (const Section& s : sections)
        if (s.contains(rva)) return &s;
    return nullptr;
}

// Matches numeric ids only. The tests for empty names are needed because a named entry is stored
// with id 0 and would otherwise answer a search for 0. Of several languages the first in tree
// order is returned.
const PeImage::ResourceEntry* PeImage::find_resource(uint32_t type, uint32_t id) const {
    for (const ResourceEntry& r : resources)
        if (r.type_name.empty() && r.type == type && r.name.empty() && r.id == id) return &r;
    return nullptr;
}

// Expects an entry from `resources`, whose range was checked when the tree was walked. The header
// fields and palette are filled in as far as the format allows; pixels are decoded only for
// uncompressed 8-bit bitmaps, and other formats return without them.
Bitmap PeImage::decode_bitmap(const ResourceEntry& r) const {
    const std::string label = "bitmap " + std::to_string(r.id);
    const View v(image_.data() + r.rva, r.size, label + " resource");
    Bitmap b{};
    b.id = r.id;
    b.data_size = r.size;
    const uint32_t header = v.u32(0, label + " header size");
    if (header == sizeof(pe::BitmapCoreHeader)) {  // report the fields, no pixel decoding
        const auto core = v.read<pe::BitmapCoreHeader>(0, label + " header");
        b.width = core.bcWidth;
        b.height = core.bcHeight;
        b.bit_count = core.bcBitCount;
        return b;
    }
    // Longer headers are accepted, since they begin with the same 40 bytes; the palette offset
    // below counts from the real header size.
    if (header < sizeof(pe::BitmapInfoHeader)) fail(label + ": unsupported bitmap header size " + hex(header));
    v.need(0, header, label + " header");
    const auto info = v.read<pe::BitmapInfoHeader>(0, label + " header");
    b.width = info.biWidth;
    b.height = info.biHeight;
    b.bit_count = info.biBitCount;
    b.compression = info.biCompression;
    const uint32_t colors_used = info.biClrUsed;

    uint64_t entries = colors_used;
    if (b.bit_count >= 1 && b.bit_count <= 8) {
        const uint32_t max = 1u << b.bit_count;
        if (colors_used > max)
            fail(label + ": " + std::to_string(colors_used) + " palette entries for a " + std::to_string(b.bit_count) +
                 "-bit bitmap");
        // A count of zero means the full palette for the depth: 256 entries at 8 bits, 16 at 4.
        // Above 8 bits zero means no palette.
        if (colors_used == 0) entries = max;
    }
    // BI_BITFIELDS with a plain info header keeps its three masks before the palette.
    const uint64_t palette_off = header + (b.compression == 3 && header == sizeof(pe::BitmapInfoHeader) ? 12 : 0);
    // Comes before the reserve, so a count larger than the resource can hold never reaches an
    // allocation. It also makes `bits` below lie within the resource, and the subtraction for
    // `available` cannot wrap.
    v.need(palette_off, 4 * entries, label + " palette");
    b.palette.reserve(entries);
    for (uint64_t i = 0; i < entries; ++i) {
        const uint32_t quad = v.u32(palette_off + 4 * i, "");  // B, G, R, reserved
        // Read little-endian, the bytes 10 20 30 00 are 0x00302010: red in the high place, blue in
        // the low. The mask drops the reserved byte.
        b.palette.push_back(quad & 0x00FFFFFFu);
    }
    if (b.bit_count != 8 || b.compression != 0) return b;

    if (b.width <= 0 || b.height == 0)
        fail(label + ": bad dimensions " + std::to_string(b.width) + "x" + std::to_string(b.height));
    const uint64_t width = static_cast<uint64_t>(b.width);
    // Widened before the sign is changed, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    const uint64_t rows = b.height < 0 ? static_cast<uint64_t>(-int64_t{b.height}) : static_cast<uint64_t>(b.height);
    // Stored rows are padded to four bytes: a width of 5 takes 8 bytes in the file, of which only
    // 5 are copied.
    const uint64_t stride = (width + 3) & ~uint64_t{3};
    const uint64_t bits = palette_off + 4 * entries;
    const uint64_t available = v.size() - bits;
    if (rows > available / stride)  // stride * rows would exceed what is stored
        fail(label + ": " + std::to_string(width) + "x" + std::to_string(rows) + " pixels need " + hex(stride * rows) +
             " bytes but only " + hex(available) + " follow the palette");
    // The size is bounded by the resource by now: width is at most stride, and stride * rows fits
    // in what is stored.
    b.pixels.resize(width * rows);
    for (uint64_t y = 0; y < rows; ++y) {
        // A positive height means the bottom row is stored first. With 3 rows, output row 0 comes
        // from stored row 2, so the pixels always run from the top down.
        const uint64_t src_row = b.height > 0 ? rows - 1 - y : y;
        std::memcpy(b.pixels.data() + y * width, v.bytes(bits + src_row * stride, width, ""), width);
    }
    return b;
}

// One bitmap for each numeric id, in ascending order of id. A bitmap that cannot be decoded
// throws, and the call then gives no list at all.
std::vector<Bitmap> PeImage::bitmaps() const {
    std::map<uint32_t, const ResourceEntry*> by_id;  // first language of each id
    // emplace leaves an existing id alone, so the first language wins, the same choice
    // find_resource makes for bitmap().
    for (const ResourceEntry& r : resources)
        if (r.type_name.empty() && r.type == kRtBitmap && r.name.empty()) by_id.emplace(r.id, &r);
    std::vector<Bitmap> out;
    out.reserve(by_id.size());
    for (const auto& [id, r] : by_id) out.push_back(decode_bitmap(*r));
    return out;
}

std::optional<Bitmap> PeImage::bitmap(uint32_t id) const {
    const ResourceEntry* r = find_resource(kRtBitmap, id);
    if (!r) return std::nullopt;
    return decode_bitmap(*r);
}

// Looks only at the version resource with id 1 and gives nullopt when there is none; one that is
// present but malformed throws. It is parsed anew on each call.
std::optional<VersionInfo> PeImage::version() const {
    const ResourceEntry* r = find_resource(kRtVersion, 1);
    if (!r) return std::nullopt;
    const View v(image_.data() + r->rva, r->size, "version resource");
    VersionInfo info{};
    const VersionNode root = read_version_node(v, 0, v.size(), "root block");
    if (root.key != "VS_VERSION_INFO")
        fail("version resource: root key is \"" + root.key + "\" instead of \"VS_VERSION_INFO\"");
    // The fixed part may be absent. Its fields then keep the zeros of the initial VersionInfo, and
    // the strings are still read.
    if (root.value_length != 0) {
        if (root.value_length < sizeof(pe::VsFixedFileInfo) ||
            root.value_end - root.value < sizeof(pe::VsFixedFileInfo))
            fail("version resource: fixed file info has " + hex(root.value_length) + " bytes (needs 0x34)");
        const auto fixed = v.read<pe::VsFixedFileInfo>(root.value, "fixed file info");
        if (fixed.dwSignature != kFixedFileInfoSignature)
            fail("version resource: fixed file info signature " + hex(fixed.dwSignature) + " (expected 0xFEEF04BD)");
        // Each 32-bit half holds two numbers, the high one first: 0x00010002 and 0x00030004 give
        // 1, 2, 3, 4.
        auto split = [](uint16_t out[4], uint32_t ms, uint32_t ls) {
            out[0] = static_cast<uint16_t>(ms >> 16);
            out[1] = static_cast<uint16_t>(ms);
            out[2] = static_cast<uint16_t>(ls >> 16);
            out[3] = static_cast<uint16_t>(ls);
        };
        split(info.file_version, fixed.dwFileVersionMS, fixed.dwFileVersionLS);
        split(info.product_version, fixed.dwProductVersionMS, fixed.dwProductVersionLS);
        info.file_flags_mask = fixed.dwFileFlagsMask;
        info.file_flags = fixed.dwFileFlags;
        info.file_os = fixed.dwFileOS;
        info.file_type = fixed.dwFileType;
        info.file_subtype = fixed.dwFileSubtype;
    }
    bool have_translation = false;
    for_each_version_child(v, root, "block", [&](const VersionNode& block) {
        if (block.key == "StringFileInfo") {
            for_each_version_child(v, block, "string table", [&](const VersionNode& tbl) {
                // Only the first table's key is kept, while the strings of every table go into the
                // one list; a key can therefore occur more than once there.
                if (info.block.empty()) info.block = tbl.key;
                for_each_version_child(v, tbl, "string", [&](const VersionNode& s) {
                    std::string value;
                    uint64_t after = 0;
                    utf16_terminated(v, s.value, s.value_end, value, after);  // NUL optional at the end
                    info.strings.emplace_back(s.key, std::move(value));
                });
            });
        } else if (block.key == "VarFileInfo") {
            for_each_version_child(v, block, "var", [&](const VersionNode& var) {
                // The first usable Translation wins, and only its first pair is taken. The length
                // test covers the two words read below.
                if (var.key == "Translation" && !have_translation && var.value_end - var.value >= 4) {
                    // The first stored word goes into the high half: words 0x0409 and 0x04E4 give
                    // 0x040904E4. A plain 32-bit read would have them the other way round.
                    info.translation = (uint32_t{v.u16(var.value, "")} << 16) | v.u16(var.value + 2, "");
                    have_translation = true;
                }
            });
        }
    });
    return info;
}

}  // namespace rig
