// The host's side of the events a gauge sends: which variable of the
// simulator an event changes, and how. A click on the autopilot's AP key
// sends 65580; the simulator switches the autopilot and the AP lamp, which
// follows token 103, lights on a later update. One table, used wherever the
// rig plays the simulator (click, scripted runs, the live panel); account.hpp
// words what happened.
// docs/host-events.md lists it for people.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace rig::host_events {

enum class Effect {
    None,         // the event is known, but what the simulator does with it is not modelled
    Toggle,       // a mode switch: 1.0 when the token reads as off (its whole part is not 1), else 0.0
    StepDegrees,  // add `step` and wrap into [0, 360)
    ComWhole,     // packed frequency word: step the two digits before the point, 00..99, wrapping
    ComFraction,  // packed frequency word: step the two digits after the point by `step` hundredths, wrapping
};

struct Rule {
    uint32_t event_id;
    std::string_view name;  // the control that sends it
    Effect effect;
    uint32_t token;  // the variable it changes; 0 with Effect::None
    int step;
};

std::span<const Rule> rules();
const Rule* find(uint32_t event_id);

// What the simulator did with one event.
struct Outcome {
    const Rule* rule = nullptr;  // nullptr: an event no gauge is known to send
    bool changed = false;        // a variable was written
    uint32_t token = 0;
    std::string before, after;  // the token's value as text, when changed
};

// Acts on one event as the simulator would: writes the variable store of `host`.
Outcome apply(Host& host, const SentEvent& event);

// A variable's value as the rig prints it: the shortest number, or the packed word in hex.
std::string value_text(const Host& host, uint32_t token);

// The digits of a packed frequency word as the COM gauge shows them ("123.45"),
// or nullopt if a digit is above 9 or bits above 15 are set.
std::optional<std::string> frequency_text(uint32_t word);
// "123.45" (leading 1, two digits, point, two digits) to its packed word; nullopt otherwise.
std::optional<uint32_t> frequency_word(std::string_view text);

}  // namespace rig::host_events
