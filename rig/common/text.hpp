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

// The most bytes of any one piece of user or module text a message repeats:
// a message stays a line or two whatever it was given.
inline constexpr size_t kShownTextLimit = 256;

// Input echoed in a message, between `mark`s: bytes that are not printable
// (controls, NUL, bytes that are not UTF-8) as \xNN, `mark` and backslash
// escaped, and input longer than `limit` bytes cut with its length said:
// "abc\x00d", "aaaa..." (10485760 bytes). Every message that repeats what a
// user or a module gave uses it, so none prints raw binary or stops at a NUL.
std::string quote(std::string_view input, char mark = '"', size_t limit = kShownTextLimit);
// The same without the marks, for a path or name that stands on its own in a
// message ("cannot write PATH: ...").
std::string shown_text(std::string_view input, size_t limit = kShownTextLimit);

// A module's 8-bit text (names and strings in its records, in the host's
// code page, Windows-1252) as UTF-8, what Cairo, JSON and terminals take.
// Every byte maps to one character; the five bytes Windows-1252 leaves
// unassigned map to the C1 controls of the same number, as Windows does.
std::string from_windows_1252(std::string_view text);

// printf into a std::string (messages of at most a few hundred characters).
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// " (did you mean \"NAME\"?)" for the name of `names` nearest to `word`, when one is
// near enough to be a typo; empty otherwise.
std::string suggestion(const std::string& word, const std::vector<std::string>& names);

}  // namespace rig
