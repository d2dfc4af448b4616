// No input breaks a module or the rig: generated values under the write watch,
// hostile files through inspect, other load bases, era fitness.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "cli/cli.hpp"
#include "fuzz/fuzz.hpp"
#include "gauge_fixture.hpp"
#include "inspect/inspect.hpp"

namespace rig::testing {
namespace {

namespace L = layout;
namespace fs = std::filesystem;


// ---- the value fuzzer, bounded -----------------------------------------------

TEST(RobustFuzz, EveryModuleKeepsItsRulesUnderGeneratedInputs) {
    struct Row {
        const char* module;
        const char* gauge;
        std::vector<std::string> kinds;  // steps the run must have taken
    } rows[] = {
        {"korrin", "korrin", {"readout", "label", "lamp", "update", "action", "click"}},
        {"tesmar", "tesmar", {"readout", "update", "click"}},
        {"pavlet", "Quillon", {"readout", "update", "action", "run of actions", "jump", "click"}},
        {"ombrel", "VESKAR", {"pointer", "cover", "update", "click"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.module);
        fuzz::Options options;
        options.calls = 20000;
        options.seed = 20260101;
        const fuzz::Report r = fuzz::fuzz_module(module_path(row.module), options);
        EXPECT_EQ(r.gauge, row.gauge);
        EXPECT_GE(r.calls, options.calls);
        for (const fuzz::Violation& v : r.violations)
            ADD_FAILURE() << "step " << v.step << ": " << v.what << "\n  " << v.input;
        for (const std::string& kind : row.kinds) EXPECT_GT(r.steps_by_kind.count(kind), 0u) << kind;
    }
}

// A module with one stored field made wrong: the fuzzer must find it.
TEST(RobustFuzz, FindsAModuleThatBreaksARule) {
    struct Row {
        const char* module;
        int element;
        uint32_t offset, value;
        const char* why;
    } rows[] = {
        {"tesmar", 1, L::kStringMaxChars, 5, "\"1dd.dd\" no longer fits the text buffer"},
        {"pavlet", 1, L::kStringMaxChars, 6, "\"   %4d\" no longer fits the text buffer"},
        {"korrin", 1, L::kStringSources + L::kVarToken, 46, "the course readout reads another token"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> bytes = module_bytes(row.module);
        {
            auto host = load(row.module);
            host->install(0);
            const uint32_t rva = host->elements().at(row.element).address + row.offset - host->base();
            const Section* s = host->image().section_for_rva(rva);
            ASSERT_NE(s, nullptr);
            std::memcpy(&bytes.at(s->raw_offset + rva - s->rva), &row.value, 4);
        }
        const fs::path path = scratch_dir() / (std::string("broken-") + row.module + ".gau");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fuzz::Options options;
        options.calls = 20000;
        options.max_violations = 3;
        EXPECT_FALSE(fuzz::fuzz_module(path.string(), options).violations.empty());
    }
}

TEST(RobustFuzz, GeneratorReachesEveryClassOfValue) {
    fuzz::Rng rng(5);
    const std::vector<double> extra = {250.0};
    bool quiet_nan = false, signalling_nan = false, pos_zero = false, neg_zero = false, pos_inf = false,
         neg_inf = false, subnormal = false, huge = false, at_2000 = false, next_to_2000 = false, at_2_63 = false,
         at_250 = false;
    for (int i = 0; i < 200000; ++i) {
        const double v = fuzz::any_f64(rng, extra);
        const uint64_t b = bits(v);
        if (std::isnan(v)) (b & 0x0008000000000000ull ? quiet_nan : signalling_nan) = true;
        if (b == 0) pos_zero = true;
        if (b == 0x8000000000000000ull) neg_zero = true;
        if (v == INFINITY) pos_inf = true;
        if (v == -INFINITY) neg_inf = true;
        if (std::fpclassify(v) == FP_SUBNORMAL) subnormal = true;
        if (std::isfinite(v) && std::fabs(v) > 1e300) huge = true;
        if (v == 2000.0) at_2000 = true;
        if (v == std::nextafter(2000.0, 0.0) || v == std::nextafter(2000.0, 3000.0)) next_to_2000 = true;
        if (v == 9223372036854775808.0) at_2_63 = true;
        if (v == 250.0) at_250 = true;
    }
    EXPECT_TRUE(quiet_nan && signalling_nan && pos_zero && neg_zero && pos_inf && neg_inf && subnormal && huge);
    EXPECT_TRUE(at_2000 && next_to_2000 && at_2_63 && at_250);

    bool valid = false, above_9 = false, high_bits = false;
    for (int i = 0; i < 10000; ++i) {
        const uint32_t w = fuzz::any_packed_word(rng);
        bool digits = true;
        for (int k = 0; k < 16; k += 4) digits &= ((w >> k) & 0xF) < 10;
        (digits ? valid : above_9) = true;
        high_bits |= (w >> 16) != 0;
    }
    EXPECT_TRUE(valid && above_9 && high_bits);
}

// An integer near an end of the range, moved past it, wraps around to the
// other end. The values a seed gives stay the same from build to build, so a
// reported step replays: seed 7's first draws that wrap, past either end.
TEST(RobustFuzz, IntegersMovedPastAnEndOfTheRangeWrapAround) {
    const std::map<int, int32_t> wrapped = {
        {67, INT32_MIN + 6}, {79, INT32_MAX - 3},  {105, INT32_MIN}, {127, INT32_MIN + 1},
        {165, INT32_MAX},    {225, INT32_MIN + 4}, {304, INT32_MIN}, {473, INT32_MAX},
    };
    fuzz::Rng rng(7);
    for (int i = 0; i <= wrapped.rbegin()->first; ++i) {
        const int32_t v = fuzz::any_i32(rng);
        if (const auto it = wrapped.find(i); it != wrapped.end()) EXPECT_EQ(v, it->second) << "draw " << i;
    }
}

TEST(RobustFuzz, CommandReportsCallsAndExitsZeroWhenClean) {
    std::ostringstream out, err;
    EXPECT_EQ(cli::run({"fuzz", "--calls", "2000", "--seed", "3", module_path("ombrel")}, out, err), cli::kOk)
        << out.str();
    EXPECT_NE(out.str().find("0 violations"), std::string::npos) << out.str();
    EXPECT_EQ(cli::run({"fuzz", "--calls", "x", module_path("ombrel")}, out, err), cli::kUsage);
    EXPECT_EQ(cli::run({"fuzz"}, out, err), cli::kUsage);
}

// ---- hostile files ---------------------------------------------------------------

// Every file the PE fuzzer found a fault with, and hand-made ones: each is a
// clear error, never a crash or an exception out of inspect.
TEST(RobustRegressions, EveryFileIsAClearErrorFromInspect) {
    // What the report must say, for the files where the fault was in the report itself.
    const std::map<std::string, std::string> says = {
        {"gauge-name-unmapped.gau", "! the gauge name: unterminated string"},
        {"region-box-past-int-range.gau", "y 1224736834-2875282613\n"},
        {"size-of-image-past-sections.gau", "mouse region list at 0x200027C0, record 3: unknown kind"},
        {"max-chars-wraps-buffer-size.gau", "max_chars 4294967295 is more than a host text buffer holds"},
        {"import-table-in-code.gau", "ImportTable at 0x20001010 lies in section .text, which is read-only"},
        {"relocations-removed.gau", "the module has no base relocations"},
    };
    const fs::path dir = fs::path(TEST_DATA_DIR) / "regressions";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() != ".md") files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const InspectReport report = inspect_module(file.string());
        EXPECT_FALSE(report.problems.empty()) << report.text;
        for (const std::string& p : report.problems) EXPECT_FALSE(p.empty());
        if (says.count(file.filename().string()))
            EXPECT_NE(report.text.find(says.at(file.filename().string())), std::string::npos) << report.text;
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"inspect", file.string()}, out, err), cli::kModuleFault);
        EXPECT_FALSE(out.str().empty() && err.str().empty());
    }
}

