// Turning host values into integers and comparing them, the same way in every
// gauge, with no undefined behaviour for NaN or huge values.
#pragma once

#include "gauge_records.hpp"

namespace gauge {

// Truncate toward zero to 64 bits and keep the low 32 as a signed word.
// NaN and values outside the 64-bit range give 0.
inline i32 truncate_to_i32(double v) {
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
    const long long whole = static_cast<long long>(v);
    return static_cast<i32>(static_cast<u32>(static_cast<unsigned long long>(whole)));
}

// The low 32 bits of the truncated value, read unsigned.
inline u32 truncate_to_u32(double v) { return static_cast<u32>(truncate_to_i32(v)); }

// True when the 8 bytes of `v` are those of `pattern`: no tolerance, and
// neither -0.0 nor a NaN compares equal to anything else.
inline bool same_bits(double v, double pattern) {
    unsigned long long a, b;
    __builtin_memcpy(&a, &v, sizeof a);
    __builtin_memcpy(&b, &pattern, sizeof b);
    return a == b;
}

// The first 4 bytes of a variable's value, for tokens that hold a packed word.
inline u32 packed_word(const VarRecord& record) {
    u32 word;
    __builtin_memcpy(&word, &record.value, sizeof word);
    return word;
}

}  // namespace gauge
