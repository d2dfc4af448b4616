// The host's wsprintfA: every conversion the modules use and the others a
// module could, widths, precision, and the limit of what one call writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/wsprintf.hpp"

namespace rig::testing {
namespace {

// A %s argument is 0x1000 plus an index into `strings`.
constexpr uint32_t kStringArg = 0x1000;

struct Formatted {
    std::string text;
    size_t args_taken;
};

Formatted format(const std::string& fmt, const std::vector<uint32_t>& args,
                 const std::vector<std::string>& strings = {}) {
    size_t next = 0;
    std::string text = format_wsprintf(
        fmt, [&] { return next < args.size() ? args[next++] : (++next, 0xDEADBEEF); },
        [&](uint32_t addr) { return strings.at(addr - kStringArg); });
    return {text, next};
}

TEST(Wsprintf, Conversions) {
    struct Row {
        const char* format;
        std::vector<uint32_t> args;
        std::vector<std::string> strings;
        std::string expected;
    };
    const Row rows[] = {
        // the modules' own formats
        {"%03d", {45}, {}, "045"},
        {"%03d", {360}, {}, "360"},
        {"%03d", {1234}, {}, "1234"},  // a width is a minimum
        {"%03d", {uint32_t(-5)}, {}, "-05"},
        {"%7s", {kStringArg}, {"COURSE "}, "COURSE "},
        {"%7s", {kStringArg}, {"HDG"}, "    HDG"},
        {"1%d%d.%d%d", {2, 3, 4, 5}, {}, "123.45"},
        {"   %4d", {981}, {}, "    981"},
        {"   %4d", {uint32_t(-12)}, {}, "    -12"},
        {"DH %3d", {250}, {}, "DH 250"},
        {"DH %3d", {uint32_t(-999)}, {}, "DH -999"},
        // signed and unsigned ends of the 32-bit word
        {"%d", {0x80000000u}, {}, "-2147483648"},
        {"%i", {0x7FFFFFFFu}, {}, "2147483647"},
        {"%u", {0xFFFFFFFFu}, {}, "4294967295"},
        {"%ld %hd", {7, 8}, {}, "7 8"},
        // hexadecimal
        {"%x %X", {0xBEEF, 0xBEEF}, {}, "beef BEEF"},
        {"%#x %#X %#x", {0xBEEF, 0xBEEF, 0}, {}, "0xbeef 0XBEEF 0"},
        {"%08X", {0xBEEF}, {}, "0000BEEF"},
        // flags
        {"%-5d|", {42}, {}, "42   |"},
        {"%+d %+d", {5, uint32_t(-5)}, {}, "+5 -5"},
        {"% d", {5}, {}, " 5"},
        {"%-7s|", {kStringArg}, {"HDG"}, "HDG    |"},
        // precision: digits for numbers, characters for strings
        {"%.3d", {7}, {}, "007"},
        {"%5.3d", {7}, {}, "  007"},
        {"%.3d", {uint32_t(-7)}, {}, "-007"},
        {"%.2s", {kStringArg}, {"COURSE"}, "CO"},
        {"%5.2s|", {kStringArg}, {"COURSE"}, "   CO|"},
        // characters and the percent sign
        {"%c%c", {'A', 0x142}, {}, "AB"},
        {"100%%", {}, {}, "100%"},
        {"%s", {kStringArg}, {""}, ""},
        {"tail %", {}, {}, "tail "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        const Formatted got = format(row.format, row.args, row.strings);
        EXPECT_EQ(got.text, row.expected);
        EXPECT_EQ(got.args_taken, row.args.size()) << "arguments taken";
    }
}

// One call writes at most the limit with its NUL, however long the text would be.
TEST(Wsprintf, OutputStopsAtTheLimit) {
    const size_t most = kWsprintfLimit - 1;
    const std::string long_text(3000, 'x');
    struct Row {
        const char* what;
        std::string format;
        std::vector<uint32_t> args;
        std::string expected;
    };
    const Row rows[] = {
        {"literal text", long_text, {}, std::string(most, 'x')},
        {"a long string argument", "%s", {kStringArg}, std::string(most, 'x')},
        {"a wide field", "ab%5000d", {1}, "ab" + std::string(most - 2, ' ')},
        {"a long precision", "%.5000d", {1}, std::string(most, '0')},
        {"a field that crosses the limit",
         std::string(most - 2, '-') + "%5d",
         {12345},
         std::string(most - 2, '-') + "12"},
        {"the last character", std::string(most - 1, '-') + "%d", {42}, std::string(most - 1, '-') + "4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(format(row.format, row.args, {long_text}).text, row.expected);
    }
}

}  // namespace
}  // namespace rig::testing