// The files whose fault stops a gauge from running at all: frame says the same as inspect.
TEST(RobustRegressions, FrameNamesTheFieldThatStopsTheGauge) {
    const std::map<std::string, std::string> says = {
        {"max-chars-wraps-buffer-size.gau", "string element at 0x20002110: max_chars 4294967295"},
        {"import-table-in-code.gau", "ImportTable at 0x20001010 lies in section .text, which is read-only"},
        {"relocations-removed.gau", "no base relocations (its relocation directory is empty), so it cannot move"},
    };
    for (const auto& [name, phrase] : says) {
        SCOPED_TRACE(name);
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"frame", (fs::path(TEST_DATA_DIR) / "regressions" / name).string()}, out, err),
                  cli::kModuleFault);
        EXPECT_NE(err.str().find(phrase), std::string::npos) << err.str();
    }
}

// Modules built to do to the rig what no gauge may (tests/data/hostile): each
// ends in a fault that names the rule, through frame and through inspect,
// rather than in a clean run, a hang or a run that eats memory.
TEST(RobustHostile, EveryHostileModuleIsAFaultThatNamesTheRule) {
    const std::map<std::string, std::string> says = {
        {"write-loop.gau", "runaway call: more than 65536 writes to watched memory in icon callback of element 2"},
        {"event-loop.gau", "runaway call: more than 1024 host service calls in update (the last to host_send_event)"},
        {"ebx-check-slot.gau",
         "write to read-only memory at 0x7ff01020 (4 bytes, eip 0x20001005 (RVA 0x1005)) in update: the rig's call "
         "slots"},
        {"var-init-on-rig-code.gau",
         "host_var_init was given a variable record at 0x7FF00000, which does not lie in the module's writable data"},
        {"var-init-in-service-table.gau",
         "host_var_init was given a variable record at 0x10000000, which does not lie in the module's writable data"},
        {"wsprintf-into-stubs.gau", "wsprintfA was given 0x7FF04000, which is no host text buffer"},
        // Its text buffers fill the host's text memory, so that text from the last one's last character runs past it.
        {"wsprintf-past-text-memory.gau",
         "wsprintfA's text of 100 characters at 0x100FFFD4 runs out of the host's text buffers into memory the module "
         "may not write"},
    };
    for (const auto& [name, phrase] : says) {
        SCOPED_TRACE(name);
        const std::string path = (fs::path(TEST_DATA_DIR) / "hostile" / name).string();
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"frame", path}, out, err), cli::kModuleFault);
        EXPECT_NE(err.str().find(phrase), std::string::npos) << err.str();
        const InspectReport report = inspect_module(path);
        EXPECT_NE(report.text.find(phrase), std::string::npos) << report.text;
        EXPECT_EQ(report.text.find("All checks pass"), std::string::npos);
    }
}

