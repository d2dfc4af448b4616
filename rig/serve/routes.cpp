#include "serve/routes.hpp"

#include <optional>

#include "common/text.hpp"
#include "serve/page_assets.hpp"
#include "serve/panel.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

http::Response json_response(int status, const json& body) {
    // Texts come from the module and file names from the command line: bytes that are not UTF-8 are replaced, not fatal.
    return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// A request a gauge answers later, on its own thread, between two frames.
Panel::Done later(const http::Reply& reply) {
    return [reply](int status, json body) { reply(json_response(status, body)); };
}

constexpr Route kRoutes[] = {
    {"GET", "/api/state", false,
     [](Panel& p, const Call&, const http::Reply& reply) { reply(json_response(200, p.state())); }},
    {"GET", "/api/session.txt", false,
     [](Panel& p, const Call&, const http::Reply& reply) {
         reply({200, "text/plain; charset=utf-8", p.session()});
     }},
    {"GET", "/api/gauge/{N}/about", false,
     [](Panel& p, const Call& c, const http::Reply& reply) { reply(json_response(200, p.about(c.gauge))); }},
    {"GET", "/api/gauge/{N}/picture.png", false,
     [](Panel& p, const Call& c, const http::Reply& reply) {
         reply({200, "image/png", p.picture(c.gauge)});
     }},
    {"POST", "/api/clock", true,
     [](Panel& p, const Call& c, const http::Reply& reply) { reply(json_response(200, p.clock(c.body))); }},
    {"POST", "/api/script", true,
     [](Panel& p, const Call& c, const http::Reply& reply) { reply(json_response(200, p.load_script(c.body))); }},
    {"POST", "/api/gauge/{N}/click", true,
     [](Panel& p, const Call& c, const http::Reply& reply) { p.click(c.gauge, c.body, later(reply)); }},
    {"POST", "/api/gauge/{N}/variable", true,
     [](Panel& p, const Call& c, const http::Reply& reply) { p.set_variable(c.gauge, c.body, later(reply)); }},
    {"POST", "/api/gauge/{N}/reload", false,
     [](Panel& p, const Call& c, const http::Reply& reply) { p.reload(c.gauge, later(reply)); }},
};

// The gauge "{N}" stands for when `path` matches the route's ("" for a route without one), else nothing.
std::optional<std::string> match(std::string_view pattern, std::string_view path) {
    const size_t n = pattern.find("{N}");
    if (n == std::string_view::npos) return pattern == path ? std::optional<std::string>("") : std::nullopt;
    const std::string_view before = pattern.substr(0, n), after = pattern.substr(n + 3);
    if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after))
        return std::nullopt;
    const std::string_view gauge = path.substr(before.size(), path.size() - before.size() - after.size());
    if (gauge.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(gauge);
}

std::string served() {
    std::string list;
    for (const Route& r : kRoutes)
        list += (list.empty() ? "" : ", ") + std::string(r.method) + " " + std::string(r.path);
    return list;
}

}  // namespace

std::span<const Route> routes() { return kRoutes; }

void dispatch(Panel& panel, const http::Request& req, const http::Reply& reply) {
    const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    const std::string_view method = req.method == "HEAD" ? "GET" : req.method;
    if (method == "GET")
        if (const PageAsset* asset = find_page_asset(path == "/" ? "/index.html" : path))
            return reply({200, std::string(asset->type), std::string(asset->bytes)});
    for (const Route& route : kRoutes) {
        if (route.method != method) continue;
        const auto gauge = match(route.path, path);
        if (!gauge) continue;
        Call call{*gauge, nullptr};
        if (route.reads_body) try {
                call.body = json::parse(req.body);
            } catch (const json::exception&) {
                return reply(http::Server::error(400, "the request body is not valid JSON"));
            }
        try {
            return route.handle(panel, call, reply);
        } catch (const Refusal& r) {
            return reply(http::Server::error(r.status, r.what()));
        }
    }
    reply(http::Server::error(404, req.method.substr(0, 20) + " " + quote(path, '"', 80) +
                                       " is not served here (the page, and " + served() + ")"));
}

}  // namespace rig::serve
