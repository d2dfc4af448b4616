/*
 * Runs a gauge module in two emulated hosts side by side, feeds both the same random steps and
 * records every broken rule or difference as a violation. One host draws a new x87 control word
 * for each guest call while the other keeps the word it was given, so a result that depends on
 * precision or rounding shows up as a mismatch. A driver chosen by gauge name finds the addresses
 * it needs in discover(), then makes one random step at a time and checks it against a model of
 * that gauge. The two sides stay comparable because their generators start from one state and
 * every random choice of a step comes from them. The main loop steps both sides, compares what a
 * host can observe, and reloads both after a violation so that no later step starts from a broken
 * state.
 */
#include "fuzz/fuzz.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>

#include "host/host.hpp"
#include "host/layout.hpp"
#include "common/text.hpp"

namespace rig::fuzz {

namespace L = layout;

namespace {

// ---- small helpers ----------------------------------------------------------

uint64_t bits(double v) {
    // Copying the bytes gives the exact pattern without breaking the aliasing rules. Checks
    // compare these bits rather than the doubles, because == would call 0.0 and -0.0 equal and
    // would call a NaN different from itself.
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}

// The top bit of the 52-bit mantissa. It is set in a quiet NaN and clear in a signalling one, so
// or-ing it in gives what an x87 load makes of a signalling NaN.
constexpr uint64_t kQuietBit = 0x0008000000000000ull;
constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kExponent = 0x7FF0000000000000ull;
constexpr uint64_t kMantissa = 0x000FFFFFFFFFFFFFull;


// "0x3FF0000000000000 (1)": the exact bits and a readable value.
std::string show(double v) { return printf_string("0x%016" PRIX64 " (%.17g)", bits(v), v); }

// Conversion to an integer as the gauges do it: truncate toward zero to 64
// bits, keep the low 32; NaN and values outside the 64-bit range give 0.
int32_t truncate_to_i32(double v) {
    // The test is written as a negation so that NaN, which fails both comparisons, also returns 0.
    // The lower bound, -2^63, is itself allowed and the upper, 2^63, is not; a cast from outside
    // that range would be undefined.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
    // Going through the unsigned types drops the high half without a signed overflow: 4294967301.0
    // is 2^32 + 5 and gives 5, 2147483648.0 gives INT32_MIN, and -1.9 gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v))));
}

// A value handed back unchanged through the x87 stack: the same bits, except
// that loading a signalling NaN makes it quiet.
bool passed_through(double in, double out) {
    // Sign and payload of a NaN must survive: 0x7FF0000000000001 may come back as itself or as
    // 0x7FF8000000000001, and as nothing else. For a number only identical bits pass, so 0.0
    // returned for -0.0 is a failure.
    const uint64_t a = bits(in), b = bits(out);
    return a == b || (std::isnan(in) && b == (a | kQuietBit));
}

// A broken rule of the gauge (as opposed to a HostError or EmulationError).
struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The message is built by the caller before the test is made, even when the rule holds, so its
// expression must be valid in both cases. The first failure throws and ends the step, and
// Twin::step() turns the exception into the step's error text.
void expect(bool ok, const std::string& what) {
    if (!ok) throw Broken(what);
}

std::string printable(const std::string& s) {
    // Bytes outside 0x20 to 0x7E become \xNN, so control characters in a gauge's text cannot
    // disturb the report. The loop variable is unsigned so that bytes from 0x80 up compare and
    // print as positive numbers.
    std::string q = "\"";
    for (unsigned char c : s) q += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : printf_string("\\x%02X", c);
    return q + "\"";
}

// The thresholds every gauge is fed near, on top of its own.
const std::vector<double>& common_thresholds() {
    // The last five entries, from 2147483648.0 on, are where conversions to integers wrap or run
    // out of range: 2^31, 2^32, 2^32 + 5, 2^63 and 2^64. Negative counterparts are not listed
    // because near_threshold() flips the sign itself.
    static const std::vector<double> t = {0.0,          1.0,          2.0,          5.0,          10.0,
                                          100.0,        250.0,        359.0,        360.0,        999.0,
                                          1000.0,       2000.0,       9999.0,       10000.0,      2147483648.0,
                                          4294967296.0, 4294967301.0, 9223372036854775808.0, 18446744073709551616.0};
    return t;
}

}  // namespace

// ---- generators -------------------------------------------------------------

namespace {
uint64_t splitmix(uint64_t& x) {
    // The state moves on by an odd constant at each call and the rest only mixes a copy of it. The
    // caller's variable is changed, which is why repeated calls on the same x give different
    // words.
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// The count k must lie between 1 and 63, since a shift by 64 is undefined; the callers pass 7 and
// 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Rng::Rng(uint64_t seed) {
    // The generator would stay at zero for good if its whole state were zero. The mixing maps
    // distinct inputs to distinct words, so at most one of the words filled here is zero, and even
    // a seed of 0 gives a usable start.
    uint64_t x = seed;
    for (auto& v : s_) v = splitmix(x);
}

uint64_t Rng::next() {  // xoshiro256**
    // The result and t are both taken from s_[1] before it changes, and each xor below uses words
    // already updated above it. Reordering these lines gives a different sequence, and old seeds
    // would no longer replay the same steps.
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

// Scales the upper 32 bits of one draw to 0..n-1 by multiplying and keeping the top half: with an
// upper half of 0x80000000 and n = 10 the result is 5. The product fits in 64 bits, and n = 0
// gives 0. One draw is used whatever n is, so the number of draws does not depend on the values.
uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

namespace {

double nudge(double v, int ulps) {
    // Moves v by that many neighbouring doubles, upward for a positive count and downward for a
    // negative one. With a count of 0 the loop does not run and v comes back as it was; a NaN
    // stays a NaN.
    const double toward = ulps > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::abs(ulps); ++i) v = std::nextafter(v, toward);
    return v;
}

double near_threshold(Rng& rng, const std::vector<double>& extra) {
    const auto& common = common_thresholds();
    // The common list and the gauge's own form one range with equal chances for each entry. A
    // gauge with a single threshold of its own therefore picks it once in 20 times, as there are
    // 19 common ones.
    const size_t n = common.size() + extra.size();
    const size_t i = rng.below(static_cast<uint32_t>(n));
    double t = i < common.size() ? common[i] : extra[i - common.size()];
    if (rng.one_in(4)) t = -t;
    switch (rng.below(4)) {
        case 0: return t;
        // From four doubles below the threshold to four above, the threshold itself included,
        // which tells < from <= in a gauge's comparison.
        case 1: return nudge(t, static_cast<int>(rng.below(9)) - 4);
        case 2: {
            // Steps such as 0.999 stop just short of the next whole number: 359.0 + 0.999
            // truncates to 359 but rounds to 360. On thresholds as large as 2^63 the addition
            // rounds the step away and gives the threshold itself.
            static const double d[] = {0.5, 0.25, 0.1, 0.01, 0.001, 1e-6, 1e-9, 0.999, 0.9999999};
            const double step = d[rng.below(sizeof d / sizeof d[0])];
            return rng.one_in(2) ? t + step : t - step;
        }
        default: return t + (static_cast<double>(rng.below(2001)) - 1000.0) / 1000.0;
    }
}

double special(Rng& rng) {
    // Drawn ahead of the case so that nearly every kind of value below comes in both signs; the
    // default NaNs make a draw of their own instead.
    const uint64_t sign = rng.one_in(2) ? kSignBit : 0;
    switch (rng.below(14)) {
        case 0: return from_bits(sign);                                            // +-0
        case 1: return from_bits(sign | kExponent);                                // +-inf
        // The mask kMantissa >> 1 keeps the 51 bits under the quiet bit, so the random payload
        // cannot change which kind of NaN this is.
        case 2: return from_bits(sign | kExponent | kQuietBit | (rng.next() & (kMantissa >> 1)));  // quiet NaN
        case 3: {                                                                  // signalling NaN
            uint64_t payload = rng.next() & (kMantissa >> 1);
            // With an empty mantissa the all-ones exponent means infinity, so a signalling NaN
            // needs at least one payload bit.
            if (payload == 0) payload = 1;
            return from_bits(sign | kExponent | payload);
        }
        case 4: return from_bits(rng.one_in(2) ? 0x7FF8000000000000ull : 0xFFF8000000000000ull);  // default NaNs
        case 5: {                                                                  // subnormal
            uint64_t m = rng.next() & kMantissa;
            // A zero mantissa with a zero exponent would be plain zero rather than a subnormal.
            if (m == 0) m = 1;
            return from_bits(sign | m);
        }
        case 6: return from_bits(sign | 1);                                        // smallest subnormal
        case 7: return from_bits(sign | kMantissa);                                // largest subnormal
        case 8: return from_bits(sign | 0x0010000000000000ull);                    // smallest normal
        case 9: return from_bits(sign | 0x7FEFFFFFFFFFFFFFull);                    // largest finite
        // The exponents run from 64 to 1023, all finite as doubles and all beyond the 64-bit
        // integer range, so truncate_to_i32() gives 0 for them.
        case 10: return std::ldexp(sign ? -1.0 : 1.0, 64 + static_cast<int>(rng.below(960)));  // huge powers of 2
        // The exponents run from 0 down to -1074, the last being the smallest subnormal, so the
        // result does not underflow to zero.
        case 11: return std::ldexp(sign ? -1.0 : 1.0, -static_cast<int>(rng.below(1075)));     // tiny powers of 2
        case 12: return from_bits(sign | 0x3FF0000000000000ull | (rng.next() & 0xF));         // 1.0 and just above
        default: return from_bits(sign | 0x3FEFFFFFFFFFFFFFull);                               // just below 1.0
    }
}

}  // namespace

double any_f64(Rng& rng, const std::vector<double>& thresholds) {
    // Of twenty equal chances seven go to thresholds, four to special values, two each to
    // integers, free magnitudes and raw bits, and three to an even spread from -1000 up to 1000.
    // Purely random bits would seldom land where a gauge takes decisions.
    switch (rng.below(20)) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: return near_threshold(rng, thresholds);
        case 7: case 8: case 9: case 10: return special(rng);
        case 11: case 12: {  // integers, and halves
            // The cast to a signed type comes before the subtraction; in unsigned arithmetic the
            // lower half of the range, -20000 to -1, would wrap to large positive numbers.
            const double v = static_cast<double>(static_cast<int32_t>(rng.below(40001)) - 20000);
            return rng.one_in(3) ? v + 0.5 : v;
        }
        case 13: case 14: {  // any magnitude: random exponent and mantissa
            // The exponent field stops at 2046, so infinities and NaNs do not come from this case.
            // A field of 0 gives a subnormal or a zero.
            const uint64_t exp = rng.below(2047);
            return from_bits((rng.next() & (kSignBit | kMantissa)) | (exp << 52));
        }
        case 15: case 16: return from_bits(rng.next());  // any bit pattern
        // The top 53 bits of the draw divided by 2^53 give an evenly spaced fraction from 0 up to
        // but not including 1, which is then stretched over the range.
        default: return (static_cast<double>(rng.next() >> 11) / 9007199254740992.0) * 2000.0 - 1000.0;
    }
}

uint32_t any_packed_word(Rng& rng) {
    // Builds four groups of four bits, each from 0 to 9, in the low half of a word: the draws 1,
    // 8, 0, 0 give 0x1800. Words of this form have a fully defined readout in ComDriver::check().
    auto digits = [&] {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 4) | rng.below(10);
        return w;
    };
    switch (rng.below(10)) {
        case 0: case 1: case 2: return static_cast<uint32_t>(rng.next());
        // Valid digits below and random bits above, which shows whether a gauge lets the upper
        // half of the word leak into its digits.
        case 3: case 4: return digits() | (static_cast<uint32_t>(rng.next()) & 0xFFFF0000u);
        case 5: case 6: return digits();
        case 7: case 8: {  // one group above 9
            // Clears one of the four groups and puts 10 to 15 in its place: 0x1234 with a shift of
            // 8 and the value 12 becomes 0x1C34.
            const uint32_t shift = 4 * rng.below(4);
            return (digits() & ~(0xFu << shift)) | ((10 + rng.below(6)) << shift);
        }
        default: {
            static const uint32_t edges[] = {0, 0x9999, 0xFFFF, 0xA000, 0x000A, 0x10000, 0x12345, 0x80000000u,
                                             0xFFFFFFFFu, 0x99999999u, 0x1800, 0x3699};
            return edges[rng.below(sizeof edges / sizeof edges[0])];
        }
    }
}

