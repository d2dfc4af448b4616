// PE image loader: a module image is built in memory (headers, .text, .data with
// relocations, exports, imports, bitmap and version resources), parsed, mapped,
// and then broken in many ways that must each give a clear LoadError.

#include "pe/pe_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using rig::Bitmap;
using rig::LoadError;
using rig::PeImage;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- byte helpers

struct Blob {
    Bytes b;
    // Growth only: a smaller n leaves the buffer alone, and new bytes are zero. The builders rely
    // on both, since they write fields in any order and leave unset fields and padding as zeros.
    void at_least(size_t n) {
        if (b.size() < n) b.resize(n);
    }
    // Writing past the end extends the buffer, so no builder has to work out its size beforehand.
    void u8(size_t o, uint8_t v) {
        at_least(o + 1);
        b[o] = v;
    }
    // Stores the low byte first, as PE files do. The parameter is 32 bits wide so that callers can
    // pass plain sums, but bits above 15 are dropped.
    void u16(size_t o, uint32_t v) {
        u8(o, static_cast<uint8_t>(v));
        u8(o + 1, static_cast<uint8_t>(v >> 8));
    }
    void u32(size_t o, uint32_t v) {
        u16(o, v & 0xFFFF);
        u16(o + 2, v >> 16);
    }
    // Takes s.size() + 1 bytes. A string that must fit between two fixed offsets, such as the
    // export names 0x10 apart in .rdata, has to leave room for that last byte.
    void str(size_t o, std::string_view s) {  // with NUL
        for (size_t i = 0; i < s.size(); ++i) u8(o + i, static_cast<uint8_t>(s[i]));
        u8(o + s.size(), 0);
    }
    // An empty v still grows the buffer up to o, so a node without a value keeps the padding that
    // follows its key.
    void bytes(size_t o, const Bytes& v) {
        at_least(o + v.size());
        std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(o));
    }
};

// Rounds up by division, so a need not be a power of two. align(5, 4) gives 8, align(6, 0x200)
// gives 0x200, and a value already on a boundary, 0 included, stays as it is.
size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// UTF-16 little-endian with a two-byte terminator, so the result has 2 * (s.size() + 1) bytes.
// vnode counts on that size when it steps past the key.
Bytes utf16z(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// ---------------------------------------------------------------- resources

// A DIB as stored in an RT_BITMAP resource. Pixel (x, y) with y counted from the top
// has index pixel_value(x, y); rows are stored bottom-up unless top_down.
uint8_t pixel_value(int x, int y) { return static_cast<uint8_t>(1 + 16 * y + x); }
// The three channels follow different formulas so that a mixed-up byte order shows in a
// comparison. Index 200 gives red 100, green 55 and blue 200, which is 0x6437C8.
uint32_t palette_rgb(uint32_t i) { return ((i / 2) << 16) | ((255 - i) << 8) | i; }

// A negative height stores the rows top-down, as the DIB format defines it. The defaults give an
// uncompressed 8-bit bitmap with a full palette; colors_used and compression go into the header as
// given, but compression does not change how the rows are written.
Bytes make_dib(int32_t width, int32_t height, uint16_t bit_count = 8, uint32_t colors_used = 0,
               uint32_t compression = 0) {
    Blob d;
    d.u32(0, 40);
    d.u32(4, static_cast<uint32_t>(width));
    d.u32(8, static_cast<uint32_t>(height));
    d.u16(12, 1);
    d.u16(14, bit_count);
    d.u32(16, compression);
    d.u32(32, colors_used);
    // A colour count of 0 stands for the full palette at 8 bits or less, so 8 bits give 256
    // entries. 24-bit bitmaps get none, and their rows begin right after the 40-byte header.
    size_t entries = colors_used ? colors_used : (bit_count <= 8 ? 1u << bit_count : 0);
    for (size_t i = 0; i < entries; ++i) {
        const uint32_t rgb = palette_rgb(static_cast<uint32_t>(i));
        // Palette entries are stored blue first with a zero fourth byte, the reverse of the
        // red-first value that palette_rgb returns.
        d.u8(40 + 4 * i, rgb & 0xFF);          // blue
        d.u8(41 + 4 * i, (rgb >> 8) & 0xFF);   // green
        d.u8(42 + 4 * i, (rgb >> 16) & 0xFF);  // red
        d.u8(43 + 4 * i, 0);
    }
    const size_t bits = 40 + 4 * entries;
    const int rows = height < 0 ? -height : height;
    // Stored rows are padded to 4 bytes: a width of 5 at 8 bits takes 8 bytes, and a width of 4 at
    // 24 bits takes exactly 12.
    const size_t stride = align(static_cast<size_t>(width) * bit_count / 8, 4);
    for (int r = 0; r < rows; ++r) {
        // With 3 rows stored bottom-up, stored row 0 shows picture row 2. With a negative height
        // the two numbers are equal.
        const int y = height < 0 ? r : rows - 1 - r;  // stored row r shows picture row y
        // x counts bytes here, not pixels. Padding is filled with 0xEE instead of zero, a value
        // the small test pictures do not use, so a decoder that copies padding into its pixels
        // fails the comparison.
        for (size_t x = 0; x < stride; ++x)
            d.u8(bits + r * stride + x, x < static_cast<size_t>(width) ? pixel_value(static_cast<int>(x), y) : 0xEE);
    }
    d.at_least(bits + rows * stride);
    return d.b;
}

// The decoded form: top row first and no padding, whichever way make_dib stored the rows. That
// lets one expectation serve bottom-up and top-down bitmaps.
Bytes expected_pixels(int width, int rows) {
    Bytes p;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) p.push_back(pixel_value(x, y));
    return p;
}

// One VS_VERSIONINFO-style node: header, key, value, children, all DWORD aligned.
Bytes vnode(std::u16string_view key, uint16_t type, const Bytes& value, uint16_t value_length,
            const std::vector<Bytes>& children = {}) {
    Blob n;
    // The key starts after three 16-bit fields: total length, value length and type. They are
    // filled in at the end, once the length is known.
    size_t p = 6;
    n.bytes(p, utf16z(key));
    // Alignment is counted from the start of this node, so it only holds in the file if the node
    // itself sits on a 4-byte boundary. For VS_VERSION_INFO, 6 + 2 * 16 = 38 is rounded up to 40,
    // which is where its value begins.
    p = align(p + 2 * (key.size() + 1), 4);
    n.bytes(p, value);
    p += value.size();
    for (const Bytes& c : children) {
        // Padding goes in front of a child and is not part of the previous child's own length. The
        // parent's length does include it.
        p = align(p, 4);
        n.bytes(p, c);
        p += c.size();
    }
    n.at_least(p);
    n.u16(0, static_cast<uint32_t>(p));
    // The caller supplies the value length because its unit varies: characters for text nodes
    // (type 1), bytes for binary ones (type 0).
    n.u16(2, value_length);
    n.u16(4, type);
    return n.b;
}

