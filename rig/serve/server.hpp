// gauge-rig serve: the live panel in a browser. An HTTP server on the
// loopback address only, serving one page (embedded in the binary), its
// assets and a small JSON API over a Panel, while a loop updates the gauges
// at the panel rate. Runs until SIGINT or SIGTERM.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace rig::serve {

inline constexpr int kDefaultPort = 8098;

struct Options {
    std::vector<std::string> modules;
    std::string config;       // a panel configuration to serve in place of modules
    std::string gauges;       // where its modules are (empty: the cockpit room's default)
    int port = kDefaultPort;  // 0: any free port (the one chosen is printed)
    HostOptions host;         // how each module is loaded and called
};

// Prints "serving ... at http://127.0.0.1:PORT/" on `out` once it listens.
// Returns an exit code: 0 after a stop by SIGINT or SIGTERM, 1 when a module
// or the configuration cannot be read or loaded (what its checks find is
// printed on `err` and shown on the page, and does not stop it), the port cannot be had or the server stops listening on
// its own (the message on `err` says which, in the OS's words).
int run(const Options& options, std::ostream& out, std::ostream& err);

// The request checks, on their own so that they can be tested: a Host header
// naming this server (127.0.0.1:PORT or localhost:PORT; anything else may be a
// DNS rebinding), and an Origin, when present, of this server.
bool host_header_ok(const std::string& host, int port);
bool origin_ok(const std::string& origin, int port);

}  // namespace rig::serve
