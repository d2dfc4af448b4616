// The fuzz command as users run it: the gauge-rig binary on several cores,
// its summary, the steps it reports run again alone, SIGINT and SIGTERM, bad
// arguments; and the write watch with the module state each gauge may change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;
namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
    int status = -1;  // as waitpid gives it
    std::string out, err;
};

// Runs the built gauge-rig with `args`; `watch` sees stderr as it grows and may
// act on the child (its pid), once it returns true it is not called again.
Ran run_rig(const std::vector<std::string>& args, const std::function<bool(pid_t, const std::string&)>& watch = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1), dup2(err[1], 2);
        close(out[0]), close(err[0]), close(out[1]), close(err[1]);
        std::vector<char*> argv{const_cast<char*>(GAUGE_RIG)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(GAUGE_RIG, argv.data());
        _exit(127);
    }
    close(out[1]), close(err[1]);
    Ran r;
    bool watching = static_cast<bool>(watch);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
            if (i == 1 && watching && watch(pid, r.err)) watching = false;
        }
    }
    waitpid(pid, &r.status, 0);
    return r;
}

// A run's JSON summary without its times, which differ from run to run.
json without_times(json j) {
    for (const char* key : {"seconds", "calls_per_second", "calls_per_second_a_job"}) j.erase(key);
    for (json& m : j["modules"]) m.erase("seconds");
    return j;
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b.at(at), 4);
    return v;
}
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b.at(at), &v, 4); }

// korrin with an update that counts its calls in a word of its own data: the
// update routine's address in the header points to a few instructions placed
// after the code (position-independent, as the module moves) that increment
// the word and go on to the real update. Written into `dir`.
fs::path korrin_counting_its_updates(const fs::path& dir) {
    std::vector<uint8_t> bytes = module_bytes("korrin");
    auto host = load("korrin");
    const PeImage& pe = host->image();
    const uint32_t table =
        u32(bytes, 0x3C) + 24 + (bytes.at(u32(bytes, 0x3C) + 20) | bytes.at(u32(bytes, 0x3C) + 21) << 8);
    auto header_of = [&](const std::string& name) {
        for (size_t i = 0; i < pe.sections.size(); ++i)
            if (pe.sections[i].name == name) return table + 40 * static_cast<uint32_t>(i);
        throw std::runtime_error("no section " + name);
    };
    auto file_offset = [&](uint32_t rva) {
        const Section* s = pe.section_for_rva(rva);
        if (!s) throw std::runtime_error("rva outside the sections");
        return s->raw_offset + rva - s->rva;
    };
    // .text and .data grow into their file padding: the code, and the counter.
    const uint32_t text = header_of(".text"), data = header_of(".data");
    const uint32_t code_rva = u32(bytes, text + 12) + ((u32(bytes, text + 8) + 3) & ~3u);
    const uint32_t counter_rva = u32(bytes, data + 12) + ((u32(bytes, data + 8) + 3) & ~3u);
    const uint32_t code_at = u32(bytes, text + 20) + code_rva - u32(bytes, text + 12);
    put_u32(bytes, text + 8, code_rva + 32 - u32(bytes, text + 12));
    put_u32(bytes, data + 8, counter_rva + 4 - u32(bytes, data + 12));
    const uint32_t field = file_offset(host->gauge_header() - host->base() + L::routine_offset(3));
    const uint32_t update_rva = host->cpu().read_u32(host->gauge_header() + L::routine_offset(3)) - host->base();
    put_u32(bytes, field, u32(bytes, field) - update_rva + code_rva);  // as stored: at the preferred base
    // call next; next: pop eax; inc dword [eax + counter - next]; jmp update
    const uint8_t code[] = {0xE8, 0, 0, 0, 0, 0x58, 0xFF, 0x80, 0, 0, 0, 0, 0xE9, 0, 0, 0, 0};
    std::memcpy(&bytes.at(code_at), code, sizeof code);
    put_u32(bytes, code_at + 8, counter_rva - (code_rva + 5));
    put_u32(bytes, code_at + 13, update_rva - (code_rva + 17));
    const fs::path path = dir / "korrin-counting.gau";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

class FuzzCommand : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("rig-fuzz-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

// Jobs with seeds of their own still make a run that repeats: the same
// summary twice, with every job's calls counted.
TEST_F(FuzzCommand, ARunOnSeveralJobsGivesTheSameSummaryTwice) {
    const std::vector<std::string> args = {"fuzz",
                                           "--jobs",
                                           "4",
                                           "--calls",
                                           "40000",
                                           "--seed",
                                           "77",
                                           "--json",
                                           module_path("korrin"),
                                           module_path("pavlet")};
    const Ran first = run_rig(args), second = run_rig(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    const json a = json::parse(first.out), b = json::parse(second.out);
    EXPECT_EQ(without_times(a), without_times(b));
    EXPECT_EQ(a["jobs"], 4);
    ASSERT_EQ(a["modules"].size(), 2u);
    for (const json& m : a["modules"]) {
        EXPECT_EQ(m["jobs"], 4);
        EXPECT_GE(m["calls"].get<uint64_t>(), 40000u);
    }
}

// A planted fault is found by every job; a step one job reports runs again
// alone, by the command the report gives, and is the run's last report.
TEST_F(FuzzCommand, AReportedStepRunsAgainAlone) {
    const std::string module = korrin_counting_its_updates(dir).string();
    const Ran run = run_rig({"fuzz", "--jobs", "3", "--calls", "30000", "--seed", "5", "--json", module});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.out << run.err;
    const json report = json::parse(run.out)["modules"].at(0);
    std::vector<json> of_job_2;
    for (const json& v : report["violations"])
        if (v["job"] == 2) of_job_2.push_back(v);
    ASSERT_GE(of_job_2.size(), 2u) << report.dump(1);
    const json& v = of_job_2[1];
    EXPECT_NE(v["what"].get<std::string>().find("update wrote to "), std::string::npos) << v["what"];
    EXPECT_NE(v["what"].get<std::string>().find("module data the gauge may not change"), std::string::npos)
        << v["what"];

    std::istringstream words(v["again"].get<std::string>());
    std::vector<std::string> again;
    for (std::string w; words >> w;) again.push_back(w);
    ASSERT_EQ(again.at(0), "gauge-rig");
    again.erase(again.begin());
    again.push_back("--json");
    const Ran alone = run_rig(again);
    ASSERT_TRUE(WIFEXITED(alone.status) && WEXITSTATUS(alone.status) == 1) << alone.out << alone.err;
    const json replayed = json::parse(alone.out)["modules"].at(0)["violations"];
    ASSERT_EQ(replayed.size(), 2u) << replayed.dump(1);
    for (const char* key : {"step", "seed", "input", "what"}) EXPECT_EQ(replayed[1][key], v[key]) << key;
    EXPECT_EQ(replayed[1]["job"], 0);
}

// A signal stops every job after its step under way; what was done until then
// is still summed up, with how to repeat the run and each reported input, and
// the exit code tells which signal it was.
TEST_F(FuzzCommand, ASignalEndsTheRunWithItsSummary) {
    const struct {
        int signal;
        const char* name;
        int exit_code;
    } rows[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Ran r = run_rig({"fuzz", "--jobs", "2", "--calls", "4000000000", "--seed", "9", module_path("tesmar")},
                              [&](pid_t pid, const std::string& err) {
                                  if (err.find("calls/s") == std::string::npos)
                                      return false;  // the first progress line
                                  kill(pid, row.signal);
                                  return true;
                              });
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), row.exit_code) << r.out << r.err;
        EXPECT_NE(r.out.find("seed 9, 0 violations"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("stopped by ") + row.name), std::string::npos) << r.out;
    }
}

TEST(FuzzArguments, BadArgumentsAndMissingFilesAreClearErrors) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string message;  // on stderr
    } rows[] = {
        {{"fuzz", "/nonexistent/gauge.gau"}, cli::kModuleFault, "/nonexistent/gauge.gau: cannot open"},
        {{"fuzz", "--calls", "0", module_path("ombrel")}, cli::kUsage, "--calls"},
        {{"fuzz", "--jobs", "0", module_path("ombrel")}, cli::kUsage, "--jobs"},
        {{"fuzz", "--jobs", "1025", module_path("ombrel")}, cli::kUsage, "1024"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.at(1));
        std::ostringstream out, err;
        EXPECT_EQ(cli::run(row.args, out, err), row.exit_code) << out.str() << err.str();
        EXPECT_NE(err.str().find(row.message), std::string::npos) << err.str();
        EXPECT_EQ(out.str().find("violation"), std::string::npos) << out.str();
    }
}

