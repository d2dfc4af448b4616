// gauge-bench-frames: one module's frames counted in host instructions, for
// gauge-bench --exact, which runs it under callgrind with collection off:
//
//   gauge-bench-frames MODULE.gau FRAMES [--without CHECK]...
//
// For the rig (an update with every callback, as gauge-bench times it) and
// for the floor (floor.h, the same guest calls from a minimal C host): frames
// run first uncounted, so that every block the frame runs is translated and
// every cache warm, then FRAMES frames and 2 x FRAMES frames, each with
// callgrind's collection switched on around them alone and dumped under the
// label "rig N" or "floor N". gauge-bench takes the difference of the two: a
// frame's host instructions with whatever a run pays once left out.
//
// --without switches a check off (common/checks.hpp): only the measurement
// build, gauge-bench-frames-measure, has the switches.
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "common/checks.hpp"
#include "flight.hpp"

namespace {

constexpr int kWarmUp = 50;

void count(const std::string& side, int frames, const std::function<void()>& frame) {
    for (int i = 0; i < kWarmUp; ++i) frame();
    for (int n : {frames, 2 * frames}) {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < n; ++i) frame();
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT((side + " " + std::to_string(n)).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    using rig::checks::kChecks;
    if (argc < 3) {
        std::cerr << "usage: gauge-bench-frames MODULE.gau FRAMES [--without CHECK]...\n";
        return 2;
    }
    const std::string path = argv[1];
    const int frames = std::atoi(argv[2]);
    if (frames < 1 || frames > 100000) {
        std::cerr << "gauge-bench-frames: FRAMES takes 1 to 100000, not '" << argv[2] << "'\n";
        return 2;
    }
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const rig::checks::Row* row = arg == "--without" && i + 1 < argc ? rig::checks::find(argv[++i]) : nullptr;
        if (!row) {
            std::cerr << "gauge-bench-frames: --without takes one of the checks:";
            for (const auto& r : kChecks) std::cerr << " " << r.name;
            std::cerr << "\n";
            return 2;
        }
#ifdef RIG_CHECK_SWITCHES
        rig::checks::switch_off(row->check);
#else
        std::cerr << "gauge-bench-frames: checks are switched off only in the measurement build "
                     "(gauge-bench-frames-measure)\n";
        return 2;
#endif
    }
    if (!RUNNING_ON_VALGRIND) {
        std::cerr << "gauge-bench-frames: counts only under callgrind (gauge-bench --exact runs it so)\n";
        return 2;
    }
    try {
        auto host = bench::loaded(path);
        host->first_frame();
        bench::FloorPtr floor = bench::floor_of(*host, path);
        const uint32_t update = bench::update_routine(*host);
        count("rig", frames, [&] {
            host->update();
            host->clear_logs();
        });
        count("floor", frames, [&] { bench::floor_check(floor.get(), floor_frame(floor.get(), update)); });
    } catch (const std::exception& e) {
        std::cerr << "gauge-bench-frames: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
