// What happened in the host, in the words every output uses: the text of
// `frame` and `click`, their JSON, a script's progress lines and the live
// panel all describe an element, a service call, a colour or a click through
// these functions, so one click reads the same wherever it is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/events.hpp"
#include "host/host.hpp"

namespace rig::account {

// A Windows colour word (0x00BBGGRR) as "#rrggbb". A word with a non-zero top
// byte (a palette colour) keeps it: "#rrggbb (colour word 0x01BBGGRR)".
std::string colour(uint32_t colorref);

// What an element's callback left: `text "123.45" in #ffffff, result 12345`,
// `picture 0 (drawn)`, `amount 0.5, moved by (0, 12) px`; empty for a static image.
std::string element_state(const ElementState& e);

// "host_send_event(0x1002C, 0x1)"
std::string service_call(const ServiceCall& c);

// "event 65580 (AP key) value 1 from the module": an event as a gauge sent it.
std::string sent_event(const SentEvent& e);

// The region kind's one name: "group begin", "action region", "group end", "end of list".
std::string_view region_kind(uint32_t kind);

// One event a click sent, and what the simulator did with it.
struct EventAccount {
    SentEvent sent;
    host_events::Outcome outcome;
    // "event 65580 (AP key) value 1 from the module: token 103 0 -> 1"
    std::string text() const;
};

// A click as the simulator handles it: the host's hit test, the region's
// event or action, then what the simulator did with every event sent.
struct ClickAccount {
    int x = 0, y = 0;
    uint32_t mask = 0;  // the mouse event bit set
    // The gauge that took the click, as its panel line names it ("gauge02 korrin!korrin");
    // empty for a click on a gauge of its own.
    std::string gauge;
    ClickResult result;
    std::vector<EventAccount> events;
    // One line: "click (60, 75) 0x20000000: region record 3 (action region, x 49-78, y 66-87),
    // action returned 1, event 65580 (AP key) value 1 from the module: token 103 0 -> 1";
    // on a panel "click (60, 75) 0x20000000 on gauge02 korrin!korrin: region record 3 ...".
    std::string text() const;
};

// Clicks, then applies every event sent to the host's variables as the
// simulator would (the gauge sees them on its next update). A module fault propagates.
ClickAccount click(Host& host, int x, int y, uint32_t mask = kDefaultClickEvent);

}  // namespace rig::account
