// gauge-bench --exact: the bench's frames counted in host instructions.
// gauge-bench-frames runs them under callgrind, once on the rig as shipped
// (rig and floor), and on the measurement build with every check on, with
// each check off alone and with all of them off: a check's cost is what its
// switch takes off a frame. Counts do not depend on the machine's load.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct ExactCounts {
    std::string module;
    double rig = 0, floor = 0;   // host instructions a frame: the rig as shipped, the floor
    double measured = 0;         // the measurement build, every check on
    std::vector<double> without;  // the measurement build with one check off, in checks::kChecks order
    double without_all = 0;      // the measurement build with every check off
};

// The counts of each module's frames, children run side by side on the
// machine's cores. `frames`: each count is of `frames` and 2 x `frames`
// frames after a warm-up, differenced.
std::vector<ExactCounts> count_exactly(const std::vector<std::string>& paths, int frames);

}  // namespace bench
