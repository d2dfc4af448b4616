/*
 * Loads a gauge module into a host, runs its install and initialize routines, then writes a report
 * on its image, records and mouse regions while gathering failed checks as problems. The report
 * parts share one Inspector: the host tells where the records are, and the stored bytes, laid out
 * at the same base, tell what they hold. Each part runs in its own try block and adds to the same
 * text and problem list. A second host, loaded the same way, then runs an update, callbacks and
 * clicks, so the first keeps the state being reported. A module that fails to load or start ends
 * the report with that one problem.
 */
#include "inspect/inspect.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

#include "host/host.hpp"
#include "host/account.hpp"
#include "host/drawn_area.hpp"
#include "host/layout.hpp"
#include "common/text.hpp"

namespace rig {

namespace L = layout;

namespace {


// Reads the module's stored bytes (as shipped, laid out at the load base)
// through the loader's bounds-checked reader, by address.
struct Stored {
    // Byte i stands for address base + i, so an address the host reports can be looked up here
    // without conversion beyond subtracting base.
    std::vector<uint8_t> bytes;
    uint32_t base;
    // Written with subtractions because addr + size could wrap past 32 bits. In a module of 0x1000
    // bytes, offset 0xFFC leaves 4 bytes: a size of 4 passes, 8 does not.
    bool has(uint32_t addr, uint32_t size) const {
        return addr >= base && addr - base <= bytes.size() && bytes.size() - (addr - base) >= size;
    }
    pe::Reader reader() const { return {bytes.data(), bytes.size(), "module at " + hex(base)}; }
    // Below base the unsigned subtraction would wrap to a huge offset, so that case is stopped
    // here with the address named; the upper bound is left to the reader.
    uint64_t offset(uint32_t addr) const {
        if (addr < base) throw std::runtime_error("address " + hex(addr) + " lies outside the module");
        return addr - base;
    }
    uint32_t u32(uint32_t addr) const { return reader().u32(offset(addr), "record word at " + hex(addr)); }
    int32_t i32(uint32_t addr) const { return static_cast<int32_t>(u32(addr)); }
    double f64(uint32_t addr) const { return reader().f64(offset(addr), "record value at " + hex(addr)); }
    // Up to `max` characters, stopping at a NUL or the module's end.
    std::string cstring(uint32_t addr, size_t max) const {
        // No closing NUL is required, so a fixed field filled to its last byte reads whole. An
        // address outside the module gives an empty string, not an exception, unlike the word
        // readers above.
        std::string s;
        while (s.size() < max && has(addr + static_cast<uint32_t>(s.size()), 1) && bytes[addr - base + s.size()])
            s += static_cast<char>(bytes[addr - base + s.size()]);
        return s;
    }
};

// The state the report parts share and add to. It refers to the host without owning it, so the
// host must outlive it, and inspect_loaded fills it by position, so the order of the fields
// matters.
struct Inspector {
    const Host& host;
    Stored st;
    std::string path;  // the module's file, as the user named it
    std::ostringstream out;
    std::vector<std::string> problems;
    std::vector<std::string> panel_lines;  // gaugeNN=MODULE!GAUGE, X, Y[, WIDTH]
    LoadVerdict loads;

