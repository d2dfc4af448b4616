#include "serve/server.hpp"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "serve/http.hpp"
#include "serve/panel.hpp"
#include "serve/routes.hpp"

namespace rig::serve {

namespace {

// The media type alone, without parameters ("application/json; charset=utf-8").
std::string_view media_type(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
        content_type.remove_suffix(1);
    return content_type;
}

// Every request: addressed to this server by name (no DNS rebinding); a
// change only from this server's own page (a JSON body, which a foreign page
// cannot send without asking first, and no foreign Origin; an empty Origin is
// what a page of no site sends, so it is foreign too).
std::optional<http::Response> refusal(const http::Request& req, int port) {
    const auto hosts = req.values("Host");
    if (hosts.size() > 1) return http::Server::error(400, "the request has more than one Host field");
    const std::string host(hosts.empty() ? "" : hosts[0]);
    if (!host_header_ok(host, port))
        return http::Server::error(
            403, "Host \"" + host.substr(0, 80) + "\" is not this server (127.0.0.1:" + std::to_string(port) + ")");
    const auto origins = req.values("Origin");
    if (!origins.empty() && (origins.size() > 1 || !origin_ok(std::string(origins[0]), port)))
        return http::Server::error(403, "requests from another site are refused");
    if (req.method != "GET" && req.method != "POST" && req.method != "HEAD")
        return http::Server::error(405, "method " + req.method.substr(0, 20) + " is not served");
    const auto types = req.values("Content-Type");
    if (req.method == "POST" && (types.size() != 1 || !http::iequals(media_type(types[0]), "application/json")))
        return http::Server::error(415, "send the request body as application/json");
    return std::nullopt;
}

const http::Fields kAnswerFields = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'"}};

}  // namespace

bool host_header_ok(const std::string& host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string_view name(host.data(), host.size() - suffix.size());
    return name == "127.0.0.1" || http::iequals(name, "localhost");
}

bool origin_ok(const std::string& origin, int port) {
    const std::string_view scheme = "http://";
    return origin.rfind(scheme, 0) == 0 && host_header_ok(origin.substr(scheme.size()), port);
}

int run(const Options& options, std::ostream& out, std::ostream& err) {
    if (options.port < 0 || options.port > 65535) {
        err << "gauge-rig serve: port " << options.port << " is not 0 to 65535\n";
        return 2;
    }
    std::unique_ptr<Panel> panel;
    try {
        if (options.config.empty()) {
            panel = std::make_unique<Panel>(options.modules, options.host);
        } else {
            cockpit::PanelOptions panel_options;
            panel_options.host = options.host;
            if (!options.gauges.empty()) panel_options.gauges = options.gauges;
            panel = std::make_unique<Panel>(options.config, panel_options);
            err << panel->findings_text();  // the same lines as `panel` prints and the page lists
        }
    } catch (const std::exception& e) {
        err << "gauge-rig serve: " << e.what() << "\n";
        return 1;
    }

    // SIGINT and SIGTERM wait for one thread of ours (below); every thread
    // started from here on inherits the blocked mask.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    panel->start();

    int port = 0;
    http::Server server(
        [&panel, &port](const http::Request& req, http::Reply reply) {
            if (auto refused = refusal(req, port)) return reply(std::move(*refused));
            dispatch(*panel, req, reply);
        },
        kAnswerFields);
    try {
        port = server.listen(options.port);
    } catch (const std::system_error& e) {
        const int why = e.code().value();
        err << "gauge-rig serve: cannot listen on 127.0.0.1:" << options.port << ": " << std::strerror(why)
            << (options.port && why == EADDRINUSE ? " (another program may use the port; choose another with --port)"
                                                  : "")
            << "\n";
        panel->stop();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }

    std::atomic<int> received{0};
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        received = sig;
        server.stop();  // also when the server has not started yet: it then stops at once
    });

    out << "serving " << panel->size() << " gauge" << (panel->size() == 1 ? "" : "s")
        << (panel->config().empty() ? "" : " of " + panel->config()) << " at http://127.0.0.1:" << port << "/ ("
        << kFrameRate << " frames a second; Ctrl-C stops)" << std::endl;
    const std::error_code failure = server.run();

    // Requests still queued for a gauge are dropped while the server can still close their connections.
    panel->stop();
    if (!received) pthread_kill(signals.native_handle(), SIGTERM);  // the signal thread is still waiting
    signals.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) {  // `received` may be our own SIGTERM to the signal thread above
        err << "gauge-rig serve: stopped listening on 127.0.0.1:" << port << ": " << std::strerror(failure.value())
            << "\n";
        return 1;
    }
    out << "stopped (" << (received == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
    return 0;
}

}  // namespace rig::serve
