// gauge-bench: figures for every gauge module, as Markdown tables.
//
//   gauge-bench [--seconds S] [--frames N] [--fuzz-calls N] [--exact | --exact-only]
//               [--exact-frames N] [MODULE.gau ...]
//     (default: 2 s of timing per module, 10,000 frames, 200,000 fuzz calls
//     per module and job, the modules of the gauge list; --exact adds, and
//     --exact-only prints alone, frames counted in host instructions under
//     callgrind, 200 and 400 of them by default, and each check's cost)
//
// Per module: how its file divides into bitmaps and everything else; the
// instructions executed inside the module's image for one update with every
// callback, for each callback alone and for each action alone; and the rig's
// time per frame as a ratio to the floor (floor.h: the same guest calls made
// by a minimal C host on the same emulator), measured side by side in this
// run: repetitions of the two interleaved, medians compared. Then the memory
// of a long run, and the value fuzzer's calls a second on 1, 2, 4 and 8 jobs.
// Times move with the machine's load; the exact mode's counts (exact.hpp) do
// not, and are the figures to hold the rig to.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exact.hpp"
#include "flight.hpp"
#include "common/checks.hpp"
#include "fuzz/fuzz.hpp"
#include "gauge_manifest.hpp"
#include "host/host.hpp"
#include "host/layout.hpp"

