// What the bench's frames run: each module loaded with the values a pilot
// would see in flight, and the floor (floor.h) set up from such a host to
// make the same guest calls. Shared by gauge-bench and the frame counter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "floor.h"
#include "host/host.hpp"

namespace bench {

struct Value {
    uint32_t token;
    double value;
};

// The module's name: its file name without folder and extension.
std::string stem(const std::string& path);
// The flight values of the module at path (none for a module the bench does not know).
const std::vector<Value>& flight_values(const std::string& path);
// The module loaded, its flight values set.
std::unique_ptr<rig::Host> loaded(const std::string& path);

using FloorPtr = std::unique_ptr<Floor, decltype(&floor_close)>;
void floor_check(Floor* f, int status);  // throws with the floor's error unless status is 0
// A floor holding a copy of the host's memory after its first frame, serving
// the same stubs and calling back the same elements with the same values.
FloorPtr floor_of(rig::Host& host, const std::string& path);
uint32_t update_routine(rig::Host& host);

}  // namespace bench