int32_t any_i32(Rng& rng) {
    // The small entries lie where the decimal text changes width, such as 999 and 1000 or -99 and
    // -100. Those next to the limits lie where a step of 10 wraps: from INT32_MAX - 9 one step up
    // leaves the range, and from INT32_MIN + 5 one step down does.
    static const int32_t edges[] = {0,     -10,   10,    250,    999,   1000,  -99,  -100, -999, -1000,
                                    -1001, 9990,  9999,  10000,  10009, 99999, INT32_MIN, INT32_MIN + 5,
                                    INT32_MIN + 10, INT32_MAX, INT32_MAX - 5, INT32_MAX - 9};
    switch (rng.below(4)) {
        case 0: return edges[rng.below(sizeof edges / sizeof edges[0])];
        case 1: return edges[rng.below(sizeof edges / sizeof edges[0])] + static_cast<int32_t>(rng.below(21)) - 10;
        case 2: return static_cast<int32_t>(rng.below(24001)) - 12000;
        default: return static_cast<int32_t>(static_cast<uint32_t>(rng.next()));
    }
}

namespace {

// ---- drivers ------------------------------------------------------------------

// What one step did, kept as text for the report of a violation.
struct StepLog {
    // Holds a pointer and not a copy, so start() must be given text that outlives the log; the
    // drivers pass string literals. The same word is the key under which the run counts its steps.
    const char* kind = "";
    std::string input;
    // Clearing here keeps the previous step's inputs out of the report. A step made of several
    // parts calls this once and lets the later parts add to the same line.
    void start(const char* k) {
        kind = k;
        input.clear();
    }
    // The type of the argument picks the format: a double is written with its bits, an unsigned
    // word in hex and a signed one in decimal. Inputs are noted ahead of the guest call they feed,
    // so they are in the log even if that call throws.
    void note(const char* name, double v) { input += printf_string("%s=%s ", name, show(v).c_str()); }
    void note(const char* name, uint32_t v) { input += printf_string("%s=0x%08X ", name, v); }
    void note(const char* name, int32_t v) { input += printf_string("%s=%d ", name, v); }
    void note(const std::string& text) { input += text + " "; }
};

class Driver {
public:
    // The driver keeps references only. The host, generator and log belong to a Twin and must stay
    // at the same address for as long as the driver lives.
    Driver(Host& host, Rng& rng, StepLog& log) : h(host), rng(rng), log(log) {}
    virtual ~Driver() = default;

    // After the first frame: find what the steps need; throws if the module is not as expected.
    virtual void discover() {
        // Runs once for each loaded host. The subclasses call it first and then verify the layout
        // they depend on, since their steps use fixed element numbers.
        find_actions();
        find_click_area();
    }
    virtual void step() {
        switch (rng.below(8)) {
            case 0: case 1: case 2: generic_update(); break;
            case 3: case 4: case 5: generic_callback(); break;
            case 6: click(); break;
            // The routines of lifecycle() are rare on purpose of the weights: one case in eight
            // reaches this line, and the one_in(64) test turns most of those into clicks.
            default: if (rng.one_in(64)) lifecycle(); else click(); break;
        }
    }
    // Rules every gauge keeps after every step.
    void check_texts() {
        // Twin::step() calls this after a step that broke no rule of its own, so a text that
        // outgrew its element is caught even where the driver has no model of the text.
        for (const ElementState& e : h.elements())
            if (e.kind == L::kString)
                expect(e.text.size() <= e.max_chars, printf_string("string element at 0x%X holds %zu characters, more than its %u",
                                                            e.address, e.text.size(), e.max_chars) + ": " + printable(e.text));
    }

protected:
    Host& h;
    Rng& rng;
    StepLog& log;
    std::vector<uint32_t> actions;  // distinct region actions, in list order
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // where clicks land: the gauge's box and around it

    double value(const std::vector<double>& thresholds = {}) { return any_f64(rng, thresholds); }

    void find_actions() {
        // Regions without an action are skipped, and an action shared by several regions is kept
        // once, at its first place. The order matters, because AutopilotDriver pairs the list with
        // event numbers by position.
        for (const Region& r : h.regions())
            if (r.action && std::find(actions.begin(), actions.end(), r.action) == actions.end()) actions.push_back(r.action);
    }
    void find_click_area() {
        // Uses at(), so a gauge without elements throws here during discovery rather than in some
        // later step.
        const ElementState& root = h.elements().at(0);
        int32_t w = 0, hgt = 0;
        // A string element has no bitmap to measure, and a missing bitmap is tolerated; the box
        // then starts from 0 by 0 and grows with the clickable regions. The height is taken as a
        // magnitude because bitmaps stored top row first have a negative one.
        if (root.kind != L::kString)
            if (auto b = h.image().bitmap(static_cast<uint32_t>(root.resource_id))) w = b->width, hgt = std::abs(b->height);
        x0 = 0, y0 = 0, x1 = w, y1 = hgt;
        for (const Region& r : h.regions()) {
            if (!r.clickable()) continue;
            x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
            x1 = std::max<int32_t>(x1, r.x + r.width), y1 = std::max<int32_t>(y1, r.y + r.height);
        }
        // The margin lets clicks land outside the gauge too, which must reach nothing. It also
        // makes both sides at least 32 wide, so click() does not ask for a number below zero
        // width.
        x0 -= 16, y0 -= 16, x1 += 16, y1 += 16;
    }
    uint32_t any_event_mask() {
        // Mixes the default click, other single and combined masks, every bit at once and no bit
        // at all. Fully random masks come in as well, now and then.
        static const uint32_t masks[] = {kDefaultClickEvent, 0x00400000, 0x20200000, 0x00200000, 0x10000000,
                                         0x00010000, 0xFFFFFFFFu, 0};
        return rng.one_in(5) ? static_cast<uint32_t>(rng.next()) : masks[rng.below(sizeof masks / sizeof masks[0])];
    }
    uint32_t any_word() {
        static const uint32_t words[] = {0, 1, 0xFFFFFFFFu, 0x80000000u};
        return rng.one_in(2) ? words[rng.below(4)] : static_cast<uint32_t>(rng.next());
    }

