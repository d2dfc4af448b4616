// The comparison that decides the real-loader check: one changed observation or
// one reported fault must fail it, and it must say which case. The observations
// are the rig's own run of the case table, so the planted faults sit among real
// lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cases.hpp"
#include "compare.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class Comparison : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("realloader-compare-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string cmd =
            std::string(RIG_CASES) + " " CASE_TABLE " " GAUGE_MODULE_DIR " 0x027F " + (dir_ / "rig.txt").string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        rig_ = read(dir_ / "rig.txt");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The rig's run with the first line containing `what` replaced by `by`.
    static std::string planted(const std::string& what, const std::string& by) {
        std::string text = rig_;
        const size_t at = text.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        text.replace(at, what.size(), by);
        return text;
    }

    static int run_compare(const std::string& left, const std::string& right) {
        write(dir_ / "left.txt", left);
        write(dir_ / "right.txt", right);
        const std::string cmd = std::string(COMPARE_OBSERVATIONS) + " real " + (dir_ / "left.txt").string() + " rig " +
                                (dir_ / "right.txt").string() + " > " + (dir_ / "report.txt").string();
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static inline fs::path dir_;
    static inline std::string rig_;
};

TEST_F(Comparison, TheRigsRunAgreesWithItselfAndReportsNoFault) {
    const auto c = observations::compare("real", rig_, "rig", rig_);
    EXPECT_TRUE(c.same());
    EXPECT_GT(c.cases, 10);
    EXPECT_GT(c.observations, 300u);
    EXPECT_EQ(c.faults, 0) << (c.report.empty() ? "" : c.report.front());
    EXPECT_EQ(run_compare(rig_, rig_), 0);
}

TEST_F(Comparison, OneChangedObservationFailsAndNamesItsCase) {
    // The course readout's text after the first frame.
    const std::string changed = planted("text \"045\"", "text \"046\"");
    const auto c = observations::compare("real", changed, "rig", rig_);
    EXPECT_FALSE(c.same());
    EXPECT_EQ(c.differences, 1);
    ASSERT_GE(c.report.size(), 3u);
    EXPECT_EQ(c.report[0].rfind("case korrin-readouts: differs from its observation ", 0), 0u) << c.report[0];
    EXPECT_NE(c.report[1].find("\"046\""), std::string::npos) << c.report[1];
    EXPECT_NE(c.report[2].find("\"045\""), std::string::npos) << c.report[2];
    EXPECT_EQ(run_compare(changed, rig_), 1);
    EXPECT_NE(read(dir_ / "report.txt").find("1 differences"), std::string::npos);
}

TEST_F(Comparison, ALineMissingOnOneSideFails) {
    const size_t cut = rig_.rfind('\n', rig_.size() - 2);
    const std::string shorter = rig_.substr(0, cut + 1);
    const auto c = observations::compare("real", rig_, "rig", shorter);
    EXPECT_EQ(c.differences, 1);
    EXPECT_EQ(run_compare(rig_, shorter), 1);
}

TEST_F(Comparison, AContractFaultFailsEvenWhenBothSidesReportIt) {
    const std::string fault =
        "korrin-lamps #2 frame: FAULT calling contract broken by icon callback of element 5: EBX changed\n";
    const std::string with_fault = planted("korrin-lamps #2 frame: call", fault + "korrin-lamps #2 frame: call");
    const auto one = observations::compare("real", with_fault, "rig", rig_);
    EXPECT_EQ(one.faults, 1);
    EXPECT_FALSE(one.same());
    bool named = false;
    for (const auto& line : one.report)
        named = named || line ==
                             "case korrin-lamps: real reports FAULT calling contract broken by icon callback of "
                             "element 5: EBX changed";
    EXPECT_TRUE(named);
    const auto both = observations::compare("real", with_fault, "rig", with_fault);
    EXPECT_EQ(both.differences, 0);
    EXPECT_EQ(both.faults, 2);
    EXPECT_FALSE(both.same());
    EXPECT_EQ(run_compare(with_fault, with_fault), 1);
}

// x87 hardware loads a 64-bit float exactly under any precision control; the
// virtual machine's emulated FPU does not (docs/real-loader.md). The rig must
// keep the hardware's behaviour, which its probe line states.
TEST_F(Comparison, TheRigLoadsA64BitFloatExactlyUnder24BitPrecision) {
    const std::string cmd =
        std::string(RIG_CASES) + " " CASE_TABLE " " GAUGE_MODULE_DIR " 0x007F " + (dir_ / "rig-24.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string text = read(dir_ / "rig-24.txt");
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "cpu #0 probe: FLD of 0x3ff0000000000001 under the case control word loads 0x3ff0000000000001 (exact)");
}

// An emulated FPU that rounds the probe's load (QEMU's under 24-bit precision)
// says so on its probe line; the modules no longer depend on it, so that line
// alone is no difference, and it is not counted as an observation.
TEST_F(Comparison, TheCpuProbeLineIsInformationNotAnObservation) {
    const std::string rounded = planted("0x3ff0000000000001 (exact)", "0x3ff0000000000000 (rounded)");
    const auto c = observations::compare("real", rounded, "rig", rig_);
    EXPECT_TRUE(c.same());
    EXPECT_EQ(c.observations, observations::compare("real", rig_, "rig", rig_).observations);
    EXPECT_EQ(std::count(rig_.begin(), rig_.end(), '\n'), static_cast<long>(c.observations) + 1);
    EXPECT_EQ(run_compare(rounded, rig_), 0);
}

// The faulting cases are what scripts/real-loader.sh holds the Win32 host to: each
// must end at its fault in the rig, the fault its one FAULT line and its last line,
// or the check would pass them without a fault to agree on.
TEST_F(Comparison, EveryFaultingCaseEndsAtItsFaultInTheRig) {
    std::vector<cases::Case> table;
    std::string error;
    ASSERT_TRUE(cases::parse(read(FAULT_CASE_TABLE), table, error)) << error;
    ASSERT_GE(table.size(), 3u);
    const std::string cmd = std::string(RIG_CASES) + " " FAULT_CASE_TABLE " " GAUGE_MODULE_DIR " 0x027F " +
                            (dir_ / "rig-faults.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string text = read(dir_ / "rig-faults.txt");
    for (const cases::Case& c : table) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(c.name + " #", 0) == 0) lines.push_back(line);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_NE(lines.back().find(": FAULT "), std::string::npos) << lines.back();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find(": FAULT") != std::string::npos; }),
                  1)
            << c.name;
        // Steps follow the fault: a host that went on past it would print lines the other does not.
        const std::string last_step = " #" + std::to_string(c.steps.size()) + " ";
        EXPECT_EQ(lines.back().find(last_step), std::string::npos) << lines.back();
    }
    const auto c = observations::compare("real", text, "rig", text);
    EXPECT_EQ(c.differences, 0);
    EXPECT_EQ(c.faults, 2 * static_cast<int>(table.size()));
}

TEST_F(Comparison, AnUnreadableRunIsAnErrorOfItsOwn) {
    const std::string cmd =
        std::string(COMPARE_OBSERVATIONS) + " real /nonexistent/real.txt rig /nonexistent/rig.txt 2>/dev/null";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
