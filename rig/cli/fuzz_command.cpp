// The fuzz command: the value fuzzer over modules or folders of them.
#include <algorithm>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/command.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz.hpp"

namespace rig::cli {

namespace {

// The modules named: files as given, folders as the .gau files in them, sorted.
std::vector<std::string> modules_in(const std::vector<std::string>& paths) {
    std::vector<std::string> modules;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            // A file that cannot be opened is named as such, not fuzzed into a violation.
            if (std::FILE* f = std::fopen(path.c_str(), "rb")) std::fclose(f);
            else throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
            modules.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec))
            if (entry.path().extension() == ".gau") found.push_back(entry.path().string());
        if (ec) throw std::runtime_error(path + ": cannot read the folder: " + ec.message());
        if (found.empty()) throw UsageError("no .gau module in " + path);
        std::sort(found.begin(), found.end());
        modules.insert(modules.end(), found.begin(), found.end());
    }
    return modules;
}

void print_report(const fuzz::Report& r, uint64_t seed, std::ostream& out) {
    out << printf_string("%s (gauge \"%s\"): %" PRIu64 " calls in %" PRIu64 " steps, %.1f s, %.0f calls/s, %zu violation%s"
                         " (%" PRIu64 " of them differences from the run under the host's x87 control word)\n",
                         r.path.c_str(), r.gauge.c_str(), r.calls, r.steps, r.seconds,
                         r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0.0, r.violations.size(),
                         r.violations.size() == 1 ? "" : "s", r.differences);
    out << "  steps:";
    for (const auto& [kind, n] : r.steps_by_kind) out << " " << kind << " " << n << ";";
    out << "\n";
    for (const fuzz::Violation& v : r.violations)
        out << printf_string("  ! step %" PRIu64 " (seed %" PRIu64 "): ", v.step, seed) << v.what << "\n    input: " << v.input
            << "\n";
}

}  // namespace

void add_fuzz(CLI::App& app, Context& context) {
    CLI::App* command = add_command(app, "fuzz",
                                    "generated inputs for every routine, callback and action; exit 1 on a broken rule",
                                    "gauge-rig fuzz --calls 100000 --seed 2 build/modules");
    struct Args {
        std::vector<std::string> paths;
        fuzz::Options fuzz;
        HostArgs host;
    };
    auto args = std::make_shared<Args>();
    command->add_option("MODULE", args->paths, "gauge modules, or folders of them")->type_name("MODULE|FOLDER")->required();
    command->add_option("--calls", args->fuzz.calls, "guest calls per module")
        ->type_name("N")
        ->check(whole_number(values::kCalls))
        ->capture_default_str();
    command->add_option("--seed", args->fuzz.seed, "starting value of the random choices; a run with the same value makes the same calls, so any step it reports can be run again")
        ->type_name("S")
        ->check(whole_number(values::kSeed))
        ->capture_default_str();
    add_host_args(*command, args->host);
    command->callback([&context, args] {
        fuzz::Options options = args->fuzz;
        options.host = args->host.options();
        options.progress = &context.err;
        size_t violations = 0;
        uint64_t total_calls = 0;
        double total_seconds = 0.0;
        for (const std::string& path : modules_in(args->paths)) {
            const fuzz::Report r = fuzz::fuzz_module(path, options);
            violations += r.violations.size();
            total_calls += r.calls;
            total_seconds += r.seconds;
            print_report(r, options.seed, context.out);
        }
        context.out << printf_string("total: %" PRIu64 " calls in %.1f s (%.0f calls/s), seed %" PRIu64 ", %zu violation%s\n",
                                     total_calls, total_seconds,
                                     total_seconds > 0 ? static_cast<double>(total_calls) / total_seconds : 0.0,
                                     options.seed, violations, violations == 1 ? "" : "s");
        if (violations) context.exit_code = kModuleFault;
    });
}

}  // namespace rig::cli
