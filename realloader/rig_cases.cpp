// The case table run through the rig, printing the same observation lines as
// the Win32 host does under a real Windows loader (realloader/host/real_host.cpp).
//
//   rig-cases CASES MODULE_DIR CONTROL_WORD OUTPUT
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cases.hpp"
#include "host/host.hpp"
#include "host/layout.hpp"

namespace {

namespace L = rig::layout;

// The reach of a picture record in symbol(): a value 0 to 31 bytes past the pointer in an image
// field is printed as an offset into that picture, while one 32 bytes past it is printed as a
// plain number.
constexpr uint32_t kPictureSize = 32;

// Runs one case at a time. run() sets prefix_ before any work, emit() puts it before every line,
// and load() fills host_, which run() drops again, so no module memory passes from one case to the
// next.
class Runner {
public:
    Runner(std::ostream& out, uint16_t control_word) : out_(out), control_word_(control_word) {}

    // Step numbers start at 1 because #0 stands for the load. Exceptions stop here, so a fault
    // ends its own case and the caller goes on with the next.
    void run(const cases::Case& c, const std::string& path) {
        prefix_ = c.name + " #0 load: ";
        try {
            load(path);
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const cases::Step& s = c.steps[i];
                // Set before the step is run, so that a fault is printed under the step that
                // raised it: if the third step throws, its FAULT line carries #3.
                prefix_ = c.name + " #" + std::to_string(i + 1) + " " + s.text() + ": ";
                step(s);
                const bool updated = print_calls();
                // Element results are printed only when the step's calls included ElementsUpdate.
                // A callback step is left out because step() has already printed its element.
                if (s.verb != "callback" && updated)
                    for (size_t k = 0; k < host_->elements().size(); ++k)
                        if (host_->elements()[k].called) print_element(k, host_->elements()[k].result);
                print_flags();
            }
        } catch (const std::exception& e) {
            // What the step had done before the fault is not printed: the case ends at the fault.
            emit(std::string("FAULT ") + e.what());
        }
        // Reached after a fault too, so the old host is gone before the next case loads its
        // module.
        host_.reset();
    }

private:
    void emit(const std::string& text) { out_ << prefix_ << text << '\n'; }

    // Valid only between load() and the end of run(), while host_ is set.
    rig::Cpu& cpu() { return host_->cpu(); }

