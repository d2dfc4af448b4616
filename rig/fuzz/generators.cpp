// The value fuzzer's generators: a seeded random source and values from every class.
#include <limits>

#include "fuzz/driver.hpp"

namespace rig::fuzz {

// ---- generators -------------------------------------------------------------

namespace {
// Advances x through the reference by a fixed odd step, then mixes a copy of it, so repeated calls
// on one variable give a sequence.
uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// k must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined for
// a 64-bit value.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

// Spreads one seed over the four state words. xoshiro must not start with all words zero, since it
// would then return zero for ever. splitmix maps different counters to different outputs, so at
// most one of the four can be zero, even for seed 0.
Rng::Rng(uint64_t seed) {
    uint64_t x = seed;
    for (auto& v : s_) v = splitmix(x);
}

uint64_t Rng::next() {  // xoshiro256**
    // The result and t are both taken from s_[1] before the lines below change it. The order of
    // those updates is part of the algorithm; swapping any would change the sequence a seed
    // produces.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// Scales the upper 32 random bits by n and keeps the top of the product, giving 0 to n - 1 without
// a division. With n = 10, upper bits of 0x80000000 give 5. The product fits in 64 bits, and n = 0
// gives 0.
uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

namespace {


double near_threshold(Rng& rng, const std::vector<double>& extra) {
    const auto& common = common_thresholds();
    const size_t n = common.size() + extra.size();
    const size_t i = rng.below(static_cast<uint32_t>(n));
    // One index runs over both lists as if they were joined, so each threshold has the same chance
    // whether it is common or the gauge's own.
    double t = i < common.size() ? common[i] : extra[i - common.size()];
    if (rng.one_in(4)) t = -t;
    switch (rng.below(4)) {
        case 0: return t;
        case 1: return nudge(t, static_cast<int>(rng.below(9)) - 4);
        case 2: {
            static const double d[] = {0.5, 0.25, 0.1, 0.01, 0.001, 1e-6, 1e-9, 0.999, 0.9999999};
            const double step = d[rng.below(sizeof d / sizeof d[0])];
            return rng.one_in(2) ? t + step : t - step;
        }
        // An offset from -1.000 to +1.000 in steps of 0.001, so a threshold of 250 yields values
        // from 249 to 251.
        default: return t + (static_cast<double>(rng.below(2001)) - 1000.0) / 1000.0;
    }
}

double special(Rng& rng) {
    // Serves both as a bit to merge into a pattern and, in the power of 2 cases, as a plain yes or
    // no.
    const uint64_t sign = rng.one_in(2) ? kSignBit : 0;
    switch (rng.below(14)) {
        case 0: return from_bits(sign);                                                            // +-0
        case 1: return from_bits(sign | kExponent);                                                // +-inf
        case 2: return from_bits(sign | kExponent | kQuietBit | (rng.next() & (kMantissa >> 1)));  // quiet NaN
        case 3: {                                                                                  // signalling NaN
            uint64_t payload = rng.next() & (kMantissa >> 1);
            // With an empty mantissa this pattern would be an infinity, so the payload must have
            // at least one bit set.
            if (payload == 0) payload = 1;
            return from_bits(sign | kExponent | payload);
        }
        case 4: return from_bits(rng.one_in(2) ? 0x7FF8000000000000ull : 0xFFF8000000000000ull);  // default NaNs
        case 5: {                                                                                 // subnormal
            uint64_t m = rng.next() & kMantissa;
            // A zero mantissa would make this a zero, which case 0 already covers.
            if (m == 0) m = 1;
            return from_bits(sign | m);
        }
        case 6: return from_bits(sign | 1);                                                    // smallest subnormal
        case 7: return from_bits(sign | kMantissa);                                            // largest subnormal
        case 8: return from_bits(sign | 0x0010000000000000ull);                                // smallest normal
        case 9: return from_bits(sign | 0x7FEFFFFFFFFFFFFFull);                                // largest finite
        // Exponents run from 64 to 1023, the largest at which a power of 2 is still finite.
        case 10: return std::ldexp(sign ? -1.0 : 1.0, 64 + static_cast<int>(rng.below(960)));  // huge powers of 2
        // Exponents run from 0 down to -1074, so the smallest result is the smallest subnormal.
        case 11: return std::ldexp(sign ? -1.0 : 1.0, -static_cast<int>(rng.below(1075)));     // tiny powers of 2
        case 12: return from_bits(sign | 0x3FF0000000000000ull | (rng.next() & 0xF));          // 1.0 and just above
        default: return from_bits(sign | 0x3FEFFFFFFFFFFFFFull);                               // just below 1.0
    }
}

}  // namespace

// Out of twenty slots, seven give values near a threshold and four special ones, because rules
// tend to break there. Integers, random magnitudes and raw bit patterns get two each, and the last
// three are spread evenly over a plain range.
double any_f64(Rng& rng, const std::vector<double>& thresholds) {
    switch (rng.below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6: return near_threshold(rng, thresholds);
        case 7:
        case 8:
        case 9:
        case 10: return special(rng);
        case 11:
        case 12: {  // integers, and halves
            const double v = static_cast<double>(static_cast<int32_t>(rng.below(40001)) - 20000);
            return rng.one_in(3) ? v + 0.5 : v;
        }
        case 13:
        case 14: {  // any magnitude: random exponent and mantissa
            // The exponent field stops at 2046, since 2047 would mean infinity or NaN. Field 0 is
            // allowed and gives zeros and subnormals.
            const uint64_t exp = rng.below(2047);
            return from_bits((rng.next() & (kSignBit | kMantissa)) | (exp << 52));
        }
        case 15:
        case 16: return from_bits(rng.next());  // any bit pattern
        // The top 53 bits divided by 2^53 give a fraction from 0 up to but not including 1, which
        // is then stretched to -1000 up to but not including 1000.
        default: return (static_cast<double>(rng.next() >> 11) / 9007199254740992.0) * 2000.0 - 1000.0;
    }
}

uint32_t any_packed_word(Rng& rng) {
    // Packs four decimal digits, four bits each, with the first one drawn ending up highest: 1, 8,
    // 0, 0 becomes 0x1800. The upper 16 bits stay zero.
    auto digits = [&] {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 4) | rng.below(10);
        return w;
    };
    switch (rng.below(10)) {
        case 0:
        case 1:
        case 2: return static_cast<uint32_t>(rng.next());
        case 3:
        // Valid digits under random upper bits, for readers that must ignore the upper half when
        // they form the text.
        case 4: return digits() | (static_cast<uint32_t>(rng.next()) & 0xFFFF0000u);
        case 5:
        case 6: return digits();
        case 7:
        case 8: {  // one group above 9
            const uint32_t shift = 4 * rng.below(4);
            // Clears one group and puts 10 to 15 in its place, leaving the other three valid. With
            // shift 4 and the value 11, 0x1800 becomes 0x18B0.
            return (digits() & ~(0xFu << shift)) | ((10 + rng.below(6)) << shift);
        }
        default: {
            static const uint32_t edges[] = {0,       0x9999,      0xFFFF,      0xA000,      0x000A, 0x10000,
                                             0x12345, 0x80000000u, 0xFFFFFFFFu, 0x99999999u, 0x1800, 0x3699};
            return edges[rng.below(sizeof edges / sizeof edges[0])];
        }
    }
}

int32_t any_i32(Rng& rng) {
    // Values where the printed width changes, such as 999 and 1000, and values where a step of 10
    // meets the end of the range: INT32_MIN + 10 lands on the minimum, while INT32_MAX - 9 is the
    // lowest that wraps when 10 is added.
    static const int32_t edges[] = {0,
                                    -10,
                                    10,
                                    250,
                                    999,
                                    1000,
                                    -99,
                                    -100,
                                    -999,
                                    -1000,
                                    -1001,
                                    9990,
                                    9999,
                                    10000,
                                    10009,
                                    99999,
                                    INT32_MIN,
                                    INT32_MIN + 5,
                                    INT32_MIN + 10,
                                    INT32_MAX,
                                    INT32_MAX - 5,
                                    INT32_MAX - 9};
    switch (rng.below(4)) {
        case 0: return edges[rng.below(sizeof edges / sizeof edges[0])];
        case 1: {  // an edge moved by -10 to +10, wrapping around past either end of the range
            // The sum is formed in unsigned arithmetic because signed overflow would be undefined.
            // An edge of 1000 with offset 0 gives 990, and with offset 20 gives 1010.
            const uint32_t edge = static_cast<uint32_t>(edges[rng.below(sizeof edges / sizeof edges[0])]);
            const uint32_t offset = rng.below(21);
            return static_cast<int32_t>(edge + offset - 10u);
        }
        case 2: return static_cast<int32_t>(rng.below(24001)) - 12000;
        default: return static_cast<int32_t>(static_cast<uint32_t>(rng.next()));
    }
}

}  // namespace rig::fuzz