    // A random click; the action it reaches, if any, is checked by on_action.
    void click() {
        log.start("click");
        // The far edge is excluded: for a box 100 wide with no regions beyond it, x0 is -16 and x1
        // is 116, so x runs from -16 to 115.
        const int x = x0 + static_cast<int>(rng.below(static_cast<uint32_t>(x1 - x0)));
        const int y = y0 + static_cast<int>(rng.below(static_cast<uint32_t>(y1 - y0)));
        const uint32_t event = any_event_mask();
        log.note(printf_string("at (%d, %d) event 0x%08X", x, y, event));
        // The hook may write a record that the action reads, so it has to run ahead of the click.
        // The event count is taken right before the call so that only this click's events are
        // compared.
        before_action();
        const size_t events_before = h.events().size();
        const ClickResult c = h.click(x, y, event);
        if (!c.region) {
            expect(!c.action_called && c.events.empty() && h.events().size() == events_before,
                   "a click that no region takes sent or called something");
            return;
        }
        const Region& r = *c.region;
        // A region with an event number is handled by the host itself: one event with that number,
        // marked as sent by the host, and no call into the module. Actions are considered only for
        // regions without one.
        if (r.event_id) {
            expect(!c.action_called && c.events.size() == 1 && c.events[0].event_id == r.event_id && c.events[0].by_host,
                   "a region with an event did not send exactly that event");
            return;
        }
        // The remaining regions must have called their action. What it should return and send
        // differs between gauges, so that part is left to on_action().
        expect(c.action_called, "a region with an action did not call it");
        on_action(r.action, c.action_result, c.events);
    }
    // Calls an action directly with any two words.
    void direct_action() {
        if (actions.empty()) return click();
        log.start("action");
        const uint32_t a = actions[rng.below(static_cast<uint32_t>(actions.size()))];
        // The two words stand in for whatever a host might pass. The models in the subclasses do
        // not look at them, so an action that depended on them would break a rule.
        const uint32_t w1 = any_word(), w2 = any_word();
        log.note(printf_string("0x%08X(0x%08X, 0x%08X)", a, w1, w2));
        before_action();
        const size_t before = h.events().size();
        const uint32_t result = h.call_action(a, w1, w2);
        // Copies just the tail of the event log, from the count taken before the call, so that
        // on_action() sees the events of this action and none from earlier in the run.
        on_action(a, result, std::vector<SentEvent>(h.events().begin() + static_cast<std::ptrdiff_t>(before), h.events().end()));
    }
    // Both hooks are empty for a gauge without a model of its own; its actions are then checked by
    // the comparison of the two hosts alone.
    virtual void before_action() {}
    virtual void on_action(uint32_t, uint32_t, const std::vector<SentEvent>&) {}

    // The routines a host calls besides update, in a random order of its own.
    virtual void lifecycle() {
        log.start("lifecycle");
        switch (rng.below(4)) {
            case 0: {
                const uint32_t v = static_cast<uint32_t>(rng.next());
                log.note("generate", v);
                h.generate(v);
                break;
            }
            case 1: log.note("draw"); h.draw(); break;
            case 2: {
                const uint32_t v = static_cast<uint32_t>(rng.next());
                log.note("query answered", v);
                // The answer is set first because query() has to bring this very value back. A
                // fresh random word each time keeps a stale answer from passing.
                h.set_query_result(v);
                expect(h.query() == v, "query did not return what host_elements_query answered");
                break;
            }
            default: {
                const uint32_t v = static_cast<uint32_t>(rng.next());
                log.note("kill, install, initialize", v);
                // The module is taken down and set up again in the same host, with install() ahead
                // of initialize(). discover() is not repeated, so later steps go on using the
                // addresses of actions and records found at load time.
                h.kill();
                expect(!h.regions_registered(), "kill left the mouse regions registered");
                h.install(v);
                h.initialize();
                after_reinstall();
                break;
            }
        }
    }
    virtual void after_reinstall() {}

    // Any gauge: every bound token gets a value, then one update.
    void generic_update() {
        log.start("update");
        // A set gives each token one value however many records are bound to it. It also fixes the
        // order of the draws to ascending token numbers, which both hosts share.
        std::set<uint32_t> tokens;
        for (const ElementState& e : h.elements()) {
            auto add = [&](uint32_t rec) {
                // The first word of a source record is its token; zero means the record is bound
                // to nothing and gets no value.
                if (const uint32_t t = h.cpu().read_u32(rec)) tokens.insert(t);
            };
            if (e.kind == L::kString) for (uint32_t i = 0; i < 3; ++i) add(e.address + L::kStringSources + i * L::kVarSize);
            if (e.kind == L::kIcon) add(e.address + L::kIconSource);
            if (e.kind == L::kSlider) add(e.address + L::kSliderXSource), add(e.address + L::kSliderYSource);
        }
        for (uint32_t t : tokens) {
            // Tokens that carry a packed word are set as raw 32-bit words, the others as doubles.
            // Drawing from the matching generator keeps the inputs in the form the gauge reads.
            if (L::is_packed_word_token(t)) {
                const uint32_t w = any_packed_word(rng);
                log.note(printf_string("token %u", t).c_str(), w);
                h.set_word(t, w);
            } else {
                const double v = value();
                log.note(printf_string("token %u", t).c_str(), v);
                h.set(t, v);
            }
        }
        h.update();
    }
    // Any gauge: one callback, called directly with values in its records.
    void generic_callback() {
        std::vector<int> with;
        for (size_t i = 0; i < h.elements().size(); ++i)
            if (h.elements()[i].callback || h.elements()[i].x_callback) with.push_back(static_cast<int>(i));
        // A gauge without callbacks still gets a useful step.
        if (with.empty()) return click();
        const int i = with[rng.below(static_cast<uint32_t>(with.size()))];
        const ElementState& e = h.elements()[i];
        log.start("callback");
        log.note(printf_string("element %d", i));
        auto fill = [&](uint32_t rec) {
            // The value goes straight into the record in guest memory and not through update(), so
            // the callback meets bit patterns such as signalling NaNs exactly as drawn.
            const double v = value();
            h.cpu().write_f64(rec + L::kVarValue, v);
            log.note("record", v);
        };
        // What is filled follows from the kind: a string callback can read three source records
        // and also takes an argument, an icon has one source, and a slider has one for each axis.
        // The results are not judged here; check_texts() and the comparison of the hosts do that.
        switch (e.kind) {
            case L::kString: {
                for (uint32_t k = 0; k < 3; ++k) fill(e.address + L::kStringSources + k * L::kVarSize);
                const double arg = value();
                log.note("argument", arg);
                h.call_string_callback(i, arg);
                break;
            }
            case L::kIcon: fill(e.address + L::kIconSource); h.call_icon_callback(i); break;
            case L::kSlider:
                fill(e.address + L::kSliderXSource);
                fill(e.address + L::kSliderYSource);
                h.call_slider_callback(i);
                break;
            default: break;
        }
    }

    // Standalone records the gauge handed to host_var_init, by token.
    std::map<uint32_t, uint32_t> standalone_records() const {
        // Maps the token in each record's first word to the record's address. If two records
        // carried the same token the later one would win, so a count of 1 in the subclasses means
        // that the token is present.
        std::map<uint32_t, uint32_t> r;
        for (uint32_t record : h.standalone_records()) r[h.cpu().read_u32(record)] = record;
        return r;
    }
    uint32_t flags(int element) { return h.cpu().read_u32(h.elements().at(element).address + L::kElemImageFlags); }
    // The subclasses address elements by fixed number, for example 5 to 11 for the lamps. A tree
    // of another size or order must therefore stop the load, or their checks would be applied to
    // the wrong elements.
    void expect_tree(const std::vector<uint32_t>& kinds) {
        expect(h.elements().size() == kinds.size(), printf_string("the tree has %zu elements, not %zu", h.elements().size(), kinds.size()));
        for (size_t i = 0; i < kinds.size(); ++i)
            expect(h.elements()[i].kind == kinds[i], printf_string("element %zu is of kind %u, not %u", i, h.elements()[i].kind, kinds[i]));
    }
};

// ---- the autopilot panel: readouts, labels, seven lamps, seventeen actions ----

class AutopilotDriver : public Driver {
public:
    using Driver::Driver;