namespace {

using namespace rig;
using namespace bench;
namespace L = rig::layout;
using Clock = std::chrono::steady_clock;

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

// Instructions executed inside the module's image while f runs. Counting is
// switched on once, before the module's first routine runs, so that every
// block of its code is translated with the counter in place.
uint64_t instructions(Host& host, const std::function<void()>& f) {
    Cpu& cpu = host.cpu();
    cpu.reset_count();
    f();
    return cpu.instructions_counted();
}

// Seconds f takes, by the wall clock.
double seconds_of(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Time per frame of the rig and of the floor, measured side by side: batches
// of the two alternate, and each side's median batch counts.
struct Speed {
    double rig = 0, floor = 0;  // seconds per frame
};

Speed side_by_side(const std::function<void()>& rig_frame, const std::function<void()>& floor_frame, double seconds) {
    constexpr int kRepetitions = 21;
    // A batch is as many frames as the rig runs in about a 1/kRepetitions
    // share of half the time given.
    int batch = 1;
    while (seconds_of([&] {
               for (int i = 0; i < batch; ++i) rig_frame();
           }) < seconds / (2 * kRepetitions))
        batch *= 2;
    std::vector<double> rig, floor;
    for (int r = 0; r < kRepetitions; ++r) {
        rig.push_back(seconds_of([&] {
                          for (int i = 0; i < batch; ++i) rig_frame();
                      }) /
                      batch);
        floor.push_back(seconds_of([&] {
                            for (int i = 0; i < batch; ++i) floor_frame();
                        }) /
                        batch);
    }
    return {median(rig), median(floor)};
}

// A generated script of `frames` frames of the autopilot (a value changed, an
// update; a click every 100 frames), in `dir`.
std::filesystem::path autopilot_script(const std::filesystem::path& dir, int frames) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path script = dir / "frames.txt";
    std::ofstream out(script);
    out << "load " << GAUGE_MODULE_DIR << "/korrin.gau\nset 107=269 103=1\n";
    for (int i = 0; i < frames; ++i) {
        out << "set 45=" << i % 360 << "\nupdate\n";
        if (i % 100 == 99) out << "click 60 75\n";
    }
    if (!out) throw std::runtime_error("cannot write " + script.string());
    return script;
}

// Where a child run's progress goes.
enum class Progress { Off, ToFile, ToPipe };

struct RunFigures {
    double seconds;
    long peak_kib;  // the high-water mark of its resident set (getrusage)
};

// A child `gauge-rig run` over the autopilot script of `frames` frames.
RunFigures run_child(int frames, Progress progress) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("gauge-bench-" + std::to_string(getpid()));
    const std::filesystem::path script = autopilot_script(dir, frames);
    int pipe_ends[2] = {-1, -1};
    if (progress == Progress::ToPipe && pipe(pipe_ends) != 0) throw std::runtime_error("cannot make a pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int err = progress == Progress::ToFile
                            ? open((dir / "progress.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                        : progress == Progress::ToPipe ? pipe_ends[1]
                                                       : null;
        dup2(null, 1), dup2(err, 2);
        if (pipe_ends[0] >= 0) close(pipe_ends[0]);
        const char* quiet = progress == Progress::Off ? "--quiet" : nullptr;
        execl(GAUGE_RIG, "gauge-rig", "run", script.c_str(), "-o", (dir / "out").c_str(), quiet,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pipe_ends[1] >= 0) {
        close(pipe_ends[1]);
        char sink[1 << 16];
        while (read(pipe_ends[0], sink, sizeof sink) > 0) {}
        close(pipe_ends[0]);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("cannot run " GAUGE_RIG);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(GAUGE_RIG) + " run over " + std::to_string(frames) + " frames failed");
    return {seconds, usage.ru_maxrss};
}

std::string element_name(const ElementState& e, int index) {
    std::ostringstream s;
    s << L::kind_name(e.kind) << " #" << index << " at (" << e.x << ", " << e.y << ")";
    if (e.resource_id >= 0) s << ", bitmap " << e.resource_id;
    return s.str();
}

// The same counts for the modules as they were built before their callbacks
// kept an x87 control word of their own (commit 327bc04, measured with the
// same flight values): per update, per callback by element, per action by
// region record.
struct Before {
    const char* module;
    uint64_t per_update;
    std::map<int, uint64_t> callbacks, actions;
};
const Before kBeforeOwnControlWord[] = {
    {"korrin",
     301,
     {{1, 44}, {2, 11}, {3, 45}, {4, 11}, {5, 25}, {6, 25}, {7, 26}, {8, 26}, {9, 25}, {10, 26}, {11, 26}},
     {{3, 10},
      {6, 10},
      {9, 10},
      {12, 10},
      {15, 10},
      {18, 10},
      {21, 15},
      {24, 10},
      {27, 10},
      {30, 10},
      {33, 10},
      {36, 10},
      {39, 10},
      {42, 10},
      {43, 10},
      {46, 10},
      {47, 10}}},
    {"tesmar", 48, {{1, 41}}, {}},
    {"pavlet", 110, {{1, 91}}, {{2, 3}, {4, 6}, {6, 6}}},
    {"ombrel", 38, {{2, 17}, {3, 10}}, {}},
};
const Before* before_of(const std::string& module) {
    for (const Before& b : kBeforeOwnControlWord)
        if (module == b.module) return &b;
    return nullptr;
}
std::string before_cell(const Before* b, const std::map<int, uint64_t> Before::*table, int key) {
    if (!b) return "";
    const auto it = (b->*table).find(key);
    return it == (b->*table).end() ? "" : grouped(it->second);
}

struct Summary {
    std::string module;
    uint64_t file = 0, bitmaps = 0, per_update = 0;
    double rig_us = 0, floor_us = 0;  // time per frame
    uint64_t guest_calls_per_update = 0;
    const ExactCounts* exact = nullptr;  // with --exact
};

// The exact rows of a module's table: host instructions a frame, rig and floor.
std::string exact_rows(const ExactCounts& c) {
    return "| Host instructions per frame, rig | " + grouped(static_cast<uint64_t>(c.rig + 0.5)) + " | |\n" +
           "| Host instructions per frame, floor | " + grouped(static_cast<uint64_t>(c.floor + 0.5)) + " | |\n" +
           "| Rig / floor, host instructions | " + fixed(c.rig / c.floor, 2) + " | |\n";
}

Summary bench_module(const std::string& path, double seconds, const ExactCounts* exact) {
    Summary sum;
    sum.module = stem(path);
    sum.exact = exact;
    // The host is replaced for the floor below, so its image is always read
    // through the current host, never kept across the replacement.
    auto host = loaded(path);
    sum.file = host->image().file_bytes().size();
    int bitmap_count = 0;
    for (const auto& r : host->image().resources)
        if (r.type == 2) sum.bitmaps += r.size, ++bitmap_count;

    host->cpu().count_instructions_in(host->base(), host->base() + host->image().size_of_image);
    host->install(0);
    host->initialize();
    host->update();  // the first frame: variables read, text buffers attached

    const Before* before = before_of(sum.module);
    std::cout << "### " << sum.module << ".gau (gauge \"" << host->gauge_name() << "\")\n\n"
              << "| Measure | Value | Before (327bc04) |\n|---|---:|---:|\n"
              << "| File size | " << grouped(sum.file) << " bytes | |\n"
              << "| Bitmap resources (" << bitmap_count << ") | " << grouped(sum.bitmaps) << " bytes, "
              << percent(sum.bitmaps, sum.file) << " | |\n"
              << "| Everything else | " << grouped(sum.file - sum.bitmaps) << " bytes, "
              << percent(sum.file - sum.bitmaps, sum.file) << " | |\n";

    // One update with every callback.
    sum.per_update = instructions(*host, [&] { host->update(); });
    int with_callback = 0, ran = 0;
    for (const ElementState& e : host->elements())
        if (e.callback || e.x_callback) ++with_callback, ran += e.called;
    if (ran != with_callback)
        throw std::runtime_error(sum.module + ": only " + std::to_string(ran) + " of " + std::to_string(with_callback) +
                                 " callbacks ran in the update");
    std::cout << "| Instructions per `update`, with its " << ran << " callback" << (ran == 1 ? "" : "s") << " | "
              << grouped(sum.per_update) << " | " << (before ? grouped(before->per_update) : "") << " |\n";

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
        std::cout << "| &nbsp;&nbsp;callback of " << element_name(e, i) << " | " << grouped(n) << " | "
                  << before_cell(before, &Before::callbacks, i) << " |\n";
    }

    // Each action alone.
    for (const Region& r : host->regions()) {
        if (!r.action) continue;
        const uint64_t n = instructions(*host, [&] { host->call_action(r.action); });
        std::cout << "| &nbsp;&nbsp;action of region record " << r.number() << " at (" << r.x << ", " << r.y << ") "
                  << r.width << " x " << r.height << " | " << grouped(n) << " | "
                  << before_cell(before, &Before::actions, r.number()) << " |\n";
    }
    host->cpu().stop_counting();

    // The floor, on a fresh host that never counted: first that it makes
    // the same calls (the same instructions run in the module, the same texts
    // written), then the two side by side.
    host = loaded(path);
    host->first_frame();
    const uint32_t update = update_routine(*host);
    {
        // The floor starts from empty text buffers, so that the texts compared
        // below are the ones its own frame wrote.
        for (const ElementState& e : host->elements())
            if (e.kind == L::kString && e.text_buffer)
                host->cpu().write(e.text_buffer, std::vector<uint8_t>(e.max_chars + 1, 0));
        FloorPtr counting = floor_of(*host, path);
        Floor* f = counting.get();
        floor_check(f, floor_count_in(f, host->base(), host->base() + host->image().size_of_image));
        floor_check(f, floor_frame(f, update));
        if (floor_counted(f) != sum.per_update)
            throw std::runtime_error(sum.module + ": the floor ran " + std::to_string(floor_counted(f)) +
                                     " instructions in the module per frame, the rig " +
                                     std::to_string(sum.per_update));
        for (const ElementState& e : host->elements()) {
            if (e.kind != L::kString || !e.text_buffer) continue;
            std::vector<char> text(e.max_chars + 1);
            floor_check(f, floor_read(f, e.text_buffer, text.data(), static_cast<uint32_t>(text.size())));
            if (std::string(text.data(), strnlen(text.data(), text.size())) != e.text)
                throw std::runtime_error(sum.module + ": the floor wrote \"" + text.data() +
                                         "\" where the rig wrote \"" + e.text + "\"");
        }
    }
    FloorPtr floor = floor_of(*host, path);
    const uint64_t calls_before = host->cpu().guest_calls();
    host->update();
    sum.guest_calls_per_update = host->cpu().guest_calls() - calls_before;
    const Speed speed = side_by_side(
        [&] {
            host->update();
            host->clear_logs();
        },
        [&] { floor_check(floor.get(), floor_frame(floor.get(), update)); }, seconds);
    sum.rig_us = speed.rig * 1e6;
    sum.floor_us = speed.floor * 1e6;
    std::cout << "| Guest calls per `update` (the routine and its callbacks) | " << sum.guest_calls_per_update
              << " | |\n"
              << "| Time per frame, rig | " << fixed(sum.rig_us, 2) << " us | |\n"
              << "| Time per frame, floor (same calls, minimal C host) | " << fixed(sum.floor_us, 2) << " us | |\n"
              << "| Rig / floor, time | " << fixed(sum.rig_us / sum.floor_us, 2) << " | |\n"
              << (exact ? exact_rows(*exact) : "") << "\n";
    return sum;
}

// Instructions this process runs in user space from start() to stop(), its
// threads included, by the CPU's own counter; unavailable in some virtual machines.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr a{};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.disabled = 1;
        a.inherit = 1;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fd_ >= 0) close(fd_);
    }
    bool available() const { return fd_ >= 0; }
    void start() {
        if (fd_ < 0) return;
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    uint64_t stop() {
        uint64_t n = 0;
        if (fd_ < 0) return 0;
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        if (read(fd_, &n, sizeof n) != sizeof n) return 0;
        return n;
    }

private:
    int fd_ = -1;
};