    // The text gets the problem at the moment it is found: one raised by routine() or var_record()
    // while a line is being streamed appears in the middle of that line.
    void problem(const std::string& p) {
        problems.push_back(p);
        out << "    ! " << p << "\n";
    }
    // Covers [from, to) counted from addr and stops at the first nonzero byte, so one bad range
    // makes one problem. The byte number reported is the offset within the record, not within the
    // range. Bytes outside the module are passed over.
    void zeros(uint32_t addr, uint32_t from, uint32_t to, const std::string& what) {
        for (uint32_t off = from; off < to; ++off)
            if (st.has(addr + off, 1) && st.bytes[addr + off - st.base] != 0) {
                problem(what + ": byte " + std::to_string(off) + " should be 0");
                return;
            }
    }
    // Checks a routine address and returns its text for the line being written. Zero is accepted
    // as "none"; a bad address is still returned after the problem is noted, so the report shows
    // it.
    std::string routine(uint32_t addr) {
        if (addr == 0) return "none";
        const Section* s = host.image().section_for_rva(addr - host.base());
        if (!s)
            problem("routine " + hex(addr) + " lies outside the module");
        else if (!s->executable())
            problem("routine " + hex(addr) + " is not in code");
        return hex(addr);
    }
    // Leaves the output line open, because callers put a separator, a callback or the line end
    // after it. A record outside the module makes u32 throw, which ends the calling part.
    void var_record(uint32_t addr, const std::string& what) {
        const uint32_t token = st.u32(addr);
        out << "token " << token;
        zeros(addr, L::kVarToken + L::kWord, L::kVarSize, what + " (stored form is the token and 24 zero bytes)");
        if (addr % 4) problem(what + " is not on a 4-byte boundary");
    }
};

// Prints what the loader parsed from the image. Only a bitmap in another format and an absent
// version resource count as problems here; versions, imports, exports and relocations are judged
// in era_misfits.
void pe_facts(Inspector& in) {
    const PeImage& img = in.host.image();
    auto& out = in.out;
    out << "PE image: " << img.file_size << " bytes, i386 DLL, preferred base " << hex(img.preferred_base)
        << ", loaded by the rig at " << hex(in.host.base()) << "\n";
    out << "  subsystem " << img.subsystem << " version " << img.major_subsystem_version << "."
        << img.minor_subsystem_version << ", OS version " << img.major_os_version << "." << img.minor_os_version
        << ", DLL characteristics " << hex(img.dll_characteristics, 4) << "\n";
    // The left alignment would stay set in the stream, so it is switched back to right after the
    // name.
    for (const Section& s : img.sections)
        out << "  section " << std::left << std::setw(8) << s.name << std::right << " rva " << hex(s.rva, 5) << " size "
            << s.virtual_size << " flags " << hex(s.characteristics, 8) << (s.writable() ? " writable" : " read-only")
            << (s.executable() ? ", executable" : "") << "\n";
    out << "  exports:";
    for (const Export& e : img.exports) out << " " << e.name << " @" << e.ordinal;
    out << "\n  imports:";
    for (const Import& i : img.imports)
        out << " " << i.dll << "!" << (i.by_ordinal ? "#" + std::to_string(i.ordinal) : i.name);
    out << "\n  base relocations: " << img.relocation_rvas.size() << ", TLS: " << (img.has_tls ? "yes" : "none")
        << "\n";
    size_t bitmap_bytes = 0;
    for (const Bitmap& b : img.bitmaps()) {
        bitmap_bytes += b.data_size;
        // A bitmap stored top-down has a negative height, so the sign is dropped for display.
        out << "  bitmap " << b.id << ": " << b.width << " x " << std::abs(b.height) << ", " << b.bit_count
            << " bits per pixel, " << b.palette.size() << " palette entries, "
            << (b.compression == 0 ? "uncompressed" : "compressed") << ", " << b.data_size << " bytes\n";
        if (b.bit_count != 8 || b.compression != 0 || b.palette.size() != 256)
            in.problem("bitmap " + std::to_string(b.id) + " is not 8-bit, uncompressed with a 256-entry palette");
    }
    out << "  bitmaps hold " << bitmap_bytes << " of the file's " << img.file_size << " bytes\n";
    if (auto v = img.version()) {
        out << "  version " << v->file_version[0] << "." << v->file_version[1] << "." << v->file_version[2] << "."
            << v->file_version[3] << " (block " << v->block << ")\n";
        for (const auto& [k, val] : v->strings) out << "    " << k << ": " << quote(val) << "\n";
    } else {
        in.problem("no version resource");
    }
}

// Why Windows 95/98 would refuse the file, or the simulator could not run it there.
// `laid_out` is the image as mapped at the host's base.
void era_misfits(const Host& host, std::span<const uint8_t> laid_out, std::vector<std::string>& why) {
    const PeImage& img = host.image();
    if (img.major_subsystem_version != 4 || img.major_os_version != 4)
        why.push_back("subsystem and OS versions must be 4.x (Windows 95/98 refuse 5.0 and later)");
    if (img.has_tls) why.push_back("static TLS breaks on Windows 95");
    if (img.relocation_rvas.empty()) why.push_back("no base relocations: the DLL cannot move from its preferred base");
    for (const Import& i : img.imports)
        if (i.name != "wsprintfA") why.push_back("import " + i.dll + "!" + i.name + " is not one the gauges may use");
    // Collected in a map so that the order of the export table does not matter, while an absent,
    // additional or differently numbered name still makes the comparison fail.
    std::map<std::string, uint32_t> exports;
    for (const Export& e : img.exports) exports[e.name] = e.ordinal;
    if (exports != std::map<std::string, uint32_t>{{"ImportTable", 1}, {"Linkage", 2}})
        why.push_back("exports must be exactly ImportTable @1 and Linkage @2");
    for (const Section& s : img.sections) {
        if (!s.executable()) continue;
        // The disassembly starts at the section's address in the loaded module, so a finding can
        // be matched with the other addresses in the report.
        auto found = find_post_pentium_instructions(laid_out.subspan(s.rva, s.extent()), host.base() + s.rva);
        // At most 20 findings per section are kept, which stops a section full of newer code from
        // flooding the report; a single one is enough for a verdict of no.
        for (size_t i = 0; i < found.size() && i < 20; ++i) why.push_back("beyond the Pentium: " + found[i]);
    }
}

void era_fitness(Inspector& in) {
    in.out << "Would Windows 95/98 and the simulator load it:\n";
    // A reference into the verdict: reasons added before an exception stay in the list, and the
    // exception's own text joins them. The verdict is yes only while this list is empty, so it
    // must be settled after the checks.
    std::vector<std::string>& why = in.loads.reasons;
    try {
        era_misfits(in.host, in.st.bytes, why);
    } catch (const std::exception& e) {
        why.push_back(e.what());  // a check that could not finish: no verdict of yes
    }
    for (const std::string& reason : why) in.problem(reason);
    in.loads.windows_9x = why.empty();
    if (why.empty())
        in.out << "  yes: PE 4.0, no import beyond USER32!wsprintfA, no TLS, relocations present, two exports, i586 "
                  "code only\n";
}

// Takes addresses from the host and field values from the stored bytes, since the running copy may
// have changed during install and initialize. A read outside the module throws and ends this part,
// but the text written up to then stays in the report.
void records(Inspector& in) {
    const Host& host = in.host;
    const Stored& st = in.st;
    auto& out = in.out;
    const uint32_t lk = host.linkage(), it = host.import_table(), hd = host.gauge_header();

    out << "Linkage at " << hex(lk) << ": module_id " << hex(st.u32(lk + L::kLinkageModuleId)) << ", module_init "
        << in.routine(st.u32(lk + L::kLinkageInit)) << ", module_deinit " << in.routine(st.u32(lk + L::kLinkageDeinit))
        << (st.u32(lk + L::kLinkageInit) == st.u32(lk + L::kLinkageDeinit) ? " (the same routine)" : "")
        << ", gauge_list [" << hex(st.u32(lk + L::kLinkageGaugeList)) << ", "
        << hex(st.u32(lk + L::kLinkageGaugeListEnd)) << "]\n";
    if (st.u32(lk + L::kLinkageModuleId) != 0x13) in.problem("module_id is not 0x13");
    // Bytes 12 to 23, the gap between module_deinit and gauge_list.
    in.zeros(lk, L::kLinkageDeinit + L::kWord, L::kLinkageGaugeList, "Linkage");
    if (st.u32(lk + L::kLinkageGaugeListEnd) != 0)
        in.problem("gauge_list is not closed by a zero word after one header");

    out << "ImportTable at " << hex(it) << ": service_id " << hex(st.u32(it + L::kImportServiceId)) << ", services "
        << hex(st.u32(it + L::kImportServices)) << " as stored\n";
    if (st.u32(it + L::kImportServiceId) != 0x0F) in.problem("service_id is not 0x0F");
    // Begins at the services word itself, so bytes 4 to 15 must all be zero as stored, whatever
    // the running copy holds there.
    in.zeros(it, L::kImportServices, L::kImportSize, "ImportTable");

    out << "GaugeHeader at " << hex(hd) << ": header_version " << hex(st.u32(hd + L::kHeaderVersion)) << ", name "
        << quote(st.cstring(st.u32(hd + L::kHeaderName), 64)) << ", design_width " << st.u32(hd + L::kHeaderDesignWidth)
        << ", root_list " << hex(st.u32(hd + L::kHeaderRootList)) << "\n   ";
    for (int i = 0; i < 7; ++i)
        out << " " << L::kRoutineNames[i] << " " << in.routine(st.u32(hd + L::routine_offset(i)));
    out << "\n";
    if (st.u32(hd + L::kHeaderVersion) != 0x262) in.problem("header_version is not 0x262");
    // The routines end at 12 + 7 x 4 = 40, so the two ranges are bytes 40 to 43 and 48 to 87;
    // design_width at 44 lies between them and may hold a value.
    in.zeros(hd, L::kHeaderRoutinesEnd, L::kHeaderDesignWidth, "GaugeHeader");
    in.zeros(hd, L::kHeaderDesignWidth + L::kWord, L::kHeaderSize, "GaugeHeader");
    const uint32_t root_list = st.u32(hd + L::kHeaderRootList);
    // The list is one root address and a closing zero word, so a nonzero second word means a
    // second root.
    if (st.u32(root_list + L::kWord) != 0) in.problem("the root list holds more than one element");

    out << "Elements, in tree order:\n";
    // A set, so that a list shared by several elements is printed once and more than one entry
    // means that elements disagree.
    std::set<uint32_t> failure_lists;
    for (size_t n = 0; n < host.elements().size(); ++n) {
        const ElementState& e = host.elements()[n];
        const uint32_t a = e.address;
        const std::string what = "element " + std::to_string(n);
        out << "  #" << n << " " << std::string(e.depth * 2, ' ') << L::kind_name(e.kind) << " at " << hex(a) << " ("
            << L::element_size(e.kind) << " bytes): resource " << st.i32(a + L::kElemResourceId) << ", position ("
            << st.i32(a + L::kElemX) << ", " << st.i32(a + L::kElemY) << "), image_flags "
            << hex(st.u32(a + L::kElemImageFlags)) << ", failures " << hex(st.u32(a + L::kElemFailures))
            << ", children " << hex(st.u32(a + L::kElemChildren)) << "\n";
        // The slider's doubles lie at offsets 96 and 136, both multiples of 8, so they are aligned
        // only if the element is.
        if (a % 8) in.problem(what + " does not start on a multiple of 8");
        if (st.u32(a + L::kElemGauge) != hd) in.problem(what + ": gauge does not point to the gauge header");
        // Host-owned bytes, offset_x and offset_y; the host-owned word after gauge; special_flags and reserved.
        in.zeros(a, L::kElemY + L::kWord, L::kElemGauge, what + " (host-owned bytes and offsets)");
        in.zeros(a, L::kElemGauge + L::kWord, L::kElemChildren, what + " (host-owned)");
        in.zeros(a, L::kElemSpecialFlags, L::kElemHeaderSize, what + " (special_flags and reserved)");
        if (st.u32(a + L::kElemImageFlags) & L::kImageFlagsGaugeBit)
            in.problem(what + ": bit 30 of image_flags is set in the stored record");
        if (const uint32_t f = st.u32(a + L::kElemFailures)) failure_lists.insert(f);
        const int32_t resource = st.i32(a + L::kElemResourceId);
        // Strings are left out because their resource_id names no bitmap; their own case below
        // requires -1.
        if (e.kind != L::kString && !host.image().bitmap(static_cast<uint32_t>(resource)))
            in.problem(what + ": no bitmap resource " + std::to_string(resource));
        // The record size for this kind, for example 312 for a string; it closes the last zero
        // range of each case.
        const uint32_t end = L::element_size(e.kind);
        switch (e.kind) {
            case L::kStaticImage: in.zeros(a, L::kImageField, end, what + " (host-owned image fields)"); break;
            case L::kString: {
                out << "      sources ";
                for (uint32_t i = 0; i < L::kStringSourceCount; ++i) {
                    out << (i ? ", " : "");
                    in.var_record(a + L::kStringSources + i * L::kVarSize, what + " source " + std::to_string(i));
                }
                const uint32_t hl = st.u32(a + L::kStringHighlights);
                const std::string font = st.cstring(a + L::kStringFontName, L::kStringFontNameSize);
                out << "; callback " << in.routine(st.u32(a + L::kStringCallback)) << "; box "
                    << st.i32(a + L::kStringWidth) << " x " << st.i32(a + L::kStringHeight) << "\n      colours text "
                    << account::colour(st.u32(a + L::kStringForeColor)) << " back "
                    << account::colour(st.u32(a + L::kStringBackColor)) << " highlight "
                    << account::colour(st.u32(a + L::kStringHighlightColor)) << "; font " << quote(font)
                    << " weight " << st.u32(a + L::kStringFontWeight) << " charset "
                    << st.u32(a + L::kStringFontCharset) << " format " << hex(st.u32(a + L::kStringTextFormat))
                    << "; max_chars " << st.u32(a + L::kStringMaxChars) << "; highlights " << hex(hl) << "\n";
                if (resource != -1) in.problem(what + ": a string's resource_id must be -1");
                // The zero ranges step around the fields printed above. The sources end at 60 + 3
                // x 28 = 144, so the first range is bytes 144 to 179, up to the callback at 180.
                const uint32_t sources_end = L::kStringSources + L::kStringSourceCount * L::kVarSize;
                in.zeros(a, sources_end, L::kStringCallback, what + " (host-owned)");
                in.zeros(a, L::kStringText, L::kStringWidth, what + " (text and host-owned)");
                in.zeros(a, L::kStringHeight + L::kWord, L::kStringForeColor, what + " (host-owned)");
                in.zeros(a, L::kStringHighlightColor + L::kWord, L::kStringFontName, what + " (host-owned)");
                in.zeros(a, L::kStringMaxChars + L::kWord, L::kStringHighlights, what + " (host-owned)");
                in.zeros(a, L::kStringHighlights + L::kWord, end, what + " (host-owned)");
                // Starts at the name's own end: a name of 5 characters fills bytes 248 to 252, so
                // 253 to 279 are checked. A name that fills all 32 bytes leaves an empty range.
                in.zeros(a, L::kStringFontName + static_cast<uint32_t>(font.size()),
                         L::kStringFontName + L::kStringFontNameSize, what + " (font_name padding)");
                // A zero address means no highlights. The entry with code 0 closes the list and is
                // printed too; the limit of 64 entries stops the walk when no such entry comes.
                for (uint32_t h = hl, k = 0; h && k < 64; ++k, h += L::kRuleSize) {
                    out << "      highlight {" << st.u32(h + L::kHighlightCode) << ", "
                        << st.u32(h + L::kHighlightFirstChar) << ", " << st.u32(h + L::kHighlightLastChar) << "}\n";
                    if (st.u32(h + L::kHighlightCode) == 0) break;
                }
                break;
            }
            case L::kSlider:
                out << "      x: ";
                in.var_record(a + L::kSliderXSource, what + " x_source");
                out << ", callback " << in.routine(st.u32(a + L::kSliderXCallback)) << ", scale "
                    << shortest(st.f64(a + L::kSliderXScale)) << "; y: ";
                in.var_record(a + L::kSliderYSource, what + " y_source");
                out << ", callback " << in.routine(st.u32(a + L::kSliderYCallback)) << ", scale "
                    << shortest(st.f64(a + L::kSliderYScale)) << "\n";
                in.zeros(a, L::kSliderZero, L::kSliderXScale, what + " (zero word before x_scale)");
                // y_scale is a double, so the tail begins 8 bytes after it, at 144, and not one
                // word after it.
                in.zeros(a, L::kSliderYScale + sizeof(double), end, what + " (host-owned)");
                break;
            case L::kIcon:
                out << "      source ";
                in.var_record(a + L::kIconSource, what + " source");
                out << ", callback " << in.routine(st.u32(a + L::kIconCallback)) << ", pictures "
                    << st.u32(a + L::kIconPictureCount) << "\n";
                // The picture count at 112 splits the host-owned bytes into two ranges, 92 to 111
                // and 116 to 135.
                in.zeros(a, L::kIconCallback + L::kWord, L::kIconPictureCount, what + " (host-owned)");
                in.zeros(a, L::kIconPictureCount + L::kWord, end, what + " (host-owned)");
                break;
        }
    }
    if (failure_lists.size() > 1) in.problem("elements point to more than one failure list");
    for (uint32_t f : failure_lists) {
        out << "Failure list at " << hex(f) << ":";
        for (uint32_t r = f, k = 0; k < 64; ++k, r += L::kRuleSize) {
            out << " (" << st.u32(r + L::kRuleFailureKey) << ", " << st.u32(r + L::kRuleAction) << ")";
            // Tested before the break, so the closing rule must hold a zero third word as well.
            if (st.u32(r + L::kRuleZero) != 0) in.problem("failure rule at " + hex(r) + ": third word is not 0");
            if (st.u32(r + L::kRuleFailureKey) == 0) break;
        }
        out << "\n";
    }

    out << "Standalone variables, in the order the routines hand them to the host:";
    // Filled by the calls to host_var_init made so far. On this host only install and initialize
    // have been run, so a record first handed over by update is not listed.
    const std::vector<uint32_t> standalone = host.standalone_records();
    for (uint32_t record : standalone) {
        out << "\n  " << hex(record) << ": ";
        in.var_record(record, "variable record at " + hex(record));
        // Stricter than the 4-byte test in var_record, which also has to accept embedded records:
        // 60 bytes into an element that starts on a multiple of 8 is only a multiple of 4.
        if (record % 8) in.problem("standalone variable record at " + hex(record) + " is not 8-aligned");
    }
    out << (standalone.empty() ? " none\n" : "\n");

    out << "Mouse regions (" << host.regions().size() << " records, " << host.regions().size() * L::kRegionSize
        << " bytes):\n";
    out << "   #  kind             x    y    w    h  cursor  help   mask        event   action      box in gauge "
           "pixels\n";
    for (const Region& r : host.regions()) {
        // The x and y columns show the stored words, while the box at the end of the line uses the
        // host's r.x and r.y, so the two can differ.
        const uint32_t a = r.address;
        out << std::setw(4) << r.number() << "  " << std::left << std::setw(15) << account::region_kind(r.kind)
            << std::right << std::setw(5) << st.i32(a + L::kRegionX) << std::setw(5) << st.i32(a + L::kRegionY)
            << std::setw(5) << r.width << std::setw(5) << r.height << std::setw(8) << r.cursor << std::setw(7)
            << r.help_id << "  " << hex(r.mouse_mask, 8) << std::setw(8) << r.event_id << "  "
            << (r.action ? hex(r.action) : "none      ");
        // Both ends are inclusive: x 10 with width 5 prints 10-14. The sum is made in 64 bits so
        // that extreme stored values do not overflow.
        if (r.clickable())
            out << "  x " << r.x << "-" << int64_t{r.x} + r.width - 1 << ", y " << r.y << "-"
                << int64_t{r.y} + r.height - 1;
        out << "\n";
    }
}

// Variable records that share bytes: the host writes each value on its own,
// so one would overwrite another; a standalone record inside another record
// of the module would have its value written over that record.
void overlapping_records(Inspector& in) {
    const Host& host = in.host;
    // Half-open, so records that merely touch do not overlap: 28 bytes at 0x100 end at 0x11C,
    // where another may begin.
    struct Record {
        uint32_t begin, end;
        std::string what;
    };
    // Embedded variable records lie inside their own element by design, so vars are not compared
    // with others as a whole; only standalone records are, as they are added below.
    std::vector<Record> vars, others;
    for (size_t n = 0; n < host.elements().size(); ++n) {
        const ElementState& e = host.elements()[n];
        const std::string what = "element " + std::to_string(n);
        others.push_back({e.address, e.address + L::element_size(e.kind), what});
        auto var = [&](uint32_t offset, const std::string& name) {
            vars.push_back({e.address + offset, e.address + offset + L::kVarSize, what + " " + name});
        };
        switch (e.kind) {
            case L::kString:
                for (uint32_t i = 0; i < L::kStringSourceCount; ++i)
                    var(L::kStringSources + i * L::kVarSize, "source " + std::to_string(i));
                break;
            case L::kSlider:
                var(L::kSliderXSource, "x_source");
                var(L::kSliderYSource, "y_source");
                break;
            case L::kIcon: var(L::kIconSource, "source"); break;
        }
    }
    others.push_back({host.linkage(), host.linkage() + L::kLinkageSize, "Linkage"});
    others.push_back({host.import_table(), host.import_table() + L::kImportSize, "ImportTable"});
    others.push_back({host.gauge_header(), host.gauge_header() + L::kHeaderSize, "the gauge header"});
    // Marks where the standalone records begin in vars. It must be taken after the elements are
    // walked and before the first standalone record is added.
    const size_t embedded = vars.size();
    for (uint32_t r : host.standalone_records()) {
        const std::string what = "the standalone variable record at " + hex(r);
        for (const Record& o : others)
            if (r < o.end && o.begin < r + L::kVarSize) in.problem(what + " overlaps " + o.what);
        vars.push_back({r, r + L::kVarSize, what});
    }
    // Starting j at embedded means each pair holds at least one standalone record and no pair
    // comes twice. With 4 embedded and 2 standalone records, i = 0 meets 4 and 5, and i = 4 meets
    // only 5.
    for (size_t i = 0; i < vars.size(); ++i)
        for (size_t j = std::max(i + 1, embedded); j < vars.size(); ++j)
            if (vars[i].begin < vars[j].end && vars[j].begin < vars[i].end)
                in.problem("variable records overlap: " + vars[i].what + " and " + vars[j].what);
}

// One update, every callback and a click in the middle of each clickable
// region, on a copy of the module loaded afresh (so that what the report
// shows stays the state after install and initialize): a module whose
// routines fault or run away only once the gauge runs does not pass.
void trial_run(Inspector& in, Host& h) {
    in.out << "A trial run: one update, every callback, a click in each clickable region:\n";
    // The list already holds what the earlier parts found, so success is judged by whether it has
    // grown.
    const size_t before = in.problems.size();
    // Catches per step, so a callback that faults is reported and the ones after it still run.
    auto step = [&](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            in.problem(std::string("trial run: ") + e.what());
        }
    };
    int callbacks = 0, clicks = 0;
    step([&] { h.update(); });
    for (size_t i = 0; i < h.elements().size(); ++i) {
        const ElementState& e = h.elements()[i];
        const int n = static_cast<int>(i);
        // The argument is the value of the first source, read at 60 + 12 = 72 bytes into the
        // element from the running copy, so it is what the update just before left there.
        if (e.kind == L::kString && e.callback)
            step([&] { h.call_string_callback(n, h.cpu().read_f64(e.address + L::kStringSources + L::kVarValue)); });
        else if (e.kind == L::kIcon && e.callback)
            step([&] { h.call_icon_callback(n); });
        else if (e.kind == L::kSlider && (e.callback || e.x_callback))
            step([&] { h.call_slider_callback(n); });
        else
            continue;
        // Counts elements, not routines: a slider with both an x and a y callback adds one. Failed
        // steps are counted too, but the total is printed only when none failed.
        ++callbacks;
    }
    // Walks a copy, so the loop does not depend on the host's own list staying unchanged while
    // module code runs.
    for (const Region& r : std::vector<Region>(h.regions())) {
        if (!r.clickable()) continue;
        // x 10 with width 5 gives 12. The sum is made in 64 bits and clamped, since a start near
        // the end of the 32-bit range could push it out.
        auto middle = [](int32_t at, int32_t size) {
            return static_cast<int>(std::clamp<int64_t>(int64_t{at} + size / 2, INT32_MIN, INT32_MAX));
        };
        // The region's whole mask is sent as the event, so it is not passed over for answering
        // another button. A region earlier in the list that covers the same point can still take
        // the click.
        step([&] { h.click(middle(r.x, r.width), middle(r.y, r.height), r.mouse_mask); });
        ++clicks;
    }
    if (in.problems.size() == before)
        in.out << "  every step ran: the update, " << callbacks << " callback(s), " << clicks << " click(s)\n";
}

// The line a pilot adds to the aircraft's panel.cfg. The host finds the gauge by the
// module's file name without its extension and by the name its header holds; the
// header's design_width is the width suggested for the optional fourth number. The
// pilots' install guide is made from these lines, so the two never disagree.
void panel_configuration(Inspector& in) {
    const std::string gauge = in.host.gauge_name();
    const uint32_t width = in.st.u32(in.host.gauge_header() + L::kHeaderDesignWidth);
    // The stem drops both directory and extension: dir/abc.dll with a gauge named XYZ gives
    // gauge00=abc!XYZ, 0, 0.
    const std::string line = "gauge00=" + std::filesystem::path(in.path).stem().string() + "!" + gauge + ", 0, 0";
    in.out << "Panel configuration line, gaugeNN=MODULE!GAUGE, X, Y";
    if (width) in.out << "; the second adds the suggested width (design_width " << width << ")";
    in.out << ":\n";
    in.panel_lines = {line};
    if (width) in.panel_lines.push_back(line + ", " + std::to_string(width));
    // A name with bytes a terminal acts on is shown escaped, and cannot stand in the line anyway.
    const bool plain = quote(gauge) == '"' + gauge + '"';
    for (const std::string& l : in.panel_lines) in.out << "  " << (plain ? l : quote(l)) << "\n";
    // Where char is signed, bytes from 0x80 up are negative and would pass the second test alone;
    // the first keeps them from counting as control characters.
    const bool control = std::any_of(gauge.begin(), gauge.end(), [](char c) { return c >= 0 && c < 0x20; });
    // The comma and the exclamation mark separate the parts of the line, so a name holding either
    // would be split in the wrong place.
    if (gauge.empty() || gauge.find_first_of(",!\x7F") != std::string::npos || control)
        in.problem("the gauge name " + quote(gauge) + " cannot stand in a panel configuration line");
}

// Whether the rig can draw the gauge at all: the same bound the renderer keeps.
void picture_area(Inspector& in) {
    // Only the error is of interest, so the area is discarded. Other exceptions pass on to
    // inspect_loaded, which records them as well.
    try {
        (void)drawn_area(in.host);
    } catch (const DrawnAreaError& e) {
        in.problem(e.what());
    }
}

}  // namespace