    void discover() override {
        Driver::discover();
        // Elements 1 and 3 are the readouts, 2 and 4 their labels and 5 to 11 the lamps; the steps
        // below rely on these numbers.
        expect_tree({L::kStaticImage, L::kString, L::kString, L::kString, L::kString, L::kIcon, L::kIcon, L::kIcon,
                     L::kIcon, L::kIcon, L::kIcon, L::kIcon});
        const auto records = standalone_records();
        expect(records.count(103) == 1, "no standalone record on token 103");
        ap_state = records.at(103);
        // The events of the seventeen actions, in list order; the seventh is the IAS key.
        static const uint32_t events[] = {65580, 65725, 65724, 65728, 65729, 65799, 65859, 65897, 65896,
                                          65894, 65895, 65892, 65893, 65663, 65662, 65879, 65880};
        // The count is checked first because the loop below indexes events[] by position and the
        // IAS key is taken from index 6. An action more or less would shift every pairing after
        // it.
        expect(actions.size() == 17, printf_string("%zu actions, not 17", actions.size()));
        for (size_t i = 0; i < actions.size(); ++i) event_of[actions[i]] = events[i];
        ias = actions[6];
    }

    void step() override {
        switch (rng.below(16)) {
            case 0: case 1: case 2: readout(); break;
            case 3: label(); break;
            case 4: case 5: case 6: lamp(); break;
            case 7: case 8: update(); break;
            case 9: case 10: case 11: direct_action(); break;
            case 12: case 13: case 14: click(); break;
            default: if (rng.one_in(32)) lifecycle(); else readout(); break;
        }
    }

private:
    uint32_t ap_state = 0, ias = 0;
    std::map<uint32_t, uint32_t> event_of;
    // Near 4294967297.0, which is 2^32 + 1, truncation gives 1 and a lamp must treat it as 1.0.
    // The entries 358.0 and 998.0 matter for the heading, which adds 1 and so arrives at 359 and
    // 999.
    const std::vector<double> thresholds = {0.999, 1.999, 358.0, 998.0, 4294967297.0, -0.5};

    void check_readout(int i, double arg, double result) {
        // Element 3 adds 1 before anything else. Whatever is then below 1, NaN included, becomes
        // 360: a course of 0.0 gives 360, a heading of 0.0 gives 1, and a heading of -0.5 gives
        // 0.5 and so 360.
        double v = i == 3 ? arg + 1.0 : arg;
        if (!(v >= 1.0)) v = 360.0;
        expect(bits(result) == bits(v), "readout returned " + show(result) + ", not " + show(v));
        const std::string& text = h.elements()[i].text;
        // Truncated and padded to three digits, so 7.9 must read 007 and 999.99 must read 999.
        if (v < 1000.0) {
            expect(text == printf_string("%03d", truncate_to_i32(v)), "readout shows " + printable(text) + " for " + show(v));
        } else {
            // From 1000 upward, infinity included, the exact text is not pinned down: three digits
            // or three dashes pass. The returned value was already checked bit for bit above.
            bool digits = text.size() == 3;
            for (char c : text) digits &= c >= '0' && c <= '9';
            expect(digits || text == "---", "readout shows " + printable(text) + " for " + show(v));
        }
    }
    void check_label(int i, double arg, double result) {
        // Both words are seven characters long, and the space after COURSE is part of the expected
        // text.
        const char* word = i == 2 ? "COURSE " : "HEADING";
        expect(h.elements()[i].text == word, "label shows " + printable(h.elements()[i].text));
        expect(passed_through(arg, result), "label returned " + show(result) + " for " + show(arg));
    }
    void check_lamp(double v, double result) {
        // Exactly 0.0 when the truncated value is 1, and -1.0 otherwise: 1.999 and 4294967297.0
        // give 0.0, while 0.999 and NaN give -1.0. Since bits are compared, -0.0 would not pass.
        const double lit = truncate_to_i32(v) == 1 ? 0.0 : -1.0;
        expect(bits(result) == bits(lit), "lamp returned " + show(result) + " for " + show(v));
    }

    void readout() {
        log.start("readout");
        const int i = rng.one_in(2) ? 1 : 3;
        const double v = value(thresholds);
        log.note(i == 1 ? "course" : "heading", v);
        check_readout(i, v, h.call_string_callback(i, v));
    }
    void label() {
        log.start("label");
        const int i = rng.one_in(2) ? 2 : 4;
        const double v = value(thresholds);
        log.note(i == 2 ? "course label" : "heading label", v);
        check_label(i, v, h.call_string_callback(i, v));
    }
    void lamp() {
        log.start("lamp");
        const int i = 5 + static_cast<int>(rng.below(7));
        const double v = value(thresholds);
        log.note(printf_string("element %d record", i).c_str(), v);
        // An icon callback takes no argument, so the value has to be in the element's source
        // record before the call.
        h.cpu().write_f64(h.elements()[i].address + L::kIconSource + L::kVarValue, v);
        check_lamp(v, h.call_icon_callback(i));
    }
    void update() {
        log.start("update");
        std::map<uint32_t, double> vals;
        for (uint32_t t : {45u, 1u, 107u, 103u, 105u, 106u, 108u, 112u, 113u, 115u}) {
            const double v = value(thresholds);
            log.note(printf_string("token %u", t).c_str(), v);
            h.set(t, v);
            // Remembers each value by token, because the checks after the update need to know what
            // every element was fed.
            vals[t] = v;
        }
        h.update();
        const auto& e = h.elements();
        // Checked before the results, since an element that was not called would still hold the
        // result of an earlier step.
        for (int i = 1; i <= 11; ++i) expect(e[i].called, printf_string("update did not call element %d", i));
        check_readout(1, vals[45], e[1].result);
        check_readout(3, vals[107], e[3].result);
        check_label(2, vals[1], e[2].result);
        check_label(4, vals[1], e[4].result);
        // Which token drives which lamp is read from the lamp's own record rather than assumed
        // from its position.
        for (int i = 5; i <= 11; ++i) check_lamp(vals[h.cpu().read_u32(e[i].address + L::kIconSource)], e[i].result);
        expect(bits(h.cpu().read_f64(ap_state + L::kVarValue)) == bits(vals[103]),
               "the standalone record on token 103 does not hold the value after update");
    }
    void before_action() override {
        // The IAS key acts on what its record holds: sometimes exactly 1.0 or its neighbours.
        if (rng.one_in(3)) {
            // One double below 1.0, 1.0 itself or one above. The key asks for exact equality, so
            // these neighbours tell a true comparison from a rounded one. Without a write the
            // record keeps what the last update or step left in it.
            const double v = rng.one_in(2) ? nudge(1.0, static_cast<int>(rng.below(3)) - 1) : value(thresholds);
            log.note("ap_state_var", v);
            h.cpu().write_f64(ap_state + L::kVarValue, v);
        }
    }
    void on_action(uint32_t action, uint32_t result, const std::vector<SentEvent>& events) override {
        expect(result == 1, printf_string("action 0x%08X returned %u, not 1", action, result));
        const auto it = event_of.find(action);
        expect(it != event_of.end(), printf_string("0x%08X is not one of the panel's actions", action));
        // Sixteen of the actions send their event whatever the record holds; the IAS key does so
        // only for exactly 1.0. The record is read after the action has run, which assumes that
        // the action leaves it alone.
        const bool sends = action != ias || bits(h.cpu().read_f64(ap_state + L::kVarValue)) == bits(1.0);
        if (!sends) {
            expect(events.empty(), "the IAS key sent an event while its record is not exactly 1.0");
            return;
        }
        expect(events.size() == 1 && events[0].event_id == it->second && events[0].value == 1 && !events[0].by_host,
               printf_string("action 0x%08X did not send event %u with the value 1 once", action, it->second));
    }
};

// ---- the COM frequency display: one readout of a packed word --------------------

class ComDriver : public Driver {
public:
    using Driver::Driver;

    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kString});
        // The packed word sits in the first source record of the string element; direct() writes
        // it there itself.
        record = h.elements()[1].address + L::kStringSources;
    }
    void step() override {
        switch (rng.below(10)) {
            case 0: case 1: case 2: case 3: case 4: case 5: direct(); break;
            case 6: case 7: update(); break;
            case 8: click(); break;
            default: if (rng.one_in(32)) lifecycle(); else direct(); break;
        }
    }

