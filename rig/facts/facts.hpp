// What each gauge does with what it reads and with a click, in words, and the
// quantities it shows worked out from the simulator's variables: the rig's one
// account of the four gauges' rules for people. The live panel shows it beside
// the values; the value fuzzer's rules share its arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rig::facts {

struct Token {
    uint32_t token;
    std::string_view unit;  // empty where the gauge implies none
    std::string_view does;  // what the gauge does with the value
};

// What a click on one region record sends or calls (records counted from 1).
struct Control {
    int record;
    std::string_view name;
    std::string_view does;
};

// A quantity the gauge shows, worked out from the variables as they are now.
struct Shown {
    std::string label, text;
};

// The simulator's variables as the gauge would read them.
struct Values {
    virtual ~Values() = default;
    virtual double number(uint32_t token) const = 0;
    virtual uint32_t word(uint32_t token) const = 0;  // a packed word's first 4 bytes
};

struct Gauge {
    std::string_view name;  // as in the gauge's header
    std::string_view what;
    std::span<const Token> tokens;
    std::span<const Control> controls;
    std::vector<Shown> (*shown)(const Values&);
};

// The gauge of that header name, or nullptr for a gauge the rig has no account of.
const Gauge* find(std::string_view gauge_name);

// ---- the gauges' arithmetic, once ----

// Conversion to an integer as the gauges do it: truncate toward zero to 64
// bits, keep the low 32; NaN and values outside the 64-bit range give 0.
int32_t truncate_to_i32(double v);

// The radio altimeter: token 73 in metres less token 2 in 1/256 metre, never
// below 0, times 3.28083, less 3: feet above the ground.
double radalt_feet(double token73, double token2);
// Its DH display ends when token 5, truncated and read unsigned, is a multiple of 5.
bool radalt_dh_ends(double token5);

}  // namespace rig::facts