// Decodes the bytes in a straight line as 32-bit code, the first at `address`, and tests each
// instruction by mnemonic and then by instruction group. If the disassembler cannot start, the
// message comes back as a finding, so the caller does not take the code as passing.
std::vector<std::string> find_post_pentium_instructions(std::span<const uint8_t> code, uint32_t address) {
    std::vector<std::string> found;
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return {"the disassembler could not start"};
    // Without detail the instruction groups tested below are not filled in.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    // Without skipping, decoding would stop at the first bytes that form no instruction, such as a
    // data table between functions, and the code after them would go unchecked.
    cs_option(handle, CS_OPT_SKIPDATA, CS_OPT_ON);
    cs_insn* insn = nullptr;
    const size_t count = cs_disasm(handle, code.data(), code.size(), address, 0, &insn);
    // fisttp came with SSE3 but the disassembler files it with the x87 instructions.
    static const std::set<std::string> p6_fpu = {"fcomi",    "fcomip",  "fucomi", "fucomip", "fcmovb",
                                                 "fcmove",   "fcmovbe", "fcmovu", "fcmovnb", "fcmovne",
                                                 "fcmovnbe", "fcmovnu", "fisttp"};
    for (size_t i = 0; i < count; ++i) {
        const cs_insn& n = insn[i];
        // Skipped bytes come back as entries with the invalid id and have no groups to test.
        if (n.id == X86_INS_INVALID || !n.detail) continue;
        // Integer conditional moves are caught by prefix, as in cmovne. The x87 forms begin with
        // an f, so they are matched by whole name in the set.
        bool late = p6_fpu.count(n.mnemonic) > 0 || std::string(n.mnemonic).rfind("cmov", 0) == 0;
        for (uint8_t g = 0; g < n.detail->groups_count && !late; ++g) {
            const uint8_t grp = n.detail->groups[g];
            late = grp == X86_GRP_CMOV || grp == X86_GRP_MMX || grp == X86_GRP_3DNOW || grp == X86_GRP_SSE1 ||
                   grp == X86_GRP_SSE2 || grp == X86_GRP_SSE3 || grp == X86_GRP_SSSE3 || grp == X86_GRP_SSE41 ||
                   grp == X86_GRP_SSE42 || grp == X86_GRP_SSE4A || grp == X86_GRP_AVX || grp == X86_GRP_AVX2 ||
                   grp == X86_GRP_AVX512 || grp == X86_GRP_FMA;
        }
        if (late) found.push_back(hex(static_cast<uint32_t>(n.address)) + " " + n.mnemonic + " " + n.op_str);
    }
    if (count) cs_free(insn, count);
    cs_close(&handle);
    return found;
}