private:
    uint32_t record = 0;

    void check(uint32_t word, double result) {
        // The word counts as unsigned: 0x80000000 must come back as 2147483648.0 and not as a
        // negative number. All 32 bits belong to the result, although the text uses the lower 16.
        expect(bits(result) == bits(static_cast<double>(word)),
               printf_string("readout returned %s for the word 0x%08X", show(result).c_str(), word));
        // The four lowest groups follow a fixed leading 1, with the point after the second: 0x1800
        // must read 118.00.
        const uint32_t d[4] = {(word >> 12) & 0xF, (word >> 8) & 0xF, (word >> 4) & 0xF, word & 0xF};
        const std::string& text = h.elements()[1].text;
        // With a group above 9 there is no agreed text. Such words are still held to the returned
        // value, to the length limit and to agreement between the two hosts.
        if (d[0] < 10 && d[1] < 10 && d[2] < 10 && d[3] < 10)
            expect(text == printf_string("1%u%u.%u%u", d[0], d[1], d[2], d[3]),
                   printf_string("readout shows %s for the word 0x%08X", printable(text).c_str(), word));
    }
    void direct() {
        log.start("readout");
        // A record's value field is eight bytes and the word takes the first four. Random upper
        // bytes and a random argument show that neither one finds its way into the result.
        const uint32_t word = any_packed_word(rng), rest = static_cast<uint32_t>(rng.next());
        const double arg = value();
        log.note("word", word);
        log.note("upper bytes", rest);
        log.note("argument", arg);
        h.cpu().write_u32(record + L::kVarValue, word);
        h.cpu().write_u32(record + L::kVarValue + 4, rest);
        check(word, h.call_string_callback(1, arg));
    }
    void update() {
        log.start("update");
        const uint32_t word = any_packed_word(rng);
        log.note("token 23", word);
        h.set_word(23, word);
        h.update();
        expect(h.elements()[1].called, "update did not call the readout");
        check(word, h.elements()[1].result);
    }
};

// ---- the radio altimeter: height, colours, DH setting and flag --------------------

class RadaltDriver : public Driver {
public:
    using Driver::Driver;

    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kString});
        const auto records = standalone_records();
        for (uint32_t t : {73u, 2u, 5u}) expect(records.count(t) == 1, printf_string("no standalone record on token %u", t));
        // Found by token, because the readout reads these values from records that belong to no
        // element. They are addresses in guest memory and are read anew whenever a value is
        // needed.
        altitude = records.at(73), ground = records.at(2), reset = records.at(5);
        expect(actions.size() == 3, printf_string("%zu actions, not 3", actions.size()));
        find_state();
    }
    void step() override {
        switch (rng.below(16)) {
            case 0: case 1: case 2: case 3: case 4: callback(); break;
            case 5: case 6: update(); break;
            case 7: case 8: direct_action(); break;
            case 9: run_of_actions(); break;
            case 10: jump(); break;
            case 11: case 12: case 13: click(); break;
            default: if (rng.one_in(32)) lifecycle(); else callback(); break;
        }
    }

