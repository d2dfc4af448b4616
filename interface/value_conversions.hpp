// Turning host values into integers and comparing them, the same way in every
// gauge, with no undefined behaviour for NaN or huge values.
//
// All of it works on the 64 bits of the value with integer instructions: no
// x87 control word the host may leave changes the answer, and no exception
// flag is raised (an x87 load alone flags a denormal or a signalling NaN).
#pragma once

#include "gauge_records.hpp"

namespace gauge {

using u64 = unsigned long long;
using i64 = long long;

// A double argument as it lies on the stack, at a 4-byte boundary. Declared
// so, it is read where the caller put it; a plain double whose bits are taken
// would first be copied to an 8-byte aligned slot through the x87 (which
// flags and quiets a signalling NaN).
using StackDouble = double __attribute__((aligned(4)));

inline u64 bits_of(double v) {
    u64 b;
    __builtin_memcpy(&b, &v, sizeof b);
    return b;
}

// Truncate toward zero to 64 bits and keep the low 32 as a signed word.
// NaN and values outside the 64-bit range give 0.
inline i32 truncate_bits_to_i32(u64 bits) {
    const u32 high = static_cast<u32>(bits >> 32);
    const u32 exponent = (high >> 20) & 0x7FF;
    // Below 1 in magnitude the integer part is 0; from 2^63 on (infinities and
    // NaN included) the value is out of range, which also gives 0 (and -2^63,
    // the one value in range there, has 0 as its low 32 bits).
    if (exponent < 1023 || exponent > 1085) return 0;
    const u64 mantissa = (bits & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull;
    const int shift = static_cast<int>(exponent) - 1075;  // |v| = mantissa * 2^shift
    const u32 low = shift >= 0 ? static_cast<u32>(mantissa) << shift : static_cast<u32>(mantissa >> -shift);
    return static_cast<i32>(static_cast<i32>(high) < 0 ? 0u - low : low);
}
inline i32 truncate_to_i32(double v) { return truncate_bits_to_i32(bits_of(v)); }

// Kept out of line so that the common case below needs no registers saved.
[[gnu::noinline]] inline bool truncates_to_one_slowly(u64 bits) { return truncate_bits_to_i32(bits) == 1; }

// truncate_to_i32(v) == 1, the lamps' test, mostly without the shifts: below
// 2^31 in magnitude only [1, 2) truncates to 1, and that is one range of the
// high word. Larger values may wrap around to 1 in the low 32 bits.
inline bool truncates_to_one(double v) {
    const u64 bits = bits_of(v);
    const u32 high = static_cast<u32>(bits >> 32);
    if (high - 0x3FF00000u < 0x00100000u) return true;
    if (((high >> 20) & 0x7FF) < 1023 + 31) return false;
    return truncates_to_one_slowly(bits);
}

// truncate_to_i32(v) for 1 <= v < 2^21, in a few instructions: the integer
// part lies wholly in the high word of the value.
inline i32 truncate_small(double v) {
    const u32 high = static_cast<u32>(bits_of(v) >> 32);
    return static_cast<i32>(((high & 0x000FFFFF) | 0x00100000) >> (1043 - (high >> 20)));
}

// The low 32 bits of the truncated value, read unsigned.
inline u32 truncate_to_u32(double v) { return static_cast<u32>(truncate_to_i32(v)); }

// True when the 8 bytes of `v` are those of `pattern`: no tolerance, and
// neither -0.0 nor a NaN compares equal to anything else.
inline bool same_bits(double v, double pattern) { return bits_of(v) == bits_of(pattern); }

// v == 0.0 as the x87 compares it: both zeros, nothing else.
inline bool is_zero(double v) { return (bits_of(v) << 1) == 0; }

// v >= limit for a limit that is a positive, finite double: the bit patterns
// of non-negative doubles order as their values, negative ones (sign bit set)
// read as negative integers, and NaN lies above infinity.
inline bool at_least(double v, double limit) {
    const i64 b = static_cast<i64>(bits_of(v));
    return b >= static_cast<i64>(bits_of(limit)) && b <= 0x7FF0000000000000ll;
}

// v < limit for a non-negative v (NaN excluded) and a positive, finite limit.
inline bool below(double v, double limit) { return bits_of(v) < bits_of(limit); }

// The first 4 bytes of a variable's value, for tokens that hold a packed word.
inline u32 packed_word(const VarRecord& record) {
    u32 word;
    __builtin_memcpy(&word, &record.value, sizeof word);
    return word;
}

}  // namespace gauge
