#include "serve/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <httplib.h>
#include <string_view>
#include <thread>

#include "serve/page_assets.hpp"
#include "serve/panel.hpp"

namespace rig::serve {

namespace {

constexpr size_t kMaxBody = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // Texts come from the module and file names from the command line: bytes that are not UTF-8 are replaced, not fatal.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
    send_json(res, status, {{"error", reason}});
}

// Why binding failed, when the library left no errno: the OS's answer to a
// bind of our own (0 when that bind succeeds).
int bind_probe(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int why = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return why;
}

void routes(httplib::Server& server, Panel& panel) {
    for (const PageAsset& asset : page_assets())
        server.Get(std::string(asset.path), [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(asset.bytes), std::string(asset.type));
        });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        const PageAsset* page = find_page_asset("/index.html");
        res.set_content(std::string(page->bytes), std::string(page->type));
    });
    server.Get("/api/state", [&panel](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, panel.state());
    });
    server.Get(R"(/api/gauge/([^/]+)/picture\.png)", [&panel](const httplib::Request& req, httplib::Response& res) {
        try {
            res.set_content(panel.picture(req.matches[1]), "image/png");
        } catch (const Refusal& r) {
            refuse(res, r.status, r.what());
        }
    });
    using Action = nlohmann::json (Panel::*)(const std::string&, const nlohmann::json&);
    auto post = [&](const char* name, Action action) {
        server.Post(std::string(R"(/api/gauge/([^/]+)/)") + name,
                    [&panel, action](const httplib::Request& req, httplib::Response& res) {
                        try {
                            nlohmann::json body;
                            try {
                                body = nlohmann::json::parse(req.body);
                            } catch (const nlohmann::json::exception&) {
                                throw Refusal(400, "the request body is not valid JSON");
                            }
                            send_json(res, 200, (panel.*action)(req.matches[1], body));
                        } catch (const Refusal& r) {
                            refuse(res, r.status, r.what());
                        }
                    });
    };
    post("click", &Panel::click);
    post("variable", &Panel::set_variable);
    server.Post(R"(/api/gauge/([^/]+)/reload)", [&panel](const httplib::Request& req, httplib::Response& res) {
        try {
            send_json(res, 200, panel.reload(req.matches[1]));
        } catch (const Refusal& r) {
            refuse(res, r.status, r.what());
        }
    });
}

// Every request: addressed to this server by name (no DNS rebinding); a
// change only from this server's own page (a JSON body, which a foreign page
// cannot send without asking first, and no foreign Origin).
void guard(httplib::Server& server, int& port) {
    server.set_pre_routing_handler([&port](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        const std::string host = req.get_header_value("Host");
        if (!host_header_ok(host, port)) {
            refuse(res, 403, "Host \"" + host.substr(0, 80) + "\" is not this server (127.0.0.1:" + std::to_string(port) + ")");
            return R::Handled;
        }
        if (req.has_header("Origin") && !origin_ok(req.get_header_value("Origin"), port)) {
            refuse(res, 403, "requests from another site are refused");
            return R::Handled;
        }
        if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            refuse(res, 415, "send the request body as application/json");
            return R::Handled;
        }
        if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
            refuse(res, 405, "method " + req.method.substr(0, 20) + " is not served");
            return R::Handled;
        }
        return R::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) refuse(res, res.status, res.status == 404 ? "not found" : "refused");
    });
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
                                 "frame-ancestors 'none'"}});
    server.set_payload_max_length(kMaxBody);
    // The library's default adds SO_REUSEPORT, which would let a second program
    // listen on the same port beside us and take part of the requests.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

}  // namespace

bool host_header_ok(const std::string& host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string_view name(host.data(), host.size() - suffix.size());
    return name == "127.0.0.1" || iequals(name, "localhost");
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
        panel = std::make_unique<Panel>(options.modules, options.host);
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

    httplib::Server server;
    int port = options.port;
    guard(server, port);
    routes(server, *panel);
    // The library's last call on a failure is the bind or listen that failed: errno is its reason.
    errno = 0;
    if (options.port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port < 0) port = 0;
    } else if (!server.bind_to_port("127.0.0.1", options.port)) {
        port = 0;
    }
    if (port == 0) {
        const int why = errno ? errno : bind_probe(options.port);
        err << "gauge-rig serve: cannot listen on 127.0.0.1:" << options.port << ": "
            << (why ? std::strerror(why) : "it could not be bound")
            << (options.port && why == EADDRINUSE ? " (another program may use the port; choose another with --port)" : "")
            << "\n";
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread frames([&] {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(1'000'000'000 / kFrameRate);
        auto next = clock::now();
        std::unique_lock lock(mutex);
        while (!stopping) {
            lock.unlock();
            panel->frame();
            lock.lock();
            next += period;
            if (clock::now() > next + period) next = clock::now();  // fell behind: do not race to catch up
            wake.wait_until(lock, next, [&] { return stopping; });
        }
    });
    std::atomic<int> received{0};
    std::atomic<bool> listen_done{false};
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        received = sig;
        // A signal right after start may come before the server runs, when stop() would do nothing.
        while (!server.is_running() && !listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    });

    out << "serving " << panel->size() << " gauge" << (panel->size() == 1 ? "" : "s") << " at http://127.0.0.1:" << port
        << "/ (" << kFrameRate << " frames a second; Ctrl-C stops)" << std::endl;
    // The library stops listening with false only when accept() fails; errno
    // is its reason. A stop by signal returns true.
    errno = 0;
    const bool listened = server.listen_after_bind();
    const int why = errno;
    listen_done = true;

    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    frames.join();
    if (!received) pthread_kill(signals.native_handle(), SIGTERM);  // the signal thread is still waiting
    signals.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!listened) {  // `received` may be our own SIGTERM to the signal thread above
        err << "gauge-rig serve: stopped listening on 127.0.0.1:" << port << ": "
            << (why ? std::strerror(why) : "a connection could not be accepted") << "\n";
        return 1;
    }
    out << "stopped (" << (received == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
    return 0;
}

}  // namespace rig::serve
