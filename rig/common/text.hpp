// Small text helpers shared by the rig's messages and reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

// "0x1A2B": upper-case hex digits, zero-padded to at least `digits`.
std::string hex(uint64_t v, int digits = 0);

// The shortest text that reads back as the same double ("0.1", "1e+300", "nan").
std::string shortest(double v);

// Input echoed in a message, between `mark`s: bytes that are not printable
// (controls, NUL, bytes that are not UTF-8) as \xNN, `mark` and backslash
// escaped, and input longer than `limit` bytes cut with its length said:
// "abc\x00d", "aaaa..." (10485760 bytes). Every message that repeats what a
// user or a module gave uses it, so none prints raw binary or stops at a NUL.
std::string quote(std::string_view input, char mark = '"', size_t limit = 120);

// printf into a std::string (messages of at most a few hundred characters).
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// " (did you mean \"NAME\"?)" for the name of `names` nearest to `word`, when one is
// near enough to be a typo; empty otherwise.
std::string suggestion(const std::string& word, const std::vector<std::string>& names);

}  // namespace rig
