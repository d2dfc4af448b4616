// The live panel's API as one table: a row per request it serves (method,
// path, handler). The dispatcher walks it to answer a request, and the
// answer to a request it does not serve lists it.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "serve/http.hpp"

namespace rig::serve {

class Panel;

// What a route's handler gets: the number the path names ("{N}": a gauge's, or a
// window's in /api/window/{N}/...), and a POST's body, parsed.
struct Call {
    std::string gauge;
    nlohmann::json body;
    std::string_view query;  // after the "?", if any
};

struct Route {
    std::string_view method;  // "GET" (which HEAD asks too) or "POST"
    std::string_view path;    // "{N}" stands for a gauge's number
    bool reads_body;          // the body is parsed as JSON before the handler runs (400 if it is not)
    // Answers through `reply`, now or later from a gauge's thread; may throw Refusal.
    void (*handle)(Panel& panel, const Call& call, const http::Reply& reply);
};

std::span<const Route> routes();

// Answers a request the server has already checked (host, origin, method, type):
// a page asset, a route of the table, or 404.
void dispatch(Panel& panel, const http::Request& request, const http::Reply& reply);

}  // namespace rig::serve
