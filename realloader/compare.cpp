/*
 * Splits each run's output into lines grouped by case name, then compares the two groups of each
 * case by position. Cases are reported in the left run's order, followed by those only the right
 * run has. Faults are counted apart from differences, so a fault both runs print alike still makes
 * the comparison fail.
 */
#include "compare.hpp"

#include <algorithm>
#include <map>

#include "cases.hpp"

namespace observations {

namespace {

struct Run {
    std::vector<std::string> order;                         // case names, first appearance
    // The map sorts by name, so order is kept beside it to report cases as they first appeared.
    std::map<std::string, std::vector<std::string>> lines;  // case -> its lines
    size_t count = 0;
};

Run split(std::string_view text) {
    Run run;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string line(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Drops the carriage return so that output with CRLF line ends compares equal to output
        // with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind(cases::kProbePrefix, 0) == 0) continue;
        const std::string name = line.substr(0, line.find(' '));
        // Copying the name out first matters, because line is moved into the list below.
        auto [it, fresh] = run.lines.try_emplace(name);
        if (fresh) run.order.push_back(name);
        it->second.push_back(std::move(line));
        ++run.count;
    }
    return run;
}

bool is_fault(const std::string& line) { return line.find(": FAULT") != std::string::npos; }

}  // namespace

Comparison compare(std::string_view left_name, std::string_view left_text, std::string_view right_name,
                   std::string_view right_text) {
    const Run left = split(left_text), right = split(right_text);
    Comparison c;
    c.observations = left.count;
    std::vector<std::string> names = left.order;
    for (const auto& n : right.order)
        if (!left.lines.count(n)) names.push_back(n);
    c.cases = static_cast<int>(names.size());
    // Stands in for a case one run lacks. It must outlive the loop body's references a and b,
    // which bind to it without copying.
    const std::vector<std::string> none;
    const std::string l(left_name), r(right_name);
    const size_t width = std::max(l.size(), r.size());
    auto label = [&](const std::string& s) { return "  " + s + std::string(width - s.size(), ' ') + " | "; };
    for (const auto& name : names) {
        const auto li = left.lines.find(name), ri = right.lines.find(name);
        const auto& a = li == left.lines.end() ? none : li->second;
        const auto& b = ri == right.lines.end() ? none : ri->second;
        // Each name comes from at least one run, so a and b are never both none and the address
        // test below can tell the sides apart.
        for (const auto* side : {&a, &b})
            for (const auto& line : *side)
                if (is_fault(line)) {
                    ++c.faults;
                    // The + 2 skips the colon and blank, so the report quotes from FAULT onwards.
                    c.report.push_back("case " + name + ": " + (side == &a ? l : r) + " reports " +
                                       line.substr(line.find(": FAULT") + 2));
                }
        int shown = 0, differ = 0;
        const size_t n = std::max(a.size(), b.size());
        // Lines pair by index with no realignment: one line missing early shifts the rest, and
        // each shifted pair that differs counts.
        for (size_t i = 0; i < n; ++i) {
            const std::string* x = i < a.size() ? &a[i] : nullptr;
            const std::string* y = i < b.size() ? &b[i] : nullptr;
            if (x && y && *x == *y) continue;
            ++differ;
            // shown counts past 3 although printing stops there: with five differing lines, three
            // are printed and the closing note says 2 more.
            if (shown++ < 3) {
                if (shown == 1)
                    c.report.push_back("case " + name + ": differs from its observation " + std::to_string(i + 1));
                c.report.push_back(label(l) + (x ? *x : "(no line)"));
                c.report.push_back(label(r) + (y ? *y : "(no line)"));
            }
        }
        if (shown > 3) c.report.push_back("  ... " + std::to_string(differ - 3) + " more differing lines in this case");
        c.differences += differ;
    }
    return c;
}

}  // namespace observations