// The length counts characters with the terminator, so "Test gauge" gives 11 and an empty value
// gives 1, not 0.
Bytes vstring(std::u16string_view key, std::u16string_view value) {
    return vnode(key, 1, utf16z(value), static_cast<uint16_t>(value.size() + 1));
}

Bytes make_version() {
    Blob fixed;
    fixed.u32(0, 0xFEEF04BD);
    fixed.u32(4, 0x00010000);
    // The high word comes first within each half of the version: 0x00010002 followed by 0x00030004
    // reads as 1.2.3.4.
    fixed.u32(8, 0x00010002);  // file 1.2.3.4
    fixed.u32(12, 0x00030004);
    fixed.u32(16, 0x00050006);  // product 5.6.7.8
    fixed.u32(20, 0x00070008);
    fixed.u32(24, 0x3F);
    fixed.u32(32, 0x40004);
    fixed.u32(36, 2);
    // The last field written ends at byte 40. The rest of the 52-byte structure stays zero but
    // must be there, because the node below declares a value length of 52.
    fixed.at_least(52);
    Blob translation;
    // Language first, then code page, as two separate words. The parser is expected to join them
    // as 0x040904E4, the same digits as the key of the string table below.
    translation.u16(0, 0x0409);
    translation.u16(2, 0x04E4);
    const Bytes table = vnode(u"040904E4", 1, {}, 0,
                              {vstring(u"FileDescription", u"Test gauge"),
                               vstring(u"ProductName", u"Omb\u00e9rel \u00b0"), vstring(u"Comments", u"")});
    // The root's value covers offsets 40 to 91, so StringFileInfo starts at 92.
    // RejectsMalformedResourceData patches the offsets 40 and 92 directly, so a change to the root
    // key or to the fixed part must be carried over there.
    return vnode(u"VS_VERSION_INFO", 0, fixed.b, 52,
                 {vnode(u"StringFileInfo", 1, {}, 0, {table}),
                  vnode(u"VarFileInfo", 1, {}, 0, {vnode(u"Translation", 0, translation.b, 4)})});
}

// ---------------------------------------------------------------- image builder

constexpr uint32_t kBase = 0x10000000;
// These follow from one another: the COFF header starts 4 bytes after the signature, the optional
// header 20 bytes later, and the section table 0xE0 bytes after that, at 0x98 + 0xE0 = 0x178.
constexpr size_t kPe = 0x80, kCoff = 0x84, kOpt = 0x98, kSectTable = 0x178;
// Section starts are multiples of the 0x1000 section alignment. .data has a virtual size of 0x1800
// and so reaches into the page at 0x3000, which is why .rdata begins at 0x4000.
constexpr uint32_t kText = 0x1000, kData = 0x2000, kRdata = 0x4000, kRsrc = 0x5000, kReloc = 0x6000;
constexpr uint32_t kImageSize = 0x7000;
// .rdata layout
constexpr uint32_t kExportDir = kRdata, kExportFuncs = kRdata + 0x28, kExportNames = kRdata + 0x30,
                   kExportOrds = kRdata + 0x38, kImportDir = kRdata + 0x100, kIlt = kRdata + 0x140,
                   kIat = kRdata + 0x150, kDllName = kRdata + 0x160, kHintName = kRdata + 0x170;

// Clearing version leaves its resource type out altogether, while clearing bitmaps still leaves a
// bitmap directory with no entries. The test of a bare image uses both.
struct Options {
    std::vector<std::pair<uint32_t, Bytes>> bitmaps = {{1, make_dib(4, 3)}};
    Bytes version = make_version();
};

// The finished file plus the places that tests want to damage. Resource positions depend on the
// payloads, so build records them here as RVAs and at() turns them into file offsets.
struct Fixture {
    Bytes bytes;
    std::vector<std::pair<uint32_t, uint32_t>> sections;  // rva, raw offset
    uint32_t bitmap_type_entry = 0;                       // RVA of the first bitmap's entry in the RT_BITMAP directory
    uint32_t bitmap_lang_entry = 0;                       // RVA of its language directory entry
    uint32_t bitmap_data_entry = 0;                       // RVA of its data entry
    // Stays 0 when the image is built without a version resource.
    uint32_t version_rva = 0;

