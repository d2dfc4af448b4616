/*
 * Turns mouse event masks and the table of named bits into text, with both text functions walking
 * the same constant table, so a row added there shows in each.
 */
#include "host/mouse_events.hpp"

#include "common/text.hpp"
#include "host/host.hpp"

namespace rig {

namespace {

constexpr MouseEvent kMouseEvents[] = {
    {kDefaultClickEvent, "left button"},
    {0x00200000, "left button held"},
    {0x00400000, "right button"},
};

}  // namespace

std::span<const MouseEvent> mouse_events() { return kMouseEvents; }

std::string mouse_event_names(uint32_t mask) {
    std::string names;
    for (int bit = 31; bit >= 0; --bit) {
        const uint32_t b = 1u << bit;
        if (!(mask & b)) continue;
        std::string name = "bit " + std::to_string(bit);
        // A row is found only if it holds exactly one bit: 0x00400001 gives "right button + bit
        // 0".
        for (const MouseEvent& e : kMouseEvents)
            if (e.bits == b) name = std::string(e.name);
        names += (names.empty() ? "" : " + ") + name;
    }
    return names.empty() ? "none" : names;
}

std::string mouse_event_list() {
    std::string list;
    for (const MouseEvent& e : kMouseEvents)
        list += (list.empty() ? "" : ", ") + hex(e.bits, 8) + " " + std::string(e.name);
    return list;
}

}  // namespace rig
