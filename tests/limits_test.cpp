// docs/limits.md against the rig's own constants: every row's number is the
// constant it names, and every constant here has its row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "common/text.hpp"
#include "cpu/cpu.hpp"
#include "host/drawn_area.hpp"
#include "pe/pe_image.hpp"
#include "script/script.hpp"
#include "serve/http.hpp"
#include "values/values.hpp"

namespace rig {
namespace {

// The first two cells of each row of the table: limit -> value (commas dropped).
std::map<std::string, uint64_t> documented() {
    std::ifstream in(std::string(GAUGE_SOURCE_DIR) + "/docs/limits.md");
    std::map<std::string, uint64_t> rows;
    for (std::string line; std::getline(in, line);) {
        // A separator row such as |---|---| fails the first test, having no space after its bar,
        // and the heading row fails the second.
        if (line.rfind("| ", 0) != 0 || line.rfind("| Limit", 0) == 0) continue;
        // For "| script | 1,234 | x |", a is 8 and b is 16, so the name is the 6 characters from 2
        // and the number cell the 5 from 11. That stores "script" as 1234.
        const size_t a = line.find(" | "), b = line.find(" | ", a + 3);
        std::string number;
        for (const char c : line.substr(a + 3, b - a - 3))
            if (c != ',') number += c;
        // A cell that does not start with a number makes stoull throw, which fails the test. Of
        // two rows with the same name, the later one wins.
        rows[line.substr(2, a - 2)] = std::stoull(number);
    }
    return rows;
}

TEST(Limits, TheDocumentedTableIsTheRigsOwnConstants) {
    // The HTTP limits are read as the defaults of a freshly made Limits.
    const serve::http::Limits http;
    // Keys must match the table's first cell exactly, backticks included.
    const std::map<std::string, uint64_t> constants = {
        {"module file", kMaxImageSize},
        {"script line", script::kMaxLineBytes},
        {"script", script::kMaxScriptBytes},
        {"text repeated in a message", kShownTextLimit},
        {"picture side", kMaxDrawnSide},
        {"picture scale", static_cast<uint64_t>(values::kScale.high)},
        {"frames of one `update` or `ramp`", static_cast<uint64_t>(values::kFrameCount.high)},
        {"instructions in one call into a module", Cpu::kDefaultInstructionLimit},
        {"host service calls in one call into a module", Cpu::kMaxStubCalls},
        {"writes to watched memory in one call", Cpu::kMaxWatchedWrites},
        {"HTTP request head", http.head_bytes},
        {"HTTP header fields", http.header_fields},
        {"HTTP request body", http.body_bytes},
        {"HTTP request deadline", std::chrono::duration_cast<std::chrono::seconds>(http.request_deadline).count()},
        {"HTTP answer deadline", std::chrono::duration_cast<std::chrono::seconds>(http.write_deadline).count()},
        {"HTTP connections", http.connections},
    };
    // Comparing whole maps catches a wrong value, an undocumented constant and a row without a
    // constant alike. If the document cannot be opened, the left side is empty and this fails.
    EXPECT_EQ(documented(), constants);
}

}  // namespace
}  // namespace rig