std::string load_average() {
    double l[3] = {};
    if (getloadavg(l, 3) != 3) return "unknown";
    return fixed(l[0], 1) + ", " + fixed(l[1], 1) + ", " + fixed(l[2], 1);
}

// The value fuzzer over the modules on 1, 2, 4 and 8 jobs, each job making
// `calls` calls per module: calls a second for all jobs together and for one
// job (per core), and, where the CPU's counter can be read, the instructions
// per call of each module on one job.
void bench_fuzz(const std::vector<std::string>& paths, uint64_t calls) {
    std::cout << "\n### The value fuzzer\n\n"
              << "`gauge-rig fuzz` over the modules, " << grouped(calls) << " calls per module on each job, seed 1;\n"
              << "load average before: " << load_average() << " (" << std::thread::hardware_concurrency()
              << " cores).\n\n"
              << "| Jobs | Calls | Time | Calls/s, all jobs | Calls/s a job | Against 1 job |\n"
              << "|---:|---:|---:|---:|---:|---:|\n";
    double one = 0;
    for (unsigned jobs : {1u, 2u, 4u, 8u}) {
        fuzz::Options options;
        options.calls = calls * jobs;
        options.jobs = jobs;
        const auto start = Clock::now();
        const auto reports = fuzz::fuzz_modules(paths, options);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t n = 0;
        double job_seconds = 0;
        for (const fuzz::Report& r : reports) {
            n += r.calls, job_seconds += r.seconds;
            if (!r.violations.empty())
                throw std::runtime_error(r.path + ": the fuzzer found a violation: " + r.violations[0].what);
        }
        const double all = n / wall;
        if (jobs == 1) one = all;
        std::cout << "| " << jobs << " | " << grouped(n) << " | " << fixed(wall, 2) << " s | "
                  << grouped(static_cast<uint64_t>(all)) << " | " << grouped(static_cast<uint64_t>(n / job_seconds))
                  << " | " << fixed(all / one, 2) << " |\n";
    }
    std::cout << "\nLoad average after: " << load_average() << ".\n\n"
              << "| Module | Instructions per call, one job |\n|---|---:|\n";
    InstructionCounter counter;
    for (const std::string& path : paths) {
        // Two runs of different length: their difference leaves out loading.
        fuzz::Options options;
        uint64_t counted[2] = {}, made[2] = {};
        for (int i = 0; i < 2; ++i) {
            options.calls = calls * (i + 1);
            counter.start();
            made[i] = fuzz::fuzz_module(path, options).calls;
            counted[i] = counter.stop();
        }
        std::cout << "| " << stem(path) << " | "
                  << (counter.available() && made[1] > made[0]
                          ? grouped((counted[1] - counted[0]) / (made[1] - made[0]))
                          : std::string("no counter here (callgrind gives it)"))
                  << " |\n";
    }
}

