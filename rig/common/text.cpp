/*
 * Turns numbers and raw bytes into text fit for messages, converts Windows-1252 to UTF-8 and finds
 * the name nearest to a mistyped word. The two quoting functions share one escaping loop, which
 * asks printable_utf8 how many non-ASCII bytes it may copy unchanged. No state is kept between
 * calls.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace rig {

std::string hex(uint64_t v, int digits) {
    // Room for 21 digits after "0x"; a 64-bit value needs at most 16.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buffer;
}

std::string shortest(double v) {
    char buffer[32];
    // to_chars writes no terminating NUL, so the string is built from the end pointer.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

namespace {

// The length of the UTF-8 sequence at `s` if it is whole, valid and printable
// (no C1 control), else 0.
size_t printable_utf8(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    size_t n = 0;
    uint32_t code = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only codes past
    // 0x10FFFF, so for these n stays 0.
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4, code = lead & 0x07;
    if (n == 0 || s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (b(i) & 0x3F);
    }
    // Indexed by n, the smallest code that needs n bytes: E0 80 80 decodes to 0, below 0x800, and
    // is refused as overlong. The test against 0xA0 drops C1 controls such as C2 85.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0) return 0;
    return n;
}

}  // namespace

namespace {

// quote() with `mark` 0 for none.
std::string escaped(std::string_view input, char mark, size_t limit) {
    // The cut may split a UTF-8 sequence; printable_utf8 then sees too few bytes and the remainder
    // comes out as \xNN.
    const std::string_view shown = input.substr(0, limit);
    std::string out;
    if (mark) out += mark;
    for (size_t i = 0; i < shown.size();) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (mark && (c == static_cast<unsigned char>(mark) || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (const size_t n = c >= 0x80 ? printable_utf8(shown.substr(i)) : 0) {
            out.append(shown.substr(i, n));
            i += n;
            continue;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
        ++i;
    }
    if (input.size() > shown.size()) out += "...";
    if (mark) out += mark;
    if (input.size() > shown.size()) out += " (" + std::to_string(input.size()) + " bytes)";
    return out;
}

}  // namespace

std::string quote(std::string_view input, char mark, size_t limit) { return escaped(input, mark, limit); }

std::string shown_text(std::string_view input, size_t limit) { return escaped(input, 0, limit); }

std::string from_windows_1252(std::string_view text) {
    // 0x80 to 0x9F; the rest of the upper half is Latin-1.
    static constexpr uint16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        // From 0xA0 up a byte is its own code point. 0x80 becomes 0x20AC, which takes the
        // three-byte branch and gives E2 82 AC.
        const uint32_t code = c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string printf_string(const char* fmt, ...) {
    // Longer results are cut to 511 characters.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

std::string suggestion(const std::string& word, const std::vector<std::string>& names) {
    // Edit distance with a single row: after step i, row[j] is the distance between the first i
    // characters of a and the first j of b. diagonal carries the previous row's value at j - 1,
    // which exchange saves before it is overwritten.
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<size_t> row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (size_t i = 1; i <= a.size(); ++i) {
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= b.size(); ++j)
                diagonal =
                    std::exchange(row[j], std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])}));
        }
        return row[b.size()];
    };
    const std::string* best = nullptr;
    size_t best_distance = 0;
    for (const std::string& n : names)
        if (const size_t d = distance(word, n); !best || d < best_distance) best = &n, best_distance = d;
    // Allows one edit per three characters of the candidate, and at least one: a name of 9 letters
    // may differ by 3, one of 4 letters by 1. On a tie the earliest name won above.
    if (!best || best_distance > std::max<size_t>(1, best->size() / 3)) return {};
    return " (did you mean \"" + *best + "\"?)";
}

}  // namespace rig
