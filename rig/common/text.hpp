// Small text helpers shared by the rig's messages and reports.
#pragma once

#include <cstdint>
#include <string>

namespace rig {

// "0x1A2B": upper-case hex digits, zero-padded to at least `digits`.
std::string hex(uint64_t v, int digits = 0);

// The shortest text that reads back as the same double ("0.1", "1e+300", "nan").
std::string shortest(double v);

// printf into a std::string (messages of at most a few hundred characters).
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rig
