// What the page shows of one gauge, read from its host on the gauge's own
// thread: its variables with what reads each, its elements, the service calls
// of its latest frames, the quantities it shows, and what it is and where it
// can be clicked (about). The records' own shapes come from the inspect
// room's JSON view, what the gauge does from the facts room.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "values/values.hpp"

namespace rig::serve::gauge_view {

// The service calls of one frame, in the page's words.
struct FrameCalls {
    uint64_t frame;
    std::vector<std::string> calls;
};
FrameCalls frame_calls(const Host& host, uint64_t frame);

// The variables the gauge reads, each with its value now, what reads it and, where known, unit and meaning.
nlohmann::json variables(const Host& host, const std::vector<values::TokenRead>& tokens);
nlohmann::json elements(const Host& host);
nlohmann::json frames(const std::deque<FrameCalls>& recent);
nlohmann::json shown(const Host& host);  // the quantities the gauge shows, worked out from its variables

// The bytes every part above but the frames is built from (element states,
// the variables' values and readers, the gauge's name): the same key, the same view.
std::string key(const Host& host, const std::vector<values::TokenRead>& tokens);

// What the gauge is, what it does with each token, and its clickable regions,
// each with what a click does, the event bits a key press sends and a point that reaches it.
nlohmann::json about(size_t id, const std::string& file, const Host& host);

}  // namespace rig::serve::gauge_view
