// Compares two runs of the case table, observation line by observation line,
// case by case, and counts the broken rules either run reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace observations {

struct Comparison {
    int cases = 0;                    // cases seen on either side
    size_t observations = 0;          // lines of the left run (the CPU probe line is not one)
    int differences = 0;              // lines that differ, over all cases
    int faults = 0;                   // FAULT lines on either side
    std::vector<std::string> report;  // what a person reads: each difference and fault with its case
    bool same() const { return differences == 0 && faults == 0; }
};

// `left` and `right` are whole outputs; the names label their lines in the report.
// The CPU probe line says what each host's FPU does, not what a module does: it
// is information for the reader and takes no part in the comparison.
Comparison compare(std::string_view left_name, std::string_view left, std::string_view right_name,
                   std::string_view right);

}  // namespace observations
