// The value fuzzer: drives every callback, action and routine of a gauge
// module with generated inputs, under the host's own checks (write watch,
// guarded text buffers, calling contract) and the rules each gauge keeps
// whatever it is fed. Deterministic: a seed and a step number reproduce a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace rig::fuzz {

struct Options {
    uint64_t calls = 1'000'000;  // guest calls to make per module (routines, callbacks, actions), over all its jobs
    uint64_t seed = 1;
    unsigned jobs = 1;                 // runs side by side per module, each with a seed of its own (job_seed)
    HostOptions host;                  // how the host loads and calls the module (base, ...)
    size_t max_violations = 20;        // a job's run stops after this many
    std::ostream* progress = nullptr;  // if set: one progress line over every job, redrawn about once a second
    int (*stop)() = nullptr;  // if set, asked after each step; non-zero: every job ends after the step under way
};

// The seed job `job` of a run with `seed` starts from: job 0 gets the run's
// own, so a run of one job with a job's seed makes the same calls as that job.
uint64_t job_seed(uint64_t seed, unsigned job);

struct Violation {
    unsigned job = 0;
    uint64_t seed = 0;   // the job's seed
    uint64_t step = 0;   // step number in the job from 0
    uint64_t calls = 0;  // one more than the calls the job made before the step: a run of one job with the job's
                         // seed and this many calls makes the step
    std::string input;   // what the step did, with the bit patterns it used
    std::string what;    // the error, or the rule that was broken
};

struct Report {
    std::string path;
    std::string gauge;   // the gauge's name, or empty if the module never loaded
    uint64_t calls = 0;  // guest calls made under changing control words (routines, callbacks, actions, nested ones
                         // included); the copy under the host's word makes as many again
    uint64_t steps = 0;
    unsigned jobs = 0;
    double seconds = 0.0;  // the jobs' own times, added up: calls / seconds is the rate of one core
    std::map<std::string, uint64_t> steps_by_kind;
    std::vector<Violation> violations;  // by job, then step
    uint64_t differences = 0;           // violations that are differences between the two copies
    bool stopped = false;               // options.stop ended it before its calls were made
};

// Loads the module twice per job (again after every violation) and fuzzes it
// until options.calls guest calls are made over its jobs, or each job found
// max_violations. One copy changes its x87 control word at every call, to any
// precision and rounding mode; the other keeps options.host's. Every step runs
// on both, and what a host sees afterwards (results, texts, colours, flags,
// host calls, events, the module state its gauge may change) must be the same.
Report fuzz_module(const std::string& path, const Options& options);
// The same for several modules, their jobs sharing options.jobs threads;
// the reports in the order of `paths`.
std::vector<Report> fuzz_modules(const std::vector<std::string>& paths, const Options& options);

// The generators, for tests and for reproducing a finding.
class Rng {
public:
    explicit Rng(uint64_t seed);
    uint64_t next();
    uint32_t below(uint32_t n);  // uniform in [0, n), n > 0
    bool one_in(uint32_t n) { return below(n) == 0; }

private:
    uint64_t s_[4];
};

// A 64-bit float from every class: exact thresholds (of `thresholds` and a
// common set), their neighbours a few ulps away, zeros of both signs,
// infinities, quiet and signalling NaNs with random payloads, subnormals,
// huge values, integers, random magnitudes and random bit patterns.
double any_f64(Rng& rng, const std::vector<double>& thresholds = {});
// A 32-bit word for packed decimal tokens: valid digits, digits above 9, edges, random.
uint32_t any_packed_word(Rng& rng);
// A signed 32-bit value near the edges of a three- and four-digit display, of the range, or random.
int32_t any_i32(Rng& rng);

}  // namespace rig::fuzz
