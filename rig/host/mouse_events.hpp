// The mouse event bits the rig's host names: the one table the click
// commands' help, a script's click line and the live page's choices walk.
// What each bit means is the host's to say; the gauges only store the masks
// they answer (their keys the left button; korrin's arrows, wheel and halves
// and tesmar's regions the left button held too; pavlet's centre area the
// right button alone).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rig {

struct MouseEvent {
    uint32_t bits;
    std::string_view name;
};

std::span<const MouseEvent> mouse_events();

// The names of the bits set in `mask`, joined by " + " ("left button + left
// button held"); a bit the table does not name is shown as "bit N".
std::string mouse_event_names(uint32_t mask);

// One line for a help text: "0x20000000 left button, 0x00200000 ...".
std::string mouse_event_list();

}  // namespace rig
