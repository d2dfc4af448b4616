#include "host/events.hpp"

#include <cmath>

#include "host/layout.hpp"
#include "common/text.hpp"

namespace rig::host_events {

namespace {

// Each key of the autopilot is lit by the lamp that follows the mode it
// switches; the halves of the course and heading areas turn those values
// down (left) and up (right); the COM areas tune the frequency word's digits,
// the left pair before the point, the right pair after it. The other
// controls are recognised but change nothing the gauges show.
constexpr Rule kRules[] = {
    {65580, "AP key", Effect::Toggle, 103, 0},
    {65725, "HDG key", Effect::Toggle, 106, 0},
    {65724, "APR key", Effect::Toggle, 112, 0},
    {65728, "BC key", Effect::Toggle, 113, 0},
    {65729, "NAV key", Effect::Toggle, 105, 0},
    {65799, "ALT key", Effect::Toggle, 108, 0},
    {65859, "IAS key", Effect::Toggle, 115, 0},
    {65662, "course area, left half", Effect::StepDegrees, 45, -1},
    {65663, "course area, right half", Effect::StepDegrees, 45, +1},
    {65880, "heading area, left half", Effect::StepDegrees, 107, -1},
    {65879, "heading area, right half", Effect::StepDegrees, 107, +1},
    {65636, "COM, whole MHz down", Effect::ComWhole, 23, -1},
    {65637, "COM, whole MHz up", Effect::ComWhole, 23, +1},
    {65638, "COM, fraction down", Effect::ComFraction, 23, -5},
    {65639, "COM, fraction up", Effect::ComFraction, 23, +5},
    {65897, "IAS row, minus arrow", Effect::None, 0, 0},
    {65896, "IAS row, plus arrow", Effect::None, 0, 0},
    {65894, "UP/DN wheel, UP end", Effect::None, 0, 0},
    {65895, "UP/DN wheel, DN end", Effect::None, 0, 0},
    {65892, "bottom row, plus side", Effect::None, 0, 0},
    {65893, "bottom row, minus side", Effect::None, 0, 0},
};

int wrap(int v, int m) { return ((v % m) + m) % m; }

// Two packed decimal digits (a digit above 9 counts at its face value) to 0..99 after a step.
uint32_t step_pair(uint32_t pair, int step) {
    const int value = static_cast<int>((pair >> 4) * 10 + (pair & 0xF));
    const int next = wrap(value + step, 100);
    return static_cast<uint32_t>((next / 10) << 4 | next % 10);
}

}  // namespace

std::string value_text(const Host& host, uint32_t token) {
    return layout::is_packed_word_token(token) ? hex(host.get_word(token), 4) : shortest(host.get(token));
}

std::span<const Rule> rules() { return kRules; }

const Rule* find(uint32_t event_id) {
    for (const Rule& r : kRules)
        if (r.event_id == event_id) return &r;
    return nullptr;
}

Outcome apply(Host& host, const SentEvent& event) {
    Outcome out;
    out.rule = find(event.event_id);
    if (!out.rule || out.rule->effect == Effect::None) return out;
    const Rule& r = *out.rule;
    out.token = r.token;
    out.before = value_text(host, r.token);
    switch (r.effect) {
        case Effect::Toggle: {
            // Lit is what the lamp shows as lit: a whole part of 1 (NaN and huge values count as off).
            const double v = host.get(r.token);
            const bool on = v >= 1.0 && v < 2.0;
            host.set(r.token, on ? 0.0 : 1.0);
            break;
        }
        case Effect::StepDegrees: {
            const double v = host.get(r.token) + r.step;
            double w = std::fmod(v, 360.0);
            if (w < 0) w += 360.0;
            host.set(r.token, std::isfinite(v) ? w : v);  // NaN and infinities stay what they are
            break;
        }
        case Effect::ComWhole:
        case Effect::ComFraction: {
            // Bits 16 to 31 are kept; the gauge ignores them in its text.
            const uint32_t word = host.get_word(r.token);
            const bool whole = r.effect == Effect::ComWhole;
            const uint32_t shift = whole ? 8 : 0;
            const uint32_t pair = step_pair(word >> shift & 0xFF, r.step);
            host.set_word(r.token, (word & ~(0xFFu << shift)) | pair << shift);
            break;
        }
        case Effect::None: break;
    }
    out.after = value_text(host, r.token);
    out.changed = true;
    return out;
}

std::optional<std::string> frequency_text(uint32_t word) {
    if (word > 0xFFFF) return std::nullopt;
    std::string s = "1";
    for (int shift = 12; shift >= 0; shift -= 4) {
        const uint32_t d = word >> shift & 0xF;
        if (d > 9) return std::nullopt;
        if (shift == 4) s += '.';
        s += static_cast<char>('0' + d);
    }
    return s;
}

std::optional<uint32_t> frequency_word(std::string_view text) {
    if (text.size() != 6 || text[0] != '1' || text[3] != '.') return std::nullopt;
    uint32_t word = 0;
    for (size_t i : {1, 2, 4, 5}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        word = word << 4 | static_cast<uint32_t>(text[i] - '0');
    }
    return word;
}

}  // namespace rig::host_events