    // Names a 32-bit value so that the text does not depend on the load address: with the module
    // at 0x10000000, the value 0x10001234 is printed as the module offset 0x1234. A value that
    // fits no known place is printed in decimal.
    std::string symbol(uint32_t v) {
        // Root and header are tested before the image range, since an address inside the module
        // would otherwise be printed as a bare offset. The test for a nonzero value keeps a plain
        // 0 from being named after a root that is not there.
        if (v == host_->root() && v) return "root";
        if (v == host_->gauge_header() && v) return "header";
        // The first comparison keeps the subtraction from wrapping, and comparing the offset
        // avoids an overflow of base plus size.
        if (v >= host_->base() && v - host_->base() < host_->image().size_of_image)
            return "m+" + cases::hex(v - host_->base());
        const auto& elements = host_->elements();
        for (size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].kind != L::kStaticImage) continue;
            // The pointer is read from the element at the time of printing. Without the test for
            // zero, a small argument such as 5 would pass for byte 5 of a picture whose field is
            // still empty. The number printed is the element's index, not a count of pictures.
            const uint32_t p = cpu().read_u32(elements[i].address + L::kImageField);
            if (p && v >= p && v - p < kPictureSize)
                return "picture " + std::to_string(i) + "+" + std::to_string(v - p);
        }
        return std::to_string(v);
    }

    // Prints what is known of the module before the first step. host_ is replaced first, because
    // symbol() needs it for every line that follows.
    void load(const std::string& path) {
        rig::HostOptions options;
        options.x87_control_word = control_word_;
        host_ = rig::Host::load(path, options);
        const rig::PeImage& image = host_->image();
        // A missing export counts as rva 0, so it is printed as offset 0 of the module and then
        // refused by the check below.
        auto rva = [&](const rig::Export* e) { return e ? e->rva : 0u; };
        const uint32_t linkage = rva(image.find_export("Linkage")), linkage2 = rva(image.find_export_ordinal(2));
        const uint32_t imports = rva(image.find_export("ImportTable")), imports1 = rva(image.find_export_ordinal(1));
        const uint32_t base = host_->base();
        emit("Linkage " + symbol(base + linkage) + ", ordinal 2 " + symbol(base + linkage2));
        emit("ImportTable " + symbol(base + imports) + ", ordinal 1 " + symbol(base + imports1));
        // Tested after both lines are out, so the offsets stand in the output ahead of the FAULT
        // line. With Linkage at 0x5000 and ordinal 2 at 0x6000, both are shown and no step of the
        // case is run.
        if (!linkage || !imports || linkage != linkage2 || imports != imports1)
            throw std::runtime_error("the exports are not Linkage at ordinal 2 and ImportTable at ordinal 1");
        // The host has bound its table by now; what the module held before is in the file.
        const auto mapped = image.map_at(image.preferred_base);
        // Taken from a separate mapping at the preferred base, so neither the host's binding nor
        // its choice of address enters the value. The copy by bytes needs no alignment of the
        // field.
        uint32_t stored;
        std::memcpy(&stored, mapped.data() + imports + L::kImportServices, 4);
        emit("services before binding " + cases::hex(stored));
        emit("header at m+" + cases::hex(host_->gauge_header() - base) + ", root at m+" +
             cases::hex(host_->root() - base));
    }

    // Prints the service calls of the step; tells whether the element tree was updated.
    bool print_calls() {
        bool updated = false;
        for (const rig::ServiceCall& c : host_->calls()) {
            std::string line = "call " + std::string(c.name()) + "(";
            for (size_t i = 0; i < c.args.size(); ++i) {
                line += (i ? ", " : "") + symbol(c.args[i]);
                // For these two services an argument that points into the module is followed, and
                // the word found there is printed as the token. The range test keeps other
                // arguments from being read as addresses. The word is read after the step, not at
                // the moment of the call.
                if ((c.id == rig::services::Id::VarInit || c.id == rig::services::Id::VarRefresh) &&
                    c.args[i] >= host_->base() && c.args[i] - host_->base() < host_->image().size_of_image)
                    line += " token " + std::to_string(cpu().read_u32(c.args[i]));
            }
            emit(line + ")");
            updated = updated || c.id == rig::services::Id::ElementsUpdate;
        }
        // Each call is printed once. The click-regions step relies on this: it prints after every
        // click, and run() then finds only what is left.
        host_->clear_logs();
        return updated;
    }

    // The result is a parameter because a callback step prints the value just returned, while
    // run() passes the one stored in the element. Kinds other than string, icon and slider print
    // nothing.
    void print_element(size_t i, double result) {
        const rig::ElementState& e = host_->elements()[i];
        const std::string n = "element " + std::to_string(i);
        // Passing the 64 bits rather than the number keeps values apart that compare equal: 0.0 is
        // all zero bits, -0.0 is 0x8000000000000000.
        const auto bits = [](double d) { return cases::f64(std::bit_cast<uint64_t>(d)); };
        if (e.kind == L::kString)
            emit(n + " string: result " + bits(result) + " text " + cases::quoted(e.text) + " fore " +
                 cases::hex(cpu().read_u32(e.address + L::kStringForeColor), 8));
        else if (e.kind == L::kIcon)
            emit(n + " icon: result " + bits(result));
        else if (e.kind == L::kSlider)
            emit(n + " slider: " + (e.x_callback ? "x " + bits(e.x_result) + " " : std::string()) + "y " +
                 bits(result));
    }

    // One line for all elements in index order, read from module memory as the step left it.
    // Nothing is printed while there are no elements.
    void print_flags() {
        if (host_->elements().empty()) return;
        std::string line = "image_flags";
        for (const auto& e : host_->elements())
            line += " " + cases::hex(cpu().read_u32(e.address + L::kElemImageFlags));
        emit(line);
    }

    // Ends in one of three lines: no region was hit, the region has an event that the host sends
    // itself, or the region's action was called and its result is shown.
    void click(int32_t x, int32_t y, uint32_t event) {
        const std::string line =
            "click " + std::to_string(x) + " " + std::to_string(y) + " " + cases::hex(event) + ": ";
        const rig::ClickResult r = host_->click(x, y, event);
        if (!r.region) return emit(line + "no region");
        const std::string region = "region " + std::to_string(r.region->number());
        if (r.region->event_id)
            return emit(line + region + " event " + std::to_string(r.region->event_id) + " sent by the host");
        emit(line + region + " action " + symbol(r.region->action) + " = " + cases::hex(r.action_result));
    }

    // Reads the image's resources, not the state of the running module, so earlier steps do not
    // change these lines.
    void resources() {
        const rig::PeImage& image = host_->image();
        for (const rig::Bitmap& b : image.bitmaps()) {
            std::string line = "bitmap " + std::to_string(b.id) + ": " + std::to_string(b.data_size) + " bytes " +
                               std::to_string(b.width) + "x" + std::to_string(b.height) + " " +
                               std::to_string(b.bit_count) + " bits";
            // The hash covers four bytes for each palette entry, so 256 entries make 1024 bytes.
            line += ", palette " + std::to_string(b.palette.size()) + " " +
                    cases::hex(cases::fnv1a(b.palette.data(), 4 * b.palette.size()), 8);
            if (b.bit_count == 8 && !b.pixels.empty())
                line += ", pixels " + cases::hex(cases::fnv1a(b.pixels.data(), b.pixels.size()), 8);
            emit(line);
        }
        const auto version = image.version();
        if (!version) return emit("version: none");
        auto v = [](const uint16_t(&w)[4]) {
            return std::to_string(w[0]) + "." + std::to_string(w[1]) + "." + std::to_string(w[2]) + "." +
                   std::to_string(w[3]);
        };
        emit("version: file " + v(version->file_version) + " product " + v(version->product_version));
        // The lines follow the order of kVersionKeys, not that of the file. A key the file lacks
        // gives no line, and of a repeated key only the first value is printed.
        for (const char* key : cases::kVersionKeys)
            for (const auto& [k, value] : version->strings)
                if (k == key) {
                    emit(std::string("version ") + key + " " + cases::quoted(value));
                    break;
                }
    }

    // Expects words already checked for count and form, since they are indexed directly and the
    // parsers' results are not tested here. A verb that matches no branch does nothing.
    void step(const cases::Step& s) {
        const auto& w = s.words;
        uint32_t u = 0;
        if (s.verb == "set") {
            for (const auto& pair : w) {
                // The token is parsed first because the reading of the value depends on it:
                // "23=0x2345" splits into token 23 and the text "0x2345".
                const size_t eq = pair.find('=');
                uint64_t bits = 0;
                cases::parse_u32(pair.substr(0, eq), u);
                cases::parse_value(u, std::string_view(pair).substr(eq + 1), bits);
                // Token 23 holds a 32-bit word and takes the low half of the bits. For other
                // tokens the bits are those of a double, so 0x3FF8000000000000 is set as 1.5.
                if (u == 23)
                    host_->set_word(u, static_cast<uint32_t>(bits));
                else
                    host_->set(u, std::bit_cast<double>(bits));
                emit("token " + std::to_string(u) + " = " + (u == 23 ? cases::hex(bits) : cases::f64(bits)));
            }
        } else if (s.verb == "query") {
            u = 0;
            if (!w.empty()) cases::parse_u32(w[0], u);
            // Must come before the query, which is meant to find this result. Without a word in
            // the step it is 0.
            host_->set_query_result(u);
            const uint32_t r = host_->query();
            emit("query = " + cases::hex(r));
        } else if (s.verb == "install" || s.verb == "generate") {
            if (!w.empty()) cases::parse_u32(w[0], u);
            if (s.verb == "install")
                host_->install(u);
            else
                host_->generate(u);
        } else if (s.verb == "initialize") {
            host_->initialize();
        } else if (s.verb == "update") {
            host_->update();
        } else if (s.verb == "draw") {
            host_->draw();
        } else if (s.verb == "kill") {
            host_->kill();
        } else if (s.verb == "frame") {
            host_->first_frame();
        } else if (s.verb == "init" || s.verb == "deinit") {
            // The address is read from the module's linkage in memory and called directly, not
            // through the host's own install or kill.
            const uint32_t fn =
                cpu().read_u32(host_->linkage() + (s.verb == "init" ? L::kLinkageInit : L::kLinkageDeinit));
            cpu().call_void(fn, {}, s.verb);
        } else if (s.verb == "entry") {
            cases::parse_u32(w[0], u);
            const uint32_t base = host_->base();
            // The three arguments of a Windows library entry point: the module's base, the reason
            // given by the case, and 0.
            const uint32_t r =
                cpu().call_u32(base + host_->image().entry_rva,
                               {rig::Arg::u32(base), rig::Arg::u32(u), rig::Arg::u32(0)}, "library entry");
            emit("entry = " + cases::hex(r));
        } else if (s.verb == "callback") {
            cases::parse_u32(w[0], u);
            uint64_t bits = 0;
            // Token 0 makes the text be read as an ordinary number, not in the form token 23
            // takes.
            cases::parse_value(0, w[1], bits);
            const auto& elements = host_->elements();
            if (u >= elements.size() || elements[u].kind != L::kString || !elements[u].callback)
                throw std::runtime_error("element " + std::to_string(u) +
                                         " is no installed string element with a callback");
            const double r = host_->call_string_callback(static_cast<int>(u), std::bit_cast<double>(bits));
            print_element(u, r);
        } else if (s.verb == "click") {
            int32_t x, y;
            cases::parse_i32(w[0], x);
            cases::parse_i32(w[1], y);
            uint32_t event = cases::kDefaultClickEvent;
            if (w.size() == 3) cases::parse_u32(w[2], event);
            click(x, y, event);
        } else if (s.verb == "click-regions") {
            uint32_t event = cases::kDefaultClickEvent;
            if (!w.empty()) cases::parse_u32(w[0], event);
            // The loop runs over a copy, so a click that changes the host's regions does not
            // disturb it. Before regions are registered the list is empty and nothing is clicked.
            const auto regions = host_->regions_registered() ? host_->regions() : std::vector<rig::Region>{};
            for (const rig::Region& r : regions)
                if (r.clickable() && (r.mouse_mask & event)) {
                    // Clicks the middle in whole pixels: x 10 with width 5 gives 12.
                    click(r.x + r.width / 2, r.y + r.height / 2, event);
                    print_calls();
                }
        } else if (s.verb == "resources") {
            resources();
        }
    }

    std::ostream& out_;
    uint16_t control_word_;
    std::string prefix_;
    std::unique_ptr<rig::Host> host_;
};