private:
    // What an action does to the setting: nothing, 10 less or 10 more. Each of the three kinds
    // also raises the flag.
    enum class Kind { Show, Decrease, Increase };
    uint32_t altitude = 0, ground = 0, reset = 0;  // standalone records
    uint32_t setting_word = 0, flag_word = 0;      // the gauge's two words of state
    std::map<uint32_t, Kind> kind_of;
    // Setting and flag are the model's own copies of the two state words. Every step moves them by
    // rule and check_state() then compares them with guest memory.
    int32_t setting = 0;
    uint32_t flag = 0;
    // Ground values are scaled by 0.00390625, so 256.0 counts as 1.0 and 25600.0 as 100.0 in the
    // readout's arithmetic.
    const std::vector<double> thresholds = {256.0, 25600.0, 249.99, 1999.7, 2000.01, 76.2, 609.6, 12.9, -2.5, -0.5};

    // The two state words are found by what the actions change: one word goes
    // from 0 to 1 (the flag), one moves by 10 (the setting).
    void find_state() {
        std::vector<std::pair<uint32_t, uint32_t>> data;  // writable ranges of the image
        // The top bit of a section's characteristics marks it as writable. The size is rounded
        // down to whole words because snapshot() reads four bytes at a time.
        for (const Section& s : h.image().sections)
            if (s.characteristics & 0x80000000u) data.push_back({h.base() + s.rva, s.mapped_size() & ~3u});
        auto snapshot = [&] {
            std::vector<uint32_t> words;
            for (auto [at, size] : data)
                for (uint32_t off = 0; off < size; off += 4) words.push_back(h.cpu().read_u32(at + off));
            return words;
        };
        auto address = [&](size_t index) {
            // Turns a position in a snapshot back into an address by walking the ranges in the
            // order snapshot() read them. It returns 0 past the end, and 0 also stands for a word
            // not yet found.
            for (auto [at, size] : data) {
                if (index < size / 4) return at + 4 * static_cast<uint32_t>(index);
                index -= size / 4;
            }
            return 0u;
        };
        std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> changes;  // action -> (address, delta)
        for (uint32_t a : actions) {
            const auto before = snapshot();
            // Each action is called once, in list order, and the memory before and after is
            // compared. These calls really change the module, so its state after discovery is no
            // longer the one it was loaded with.
            expect(h.call_action(a, 0, 0) == 0, "an action did not return 0");
            const auto after = snapshot();
            for (size_t i = 0; i < before.size(); ++i)
                if (before[i] != after[i]) {
                    // The change is kept modulo 2^32, so a step down by 10 is stored as
                    // 0xFFFFFFF6.
                    changes[a].push_back({address(i), after[i] - before[i]});
                    // The flag can be recognised only by the first action that raises it, as it
                    // stays at 1 afterwards. This needs a flag that is 0 after the first frame.
                    if (before[i] == 0 && after[i] == 1) flag_word = address(i);
                    if (after[i] - before[i] == 10u || before[i] - after[i] == 10u) setting_word = address(i);
                }
        }
        expect(flag_word && setting_word && flag_word != setting_word, "cannot find the setting and the flag words");
        // A second pass is needed because the setting's address may become known only with a later
        // action. An action that left that word alone is of kind Show.
        for (uint32_t a : actions) {
            Kind k = Kind::Show;
            for (auto [at, delta] : changes[a])
                if (at == setting_word) k = delta == 10u ? Kind::Increase : Kind::Decrease;
            kind_of[a] = k;
        }
        // The model starts from what the probing calls left behind, not from zero.
        setting = static_cast<int32_t>(h.cpu().read_u32(setting_word));
        flag = h.cpu().read_u32(flag_word);
    }
    void check_state() {
        // Read as signed, because the setting goes below zero after enough steps down.
        expect(static_cast<int32_t>(h.cpu().read_u32(setting_word)) == setting,
               printf_string("the DH setting is %d, not %d", static_cast<int32_t>(h.cpu().read_u32(setting_word)), setting));
        expect(h.cpu().read_u32(flag_word) == flag, printf_string("the DH flag is %u, not %u", h.cpu().read_u32(flag_word), flag));
    }

    // What the readout must show and return for the records as they are now.
    struct Expected {
        double feet;
        uint32_t flag;
    };
    Expected expected() {
        // Must be called before the readout runs, since it takes the records as the readout will
        // see them. With an altitude of 100 and a ground of 2560 the metres are 100 - 10 = 90, and
        // the result is 90 * 3.28083 - 3 = 292.2747.
        const double alt = h.cpu().read_f64(altitude + L::kVarValue), gnd = h.cpu().read_f64(ground + L::kVarValue);
        double metres = alt - gnd * 0.00390625;
        // Negative heights and NaN both count as 0, which makes -3.0 the lowest value the readout
        // can return.
        if (!(metres >= 0.0)) metres = 0.0;
        // The result is compared bit for bit, so these operations and their order are part of the
        // rule; an algebraically equal form could round differently.
        const double feet = metres * 3.28083 - 3.0;
        uint32_t f = flag;
        // The remainder is taken of the unsigned word. So 5.9 clears the flag, and so do NaN and
        // 0.0, which give 0; -1.0 becomes 4294967295, a multiple of 5, and clears it too, while
        // -5.0 becomes 4294967291 and does not.
        if (static_cast<uint32_t>(truncate_to_i32(h.cpu().read_f64(reset + L::kVarValue))) % 5 == 0) f = 0;
        return {feet, f};
    }
    void check_readout(const Expected& x, double result, const std::string& text_before) {
        // The readout itself may lower the flag, so the model takes over the predicted flag first
        // and check_state() then confirms that the module did the same.
        flag = x.flag;
        check_state();
        expect(bits(result) == bits(x.feet), "readout returned " + show(result) + ", not " + show(x.feet));
        const ElementState& e = h.elements()[1];
        if (flag == 0) {
            const uint32_t colour = x.feet >= 250.0 ? 0x00FF0000u : 0x000000FFu;
            expect(e.fore_color == colour, printf_string("colour 0x%08X, not 0x%08X, for ", e.fore_color, colour) + show(x.feet));
            // At exactly 2000.0 neither branch applies and the old text has to stay, which is why
            // the caller hands in the text from before the call. Below that, 292.27 is shown as
            // 292 padded to seven characters.
            std::string text = text_before;
            if (x.feet < 2000.0) text = printf_string("   %4d", truncate_to_i32(x.feet));
            else if (x.feet > 2000.0) text = "   OFF";
            expect(e.text == text, "readout shows " + printable(e.text) + ", not " + printable(text) + ", for " + show(x.feet));
        } else {
            expect(e.fore_color == 0x0000FFFFu, printf_string("colour 0x%08X while the setting is shown", e.fore_color));
            // Within this range the number fits four characters and the text is fully known: a
            // setting of 50 gives DH, two spaces and 50. Outside it only the leading letters are
            // required, along with the length limit in check_texts().
            if (setting >= -999 && setting <= 9999)
                expect(e.text == printf_string("DH %3d", setting), "readout shows " + printable(e.text) + printf_string(" for the setting %d", setting));
            else
                expect(e.text.rfind("DH ", 0) == 0, "readout shows " + printable(e.text) + printf_string(" for the setting %d", setting));
        }
    }

    double altitude_value() {
        // Heights that land on the thresholds the readout tests, through its own arithmetic.
        if (rng.one_in(2)) return value(thresholds);
        static const double feet[] = {-3.0, 0.0, 1.0, 249.0, 250.0, 1999.0, 2000.0, 2001.0};
        const double target = rng.one_in(4) ? value(thresholds) : feet[rng.below(8)];
        const double gnd = h.cpu().read_f64(ground + L::kVarValue);
        // The readout's formula turned round: for a target of 250 over a ground of 0 this is 253 /
        // 3.28083, about 77.11.
        double alt = (target + 3.0) / 3.28083 + gnd * 0.00390625;
        if (rng.one_in(2)) {  // walk to a value whose feet are exactly the target, if one is near
            // Rounding can make the inverse miss the target, so the altitude moves one double at a
            // time, 64 at most, until the forward formula hits it. NaN ends the walk because it
            // would compare unequal forever.
            for (int i = 0; i < 64; ++i) {
                double m = alt - gnd * 0.00390625;
                if (!(m >= 0.0)) m = 0.0;
                const double f = m * 3.28083 - 3.0;
                if (f == target || std::isnan(f)) break;
                alt = std::nextafter(alt, f < target ? INFINITY : -INFINITY);
            }
        }
        // Up to two doubles to either side, so that values just short of the target and just past
        // it come up as well as the target itself.
        return nudge(alt, static_cast<int>(rng.below(5)) - 2);
    }
    void fill_records() {
        if (rng.one_in(2)) {
            // The ground must be written before the altitude is chosen, because altitude_value()
            // reads it back to work out which altitude meets a threshold. Records that are not
            // written keep their values from earlier steps.
            const double g = rng.one_in(2) ? 0.0 : value(thresholds);
            log.note("ground", g);
            h.cpu().write_f64(ground + L::kVarValue, g);
        }
        const double a = altitude_value();
        log.note("altitude", a);
        h.cpu().write_f64(altitude + L::kVarValue, a);
        if (rng.one_in(2)) {
            const double r = value(thresholds);
            log.note("dh reset", r);
            h.cpu().write_f64(reset + L::kVarValue, r);
        }
    }
    void callback(bool new_step = true) {
        // When called as the tail of a longer step the log goes on, so that the report shows the
        // actions which led up to this readout.
        if (new_step) log.start("readout");
        fill_records();
        const double arg = value();
        log.note("argument", arg);
        // The prediction and the old text are both taken ahead of the call, as the call may change
        // the flag, the text and the colour.
        const Expected x = expected();
        const std::string before = h.elements()[1].text;
        check_readout(x, h.call_string_callback(1, arg), before);
    }
    void update() {
        log.start("update");
        // The readout sees what the previous refresh left in the records.
        for (uint32_t t : {73u, 2u, 5u}) {
            const double v = t == 73 && rng.one_in(2) ? altitude_value() : value(thresholds);
            log.note(printf_string("token %u", t).c_str(), v);
            // These values reach the records only after this update's readout has run. They are
            // what a following readout meets, unless a step writes over them first.
            h.set(t, v);
        }
        const Expected x = expected();
        const std::string before = h.elements()[1].text;
        h.update();
        expect(h.elements()[1].called, "update did not call the readout");
        check_readout(x, h.elements()[1].result, before);
        // Confirms the refresh that expected() will depend on in the next step. Comparing bits
        // lets a NaN count as equal to itself.
        for (auto [t, rec] : std::initializer_list<std::pair<uint32_t, uint32_t>>{{73u, altitude}, {2u, ground}, {5u, reset}})
            expect(bits(h.cpu().read_f64(rec + L::kVarValue)) == bits(h.get(t)),
                   printf_string("the record on token %u was not refreshed after the readout", t));
    }
    void apply(Kind k) {
        // The arithmetic is unsigned because the module's word wraps where a signed overflow would
        // be undefined: 2147483647 + 10 becomes -2147483639.
        if (k == Kind::Decrease) setting = static_cast<int32_t>(static_cast<uint32_t>(setting) - 10u);
        if (k == Kind::Increase) setting = static_cast<int32_t>(static_cast<uint32_t>(setting) + 10u);
        flag = 1;
    }
    void on_action(uint32_t action, uint32_t result, const std::vector<SentEvent>& events) override {
        expect(result == 0, printf_string("action 0x%08X returned %u, not 0", action, result));
        expect(events.empty(), "an altimeter action sent an event");
        const auto it = kind_of.find(action);
        expect(it != kind_of.end(), printf_string("0x%08X is not one of the altimeter's actions", action));
        // Clicks and direct calls both arrive here, each after the module has acted. The model
        // must move exactly once for each call, or every later check would be off by a step.
        apply(it->second);
        check_state();
    }
    // Long runs of one step, far enough to leave the three- and four-digit range.
    void run_of_actions() {
        log.start("run of actions");
        const uint32_t a = actions[rng.below(static_cast<uint32_t>(actions.size()))];
        // A run of 2000 moves the setting by 20000, past both ends of the fully checked range; the
        // usual short runs keep the steps cheap.
        const uint32_t n = rng.one_in(16) ? 1 + rng.below(2000) : 1 + rng.below(50);
        log.note(printf_string("0x%08X x %u from %d", a, n, setting));
        for (uint32_t i = 0; i < n; ++i) {
            const size_t before = h.events().size();
            // The state is checked after each single call and not just at the end, so the report
            // comes from the first action that went wrong.
            const uint32_t result = h.call_action(a, 0, 0);
            on_action(a, result, std::vector<SentEvent>(h.events().begin() + static_cast<std::ptrdiff_t>(before), h.events().end()));
        }
        if (rng.one_in(2)) callback(false);
    }
    // The setting set directly, as a long enough run of clicks would.
    void jump() {
        log.start("jump");
        // The model and guest memory are set to the same number, otherwise the next check_state()
        // would fail. The flag is left as it was, so without an action after this the readout may
        // go on showing the height.
        setting = any_i32(rng);
        log.note("setting", setting);
        h.cpu().write_u32(setting_word, static_cast<uint32_t>(setting));
        if (rng.one_in(2)) {
            const uint32_t a = actions[rng.below(static_cast<uint32_t>(actions.size()))];
            log.note(printf_string("then 0x%08X", a));
            on_action(a, h.call_action(a, 0, 0), {});
        }
        callback(false);
    }
    void lifecycle() override {
        Driver::lifecycle();
        check_state();  // no routine touches the setting or the flag
    }
};

// ---- the glideslope indicator: pointer, flags, cover ---------------------------

class GlideslopeDriver : public Driver {
public:
    using Driver::Driver;

    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kStaticImage, L::kSlider, L::kIcon});
        const auto records = standalone_records();
        expect(records.count(44) == 1, "no standalone record on token 44");
        visibility = records.at(44);
        // The flags are taken from a fresh mapping of the image and not from live memory, since
        // the first frame has already run the callbacks that change them. Live addresses become
        // offsets by subtracting the base.
        const auto stored = h.image().map_at(h.base());
        for (int i = 0; i < 4; ++i) {
            const uint32_t at = h.elements()[i].address + L::kElemImageFlags - h.base();
            std::memcpy(&stored_flags[i], &stored[at], 4);
        }
    }
    void step() override {
        switch (rng.below(10)) {
            case 0: case 1: case 2: case 3: pointer(); break;
            case 4: case 5: cover(); break;
            case 6: case 7: update(); break;
            case 8: click(); break;
            default: if (rng.one_in(16)) lifecycle(); else pointer(); break;
        }
    }

