// The fuzz command: the value fuzzer over modules or folders of them, on
// every core, stopped cleanly by SIGINT or SIGTERM.

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/command.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz.hpp"
#include "inspect/json_view.hpp"
#include "pe/pe_image.hpp"

namespace rig::cli {

namespace {

// The modules named: files as given, folders as the .gau files in them, sorted.
// Each is read once here, so that a file that is missing or no module is an
// error naming it, before any job starts.
std::vector<std::string> modules_in(const std::vector<std::string>& paths) {
    // The result keeps the order of the command line, with each folder replaced by its own modules
    // at that place. A path given twice is listed twice.
    std::vector<std::string> modules;
    for (const std::string& path : paths) {
        std::error_code ec;
        // A path that does not exist is not a directory either, so it goes on as a file and the
        // load at the end reports it by name.
        if (!std::filesystem::is_directory(path, ec)) {
            modules.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        // Only the folder itself is searched, not the folders below it, and the extension must
        // match in lower case.
        for (const auto& entry : std::filesystem::directory_iterator(path, ec))
            if (entry.path().extension() == ".gau") found.push_back(entry.path().string());
        // A folder that could not be opened leaves the loop with nothing found, so this test comes
        // before the one for an empty folder; otherwise the user would be told there are no
        // modules instead of the real reason.
        if (ec) throw std::runtime_error(path + ": cannot read the folder: " + ec.message());
        if (found.empty()) throw UsageError("no .gau module in " + path);
        // The order in which a directory is iterated is unspecified; sorting gives the same list,
        // and so the same report order, each time.
        std::sort(found.begin(), found.end());
        modules.insert(modules.end(), found.begin(), found.end());
    }
    // The loaded image is thrown away: the call is made only for the exception it throws on a bad
    // file.
    for (const std::string& m : modules) PeImage::load_file(m);  // throws LoadError naming the file
    return modules;
}

// The command that runs a reported step again, alone.
std::string replay_command(const fuzz::Violation& v, const fuzz::Report& r, const HostArgs& host) {
    // One job starts from exactly the seed it is given, so passing the seed of the violation's own
    // job with --jobs 1 repeats that job alone, and the violation's call count sets how far it
    // goes.
    std::string c = printf_string("gauge-rig fuzz --jobs 1 --seed %" PRIu64 " --calls %" PRIu64, v.seed, v.calls);
    // Host options are added only where they differ from the default, since a step is repeated
    // only under the same base and control word. A base of 0 already means the default.
    if (host.base) c += " --base " + hex(host.base);
    if (host.x87 != Cpu::kWindowsFpuControlWord) c += " --x87 " + hex(host.x87, 4);
    return c + " " + r.path;
}

// Zero seconds gives a rate of 0 rather than a division by zero; 500 calls in 2 seconds give 250.
double rate(uint64_t calls, double seconds) { return seconds > 0 ? static_cast<double>(calls) / seconds : 0.0; }

// The text form of one module's report. The rate is per job because the report's seconds are
// treated as job time, which add_fuzz also adds up separately from the wall clock.
void print_report(const fuzz::Report& r, const HostArgs& host, std::ostream& out) {
    out << printf_string(
        "%s (gauge \"%s\"): %" PRIu64 " calls in %" PRIu64
        " steps on %u job%s, %.0f calls/s a job, %zu "
        "violation%s (%" PRIu64 " of them differences from the run under the host's x87 control word)\n",
        r.path.c_str(), r.gauge.c_str(), r.calls, r.steps, r.jobs, r.jobs == 1 ? "" : "s", rate(r.calls, r.seconds),
        r.violations.size(), r.violations.size() == 1 ? "" : "s", r.differences);
    out << "  steps:";
    for (const auto& [kind, n] : r.steps_by_kind) out << " " << kind << " " << n << ";";
    out << "\n";
    // Each violation takes three lines: where it happened and what broke, the input that did it,
    // and the command that repeats it.
    for (const fuzz::Violation& v : r.violations)
        out << printf_string("  ! job %u, seed %" PRIu64 ", step %" PRIu64 ": ", v.job, v.seed, v.step) << v.what
            << "\n    input: " << v.input << "\n    again: " << replay_command(v, r, host) << "\n";
}

// The same figures as print_report, for --json. The replay command is stored with each violation,
// so a reader of the document need not rebuild it from seed and calls.
json_view::json report_json(const fuzz::Report& r, const HostArgs& host) {
    json_view::json violations = json_view::json::array();
    for (const fuzz::Violation& v : r.violations)
        violations.push_back({{"job", v.job},
                              {"seed", v.seed},
                              {"step", v.step},
                              {"calls", v.calls},
                              {"what", v.what},
                              {"input", v.input},
                              {"again", replay_command(v, r, host)}});
    return {{"module", r.path},
            {"gauge", r.gauge},
            {"calls", r.calls},
            {"steps", r.steps},
            {"jobs", r.jobs},
            {"seconds", r.seconds},
            {"steps_by_kind", r.steps_by_kind},
            {"differences", r.differences},
            {"violations", violations}};
}

}  // namespace

void add_fuzz(CLI::App& app, Context& context) {
    CLI::App* command =
        add_command(app, "fuzz", "generated inputs for every routine, callback and action; exit 1 on a broken rule",
                    "gauge-rig fuzz --calls 100000 --seed 2 build/modules");
    struct Args {
        std::vector<std::string> paths;
        fuzz::Options fuzz;
        HostArgs host;
        bool json = false;
    };
    // The options below write into this object while the command line is parsed, and the callback
    // runs after add_fuzz has returned. The callback's copy of the pointer keeps the object alive
    // until then; a local Args would be gone. The context is held by reference, so it must outlive
    // the parse.
    auto args = std::make_shared<Args>();
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1
    // job; a machine with more cores than the option allows gets the option's upper limit. This
    // must come before the --jobs option is declared, because capture_default_str copies the value
    // of that moment into the help.
    args->fuzz.jobs = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, values::kJobs.high);
    command->add_option("MODULE", args->paths, "gauge modules, or folders of them")
        ->type_name("MODULE|FOLDER")
        ->required();
    command->add_option("--calls", args->fuzz.calls, "guest calls per module, over all its jobs")
        ->type_name("N")
        ->check(whole_number(values::kCalls))
        ->capture_default_str();
    command
        ->add_option("--seed", args->fuzz.seed,
                     "starting value of the random choices; a run with the same value and jobs makes the same calls, "
                     "so any step it reports can be run again")
        ->type_name("S")
        ->check(whole_number(values::kSeed))
        ->capture_default_str();
    command
        ->add_option("--jobs", args->fuzz.jobs,
                     "runs side by side per module, each from a seed of its own (job 0 from S); default: one per core")
        ->type_name("N")
        ->check(whole_number(values::kJobs))
        ->capture_default_str();
    add_host_args(*command, args->host);
    add_json_flag(*command, args->json,
                  "per module: how often it was called, what was tried and which rules broke; the starting seed");
    command->callback([&context, args] {
        const std::vector<std::string> modules = modules_in(args->paths);
        // A copy, so that the host options, progress stream and stop function are added without
        // changing what was parsed.
        fuzz::Options options = args->fuzz;
        options.host = args->host.options();
        // Progress goes to the error stream, which leaves standard output to the report or the
        // JSON document alone.
        options.progress = &context.err;
        std::vector<fuzz::Report> reports;
        int signal = 0;
        // The steady clock is not moved by changes to the system time, so the elapsed time cannot
        // come out negative.
        const auto start = std::chrono::steady_clock::now();
        {
            StopOnSignal guard;  // a first Ctrl-C or SIGTERM ends the jobs after their step; a second ends the process
            options.stop = stop_requested;
            reports = fuzz::fuzz_modules(modules, options);
            // Read while the guard is still in force; the value outlives the block and later
            // decides the closing line and the exit code. 0 means the jobs ended by themselves.
            signal = stop_requested();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t violations = 0;
        uint64_t calls = 0;
        // Job time added over the modules, as against the wall time above. If two jobs run side by
        // side for 10 seconds and make 1000 calls together, the wall rate is 100 calls/s and the
        // rate per job is 50.
        double job_seconds = 0;
        for (const fuzz::Report& r : reports) {
            violations += r.violations.size();
            calls += r.calls;
            job_seconds += r.seconds;
        }
        const char* stopped_by = signal ? signal_name(signal) : nullptr;
        if (args->json) {
            json_view::json modules_json = json_view::json::array();
            for (const fuzz::Report& r : reports) modules_json.push_back(report_json(r, args->host));
            // At this level "seconds" is wall time, while inside each module's entry it is that
            // report's own figure. "stopped_by" is null when no signal came, so the key is present
            // either way.
            json_view::json j = {{"seed", options.seed},
                                 {"jobs", options.jobs},
                                 {"calls", calls},
                                 {"seconds", wall},
                                 {"calls_per_second", rate(calls, wall)},
                                 {"calls_per_second_a_job", rate(calls, job_seconds)},
                                 {"violations", violations},
                                 {"stopped_by", stopped_by ? json_view::json(stopped_by) : json_view::json()},
                                 {"modules", modules_json}};
            context.out << json_view::dump(j);
        } else {
            for (const fuzz::Report& r : reports) print_report(r, args->host, context.out);
            context.out << printf_string(
                "total: %" PRIu64 " calls in %.1f s (%.0f calls/s, %.0f a job) on %u job%s, seed %" PRIu64
                ", %zu violation%s\n",
                calls, wall, rate(calls, wall), rate(calls, job_seconds), options.jobs, options.jobs == 1 ? "" : "s",
                options.seed, violations, violations == 1 ? "" : "s");
            if (stopped_by)
                context.out << "stopped by " << stopped_by << ": the figures above are of the calls made until then\n";
        }
        // The order matters: a signal replaces the code for violations, so a stopped run exits
        // with the shell's usual 128 plus the signal number, such as 130 for SIGINT (2), even if
        // rules broke. The violations are still printed above.
        if (violations) context.exit_code = kModuleFault;
        if (signal) context.exit_code = 128 + signal;
    });
}

}  // namespace rig::cli