// What the rig's CPU makes of a 64-bit float loaded by FLD under the control word.
uint64_t probe_load(uint16_t control_word) {
    // The argument lies at esp+4, above the return address, and ret 8 removes its eight bytes. The
    // result comes back in the x87 register, so the control word is set before the call.
    rig::Cpu cpu;
    cpu.set_x87_control_word(control_word);
    constexpr uint32_t kCode = 0x00400000;
    cpu.map(kCode, rig::Cpu::kPageSize, false, true);
    const uint8_t fld_and_return[] = {0xDD, 0x44, 0x24, 0x04, 0xC2, 0x08, 0x00};  // fld qword [esp+4]; ret 8
    cpu.write(kCode, fld_and_return);
    return std::bit_cast<uint64_t>(cpu.call_f64(kCode, {rig::Arg::f64_bits(cases::kProbeBits)}, "probe"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: rig-cases CASES MODULE_DIR CONTROL_WORD OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<cases::Case> table;
    std::string error;
    // The table is parsed whole before the output is opened, so a bad table leaves an existing
    // output file untouched.
    if (!in || !cases::parse(text.str(), table, error)) {
        std::cerr << argv[1] << ": " << (in ? error : "cannot be read") << "\n";
        return 2;
    }
    uint32_t cw = 0;
    // The control word has 16 bits; without the limit, 0x10000 would be cut to 0 by the casts
    // below.
    if (!cases::parse_u32(argv[3], cw) || cw > 0xFFFF) {
        std::cerr << "bad control word " << argv[3] << "\n";
        return 2;
    }
    std::ofstream out(argv[4], std::ios::binary);
    if (!out) {
        std::cerr << argv[4] << ": cannot be written\n";
        return 2;
    }
    out << cases::probe_line(probe_load(static_cast<uint16_t>(cw))) << '\n';
    Runner runner(out, static_cast<uint16_t>(cw));
    for (const cases::Case& c : table) runner.run(c, std::string(argv[2]) + "/" + c.module);
    // Only a failed output stream gives 1. FAULT lines are ordinary observations and leave the
    // exit code at 0.
    return out ? 0 : 1;
}
