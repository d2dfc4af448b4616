/*
 * Holds, for four gauges, tables of what their tokens and controls mean, and turns current token
 * values into lines of text saying what the gauge shows. A caller gets a Gauge by name from find
 * and hands its last member, a function, the Values to describe. Those functions redo the gauge's
 * arithmetic, thresholds and exact comparisons, so table texts, formulas and result strings must
 * change together. Conversions from double to integer all go through truncate_to_i32, which
 * decides what NaN and huge values become.
 */
#include "facts/facts.hpp"

#include <cmath>
#include <cstdio>

#include "host/events.hpp"

namespace rig::facts {

namespace {

// Six significant digits: 292.2747 gives 292.275, and 1234567 gives 1.23457e+06.
std::string number(double v) {
    char s[40];
    std::snprintf(s, sizeof s, "%.6g", v);
    return s;
}

// Output past 199 characters is cut off. The arguments go on to a C variadic call, so pass only
// plain numbers and C strings that match the format, never a std::string.
std::string text(const char* format, auto... args) {
    char s[200];
    std::snprintf(s, sizeof s, format, args...);
    return s;
}

// ---- korrin, the autopilot panel ----

constexpr Token kAutopilotTokens[] = {
    {45, "degrees",
     "the course readout: values below 1.0 become 360.0; shown truncated in three digits with leading zeros"},
    {107, "degrees", "the heading readout: 1.0 is added; sums below 1.0 become 360.0; shown like the course"},
    {1, "", "returned by the two label callbacks unchanged; not shown"},
    {103, "",
     "AP lamp: lit while the value truncates to 1; the IAS key sends its event only while the value is exactly 1.0"},
    {106, "", "HDG lamp: lit while the value truncates to 1"},
    {112, "", "APR lamp: lit while the value truncates to 1"},
    {113, "", "BC lamp: lit while the value truncates to 1"},
    {105, "", "NAV lamp: lit while the value truncates to 1"},
    {108, "", "ALT lamp: lit while the value truncates to 1"},
    {115, "", "IAS lamp: lit while the value truncates to 1"},
};

// A key's or area's name is the one the simulator's table gives the control that sends its event
// (host/events.cpp), so the page's about and its click log name it alike.
std::string_view sent_by(uint32_t event) { return host_events::find(event)->name; }

// Filled during static initialisation, because sent_by is not constexpr. Each event number here
// must have an entry in the host's event table: sent_by uses the lookup's result without testing
// it.
const Control kAutopilotControls[] = {
    {3, sent_by(65580), "calls the AP key action: sends event 65580 with the value 1"},
    {6, sent_by(65725), "calls the HDG key action: sends event 65725"},
    {9, sent_by(65724), "calls the APR key action: sends event 65724"},
    {12, sent_by(65728), "calls the BC key action: sends event 65728"},
    {15, sent_by(65729), "calls the NAV key action: sends event 65729"},
    {18, sent_by(65799), "calls the ALT key action: sends event 65799"},
    {21, sent_by(65859), "calls the IAS key action: sends event 65859, only while token 103 reads exactly 1.0"},
    {24, sent_by(65897), "calls its action: sends event 65897"},
    {27, sent_by(65896), "calls its action: sends event 65896"},
    {30, sent_by(65894), "calls its action: sends event 65894"},
    {33, sent_by(65895), "calls its action: sends event 65895"},
    {36, sent_by(65892), "calls its action: sends event 65892"},
    {39, sent_by(65893), "calls its action: sends event 65893"},
    {42, sent_by(65663), "calls its action: sends event 65663"},
    {43, sent_by(65662), "calls its action: sends event 65662"},
    {46, sent_by(65879), "calls its action: sends event 65879"},
    {47, sent_by(65880), "calls its action: sends event 65880"},
};

// The negated test sends NaN to 360 too. 7.9 gives 007 and 1000 gives dashes. The check for n >= 0
// still matters after the floor at 1.0, since truncation can wrap: 2147483648.0 becomes negative.
std::string readout(double v) {
    if (!(v >= 1.0)) v = 360.0;
    const int32_t n = truncate_to_i32(v);
    return n >= 0 && n < 1000 ? text("%03d", n) : "---";
}

std::vector<Shown> autopilot_shown(const Values& v) {
    std::string lit;
    static const std::pair<uint32_t, const char*> lamps[] = {{103, "AP"},  {106, "HDG"}, {112, "APR"}, {113, "BC"},
                                                             {105, "NAV"}, {108, "ALT"}, {115, "IAS"}};
    // Truncation lights a lamp for 1.0 up to just below 2.0, while the IAS key below needs exactly
    // 1.0: token 103 at 1.5 lights AP, yet the key sends nothing.
    for (auto [token, name] : lamps)
        if (truncate_to_i32(v.number(token)) == 1) lit += (lit.empty() ? "" : " ") + std::string(name);
    // The 1 is added to the heading before readout applies its floor: token 107 at -0.5 makes 0.5
    // and shows 360, while 0.0 makes 1.0 and shows 001.
    return {{"course shown", readout(v.number(45))},
            {"heading shown", readout(v.number(107) + 1.0) + " (token 107 + 1)"},
            {"lamps lit", lit.empty() ? "none" : lit},
            {"IAS key", v.number(103) == 1.0 ? "sends its event (token 103 is exactly 1.0)"
                                             : "sends nothing while token 103 is not exactly 1.0"}};
}

// ---- tesmar, the COM frequency ----

constexpr Token kComTokens[] = {
    {23, "packed decimal",
     "its first 4 bytes are a word of four BCD digits, shown as 1, bits 12-15, bits 8-11, a point, bits 4-7, bits 0-3; "
     "the word's value is the callback's result"},
};

constexpr Control kComControls[] = {
    {3, "left area (x 0 to 29)", "the host sends event 65636 itself; no gauge code runs"},
    {4, "second area (x 30 to 59)", "the host sends event 65637 itself"},
    {5, "third area (x 70 to 94)", "the host sends event 65638 itself"},
    {6, "right area (x 95 to 119)", "the host sends event 65639 itself"},
};

std::vector<Shown> com_shown(const Values& v) {
    // The gauge reads the low 16 bits, and shows dashes for a digit above 9, not a longer number.
    if (const auto digits = host_events::frequency_text(v.word(23) & 0xFFFF))
        return {{"frequency shown", *digits + " MHz"}};
    return {{"frequency shown", "---.-- (a digit of the word is above 9)"}};
}

// ---- pavlet, the radio altimeter ----

constexpr Token kRadaltTokens[] = {
    {73, "metres",
     "the height's starting value: token 2 / 256 is subtracted from it, a negative difference becomes 0, "
     "and the result x 3.28083 - 3 is the height in feet"},
    {2, "1/256 metre", "the ground elevation: divided by 256 and subtracted from token 73"},
    {5, "",
     "truncated, taken as unsigned, remainder by 5: remainder 0 ends the display of the decision height setting. "
     "The DH keys only show the setting while token 5's remainder by 5 is not 0"},
};

constexpr Control kRadaltControls[] = {
    {2, "centre area", "calls dh_show_action: shows the decision height setting (event bit 0x00400000 only)"},
    {4, "left area", "calls dh_decrease_action: the decision height setting - 10, shown"},
    {6, "right area", "calls dh_increase_action: the decision height setting + 10, shown"},
};

std::vector<Shown> radalt_shown(const Values& v) {
    // With token 73 at 100 and token 2 at 2560, the height is 90 m, or 292.275 ft: shown as 292,
    // blue. The comparisons use the unrounded feet, and at exactly 2000 neither branch adds
    // anything.
    const double feet = radalt_feet(v.number(73), v.number(2));
    // Must agree with radalt_dh_ends. The unsigned cast matters for negatives: -2 becomes
    // 4294967294, remainder 4, where a signed remainder would be -2.
    const uint32_t remainder = static_cast<uint32_t>(truncate_to_i32(v.number(5))) % 5;
    std::string height = number(feet) + " ft";
    if (feet > 2000.0)
        height += ": shown as OFF (above 2000 ft)";
    else if (feet < 2000.0)
        height += text(": shown as %d, %s", truncate_to_i32(feet), feet >= 250.0 ? "blue" : "red (below 250 ft)");
    return {{"feet above ground", height},
            {"DH keys", remainder ? text("show the setting (token 5's remainder by 5 is %u)", remainder)
                                  : std::string("the setting is not shown: token 5's remainder by 5 is 0, which ends "
                                                "the DH display at the next frame")}};
}

// ---- ombrel, the glideslope ----

constexpr Token kGlideslopeTokens[] = {
    {41, "", "returned unchanged by the pointer's slider callback; the host moves the pointer by it x 19/96 pixel"},
    {44, "",
     "exactly 0.0: bit 30 set on the scale and the pointer; exactly 1.0: the cover draws no picture, so the "
     "scale and pointer show; anything else: covered"},
};

std::vector<Shown> glideslope_shown(const Values& v) {
    // 48 moves the pointer 9.5 px down; -48 reads "-9.5 px up", the sign kept beside the word.
    // Zero counts as down.
    const double px = v.number(41) * (19.0 / 96.0);
    const double s = v.number(44);
    return {
        {"pointer moved", number(px) + " px " + (px < 0 ? "up" : "down")},
        {"scale and pointer", s == 1.0 ? "shown (token 44 is exactly 1.0)" : "covered (token 44 is not exactly 1.0)"}};
}

constexpr Gauge kGauges[] = {
    {"korrin", "autopilot panel", kAutopilotTokens, kAutopilotControls, autopilot_shown},
    {"tesmar", "COM frequency display", kComTokens, kComControls, com_shown},
    {"Quillon", "radio altimeter", kRadaltTokens, kRadaltControls, radalt_shown},
    {"VESKAR", "glideslope indicator", kGlideslopeTokens, {}, glideslope_shown},
};

}  // namespace

// Names are compared exactly, case included, so "quillon" finds nothing and gives null. The
// pointer leads into a static table: it stays valid and is not the caller's to free.
const Gauge* find(std::string_view gauge_name) {
    for (const Gauge& g : kGauges)
        if (g.name == gauge_name) return &g;
    return nullptr;
}

// Truncates toward zero to 64 bits, then keeps the low 32, so large values wrap instead of
// saturating: 4294967301.0 gives 5. The range test comes first because converting NaN or a value
// outside int64 is undefined in C++; those give 0, like the low half of the 0x8000000000000000 an
// x87 integer store yields for them.
int32_t truncate_to_i32(double v) {
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v))));
}

// The floor applies to the metres, before the 3 ft come off, so the lowest result is -3, not 0.
// NaN metres also count as 0.
double radalt_feet(double token73, double token2) {
    double metres = token73 - token2 * 0.00390625;
    if (!(metres >= 0.0)) metres = 0.0;
    return metres * 3.28083 - 3.0;
}

// True for 10.0, and for 0.9 and NaN, which both truncate to 0; false for 11.0.
bool radalt_dh_ends(double token5) { return static_cast<uint32_t>(truncate_to_i32(token5)) % 5 == 0; }

}  // namespace rig::facts