// Once the module state a gauge may change is named, every other write of the
// module's own code into its image is refused, a routine's too.
TEST(FuzzWriteWatch, WritesBeyondTheNamedStateAreRefusedInRoutinesToo) {
    const uint32_t code = 0x60000000;
    const struct {
        const char* module;
        int routine;
        std::function<uint32_t(Host&)> target;  // the word the stand-in writes before the real routine runs
        const char* phrase;
    } rows[] = {
        {"korrin", 3, [](Host& h) { return h.base() + h.image().sections.at(1).rva + 0x10; }, "update wrote to "},
        {"pavlet", 1, [](Host& h) { return h.elements().at(1).address + L::kStringForeColor; }, "install wrote to "},
        {"ombrel", 6, [](Host& h) { return h.elements().at(0).address + L::kElemImageFlags; }, "kill wrote to "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.module);
        auto host = load(row.module);
        host->first_frame();
        host->limit_module_writes({});
        const uint32_t field = host->gauge_header() + L::routine_offset(row.routine);
        const uint32_t real = host->cpu().read_u32(field), target = row.target(*host);
        // mov eax, [target]; mov [target], eax; mov eax, real; jmp eax: the word written with what it holds
        std::vector<uint8_t> bytes = {0xA1};
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(target >> (8 * i)));
        bytes.push_back(0xA3);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(target >> (8 * i)));
        bytes.push_back(0xB8);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(real >> (8 * i)));
        bytes.insert(bytes.end(), {0xFF, 0xE0});
        host->cpu().map(code, 0x1000, false, true);
        host->cpu().write(code, bytes);
        host->cpu().write_u32(field, code);
        std::string error;
        try {
            switch (row.routine) {
                case 1:
                    host->kill();
                    host->install(0);
                    break;
                case 3: host->update(); break;
                case 6: host->kill(); break;
            }
        } catch (const HostError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(std::string(row.phrase) + printf_string("0x%X", target)), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace rig::testing