TEST(RobustRegressions, BytesInMemoryAreCheckedLikeFiles) {
    std::vector<uint8_t> truncated = module_bytes("tesmar");
    truncated.resize(truncated.size() / 2);
    const std::vector<uint8_t> cases[] = {{}, {'M', 'Z'}, truncated};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        EXPECT_THROW(Host::load(bytes), LoadError);
        const InspectReport report = inspect_module_bytes(bytes, "input", 10000);
        EXPECT_FALSE(report.problems.empty()) << report.text;
    }
    // A clean module is clean from memory too, at a small instruction budget.
    EXPECT_TRUE(inspect_module_bytes(module_bytes("korrin"), "korrin", 10000).problems.empty());
}

// A host kills and installs a gauge whenever it rebuilds the panel; its own
// memory for the gauge's elements must not run out.
TEST(RobustLifecycle, KillAndInstallAgainAndAgain) {
    auto host = load("korrin");
    host->first_frame();
    const std::vector<ElementState> first = host->elements();
    for (int i = 0; i < 10000; ++i) {
        host->kill();
        host->install(0);
        host->clear_logs();
    }
    host->initialize();
    host->set(45, 123.0);
    host->update();
    ASSERT_EQ(host->elements().size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(host->elements()[i].text_buffer, first[i].text_buffer) << i;
    EXPECT_EQ(host->elements()[1].text, "123");
}

// ---- three load bases ---------------------------------------------------------------

// One fixed scenario, written down with every address of the module as an
// offset from the load base.
std::vector<std::string> scenario(const std::string& module, uint32_t base) {
    auto host = load(module, {.base = base});
    EXPECT_EQ(host->base(), base);
    const uint32_t end = base + host->image().size_of_image;
    auto rel = [&](uint32_t v) { return v >= base && v < end ? "base+" + hex(v - base) : hex(v); };
    std::vector<std::string> log;
    auto calls = [&] {
        for (const ServiceCall& c : host->calls()) {
            std::string line = "  " + std::string(c.name());
            for (uint32_t a : c.args) line += " " + rel(a);
            log.push_back(line);
        }
        for (const SentEvent& e : host->events())
            log.push_back("  event " + std::to_string(e.event_id) + " " + std::to_string(e.value) +
                          (e.by_host ? " host" : ""));
        host->clear_logs();
    };
    auto elements = [&] {
        for (const ElementState& e : host->elements()) {
            std::ostringstream s;
            s << "  " << rel(e.address) << " kind " << e.kind << " flags "
              << hex(host->cpu().read_u32(e.address + L::kElemImageFlags)) << " text \"" << e.text << "\" colour "
              << hex(e.fore_color) << " result " << std::hex << bits(e.result) << " " << bits(e.x_result) << " dy "
              << bits(e.dy) << " callback " << rel(e.callback);
            log.push_back(s.str());
        }
    };
    log.push_back("linkage " + rel(host->linkage()) + " imports " + rel(host->import_table()) + " header " +
                  rel(host->gauge_header()) + " root " + rel(host->root()));
    host->first_frame();
    calls();
    const double values[] = {0.0, -0.0, 1.0, 1.5, 45.7, 250.0, 359.5, 1000.0, 2000.0, 1e300, -7.25, NAN, INFINITY};
    int n = 0;
    for (double v : values) {
        for (uint32_t token : {45u, 1u, 107u, 103u, 105u, 106u, 108u, 112u, 113u, 115u, 2u, 5u, 41u, 44u})
            host->set(token, v + token % 3);
        host->set(73, v * 100.0);
        host->set_word(23, 0x2345u + 0x1111u * static_cast<uint32_t>(n++));
        host->update();
        log.push_back("update with " + std::to_string(v));
        calls();
        elements();
    }
    for (const Region& r : host->regions()) {
        if (!r.clickable()) continue;
        for (auto [dx, dy] : {std::pair{0, 0}, {r.width - 1, r.height - 1}, {r.width / 2, r.height / 2}}) {
            const ClickResult c = host->click(r.x + dx, r.y + dy, r.mouse_mask);
            log.push_back(
                "click " + std::to_string(r.x + dx) + "," + std::to_string(r.y + dy) + " region " +
                (c.region ? std::to_string(c.region->index) : "none") + " action " +
                (c.action_called ? rel(c.region->action) + " -> " + std::to_string(c.action_result) : "none"));
            calls();
        }
        host->update();
        calls();
        elements();
    }
    host->generate(3);
    host->draw();
    host->kill();
    host->install(9);
    host->initialize();
    host->update();
    calls();
    elements();
    return log;
}

TEST(RobustBases, EveryModuleBehavesAlikeAtThreeBases) {
    for (const std::string& module : every_module()) {
        SCOPED_TRACE(module);
        const auto reference = scenario(module, 0x20000000);
        ASSERT_GT(reference.size(), 50u);
        for (uint32_t base : {0x30000000u, 0x5A010000u}) {
            SCOPED_TRACE(hex(base));
            const auto other = scenario(module, base);
            ASSERT_EQ(other.size(), reference.size());
            for (size_t i = 0; i < other.size(); ++i) ASSERT_EQ(other[i], reference[i]) << "line " << i;
        }
    }
}

// ---- era fitness ------------------------------------------------------------------

TEST(RobustInspect, EveryModuleWouldLoadInTheSimulatorsEra) {
    for (const std::string& module : every_module()) {
        SCOPED_TRACE(module);
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"inspect", module_path(module)}, out, err), cli::kOk) << out.str() << err.str();
        EXPECT_NE(out.str().find("Would Windows 95/98 and the simulator load it:\n  yes:"), std::string::npos)
            << out.str();
        EXPECT_NE(out.str().find("All checks pass."), std::string::npos);
    }
}

