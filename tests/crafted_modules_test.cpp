// Modules a crafted file could bring, made in the test from the shipped ones
// (tests/crafted_modules.hpp): a font name in 8-bit text, a background far
// from (0, 0). Each is drawn, or refused alike by render and inspect, within
// a fixed bound of time and memory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/cli.hpp"
#include "crafted_modules.hpp"
#include "host/drawn_area.hpp"
#include "inspect/inspect.hpp"

namespace rig::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int code = -1;  // exit code, 128 + signal, or -1 when it had to be killed
    std::string err;
};

// The shipped gauge-rig with its address space capped at `memory` bytes,
// killed if it is not done within `limit` (a bound that proves "not hung").
Outcome run_bounded(const std::vector<std::string>& args, rlim_t memory, std::chrono::seconds limit) {
    const fs::path err_path = scratch_dir() / ("bounded-" + std::to_string(::getpid()) + ".err");
    std::vector<std::string> words{GAUGE_RIG};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit cap { memory, memory };
        setrlimit(RLIMIT_AS, &cap);
        if (!freopen(err_path.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
        execv(GAUGE_RIG, argv.data());
        _exit(127);
    }
    Outcome o;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return o;
        }
        std::this_thread::sleep_for(10ms);
    }
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(err_path);
    o.err.assign(std::istreambuf_iterator<char>(in), {});
    return o;
}

TEST(CraftedModules, AnEightBitFontNameIsTheHostsTextAndDraws) {
    const fs::path module = eight_bit_font_module();
    const InspectReport report = inspect_module(module.string());
    EXPECT_TRUE(report.problems.empty()) << report.text;

    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"inspect", module.string(), "--json"}, out, err), cli::kOk) << err.str();
    const nlohmann::json j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["elements"][1]["font"]["name"], "Courier N\xC3\xA9w") << "decoded from Windows-1252 to UTF-8";

    // render, run and a frame's JSON all draw or show it.
    const fs::path png = scratch_dir() / "font-name-8-bit.png";
    EXPECT_EQ(cli::run({"render", module.string(), "--set", "23=123.45", "-o", png.string()}, out, err), cli::kOk)
        << err.str();
    const fs::path script = scratch_dir() / "font-name-8-bit.txt";
    std::ofstream(script) << "load " << module.string() << "\nrender readout\n";
    EXPECT_EQ(cli::run({"run", script.string(), "-o", (scratch_dir() / "font-name-8-bit").string()}, out, err),
              cli::kOk)
        << err.str();
    EXPECT_TRUE(fs::exists(scratch_dir() / "font-name-8-bit" / "readout.png"));
}

// A background far out: refused by render and by inspect with the same words,
// quickly and within a small address space (not 4 GB), never a signed
// overflow or "no background to draw" for one that is there.
TEST(CraftedModules, ABackgroundFarOutIsRefusedAlikeWithinABound) {
    const std::string refusal =
        "the rig draws gauges of at most " + std::to_string(kMaxDrawnSide) + " x " + std::to_string(kMaxDrawnSide);
    struct Row {
        int32_t x, y;
        std::string says;
    } rows[] = {
        {32000, 32000, "(its background at (32000, 32000)); " + refusal},
        {0x7FFFFFFD, 0, "the gauge's picture would be 2147483"},
        {0, 0x7FFFFFFD, refusal},
        {-100000, 0, "the gauge has no background to draw"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.x) + ", " + std::to_string(row.y));
        const fs::path module = far_background_module(row.x, row.y, "far-background.gau");
        const InspectReport report = inspect_module(module.string());
        ASSERT_FALSE(report.problems.empty()) << report.text;
        EXPECT_NE(report.text.find(row.says), std::string::npos) << report.text;
        const Outcome o =
            run_bounded({"render", module.string(), "-o", (scratch_dir() / "far.png").string()}, rlim_t{2} << 30, 60s);
        EXPECT_EQ(o.code, cli::kModuleFault) << o.err;
        EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
    }
    // Within the bound it is drawn, as far out as it stands.
    const fs::path near = far_background_module(1000, 900, "near-background.gau");
    EXPECT_TRUE(inspect_module(near.string()).problems.empty());
    const Outcome o =
        run_bounded({"render", near.string(), "-o", (scratch_dir() / "near.png").string()}, rlim_t{2} << 30, 60s);
    EXPECT_EQ(o.code, cli::kOk) << o.err;
}

}  // namespace
}  // namespace rig::testing
