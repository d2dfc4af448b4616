// A request the panel turns down, with the HTTP status that says why (4xx) and a short reason.
#pragma once

#include <stdexcept>
#include <string>

namespace rig::serve {

struct Refusal : std::runtime_error {
    Refusal(int status_, const std::string& reason) : std::runtime_error(reason), status(status_) {}
    int status;
};

}  // namespace rig::serve