private:
    uint32_t visibility = 0;
    uint32_t stored_flags[4] = {};
    const std::vector<double> thresholds = {0.5};

    double visibility_value() {
        if (rng.one_in(2)) return value(thresholds);
        static const double v[] = {0.0, -0.0, 1.0, 2.0, -1.0};
        // One double away from zero is the smallest subnormal, which must no longer count as zero.
        // The sign of a zero does not matter here, as -0.0 == 0.0 holds.
        return nudge(v[rng.below(5)], rng.one_in(2) ? 0 : static_cast<int>(rng.below(3)) - 1);
    }
    void check_flags(bool set) {
        for (int i = 0; i < 4; ++i) {
            // Only elements 1 and 2 may carry bit 0x40000000; the other two must have it clear at
            // all times. The remaining bits have to equal the stored ones, so a write that spoils
            // a neighbouring bit is noticed.
            const uint32_t want = (i == 1 || i == 2) && set ? stored_flags[i] | 0x40000000u : stored_flags[i] & ~0x40000000u;
            expect(flags(i) == want, printf_string("image_flags of element %d read 0x%08X, not 0x%08X", i, flags(i), want));
        }
    }
    bool bit30() { return flags(1) & 0x40000000u; }
    void pointer() {
        log.start("pointer");
        const double vis = visibility_value(), y = value();
        log.note("visibility", vis);
        log.note("y record", y);
        h.cpu().write_f64(visibility + L::kVarValue, vis);
        // The callback reads the visibility from the standalone record and its position from the
        // element's own record, so both are written before it runs.
        h.cpu().write_f64(h.elements()[2].address + L::kSliderYSource + L::kVarValue, y);
        const double r = h.call_slider_callback(2);
        expect(passed_through(y, r), "pointer returned " + show(r) + " for " + show(y));
        // The bit is set for a visibility equal to zero. NaN compares unequal and so must leave it
        // clear.
        check_flags(vis == 0.0);
    }
    void cover() {
        log.start("cover");
        const double vis = visibility_value(), src = value();
        log.note("visibility", vis);
        log.note("cover record", src);
        h.cpu().write_f64(visibility + L::kVarValue, vis);
        h.cpu().write_f64(h.elements()[3].address + L::kIconSource + L::kVarValue, src);
        // The cover's callback decides on the visibility alone and must not touch the flags, so
        // the bit's state from before the call has to be found again after it. The value in its
        // own record is there to show that it has no effect.
        const bool was = bit30();
        const double r = h.call_icon_callback(3);
        const double want = vis == 1.0 ? -1.0 : 0.0;
        expect(bits(r) == bits(want), "cover returned " + show(r) + " for visibility " + show(vis));
        check_flags(was);
    }
    void update() {
        log.start("update");
        const double vis = visibility_value(), y = value();
        log.note("token 44", vis);
        log.note("token 41", y);
        h.set(44, vis);
        h.set(41, y);
        // Both callbacks must already see the new visibility within this update. That differs from
        // the altimeter, whose readout works on the values of the update before.
        h.update();
        const auto& e = h.elements();
        expect(e[2].called && e[3].called, "update did not call both callbacks");
        expect(passed_through(y, e[2].result), "pointer returned " + show(e[2].result) + " for " + show(y));
        expect(bits(e[3].result) == bits(vis == 1.0 ? -1.0 : 0.0), "cover returned " + show(e[3].result));
        check_flags(vis == 0.0);
    }
};

std::unique_ptr<Driver> make_driver(Host& host, Rng& rng, StepLog& log) {
    // The names are compared exactly, case included. A gauge that is not listed gets the plain
    // Driver, which has no model of it but still checks clicks, text lengths and the agreement of
    // the two hosts.
    const std::string name = host.gauge_name();
    if (name == "korrin") return std::make_unique<AutopilotDriver>(host, rng, log);
    if (name == "tesmar") return std::make_unique<ComDriver>(host, rng, log);
    if (name == "Quillon") return std::make_unique<RadaltDriver>(host, rng, log);
    if (name == "VESKAR") return std::make_unique<GlideslopeDriver>(host, rng, log);
    return std::make_unique<Driver>(host, rng, log);
}

}  // namespace

namespace {

// ---- the x87 comparison ---------------------------------------------------------

// The control words a host may leave: each precision (24, 53, 64 bits) with
// each rounding mode, every exception masked.
uint16_t any_control_word(Rng& rng) {
    // Bits 8 and 9 select the precision and bits 10 and 11 the rounding; the pattern 0x0100 is
    // left out because it is reserved. Precision 0x0200 with rounding 3 gives 0x0E7F.
    static const uint16_t precision[3] = {0x0000, 0x0200, 0x0300};
    return static_cast<uint16_t>(0x7F | precision[rng.below(3)] | rng.below(4) << 10);
}

// Everything a host can see of a module after a step, as labelled parts: the
// bits of every result, the texts, colours and flags of the elements, the
// host calls and events, and the module's writable memory (its state).
using Observation = std::vector<std::pair<std::string, std::string>>;

// calls_from, events_from: where the step's entries in the host's logs begin.
Observation observe(Host& h, size_t calls_from, size_t events_from) {
    Observation o;
    Cpu& cpu = h.cpu();
    // Covers the results of all guest calls in one number, so it can tell that something differed
    // but not which call. The parts after it narrow that down.
    o.emplace_back("results", printf_string("digest 0x%016" PRIX64, cpu.results_digest()));
    for (size_t i = 0; i < h.elements().size(); ++i) {
        const ElementState& e = h.elements()[i];
        o.emplace_back(printf_string("element %zu", i),
                       printf_string("text \"%s\" colour 0x%08X image_flags 0x%08X result %s x_result %s", printable(e.text).c_str(),
                                     e.fore_color, cpu.read_u32(e.address + L::kElemImageFlags), show(e.result).c_str(),
                                     show(e.x_result).c_str()));
    }
    std::string calls;
    for (size_t i = calls_from; i < h.calls().size(); ++i) {
        const ServiceCall& c = h.calls()[i];
        calls += c.name;
        for (uint32_t a : c.args) calls += printf_string(" 0x%X", a);
        calls += "; ";
    }
    o.emplace_back("host calls", calls);
    std::string events;
    for (size_t i = events_from; i < h.events().size(); ++i) {
        const SentEvent& e = h.events()[i];
        events += printf_string("%u=%u%s; ", e.event_id, e.value, e.by_host ? " by the host" : "");
    }
    o.emplace_back("events", events);
    // The raw bytes of the writable sections catch a difference in the module's state even while
    // nothing on the gauge shows it yet.
    for (const Section& sec : h.image().sections)
        if (sec.characteristics & 0x80000000u) {  // writable
            const std::vector<uint8_t> bytes = cpu.read(h.base() + sec.rva, sec.mapped_size());
            o.emplace_back(printf_string("memory of section %s at 0x%08X", sec.name.c_str(), h.base() + sec.rva),
                           std::string(bytes.begin(), bytes.end()));
        }
    return o;
}

// The first part that differs, said plainly; empty if none.
std::string first_difference(const Observation& reference, const Observation& other) {
    // The parts are compared in the order observe() adds them, so results and texts are named
    // before memory, where one early difference often leaves many others.
    for (size_t i = 0; i < std::min(reference.size(), other.size()); ++i) {
        if (reference[i] == other[i]) continue;
        const auto& [label, want] = reference[i];
        const std::string& got = other[i].second;
        if (label.rfind("memory", 0) == 0) {
            // Gives the first differing byte instead of the whole section. If one side is shorter,
            // its missing byte is printed as 0.
            size_t at = 0;
            while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
            return printf_string("%s: the byte at offset 0x%zX is 0x%02X, not 0x%02X", label.c_str(), at,
                                 at < got.size() ? static_cast<uint8_t>(got[at]) : 0,
                                 at < want.size() ? static_cast<uint8_t>(want[at]) : 0);
        }
        return label + ": " + got + ", not " + want;
    }
    return reference.size() == other.size() ? std::string() : "the element trees differ in size";
}

// The same as one block of bytes, quick to make and compare at every step;
// observe() says what differs once two blocks do.
void observe_raw(Host& h, size_t calls_from, size_t events_from, std::string& out) {
    // The caller's string is filled again at every step so that its storage can be reused. The
    // block must cover the same things as observe(), or a difference found here could not be named
    // there.
    out.clear();
    auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    auto put_u64 = [&](uint64_t v) { put(&v, sizeof v); };
    Cpu& cpu = h.cpu();
    put_u64(cpu.results_digest());
    for (const ElementState& e : h.elements()) {
        out += e.text;
        // The zero byte marks where a text ends, so that characters cannot shift between one
        // element and the next and still give equal blocks.
        out += '\0';
        put_u64(uint64_t{e.fore_color} << 32 | cpu.read_u32(e.address + L::kElemImageFlags));
        put_u64(bits(e.result));
        put_u64(bits(e.x_result));
    }
    for (size_t i = calls_from; i < h.calls().size(); ++i) {
        out += h.calls()[i].name;
        put(h.calls()[i].args.data(), h.calls()[i].args.size() * sizeof(uint32_t));
    }
    for (size_t i = events_from; i < h.events().size(); ++i) {
        const SentEvent& e = h.events()[i];
        put_u64(uint64_t{e.event_id} << 32 | e.value);
        out += e.by_host ? 'h' : 'm';
    }
    for (const Section& sec : h.image().sections)
        if (sec.characteristics & 0x80000000u) {
            const size_t at = out.size();
            // Makes room first and reads guest memory straight into the string, which saves a
            // temporary buffer for each section at every step.
            out.resize(at + sec.mapped_size());
            cpu.read_into(h.base() + sec.rva,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data() + at), sec.mapped_size()));
        }
}