TEST(RobustInspect, PostPentiumInstructionsAreFlagged) {
    struct Row {
        std::vector<uint8_t> code;
        const char* mnemonic;  // empty: nothing may be flagged
    } rows[] = {
        {{0x0F, 0x44, 0xC1}, "cmove"},
        {{0xDB, 0xF1}, "fcomi"},
        {{0xDF, 0xE9}, "fucomip"},
        {{0xF3, 0x0F, 0x10, 0xC1}, "movss"},
        {{0xDD, 0x08}, "fisttp"},
        // The x87 state switch of the modules: fnstcw [esp]; fnstsw [esp+2]; fldcw [eax];
        // fnclex; fldcw [esp]; fnstenv [esp]; fldenv [esp]
        {{0xD9, 0x3C, 0x24, 0xDD, 0x7C, 0x24, 0x02, 0xD9, 0x28, 0xDB,
          0xE2, 0xD9, 0x2C, 0x24, 0xD9, 0x34, 0x24, 0xD9, 0x24, 0x24},
         ""},
        // push ebp; mov ebp, esp; fld qword [ebp+8]; fcomp qword [ebp+16]; fnstsw ax; sahf; jae +2;
        // fchs; mov eax, [ebp+8]; imul eax, ecx; cdq; idiv ecx; rep movsb; pop ebp; ret 16
        {{0x55, 0x89, 0xE5, 0xDD, 0x45, 0x08, 0xDC, 0x5D, 0x10, 0xDF, 0xE0, 0x9E, 0x73, 0x02, 0xD9, 0xE0,
          0x8B, 0x45, 0x08, 0x0F, 0xAF, 0xC1, 0x99, 0xF7, 0xF9, 0xF3, 0xA4, 0x5D, 0xC2, 0x10, 0x00},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mnemonic);
        // Between plain code, so that the finding is the instruction itself, at its address.
        std::vector<uint8_t> code = row.code;
        code.insert(code.begin(), 2, 0x90);
        code.push_back(0xC3);
        const auto found = find_post_pentium_instructions(code, 0x10001000);
        if (*row.mnemonic == 0) {
            EXPECT_TRUE(found.empty()) << found.front();
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].rfind("0x10001002 " + std::string(row.mnemonic), 0), 0u) << found[0];
        }
    }
}

}  // namespace
}  // namespace rig::testing
