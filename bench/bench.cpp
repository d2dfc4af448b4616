// gauge-bench: figures for every gauge module, as Markdown tables.
//
//   gauge-bench [MODULE.gau ...]     (default: the four modules of this build)
//
// Per module: how its file divides into bitmaps and everything else; the
// instructions executed inside the module's image for one update with every
// callback, for each callback alone and for each action alone; and the rig's
// speed: updates per second against empty guest calls per second, measured
// one after the other in this run and given as a ratio.
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "host/layout.hpp"

namespace {

using namespace rig;
namespace L = rig::layout;
using Clock = std::chrono::steady_clock;

struct Value {
    uint32_t token;
    double value;
};

// Values a pilot would see in flight, chosen so that every branch a frame
// usually takes is taken: lamps lit and dark, a height between 250 and 2000 ft.
const std::vector<std::pair<std::string, std::vector<Value>>> kFlight = {
    {"korrin", {{45, 45}, {107, 269}, {1, 0}, {103, 1}, {106, 1}, {112, 0}, {113, 0}, {105, 1}, {108, 0}, {115, 0}}},
    {"tesmar", {{23, 0x2345}}},
    {"pavlet", {{73, 300}, {2, 25600}, {5, 1}}},
    {"ombrel", {{41, 12.5}, {44, 1}}},
};

std::string grouped(uint64_t v) {
    std::string s = std::to_string(v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
    return s;
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string percent(uint64_t part, uint64_t whole) { return fixed(whole ? 100.0 * part / whole : 0.0, 1) + " %"; }

std::string stem(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::unique_ptr<Host> loaded(const std::string& path) {
    auto host = Host::load(path, HostOptions{});
    for (const auto& [name, values] : kFlight)
        if (name == stem(path))
            for (const Value& v : values) {
                if (L::is_packed_word_token(v.token)) host->set_word(v.token, static_cast<uint32_t>(v.value));
                else host->set(v.token, v.value);
            }
    return host;
}

// Instructions executed inside the module's image while f runs. Counting is
// switched on once, before the module's first routine runs, so that every
// block of its code is translated with the counter in place.
uint64_t instructions(Host& host, const std::function<void()>& f) {
    Cpu& cpu = host.cpu();
    cpu.reset_count();
    f();
    return cpu.instructions_counted();
}

// Calls of f per second, over about `seconds` of wall clock.
double rate(const std::function<void()>& f, double seconds) {
    uint64_t n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 64; ++i) f();
        n += 64;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return n / elapsed;
}

std::string element_name(const ElementState& e, int index) {
    std::ostringstream s;
    s << L::kind_name(e.kind) << " #" << index << " at (" << e.x << ", " << e.y << ")";
    if (e.resource_id >= 0) s << ", bitmap " << e.resource_id;
    return s.str();
}

struct Summary {
    std::string module;
    uint64_t file = 0, bitmaps = 0, per_update = 0;
    double updates = 0, empty_calls = 0;
    uint64_t guest_calls_per_update = 0;
};

Summary bench(const std::string& path, double seconds) {
    Summary sum;
    sum.module = stem(path);
    auto host = loaded(path);
    const PeImage& image = host->image();
    sum.file = image.file_bytes().size();
    int bitmap_count = 0;
    for (const auto& r : image.resources)
        if (r.type == 2) sum.bitmaps += r.size, ++bitmap_count;

    host->cpu().count_instructions_in(host->base(), host->base() + image.size_of_image);
    host->install(0);
    host->initialize();
    host->update();  // the first frame: variables read, text buffers attached

    std::cout << "### " << sum.module << ".gau (gauge \"" << host->gauge_name() << "\")\n\n"
              << "| Measure | Value |\n|---|---:|\n"
              << "| File size | " << grouped(sum.file) << " bytes |\n"
              << "| Bitmap resources (" << bitmap_count << ") | " << grouped(sum.bitmaps) << " bytes, "
              << percent(sum.bitmaps, sum.file) << " |\n"
              << "| Everything else | " << grouped(sum.file - sum.bitmaps) << " bytes, "
              << percent(sum.file - sum.bitmaps, sum.file) << " |\n";

    // One update with every callback.
    sum.per_update = instructions(*host, [&] { host->update(); });
    int with_callback = 0, ran = 0;
    for (const ElementState& e : host->elements())
        if (e.callback || e.x_callback) ++with_callback, ran += e.called;
    if (ran != with_callback)
        throw std::runtime_error(sum.module + ": only " + std::to_string(ran) + " of " +
                                 std::to_string(with_callback) + " callbacks ran in the update");
    std::cout << "| Instructions per `update`, with its " << ran << " callback" << (ran == 1 ? "" : "s") << " | "
              << grouped(sum.per_update) << " |\n";

    // Each callback alone.
    const auto elements = host->elements();
    for (int i = 0; i < static_cast<int>(elements.size()); ++i) {
        const ElementState& e = elements[static_cast<size_t>(i)];
        if (!e.callback && !e.x_callback) continue;
        uint64_t n = 0;
        switch (e.kind) {
            case L::kString: {
                const double arg = host->cpu().read_f64(e.address + L::kStringSources + L::kVarValue);
                n = instructions(*host, [&] { host->call_string_callback(i, arg); });
                break;
            }
            case L::kIcon: n = instructions(*host, [&] { host->call_icon_callback(i); }); break;
            case L::kSlider: n = instructions(*host, [&] { host->call_slider_callback(i); }); break;
            default: continue;
        }
        std::cout << "| &nbsp;&nbsp;callback of " << element_name(e, i) << " | " << grouped(n) << " |\n";
    }

    // Each action alone.
    for (const Region& r : host->regions()) {
        if (!r.action) continue;
        const uint64_t n = instructions(*host, [&] { host->call_action(r.action); });
        std::cout << "| &nbsp;&nbsp;action of region record " << r.number() << " at (" << r.x << ", " << r.y << ") "
                  << r.width << " x " << r.height << " | " << grouped(n) << " |\n";
    }
    host->cpu().stop_counting();

    // Speed, on a fresh host that never counted: whole updates against an
    // empty guest call (module_init does nothing).
    host = loaded(path);
    host->first_frame();
    const uint32_t empty = host->cpu().read_u32(host->linkage() + L::kLinkageInit);
    const uint64_t calls_before = host->cpu().guest_calls();
    host->update();
    sum.guest_calls_per_update = host->cpu().guest_calls() - calls_before;
    sum.updates = rate([&] { host->update(); }, seconds);
    sum.empty_calls = rate([&] { host->cpu().call_void(empty, {}, "module_init"); }, seconds);
    host->clear_logs();
    std::cout << "| Guest calls per `update` (the routine and its callbacks) | " << sum.guest_calls_per_update << " |\n"
              << "| One `update` costs, in empty guest calls | " << fixed(sum.empty_calls / sum.updates, 1) << " |\n"
              << "| Updates per second, this run (for scale only) | " << grouped(static_cast<uint64_t>(sum.updates))
              << " |\n\n";
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty())
        for (const char* name : {"korrin", "tesmar", "pavlet", "ombrel"})
            paths.push_back(std::string(GAUGE_MODULE_DIR) + "/" + name + ".gau");
    const double seconds = 0.5;
    try {
        std::cout << "## Gauge module figures\n\n"
                  << "Instructions are counted inside each module's own image (host services and the rig's\n"
                  << "stubs excluded). Speeds are measured one after the other in this run; compare them as\n"
                  << "ratios, not as absolute figures.\n\n";
        std::vector<Summary> all;
        for (const auto& p : paths) all.push_back(bench(p, seconds));
        std::cout << "### Summary\n\n"
                  << "| Module | File | Bitmaps | Other | Instructions per update | Guest calls per update "
                     "| Update / empty call |\n"
                  << "|---|---:|---:|---:|---:|---:|---:|\n";
        for (const Summary& s : all)
            std::cout << "| " << s.module << " | " << grouped(s.file) << " | " << grouped(s.bitmaps) << " | "
                      << grouped(s.file - s.bitmaps) << " | " << grouped(s.per_update) << " | "
                      << s.guest_calls_per_update << " | " << fixed(s.empty_calls / s.updates, 1) << " |\n";
        if (all.size() > 1) {
            double fastest = 0, slowest = 1e300;
            for (const Summary& s : all) fastest = std::max(fastest, s.updates), slowest = std::min(slowest, s.updates);
            std::cout << "\nThe fastest gauge updates " << fixed(fastest / slowest, 1)
                      << " times as often per second as the slowest in the same run.\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "gauge-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