// One host with its driver. The two of a run see the same steps: their
// generators start alike and draw alike as long as the hosts agree.
struct Twin {
    // The order of the members matters: they are destroyed from last to first, so the driver goes
    // before the host, generator and log it refers to.
    std::unique_ptr<Host> host;
    Rng rng{1};
    StepLog log;
    std::unique_ptr<Driver> driver;
    std::string error;  // what the latest step threw, if anything
    std::string seen;   // observe_raw after the latest step
    size_t calls_from = 0, events_from = 0;

    void load(const std::string& path, const HostOptions& options, const Rng& start) {
        // The old driver is dropped before the host it refers to. If anything below throws, the
        // twin may be left without a host or a driver and must not be stepped.
        driver.reset();
        host.reset();
        // Assigned in place, because the driver refers to this very object. The start is a copy,
        // so the two twins can be given the same one and then draw independently.
        rng = start;
        host = Host::load(path, options);
        // The first frame comes before discovery, which reads the elements and regions of a gauge
        // that is already running. The logs are cleared last so that loading does not count as
        // part of the first step.
        host->first_frame();
        driver = make_driver(*host, rng, log);
        driver->discover();
        host->clear_logs();
    }
    void step() {
        error.clear();
        // Marks where this step's entries begin, because the logs grow over many steps and only
        // the new entries are compared.
        calls_from = host->calls().size();
        events_from = host->events().size();
        try {
            // An exception ends the step early but leaves the log's kind and inputs in place for
            // the report. The texts are checked only when the step itself went through.
            driver->step();
            driver->check_texts();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
};

}  // namespace

// ---- the run ------------------------------------------------------------------

Report fuzz_module(const std::string& path, const Options& options) {
    using Clock = std::chrono::steady_clock;
    Report report;
    report.path = path;
    Rng rng(options.seed);
    // Only one of the hosts draws control words. Taking them from the twins' generators would make
    // those drift apart and give the hosts different steps.
    Rng words(options.seed ^ 0x5DEECE66Dull);  // the control words, drawn apart from the steps
    std::vector<uint16_t> used;                // control words of the step under way
    const auto start = Clock::now();
    auto last_progress = start;
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    auto progress = [&](bool final) {
        if (!options.progress) return;
        // The line starts with a carriage return and so overwrites itself; just the final one ends
        // in a line break. The rate is given as 0 while no time has passed.
        const double s = seconds();
        *options.progress << printf_string("\rfuzz %s: %" PRIu64 " of %" PRIu64 " calls, %.0f calls/s, %zu violation%s",
                                    report.gauge.empty() ? path.c_str() : report.gauge.c_str(), report.calls,
                                    options.calls, s > 0 ? static_cast<double>(report.calls) / s : 0.0,
                                    report.violations.size(), report.violations.size() == 1 ? "" : "s")
                          << (final ? "\n" : "") << std::flush;
    };

    // The run under test changes its control word at every call; the
    // reference keeps the host's, and every step's observations must agree.
    Twin varied, reference;
    // A new host counts its guest calls from the start, so the calls of each host that is replaced
    // are added up here. Only the varied side is counted, and the reference's equal share is not.
    uint64_t counted = 0;  // calls of hosts already dropped
    auto calls = [&] { return counted + (varied.host ? varied.host->cpu().guest_calls() : 0); };
    auto fresh = [&] {
        // Has to come before load(), which destroys the host that holds the count.
        if (varied.host) counted += varied.host->cpu().guest_calls();
        varied.load(path, options.host, rng);
        reference.load(path, options.host, rng);
        // Installed after both loads, so the first frame and discovery run under the host's own
        // control word on both sides and the twins begin their steps from the same state.
        varied.host->cpu().choose_x87_control_word_per_call([&] {
            used.push_back(any_control_word(words));
            return used.back();
        });
        report.gauge = varied.host->gauge_name();
        // Both twins drew alike in discover(); the next load starts where they are.
        rng = varied.rng;
    };
    auto record = [&](const Twin& t, const std::string& what) {
        // Uses the step number before it is increased at the end of the loop; the test for a
        // reload depends on that.
        report.violations.push_back({report.steps, std::string(t.log.kind) + ": " + t.log.input, what});
    };

    try {
        varied.log.start("load");
        fresh();
    } catch (const std::exception& e) {
        // A module that cannot be loaded or does not match its driver is reported as a violation
        // of its own, under the kind set just above, and the run ends there.
        record(varied, e.what());
        report.calls = calls();
        report.seconds = seconds();
        progress(true);
        return report;
    }
    // The budget is looked at between steps only. A step in progress is finished, so the total can
    // go past the limit by the calls of one step.
    while (calls() < options.calls && report.violations.size() < options.max_violations) {
        used.clear();
        varied.step();
        reference.step();
        std::string words_used;
        for (uint16_t w : used) words_used += printf_string("%s0x%04X", words_used.empty() ? "" : ", ", w);
        // The reference is judged first: a rule broken under the host's own control word does not
        // depend on the varied words, so they are left out of the message. At most one violation
        // is recorded for a step.
        if (!reference.error.empty()) {
            record(reference, reference.error);
        } else if (!varied.error.empty()) {
            record(varied, varied.error + " (under x87 control words " + words_used + ")");
        } else if (observe_raw(*reference.host, reference.calls_from, reference.events_from, reference.seen),
                   observe_raw(*varied.host, varied.calls_from, varied.events_from, varied.seen),
                   reference.seen != varied.seen) {
            // Reached only when neither side threw and the raw blocks differ, so the slower
            // labelled form is built just for steps that need explaining.
            std::string d = first_difference(observe(*reference.host, reference.calls_from, reference.events_from),
                                             observe(*varied.host, varied.calls_from, varied.events_from));
            if (d.empty()) d = "the hosts' observations differ";
            ++report.differences;
            record(varied, printf_string("differs from the same step under x87 control word 0x%04X: ",
                                         options.host.x87_control_word) +
                               d + " (under " + words_used + ")");
        }
        // Counted for failed steps as well. Both twins made the same choice of step, so the varied
        // log speaks for both.
        ++report.steps_by_kind[varied.log.kind];
        ++report.steps;
        // True when the step just finished added a violation. Both hosts are then replaced, since
        // their states may differ and every later comparison would report the same fault again.
        if (report.violations.size() && report.violations.back().step == report.steps - 1) {
            try {
                // Continues from where the varied generator stopped; starting again from the old
                // position would repeat the steps that led to the violation.
                rng = varied.rng;
                fresh();
            } catch (const std::exception& again) {
                // After a failed reload a twin may have no host, so the loop has to end here and
                // the report keeps both violations.
                record(varied, std::string("reloading after the violation: ") + again.what());
                break;
            }
        }
        // Keeps the logs from growing through a long run. This is done between steps because each
        // step notes its starting positions anew, and clearing in the middle of one would
        // invalidate them.
        for (Twin* t : {&varied, &reference})
            if (t->host->calls().size() > 4096 || t->host->events().size() > 4096) t->host->clear_logs();
        // The clock is read for progress once in 1024 steps, and a line is printed only if more
        // than a second has passed since the last.
        if ((report.steps & 1023) == 0 && Clock::now() - last_progress > std::chrono::seconds(1)) {
            last_progress = Clock::now();
            report.calls = calls();
            progress(false);
        }
    }
    report.calls = calls();
    report.seconds = seconds();
    progress(true);
    return report;
}

}  // namespace rig::fuzz