// The exact figures alone: each module's frame in host instructions, rig and
// floor, then what each check costs a frame.
void print_exact(const std::vector<ExactCounts>& counts, int frames, bool tables_per_module) {
    if (tables_per_module)
        for (const ExactCounts& c : counts)
            std::cout << "### " << c.module << ".gau\n\n| Measure | Value | |\n|---|---:|---:|\n" << exact_rows(c) << "\n";
    std::cout << "### What each check costs\n\n"
              << "Host instructions a frame, counted by callgrind (" << frames << " frames and " << 2 * frames
              << ", differenced, after a warm-up).\n"
              << "Each check's row is what switching it off alone takes off a frame in the measurement build\n"
              << "(the rig's rooms built with RIG_CHECK_SWITCHES, for the bench only; gauge-rig never has the\n"
              << "switches).\n\n| Check | What it keeps |";
    for (const ExactCounts& c : counts) std::cout << " " << c.module << " |";
    std::cout << "\n|---|---|";
    for (size_t i = 0; i < counts.size(); ++i) std::cout << "---:|";
    std::cout << "\n";
    auto row = [&](const std::string& name, const std::string& what, auto value) {
        std::cout << "| " << name << " | " << what << " |";
        for (const ExactCounts& c : counts) std::cout << " " << value(c) << " |";
        std::cout << "\n";
    };
    auto count = [](double v) {
        const long long n = std::llround(v);
        return (n < 0 ? "-" : "") + grouped(static_cast<uint64_t>(n < 0 ? -n : n));
    };
    for (size_t i = 0; i < rig::checks::kCount; ++i)
        row(std::string(rig::checks::kChecks[i].name), std::string(rig::checks::kChecks[i].what),
            [&](const ExactCounts& c) { return count(c.measured - c.without[i]); });
    row("all of them", "every check above off at once",
        [&](const ExactCounts& c) { return count(c.measured - c.without_all); });
    row("rig, as shipped", "a frame", [&](const ExactCounts& c) { return count(c.rig); });
    row("rig, every check off", "a frame in the measurement build", [&](const ExactCounts& c) { return count(c.without_all); });
    row("floor", "a frame of the same guest calls, minimal C host", [&](const ExactCounts& c) { return count(c.floor); });
    row("rig / floor", "host instructions", [&](const ExactCounts& c) { return fixed(c.rig / c.floor, 2); });
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    double seconds = 2.0;          // of timing per module
    int frames = 10000;            // memory: a run of this many frames and of ten times as many
    uint64_t fuzz_calls = 200000;  // the fuzzer: calls per module on each job
    enum class Exact { Off, Also, Only } exact = Exact::Off;
    int exact_frames = 200;  // --exact: counts of this many frames and twice as many
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtod(argv[++i], &end);
            if (*end || !(seconds > 0 && seconds <= 3600)) {
                std::cerr << "gauge-bench: --seconds takes a number of seconds up to 3600, not '" << argv[i] << "'\n";
                return 2;
            }
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
            if (frames < 1 || frames > 1000000) {
                std::cerr << "gauge-bench: --frames takes 1 to 1000000, not '" << argv[i] << "'\n";
                return 2;
            }
        } else if (arg == "--fuzz-calls" && i + 1 < argc) {
            char* end = nullptr;
            fuzz_calls = std::strtoull(argv[++i], &end, 10);
            if (*end || fuzz_calls < 1 || fuzz_calls > 100000000) {
                std::cerr << "gauge-bench: --fuzz-calls takes 1 to 100000000, not '" << argv[i] << "'\n";
                return 2;
            }
        } else if (arg == "--exact") {
            exact = Exact::Also;
        } else if (arg == "--exact-only") {
            exact = Exact::Only;
        } else if (arg == "--exact-frames" && i + 1 < argc) {
            exact_frames = std::atoi(argv[++i]);
            if (exact_frames < 1 || exact_frames > 100000) {
                std::cerr << "gauge-bench: --exact-frames takes 1 to 100000, not '" << argv[i] << "'\n";
                return 2;
            }
        } else if (arg.rfind("-", 0) == 0) {
            std::cerr << "usage: gauge-bench [--seconds S] [--frames N] [--fuzz-calls N] [--exact | --exact-only]\n"
                         "                   [--exact-frames N] [MODULE.gau ...]\n";
            return 2;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty())
        for (const gauges::Gauge& g : gauges::kGauges)
            paths.push_back(std::string(GAUGE_MODULE_DIR) + "/" + std::string(g.module) + ".gau");
    try {
        std::vector<ExactCounts> counts;
        if (exact != Exact::Off) counts = count_exactly(paths, exact_frames);
        if (exact == Exact::Only) {
            std::cout << "## Gauge module figures, exact\n\n";
            print_exact(counts, exact_frames, true);
            return 0;
        }
        std::cout << "## Gauge module figures\n\n"
                  << "Instructions are counted inside each module's own image (host services and the rig's\n"
                  << "stubs excluded). The floor is the least a host can do for the same guest calls on the\n"
                  << "same emulator (bench/floor.h); rig and floor run in alternating batches, and the ratio\n"
                  << "of their median times per frame is the figure to compare; the times are for scale.\n"
                  << "\"Before (327bc04)\": the instruction counts of the modules as built before their\n"
                  << "callbacks kept an x87 control word of their own, recorded with the same values.\n\n";
        std::vector<Summary> all;
        for (size_t i = 0; i < paths.size(); ++i)
            all.push_back(bench_module(paths[i], seconds, counts.empty() ? nullptr : &counts[i]));
        std::cout << "### Summary\n\n"
                  << "| Module | File | Bitmaps | Other | Instructions per update | Before (327bc04) "
                     "| Guest calls per update | Rig, us per frame | Floor, us per frame | Rig / floor, time "
                     "| Rig / floor, host instructions |\n"
                  << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const Summary& s : all)
            std::cout << "| " << s.module << " | " << grouped(s.file) << " | " << grouped(s.bitmaps) << " | "
                      << grouped(s.file - s.bitmaps) << " | " << grouped(s.per_update) << " | "
                      << (before_of(s.module) ? grouped(before_of(s.module)->per_update) : "") << " | "
                      << s.guest_calls_per_update << " | " << fixed(s.rig_us, 2) << " | " << fixed(s.floor_us, 2)
                      << " | " << fixed(s.rig_us / s.floor_us, 2) << " | "
                      << (s.exact ? fixed(s.exact->rig / s.exact->floor, 2) : "(--exact)") << " |\n";
        if (!counts.empty()) {
            std::cout << "\n";
            print_exact(counts, exact_frames, false);
        }
        // The long run without progress serves both the memory table and the timing table's first row.
        const long small = run_child(frames, Progress::Off).peak_kib;
        const RunFigures off = run_child(10 * frames, Progress::Off);
        const long large = off.peak_kib;
        std::cout << "\n### Memory of a long run\n\n"
                  << "Peak resident memory of `gauge-rig run` over a generated script of the autopilot (a value\n"
                  << "set and an update per frame, a click every 100 frames):\n\n"
                  << "| Frames | Peak memory |\n|---:|---:|\n"
                  << "| " << grouped(static_cast<uint64_t>(frames)) << " | " << fixed(small / 1024.0, 1) << " MiB |\n"
                  << "| " << grouped(static_cast<uint64_t>(10 * frames)) << " | " << fixed(large / 1024.0, 1)
                  << " MiB (" << fixed(static_cast<double>(large) / small, 2) << " times) |\n";
        // The same long run with its progress lines (one per step) and without.
        const RunFigures to_file = run_child(10 * frames, Progress::ToFile),
                         to_pipe = run_child(10 * frames, Progress::ToPipe);
        std::cout << "\n### Time of a long run, with and without progress\n\n"
                  << "`gauge-rig run` over the same script of " << grouped(static_cast<uint64_t>(10 * frames))
                  << " frames, its progress (a line per step) to standard error:\n\n"
                  << "| Progress | Seconds | Against off |\n|---|---:|---:|\n"
                  << "| off (`--quiet`) | " << fixed(off.seconds, 2) << " | 1.00 |\n"
                  << "| to a file | " << fixed(to_file.seconds, 2) << " | " << fixed(to_file.seconds / off.seconds, 2)
                  << " |\n"
                  << "| to a pipe | " << fixed(to_pipe.seconds, 2) << " | " << fixed(to_pipe.seconds / off.seconds, 2)
                  << " |\n";
        bench_fuzz(paths, fuzz_calls);
    } catch (const std::exception& e) {
        std::cerr << "gauge-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