// Calls `load` twice, once for the reported host and once for the trial run, so it must return a
// fresh host each time.
InspectReport inspect_loaded(const std::function<std::unique_ptr<Host>()>& load, const std::string& path) {
    InspectReport report;
    std::shared_ptr<Host> host;
    try {
        host = load();
        host->install(0);
        host->initialize();
    } catch (const std::exception& e) {
        report.problems.push_back(e.what());
        report.text = std::string("cannot be used as a gauge module: ") + e.what() + "\n";
        return report;
    }
    // Means that the module loaded and both routines returned. Checks can still fail after this,
    // so callers must look at problems as well.
    report.loaded = true;
    Inspector in{*host, {host->image().map_at(host->base()), host->base()}, path, {}, {}, {}, {}};
    in.out << path << ": ";
    try {
        // Reading the name can throw; either way the first line is completed before the parts
        // start.
        in.out << "gauge " << quote(host->gauge_name()) << "\n";
    } catch (const std::exception& e) {
        in.out << "gauge name unreadable\n";
        in.problem(std::string("the gauge name: ") + e.what());
    }
    // Each part reports on its own: one bad address in the records must not hide the rest.
    for (void (*part)(Inspector&) :
         {pe_facts, records, overlapping_records, picture_area, era_fitness, panel_configuration}) {
        try {
            part(in);
        } catch (const std::exception& e) {
            in.problem(e.what());
        }
    }
    try {
        // An outer try is needed besides the one in each step, because this second load, install
        // or initialize can fail before any step begins.
        std::unique_ptr<Host> trial = load();
        trial->install(0);
        trial->initialize();
        trial_run(in, *trial);
    } catch (const std::exception& e) {
        in.problem(std::string("trial run: ") + e.what());
    }
    // The count has to be read before the list is moved into the report below.
    in.out << (in.problems.empty() ? "All checks pass.\n"
                                   : std::to_string(in.problems.size()) + " problem(s) found.\n");
    report.text = in.out.str();
    report.problems = std::move(in.problems);
    report.panel_lines = std::move(in.panel_lines);
    report.loads = std::move(in.loads);
    // The report takes over the host, so it stays alive for the caller after the Inspector that
    // refers to it is gone.
    report.host = std::move(host);
    return report;
}

InspectReport inspect_module(const std::string& path) {
    return inspect_loaded([&] { return Host::load(path); }, path);
}

InspectReport inspect_module_bytes(std::vector<uint8_t> file, std::string name, uint64_t instruction_limit) {
    HostOptions options;
    // Bounds each guest call from the library entry on, in the trial run too; 0 keeps the Cpu's
    // default.
    options.instruction_limit = instruction_limit;
    // Passes a copy of the bytes at each call. Moving them would leave nothing for the second
    // load.
    return inspect_loaded([&] { return Host::load(file, options); }, name);
}

}  // namespace rig