    // Walks the sections backwards and takes the first one that starts at or below the RVA, which
    // needs them in ascending order. With .rdata stored at 0x800, RVA 0x4028 becomes 0x828. RVAs
    // below the first section are header bytes, whose file offset equals their RVA.
    size_t at(uint32_t rva) const {  // file offset of an RVA inside some section's raw data
        for (auto it = sections.rbegin(); it != sections.rend(); ++it)
            if (rva >= it->first) return it->second + (rva - it->first);
        return rva;
    }
    // File offset of a section header by its index, at 40 bytes per header: header(1), for .data,
    // is 0x178 + 0x28 = 0x1A0. Tests add 8 for the virtual size, 12 for the RVA and 16 for the raw
    // size.
    static size_t header(int section) { return kSectTable + 40 * static_cast<size_t>(section); }
    // Overwrites bytes in place and, unlike Blob, never grows the file, so off + 1 must lie inside
    // it. A test that cuts the file short must not patch beyond the cut.
    void put16(size_t off, uint32_t v) {
        bytes[off] = static_cast<uint8_t>(v);
        bytes[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void put32(size_t off, uint32_t v) {
        put16(off, v & 0xFFFF);
        put16(off + 2, v >> 16);
    }
    // The top byte is widened before the shift because a uint8_t is promoted to int, and a value
    // of 0x80 or more shifted by 24 would not fit in one.
    uint32_t get32(size_t off) const {
        return bytes[off] | bytes[off + 1] << 8 | bytes[off + 2] << 16 | uint32_t{bytes[off + 3]} << 24;
    }
};

// Section contents are built first, because the headers need their sizes. The headers and sections
// are then written into one file. The result is a valid image that tests damage through the
// returned Fixture.
Fixture build(const Options& opt = {}) {
    Fixture fx;
    // .text: mov eax, [ImportTable] ; ret
    Blob text;
    // The four operand bytes at offset 1 hold 0x10002000, which is kBase + kData. It is an
    // absolute address, so .reloc has to list kText + 1.
    text.bytes(0, {0xA1, 0x00, 0x20, 0x00, 0x10, 0xC3});
    // .data: ImportTable (16 bytes), Linkage { 0x1234, &ImportTable }
    Blob data;
    for (int i = 0; i < 16; ++i) data.u8(i, static_cast<uint8_t>(0xA0 + i));
    data.u32(0x10, 0x1234);
    // The second absolute address in the image, at RVA kData + 0x14. The 0x1234 before it is plain
    // data and must come through a move unchanged.
    data.u32(0x14, kBase + kData);
    // .rdata: exports and imports
    Blob rdata;
    // Turns an RVA into an offset in the rdata blob, so the same constants serve both for placing
    // data and for pointing at it.
    auto r = [](uint32_t rva) { return rva - kRdata; };
    rdata.u32(r(kExportDir) + 12, kRdata + 0x60);  // DLL name
    // With a base of 1, the function at index 0 has ordinal 1 and the one at index 1 has ordinal
    // 2.
    rdata.u32(r(kExportDir) + 16, 1);              // ordinal base
    rdata.u32(r(kExportDir) + 20, 2);
    rdata.u32(r(kExportDir) + 24, 2);
    rdata.u32(r(kExportDir) + 28, kExportFuncs);
    rdata.u32(r(kExportDir) + 32, kExportNames);
    rdata.u32(r(kExportDir) + 36, kExportOrds);
    rdata.u32(r(kExportFuncs), kData);
    rdata.u32(r(kExportFuncs) + 4, kData + 0x10);
    rdata.u32(r(kExportNames), kRdata + 0x40);
    rdata.u32(r(kExportNames) + 4, kRdata + 0x50);
    // These are indexes into the function table, not ordinals, so the base is not added: name 0
    // goes with function 0 and name 1 with function 1.
    rdata.u16(r(kExportOrds), 0);
    rdata.u16(r(kExportOrds) + 2, 1);
    // The names are in ascending order, as the PE format asks of the name table, so that loaders
    // can search it by halves.
    rdata.str(0x40, "ImportTable");
    rdata.str(0x50, "Linkage");
    rdata.str(0x60, "fixture.gau");
    rdata.str(0x70, "USER32.wsprintfA");  // just past the export directory; see the forwarder test
    rdata.u32(r(kImportDir), kIlt);
    rdata.u32(r(kImportDir) + 12, kDllName);
    rdata.u32(r(kImportDir) + 16, kIat);
    // Two descriptors of 20 bytes. The second stays all zero and ends the list.
    rdata.at_least(r(kImportDir) + 40);  // terminating descriptor
    // In the file, the lookup table and the address table hold the same entries: one import by
    // name, one by ordinal 7 (the high bit marks an ordinal), and a zero that ends the table.
    for (uint32_t table : {kIlt, kIat}) {
        rdata.u32(r(table), kHintName);
        rdata.u32(r(table) + 4, 0x80000007);  // by ordinal
        rdata.u32(r(table) + 8, 0);
    }
    rdata.str(r(kDllName), "USER32.dll");
    rdata.u16(r(kHintName), 0x2B3);
    rdata.str(r(kHintName) + 2, "wsprintfA");

    // .rsrc: root -> {2: bitmaps, 16: version} -> id -> language 0x409 -> data entry
    Blob rsrc;
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, Bytes>>>> types;
    // The payloads are copied into types, and pending later keeps pointers into those copies. All
    // additions to types must therefore come before the loop that fills pending.
    types.push_back({2, opt.bitmaps});
    if (!opt.version.empty()) types.push_back({16, {{1, opt.version}}});
    size_t cur = 0;
    // Reserves a directory at cur and returns its offset: 16 bytes of header plus 8 per entry. The
    // count goes to offset 14, the number of entries identified by number, and the count of named
    // entries before it stays 0.
    auto directory = [&](size_t n) {
        const size_t d = cur;
        rsrc.u16(d + 14, static_cast<uint32_t>(n));
        cur += 16 + 8 * n;
        rsrc.at_least(cur);
        return d;
    };
    // A data entry whose payload has no position yet. Payloads come after all directories, so
    // their addresses are filled in by a second pass.
    struct Pending {
        size_t data_entry;
        const Bytes* payload;
    };
    std::vector<Pending> pending;
    const size_t root = directory(types.size());
    for (size_t t = 0; t < types.size(); ++t) {
        const size_t tdir = directory(types[t].second.size());
        rsrc.u32(root + 16 + 8 * t, types[t].first);
        // The high bit says that the entry leads to another directory. The remaining bits are an
        // offset from the start of the resource section, not an RVA.
        rsrc.u32(root + 20 + 8 * t, 0x80000000u | static_cast<uint32_t>(tdir));
        for (size_t k = 0; k < types[t].second.size(); ++k) {
            const size_t ldir = directory(1);
            rsrc.u32(tdir + 16 + 8 * k, types[t].second[k].first);
            rsrc.u32(tdir + 20 + 8 * k, 0x80000000u | static_cast<uint32_t>(ldir));
            const size_t entry = cur;
            cur += 16;
            rsrc.at_least(cur);
            rsrc.u32(ldir + 16, 0x409);
            // Without the high bit the offset leads to a data entry, which ends the descent at the
            // third level.
            rsrc.u32(ldir + 20, static_cast<uint32_t>(entry));
            pending.push_back({entry, &types[t].second[k].second});
            if (t == 0 && k == 0) {
                fx.bitmap_type_entry = kRsrc + static_cast<uint32_t>(tdir + 16);
                fx.bitmap_lang_entry = kRsrc + static_cast<uint32_t>(ldir + 16);
                fx.bitmap_data_entry = kRsrc + static_cast<uint32_t>(entry);
            }
        }
    }
    for (const Pending& p : pending) {
        cur = align(cur, 4);
        // Unlike the directory links, a data entry holds a real RVA, hence the added kRsrc. In the
        // default image the directories and data entries fill 0xA0 bytes, so the first bitmap
        // lands at RVA 0x50A0.
        rsrc.u32(p.data_entry, kRsrc + static_cast<uint32_t>(cur));
        rsrc.u32(p.data_entry + 4, static_cast<uint32_t>(p.payload->size()));
        // Recognises the version payload by its address: when there is one, it is the last item of
        // the last type. The check on opt.version keeps a bitmap from being taken for it.
        if (p.payload == &types.back().second.back().second && !opt.version.empty())
            fx.version_rva = kRsrc + static_cast<uint32_t>(cur);
        rsrc.bytes(cur, *p.payload);
        cur += p.payload->size();
    }
    // .reloc: one block for .text, one for .data, each padded with an ABSOLUTE entry
    Blob reloc;
    // A block holds its page RVA, its size and then 16-bit entries. The size of 12 covers the
    // 8-byte header and two entries.
    reloc.u32(0, kText);
    reloc.u32(4, 12);
    // The top 4 bits are the type and the low 12 the offset in the page: 0x3001 is a 32-bit fixup
    // at kText + 1, and 0x3014 below is one at kData + 0x14.
    reloc.u16(8, 0x3001);
    reloc.u16(10, 0);
    reloc.u32(12, kData);
    reloc.u32(16, 12);
    reloc.u16(20, 0x3014);
    reloc.u16(22, 0);

    struct Sec {
        const char* name;
        uint32_t rva, vsize;
        const Blob* blob;
        uint32_t ch;
    };
    // The order must match ascending RVAs, and tests refer to sections by their index here. .data
    // is the one whose virtual size, 0x1800, exceeds its stored 0x200 bytes, which gives the
    // zero-fill tests something to check.
    const Sec secs[] = {{".text", kText, 6, &text, 0x60000020},
                        {".data", kData, 0x1800, &data, 0xC0000040},
                        {".rdata", kRdata, static_cast<uint32_t>(rdata.b.size()), &rdata, 0x40000040},
                        {".rsrc", kRsrc, static_cast<uint32_t>(rsrc.b.size()), &rsrc, 0x40000040},
                        {".reloc", kReloc, static_cast<uint32_t>(reloc.b.size()), &reloc, 0x42000040}};

    Blob f;
    f.u8(0, 'M');
    f.u8(1, 'Z');
    f.u32(0x3C, kPe);
    // Writes P, E and one zero. The fourth signature byte is also zero because the next write
    // extends the buffer past it.
    f.str(kPe, "PE");
    f.u16(kCoff, 0x14C);
    f.u16(kCoff + 2, 5);
    // 96 bytes of fixed fields plus 16 data directories of 8 bytes make 0xE0. The directory count
    // written at kOpt + 92 has to agree with this size.
    f.u16(kCoff + 16, 0xE0);
    f.u16(kCoff + 18, 0x2102);  // DLL, 32-bit, executable
    f.u16(kOpt, 0x10B);
    f.u32(kOpt + 16, kText);
    f.u32(kOpt + 28, kBase);
    f.u32(kOpt + 32, 0x1000);
    f.u32(kOpt + 36, 0x200);
    f.u16(kOpt + 40, 4);
    f.u16(kOpt + 48, 4);
    f.u32(kOpt + 56, kImageSize);
    // The section table ends at 0x178 + 5 * 40 = 0x240, so the headers fit in the 0x400 bytes
    // before the first section's raw data.
    f.u32(kOpt + 60, 0x400);
    f.u16(kOpt + 68, 2);
    f.u32(kOpt + 92, 16);
    auto dir = [&](int i, uint32_t rva, uint32_t size) {
        f.u32(kOpt + 96 + 8 * i, rva);
        f.u32(kOpt + 100 + 8 * i, size);
    };
    // The size ends just before the string at 0x4070. An export whose RVA lies inside this
    // directory is a forwarder, so the bound decides how ForwardedAndOrdinalOnlyExports has to
    // change it.
    dir(0, kExportDir, 0x70);
    dir(1, kImportDir, 40);
    dir(2, kRsrc, static_cast<uint32_t>(rsrc.b.size()));
    dir(5, kReloc, static_cast<uint32_t>(reloc.b.size()));
    dir(12, kIat, 12);
    size_t raw = 0x400;
    for (int i = 0; i < 5; ++i) {
        const Sec& s = secs[i];
        const size_t h = Fixture::header(i);
        // The stored size is rounded up to the file alignment, so the 6 bytes of .text take 0x200
        // bytes and .data starts at 0x600.
        const uint32_t raw_size = static_cast<uint32_t>(align(s.blob->b.size(), 0x200));
        for (size_t c = 0; s.name[c]; ++c) f.u8(h + c, static_cast<uint8_t>(s.name[c]));
        f.u32(h + 8, s.vsize);
        f.u32(h + 12, s.rva);
        f.u32(h + 16, raw_size);
        f.u32(h + 20, static_cast<uint32_t>(raw));
        f.u32(h + 36, s.ch);
        f.bytes(raw, s.blob->b);
        fx.sections.push_back({s.rva, static_cast<uint32_t>(raw)});
        raw += raw_size;
    }
    // Pads the last section to its declared raw size. Without this, .reloc would claim more bytes
    // than the file has and the valid image would be rejected.
    f.at_least(raw);
    fx.bytes = std::move(f.b);
    return fx;
}

// ---------------------------------------------------------------- valid image

TEST(PeImage, ParsesHeadersSectionsImportsExports) {
    const PeImage pe = PeImage::parse(build().bytes);
    EXPECT_EQ(pe.machine, 0x14C);
    EXPECT_TRUE(pe.is_dll());
    EXPECT_EQ(pe.preferred_base, kBase);
    EXPECT_EQ(pe.size_of_image, kImageSize);
    EXPECT_EQ(pe.size_of_headers, 0x400u);
    EXPECT_EQ(pe.entry_rva, kText);
    EXPECT_EQ(pe.subsystem, 2);
    EXPECT_EQ(pe.major_subsystem_version, 4);
    EXPECT_EQ(pe.major_os_version, 4);
    EXPECT_FALSE(pe.has_tls);
    EXPECT_TRUE(pe.has_relocations);
    EXPECT_FALSE(pe.relocations_stripped_flag);

    ASSERT_EQ(pe.sections.size(), 5u);
    EXPECT_EQ(pe.sections[1].name, ".data");
    EXPECT_EQ(pe.sections[1].rva, kData);
    EXPECT_EQ(pe.sections[1].virtual_size, 0x1800u);
    EXPECT_EQ(pe.sections[1].raw_offset, 0x600u);
    EXPECT_EQ(pe.sections[1].raw_size, 0x200u);
    EXPECT_EQ(pe.sections[4].name, ".reloc");
    // 0x17FF is the last byte of .data by its virtual size, far beyond its 0x200 stored bytes. The
    // next address lies in the gap before .rdata and belongs to no section.
    ASSERT_NE(pe.section_for_rva(kData + 0x17FF), nullptr);
    EXPECT_EQ(pe.section_for_rva(kData + 0x17FF)->name, ".data");
    EXPECT_EQ(pe.section_for_rva(kData + 0x1800), nullptr);

    ASSERT_EQ(pe.imports.size(), 2u);
    EXPECT_EQ(pe.imports[0].dll, "USER32.dll");
    EXPECT_EQ(pe.imports[0].name, "wsprintfA");
    EXPECT_FALSE(pe.imports[0].by_ordinal);
    EXPECT_EQ(pe.imports[0].ordinal, 0x2B3);  // the hint
    EXPECT_EQ(pe.imports[0].slot_rva, kIat);
    EXPECT_TRUE(pe.imports[1].by_ordinal);
    EXPECT_EQ(pe.imports[1].ordinal, 7);
    EXPECT_EQ(pe.imports[1].slot_rva, kIat + 4);

    EXPECT_EQ(pe.export_dll_name, "fixture.gau");
    ASSERT_EQ(pe.exports.size(), 2u);
    EXPECT_EQ(pe.exports[0].name, "ImportTable");
    EXPECT_EQ(pe.exports[0].ordinal, 1u);
    EXPECT_EQ(pe.exports[0].rva, kData);
    EXPECT_EQ(pe.exports[1].name, "Linkage");
    EXPECT_EQ(pe.exports[1].ordinal, 2u);
    EXPECT_EQ(pe.exports[1].rva, kData + 0x10);
    EXPECT_FALSE(pe.exports[1].forwarded);
    // Comparing addresses checks that the lookup returns the element of pe.exports itself and not
    // a copy. The next line fixes that names are matched with their case.
    EXPECT_EQ(pe.find_export("Linkage"), &pe.exports[1]);
    EXPECT_EQ(pe.find_export("linkage"), nullptr);
    EXPECT_EQ(pe.find_export_ordinal(1), &pe.exports[0]);

    // The padding entries of type 0 must not show up here; only the two real fixups do, as RVAs
    // and in table order.
    EXPECT_EQ(pe.relocation_rvas, (std::vector<uint32_t>{kText + 1, kData + 0x14}));
    ASSERT_EQ(pe.resources.size(), 2u);
    EXPECT_EQ(pe.resources[0].type, 2u);
    EXPECT_EQ(pe.resources[0].id, 1u);
    EXPECT_EQ(pe.resources[0].language, 0x409u);
    EXPECT_EQ(pe.resources[1].type, 16u);
}

TEST(PeImage, ForwardedAndOrdinalOnlyExports) {
    Fixture fx = build();
    // A size of 0x90 makes the directory cover 0x4000 to 0x408F. The string at 0x4070 is now
    // inside it, so an export pointing there counts as forwarded.
    fx.put32(kOpt + 100, 0x90);                        // export directory now holds the string at 0x4070
    fx.put32(fx.at(kExportFuncs) + 4, kRdata + 0x70);  // Linkage -> "USER32.wsprintfA"
    fx.put32(fx.at(kExportDir) + 24, 1);               // only the first name remains
    const PeImage pe = PeImage::parse(fx.bytes);
    ASSERT_EQ(pe.exports.size(), 2u);
    EXPECT_FALSE(pe.exports[0].forwarded);
    EXPECT_EQ(pe.exports[1].name, "");
    EXPECT_EQ(pe.exports[1].ordinal, 2u);
    EXPECT_TRUE(pe.exports[1].forwarded);
    EXPECT_EQ(pe.exports[1].forwarder, "USER32.wsprintfA");
    // The second export has an empty name, yet a search for the empty name must not find it. It
    // can only be reached by ordinal.
    EXPECT_EQ(pe.find_export(""), nullptr);
}

uint32_t read32(const Bytes& b, uint32_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(PeImage, MapAtLaysOutSectionsAndAppliesRelocations) {
    const PeImage pe = PeImage::parse(build().bytes);
    const Bytes same = pe.map_at(kBase);
    ASSERT_EQ(same.size(), kImageSize);
    EXPECT_EQ(same[0], 'M');
    EXPECT_EQ(read32(same, kText + 1), kBase + kData);
    EXPECT_EQ(read32(same, kData + 0x14), kBase + kData);
    EXPECT_EQ(read32(same, kIat), kHintName);  // import slots left as stored

    // The delta is 0x00400000 - 0x10000000, so adding it relies on 32-bit wrap-around: 0x10002000
    // has to become 0x00402000.
    const uint32_t moved = 0x00400000;  // below the preferred base: negative delta
    const Bytes m = pe.map_at(moved);
    EXPECT_EQ(read32(m, kText + 1), moved + kData);
    EXPECT_EQ(read32(m, kData + 0x14), moved + kData);
    EXPECT_EQ(read32(m, kData + 0x10), 0x1234u);  // not a fixup
    EXPECT_EQ(m[kText + 5], 0xC3);
    EXPECT_EQ(read32(m, kIat), kHintName);
    // Covers the part of .data that is not stored in the file as well as the gap up to .rdata.
    // Both must read as zero in the mapped image.
    for (uint32_t rva = kData + 0x200; rva < kRdata; ++rva) ASSERT_EQ(m[rva], 0) << "rva " << rva;

    // 0xFFFFA000 + 0x7000 is 0x100001000, which does not fit in 32 bits.
    EXPECT_THROW(pe.map_at(0xFFFFA000), LoadError);  // would wrap past 4 GiB

    Fixture fx = build();
    // Bit 0 is added to the usual 0x2102. Such an image can still be mapped at its preferred base,
    // where nothing needs adjusting, but at no other.
    fx.put16(kCoff + 18, 0x2103);  // relocations stripped
    const PeImage stripped = PeImage::parse(fx.bytes);
    EXPECT_EQ(stripped.map_at(kBase).size(), kImageSize);
    EXPECT_THROW(stripped.map_at(moved), LoadError);
}

TEST(PeImage, DecodesBitmapAndVersionResources) {
    const PeImage pe = PeImage::parse(build().bytes);
    const std::vector<Bitmap> bitmaps = pe.bitmaps();
    ASSERT_EQ(bitmaps.size(), 1u);
    const Bitmap& b = bitmaps[0];
    EXPECT_EQ(b.id, 1u);
    EXPECT_EQ(b.width, 4);
    EXPECT_EQ(b.height, 3);
    EXPECT_EQ(b.bit_count, 8);
    EXPECT_EQ(b.compression, 0u);
    // The header, 256 palette entries of 4 bytes and 3 rows of 4 bytes: 1076 bytes in all.
    EXPECT_EQ(b.data_size, 40u + 1024 + 12);
    ASSERT_EQ(b.palette.size(), 256u);
    EXPECT_EQ(b.palette[0], palette_rgb(0));
    EXPECT_EQ(b.palette[200], 0x6437C8u);
    EXPECT_EQ(b.pixels, expected_pixels(4, 3));
    EXPECT_FALSE(pe.bitmap(2).has_value());
    EXPECT_EQ(pe.bitmap(1)->pixels, b.pixels);

    const std::optional<rig::VersionInfo> v = pe.version();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::vector<uint16_t>(v->file_version, v->file_version + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint16_t>(v->product_version, v->product_version + 4), (std::vector<uint16_t>{5, 6, 7, 8}));
    EXPECT_EQ(v->file_os, 0x40004u);
    EXPECT_EQ(v->file_type, 2u);
    EXPECT_EQ(v->block, "040904E4");
    EXPECT_EQ(v->translation, 0x040904E4u);
    using KV = std::pair<std::string, std::string>;
    // The strings keep their stored order and come out as UTF-8. A string with an empty value is
    // kept, not skipped.
    EXPECT_EQ(v->strings,
              (std::vector<KV>{
                  {"FileDescription", "Test gauge"}, {"ProductName", "Omb\xC3\xA9rel \xC2\xB0"}, {"Comments", ""}}));

    Options none;
    none.bitmaps.clear();
    none.version.clear();
    const PeImage bare = PeImage::parse(build(none).bytes);
    EXPECT_TRUE(bare.bitmaps().empty());
    EXPECT_FALSE(bare.version().has_value());
}

TEST(PeImage, BitmapLayouts) {
    struct Case {
        const char* what;
        Bytes dib;
        int32_t width, height;
        uint16_t bit_count;
        size_t palette;
        Bytes pixels;
    };
    // The short palette has 16 entries while its second row uses indexes 17 to 19, so the decoder
    // is expected to return indexes as stored without checking them against the palette. The last
    // two cases have no 8-bit uncompressed rows and yield header fields but no pixels.
    const Case cases[] = {
        {"rows padded to 4 bytes", make_dib(5, 2), 5, 2, 8, 256, expected_pixels(5, 2)},
        {"top-down rows", make_dib(5, -3), 5, -3, 8, 256, expected_pixels(5, 3)},
        {"short palette", make_dib(3, 2, 8, 16), 3, 2, 8, 16, expected_pixels(3, 2)},
        {"24-bit: header only", make_dib(4, 2, 24), 4, 2, 24, 0, {}},
        {"RLE8: header only", make_dib(4, 2, 8, 0, 1), 4, 2, 8, 256, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        // The higher id is put first in the file, so the ascending order checked below has to come
        // from the loader. The case under test is therefore bs[0].
        o.bitmaps = {{9, make_dib(2, 2)}, {3, c.dib}};
        const std::vector<Bitmap> bs = PeImage::parse(build(o).bytes).bitmaps();
        ASSERT_EQ(bs.size(), 2u);
        EXPECT_EQ(bs[0].id, 3u);  // ascending ids
        EXPECT_EQ(bs[1].id, 9u);
        EXPECT_EQ(bs[0].width, c.width);
        // The height keeps its sign, so a top-down bitmap reports -3 although its pixels have been
        // decoded top row first.
        EXPECT_EQ(bs[0].height, c.height);
        EXPECT_EQ(bs[0].bit_count, c.bit_count);
        EXPECT_EQ(bs[0].palette.size(), c.palette);
        EXPECT_EQ(bs[0].pixels, c.pixels);
    }
}

// ---------------------------------------------------------------- malformed images

struct Broken {
    const char* what;
    std::function<void(Fixture&)> mutate;
    const char* message;  // a phrase the LoadError must contain
};

// Passes only if parsing, or the optional use step after it, throws a LoadError containing the
// phrase. Use is for faults that show up when resources are decoded. An exception of another type
// is not caught here and fails the test.
void expect_load_error(const Bytes& bytes, const std::string& phrase,
                       const std::function<void(const PeImage&)>& use = nullptr) {
    try {
        const PeImage pe = PeImage::parse(bytes);
        if (use) use(pe);
        ADD_FAILURE() << "no LoadError, expected \"" << phrase << "\"";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find(phrase), std::string::npos)
            << "message: " << e.what() << "\nexpected phrase: " << phrase;
    }
}

TEST(PeImage, RejectsMalformedImages) {
    // Numbers in the messages follow from the patch. For instance, moving .data to 0x1004 hits the
    // last 2 of the 6 bytes of .text, an entry count of 0x7000 at 8 bytes each gives 0x38000, and
    // 0x4000 functions of 4 bytes give 0x10000. A change to the fixture layout changes these
    // phrases too.
    const Broken cases[] = {
        {"empty file", [](Fixture& f) { f.bytes.clear(); }, "too small for a DOS header"},
        {"cut in DOS header", [](Fixture& f) { f.bytes.resize(0x30); }, "too small for a DOS header"},
        {"cut before PE signature", [](Fixture& f) { f.bytes.resize(kPe + 2); },
         "PE header offset 0x80 (e_lfanew at 0x3C) lies past end of file (0x82 bytes)"},
        {"cut in COFF header", [](Fixture& f) { f.bytes.resize(kCoff + 10); },
         "COFF file header at 0x84+0x14 runs past end of file"},
        {"cut in optional header", [](Fixture& f) { f.bytes.resize(kOpt + 0x40); },
         "optional header at 0x98+0xE0 runs past end of file"},
        {"cut in section table", [](Fixture& f) { f.bytes.resize(kSectTable + 50); },
         "section table at 0x178+0xC8 runs past end of file"},
        {"cut in first section", [](Fixture& f) { f.bytes.resize(0x500); },
         "section .text raw data 0x400+0x200 runs past end of file (0x500 bytes)"},
        {"cut in last section", [](Fixture& f) { f.bytes.pop_back(); }, "section .reloc raw data"},
        {"bad MZ", [](Fixture& f) { f.bytes[1] = 'X'; }, "missing MZ signature"},
        {"bad PE", [](Fixture& f) { f.bytes[kPe + 1] = 'F'; }, "missing PE signature at offset 0x80"},
        {"e_lfanew past end", [](Fixture& f) { f.put32(0x3C, 0x7FFFFFFF); }, "lies past end of file"},
        {"x86-64 machine", [](Fixture& f) { f.put16(kCoff, 0x8664); }, "machine type 0x8664 is not i386"},
        {"PE32+", [](Fixture& f) { f.put16(kOpt, 0x20B); }, "PE32+"},
        {"unknown magic", [](Fixture& f) { f.put16(kOpt, 0x107); }, "unknown optional header magic 0x107"},
        {"no sections", [](Fixture& f) { f.put16(kCoff + 2, 0); }, "no sections"},
        {"huge size of image", [](Fixture& f) { f.put32(kOpt + 56, 0x10000000); },
         "size of image 0x10000000 exceeds the limit"},
        {"image wraps 4 GiB", [](Fixture& f) { f.put32(kOpt + 28, 0xFFFFC000); }, "wraps past 4 GiB"},
        {"odd section alignment", [](Fixture& f) { f.put32(kOpt + 32, 0x1001); },
         "section alignment 0x1001 is not a power of two"},
        {"entry outside image", [](Fixture& f) { f.put32(kOpt + 16, kImageSize); },
         "entry point RVA 0x7000 lies outside the image"},
        {"too few data directories for header", [](Fixture& f) { f.put16(kCoff + 16, 0x70); },
         "too small for its 16 data directories"},
        {"section raw data past EOF", [](Fixture& f) { f.put32(Fixture::header(1) + 16, 0x10000); },
         "section .data raw data 0x600+0x10000 runs past end of file"},
        {"section beyond image", [](Fixture& f) { f.put32(Fixture::header(3) + 8, 0x10000); },
         "section .rsrc 0x5000+0x10000 lies outside the image (size of image 0x7000)"},
        {"overlapping sections", [](Fixture& f) { f.put32(Fixture::header(1) + 12, 0x1004); },
         "section .data at RVA 0x1004 overlaps section .text 0x1000+0x6"},
        {"section over headers", [](Fixture& f) { f.put32(Fixture::header(0) + 12, 0x200); }, "overlaps the headers"},
        {"directory outside image", [](Fixture& f) { f.put32(kOpt + 104, 0x6FF0); },
         "import directory 0x6FF0+0x28 lies outside the image"},
        {"reloc block too small", [](Fixture& f) { f.put32(f.at(kReloc) + 4, 4); },
         "relocation block at RVA 0x6000 has size 0x4, which does not fit the relocation table"},
        {"reloc block past table", [](Fixture& f) { f.put32(f.at(kReloc) + 16, 0x100); },
         "relocation block at RVA 0x600C has size 0x100, which does not fit"},
        {"reloc target outside image", [](Fixture& f) { f.put32(f.at(kReloc) + 12, 0x6FFC); },
         "relocation target RVA 0x7010 (entry at RVA 0x6014) lies outside the image"},
        {"reloc type DIR64", [](Fixture& f) { f.put16(f.at(kReloc) + 8, 0xA001); }, "unsupported relocation type 10"},
        {"resource directory loop", [](Fixture& f) { f.put32(f.at(f.bitmap_type_entry) + 4, 0x80000000u); },
         "resource directory loop"},
        {"resource data at type level", [](Fixture& f) { f.put32(f.at(kRsrc) + 20, f.bitmap_data_entry - kRsrc); },
         "points to data instead of a subdirectory"},
        {"resource too deep", [](Fixture& f) { f.put32(f.at(f.bitmap_lang_entry) + 4, 0x80000000u | 0x400); },
         "nests deeper than type/name/language"},
        {"resource data outside image", [](Fixture& f) { f.put32(f.at(f.bitmap_data_entry), 0x6F00); },
         "lies outside the image"},
        {"resource entry count past directory", [](Fixture& f) { f.put16(f.at(kRsrc) + 14, 0x7000); },
         "resource directory entries at 0x10+0x38000 runs past end of resource directory"},
        {"import DLL name outside image", [](Fixture& f) { f.put32(f.at(kImportDir) + 12, 0x9000); },
         "import descriptor #0 DLL name at 0x9000 lies outside the image"},
        {"import name RVA outside image", [](Fixture& f) { f.put32(f.at(kIlt), 0x80000); },
         "import #0 of USER32.dll: hint/name RVA 0x80000 lies outside the image"},
        {"import descriptors never end",
         [](Fixture& f) {
             // The directory lies in the last 8 bytes of the image, too few for one 20-byte
             // descriptor, so no terminating one can be found.
             f.put32(kOpt + 104, kImageSize - 8);
             f.put32(kOpt + 108, 8);
         },
         "the import descriptor table never ends"},
        {"import thunks never end",
         [](Fixture& f) {  // lookup table = last 4 image bytes, an ordinal entry 0x80003014
             // The relocation table is 0x18 bytes long, so this makes the image end exactly behind
             // it. The lookup table then has room for one entry and none for the zero that should
             // follow.
             f.put32(kOpt + 56, kReloc + 0x18);
             f.put32(f.at(kImportDir), kReloc + 0x14);
             f.put16(f.at(kReloc) + 0x16, 0x8000);
         },
         "runs past end of image without a terminating entry"},
        {"unterminated export name",
         [](Fixture& f) {
             // The name is pointed at the last 4 bytes of the shortened image. They read 14 30 18
             // 30 and contain no zero. The new value 0x3018 is still a well-formed fixup, for RVA
             // 0x2018, so the relocation table stays valid.
             f.put32(kOpt + 56, kReloc + 0x18);
             f.put32(f.at(kExportNames), kReloc + 0x14);
             f.put16(f.at(kReloc) + 0x16, 0x3018);
         },
         "export name #0 at 0x6014 is not terminated before end of image"},
        {"export name index beyond functions", [](Fixture& f) { f.put16(f.at(kExportOrds) + 2, 5); },
         "export name #1 refers to function index 5"},
        {"export directory too small", [](Fixture& f) { f.put32(kOpt + 100, 0x10); },
         "export directory at RVA 0x4000 is only 0x10 bytes"},
        {"export table outside image", [](Fixture& f) { f.put32(f.at(kExportDir) + 20, 0x4000); },
         "export address table at 0x4028+0x10000 runs past end of image"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image for every case, so that one mutation cannot hide or cause the failure of the
        // next.
        Fixture fx = build();
        c.mutate(fx);
        expect_load_error(fx.bytes, c.message);
    }
}

TEST(PeImage, RejectsMalformedResourceData) {
    // In the bitmap cases, get32 reads the payload's RVA from its data entry and at() turns that
    // into a file offset; the added 4, 8 and 32 are the width, height and colour count of the DIB
    // header. In the first case the size is one byte short: 11 bytes are left where 3 rows of 4
    // are needed.
    const Broken cases[] = {
        {"bitmap pixels cut short", [](Fixture& f) { f.put32(f.at(f.bitmap_data_entry) + 4, 40 + 1024 + 11); },
         "bitmap 1: 4x3 pixels need 0xC bytes but only 0xB follow the palette"},
        {"bitmap header cut short", [](Fixture& f) { f.put32(f.at(f.bitmap_data_entry) + 4, 20); },
         "bitmap 1 header at 0x0+0x28 runs past end of bitmap 1 resource"},
        {"palette larger than 8 bits allow",
         [](Fixture& f) { f.put32(f.at(f.get32(f.at(f.bitmap_data_entry))) + 32, 300); },
         "300 palette entries for a 8-bit bitmap"},
        {"bitmap with zero width", [](Fixture& f) { f.put32(f.at(f.get32(f.at(f.bitmap_data_entry))) + 4, 0); },
         "bitmap 1: bad dimensions 0x3"},
        {"extreme negative height",
         [](Fixture& f) { f.put32(f.at(f.get32(f.at(f.bitmap_data_entry))) + 8, 0x80000000u); }, "pixels need"},
        {"version signature", [](Fixture& f) { f.put32(f.at(f.version_rva) + 40, 0xFEEF04BE); },
         "fixed file info signature 0xFEEF04BE"},
        {"version length past resource", [](Fixture& f) { f.put16(f.at(f.version_rva), 0x7FFF); },
         "root block at offset 0x0 has length 0x7FFF, which does not fit"},
        {"version child too long", [](Fixture& f) { f.put16(f.at(f.version_rva) + 92, 0x7FF0); },
         "has length 0x7FF0, which does not fit its parent"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx = build();
        c.mutate(fx);
        // These images may pass parse, since the damage is inside the payloads. Both decoders are
        // called so that the same callback serves the bitmap and the version cases.
        expect_load_error(fx.bytes, c.message, [](const PeImage& pe) {
            pe.bitmaps();
            pe.version();
        });
    }
}

// Every single-byte corruption either parses or gives a LoadError; decoding and mapping
// a parsed image never throws anything else either.
TEST(PeImage, SingleByteCorruptionsGiveOnlyLoadErrors) {
    const Fixture fx = build();
    size_t parsed = 0, rejected = 0;
    for (size_t off = 0; off < fx.bytes.size(); ++off) {
        // Skips zero bytes behind the headers unless their offset is a multiple of 16. Header
        // bytes and non-zero bytes are all tried, which keeps the run short without losing the
        // fields that matter most.
        if (fx.bytes[off] == 0 && off >= 0x400 && off % 16 != 0) continue;  // thin out padding
        // The third value flips only the top bit. One of the three may equal the original byte,
        // 0x00 for a zero byte for instance, and then the image is simply unchanged.
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(fx.bytes[off] ^ 0x80)}) {
            Bytes b = fx.bytes;
            b[off] = value;
            try {
                const PeImage pe = PeImage::parse(std::move(b));
                // Counted before mapping and decoding, so an image that parses and then fails in
                // one of those steps adds to both counters.
                ++parsed;
                // A base other than the preferred one makes the mapping apply the relocations,
                // damaged ones included.
                pe.map_at(0x20000000);
                pe.bitmaps();
                pe.version();
            } catch (const LoadError&) {
                ++rejected;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "byte " << off << " = " << int{value} << ": " << e.what();
            }
        }
    }
    // Guards against a loop that proves nothing: some images must get through to mapping and
    // decoding, and some must be refused.
    EXPECT_GT(parsed, 0u);
    EXPECT_GT(rejected, 0u);
}

// ---------------------------------------------------------------- files

TEST(PeImage, LoadFileReportsUnreadableFiles) {
    // The exception is caught by hand because the message matters too: it must name the path and
    // the reason.
    try {
        PeImage::load_file("/nonexistent/dir/missing.gau");
        ADD_FAILURE() << "no LoadError";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/missing.gau: cannot open"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(PeImage::load_file(TEST_DATA_DIR "/pe"), LoadError);  // a directory
}

// A DLL made by the real cross toolchain (see tests/data/pe/README.md).
TEST(PeImage, ParsesToolchainBuiltDll) {
    const PeImage pe = PeImage::load_file(TEST_DATA_DIR "/pe/tiny.dll");
    EXPECT_TRUE(pe.is_dll());
    ASSERT_EQ(pe.exports.size(), 2u);
    EXPECT_EQ(pe.exports[0].name, "ImportTable");
    EXPECT_EQ(pe.exports[0].ordinal, 1u);
    EXPECT_EQ(pe.exports[1].name, "Linkage");
    EXPECT_EQ(pe.exports[1].ordinal, 2u);
    ASSERT_EQ(pe.imports.size(), 1u);
    EXPECT_EQ(pe.imports[0].name, "wsprintfA");
    EXPECT_FALSE(pe.relocation_rvas.empty());

    // Linkage holds a pointer to ImportTable: it moves with the image.
    const uint32_t slot = pe.find_export("Linkage")->rva + 4;
    const uint32_t target = pe.preferred_base + pe.find_export("ImportTable")->rva;
    EXPECT_EQ(read32(pe.map_at(pe.preferred_base), slot), target);
    // Moving the image up by 0x10000 must raise the stored pointer by the same amount, which shows
    // that the fixup was found and applied once.
    EXPECT_EQ(read32(pe.map_at(pe.preferred_base + 0x10000), slot), target + 0x10000);

    const std::vector<Bitmap> bitmaps = pe.bitmaps();
    ASSERT_EQ(bitmaps.size(), 1u);
    EXPECT_EQ(bitmaps[0].id, 5u);
    EXPECT_EQ(bitmaps[0].width, 5);
    EXPECT_EQ(bitmaps[0].height, 3);
    EXPECT_EQ(bitmaps[0].pixels, expected_pixels(5, 3));
    const auto v = pe.version();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->file_version[0], 1);
    EXPECT_EQ(v->file_version[3], 4);
    EXPECT_EQ(v->block, "040904E4");
    EXPECT_EQ(v->translation, 0x040904E4u);
    ASSERT_FALSE(v->strings.empty());
    EXPECT_EQ(v->strings[0], (std::pair<std::string, std::string>{"FileDescription", "Tiny test DLL"}));
}

TEST(PeImage, BuiltOmbrelModuleExportsOnlyTheGaugeEntryPoints) {
    const std::string path = GAUGE_MODULE_DIR "/ombrel.gau";
    // The module comes from a separate build step, so its absence skips the test. If it exists, it
    // must export exactly these two names with ordinals 1 and 2.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not built";
    const PeImage pe = PeImage::load_file(path);
    ASSERT_EQ(pe.exports.size(), 2u);
    EXPECT_EQ(pe.exports[0].name, "ImportTable");
    EXPECT_EQ(pe.exports[0].ordinal, 1u);
    EXPECT_EQ(pe.exports[1].name, "Linkage");
    EXPECT_EQ(pe.exports[1].ordinal, 2u);
}

// Each built module's sections carry the access Windows gives them: code
// read-only and executable, the records' data and the import slots writable,
// the bitmaps (.rsrc) and the rest read-only.
TEST(PeImage, BuiltModulesSectionsHaveTheirAccess) {
    // In these flags 0x20000000 is execute, 0x40000000 read and 0x80000000 write; .reloc also has
    // 0x02000000, discardable. Import slots are in .idata here, which is why that section is
    // writable.
    const std::map<std::string, uint32_t> flags = {{".text", 0x60000020},  {".data", 0xC0000040},
                                                   {".edata", 0x40000040}, {".idata", 0xC0000040},
                                                   {".rsrc", 0x40000040},  {".reloc", 0x42000040}};
    for (const char* name : {"korrin", "tesmar", "pavlet", "ombrel"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(GAUGE_MODULE_DIR) + "/" + name + ".gau";
        // There is no skip here: a module that cannot be opened throws LoadError, which fails the
        // test and ends the loop before the remaining names.
        const PeImage pe = PeImage::load_file(path);
        std::map<std::string, uint32_t> seen;
        for (const rig::Section& s : pe.sections) seen[s.name] = s.characteristics;
        // Comparing whole maps also catches a section that is absent or one that is not in the
        // list, not just wrong flags.
        EXPECT_EQ(seen, flags);
    }
}

}  // namespace
