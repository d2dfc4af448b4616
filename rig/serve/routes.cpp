/*
 * Turns one parsed HTTP request into one answer. A GET is first looked up among the page's assets;
 * otherwise the table is walked from the top, and the first row matching both method and path runs
 * and ends the search. Handlers that only read or set panel state reply before dispatch returns,
 * while those that need a gauge hand the reply on to be called later from that gauge's thread. A
 * Refusal thrown on the way becomes an error answer with its own status, and a request that fits
 * no row gets a 404.
 */
#include "serve/routes.hpp"

#include <charconv>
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
    // The reply is captured by copy, since this function object can run after dispatch and its
    // arguments are gone.
    return [reply](int status, json body) { reply(json_response(status, body)); };
}

// "since=VERSION" of a state request: the version of the page's last answer
// (other parameters, such as a cache breaker, are left alone).
std::optional<uint64_t> since(std::string_view query) {
    constexpr std::string_view name = "since=";
    while (!query.empty()) {
        const std::string_view item = query.substr(0, query.find('&'));
        // Drops the item and its "&"; the last item has no "&", so the count is capped. With
        // "t=5&since=12" the first pass removes 4 characters, the second all 8 rather than 9.
        query.remove_prefix(std::min(query.size(), item.size() + 1));
        if (!item.starts_with(name)) continue;
        const std::string_view digits = item.substr(name.size());
        uint64_t v = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // from_chars stops at the first character that is not a digit, so "12x" would pass as 12
        // without the end check. A number too big for 64 bits comes back as an error and is
        // refused too.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
            throw Refusal(400, "\"since\" must be a version an earlier state gave, not " + quote(digits, '"', 40));
        return v;
    }
    return std::nullopt;
}

// The handlers capture nothing, which lets them convert to the plain function pointers Route
// holds. In the background row, Call's gauge field carries the window's number.
constexpr Route kRoutes[] = {
    {"GET", "/api/state", false,
     [](Panel& p, const Call& c, const http::Reply& reply) { reply(json_response(200, p.state(since(c.query)))); }},
    {"GET", "/api/panel", false,
     [](Panel& p, const Call&, const http::Reply& reply) { reply(json_response(200, p.describe())); }},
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
    {"GET", "/api/window/{N}/background.png", false,
     [](Panel& p, const Call& c, const http::Reply& reply) {
         reply({200, "image/png", p.background(c.gauge)});
     }},
    {"POST", "/api/window/click", true,
     [](Panel& p, const Call& c, const http::Reply& reply) { p.click_window(c.body, later(reply)); }},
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
    // The path must be strictly longer than both fixed parts together, so the number is never
    // empty and the parts cannot overlap. For "/api/gauge/{N}/about" they take 11 and 6
    // characters: "/api/gauge/3/about" has 18 and yields "3", "/api/gauge//about" has 17 and
    // fails.
    if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after))
        return std::nullopt;
    const std::string_view gauge = path.substr(before.size(), path.size() - before.size() - after.size());
    // The number is one path segment. Whether it is really a number is not checked here; the panel
    // gets the text as it stands.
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
    const size_t mark = req.target.find('?');
    // Without a "?" mark is npos, and substr then takes the whole target. Both views point into
    // the request, so a handler that answers later must not keep the query.
    const std::string_view path = std::string_view(req.target).substr(0, mark);
    const std::string_view query = mark == std::string::npos ? "" : std::string_view(req.target).substr(mark + 1);
    const std::string_view method = req.method == "HEAD" ? "GET" : req.method;
    if (method == "GET")
        if (const PageAsset* asset = find_page_asset(path == "/" ? "/index.html" : path))
            return reply({200, std::string(asset->type), std::string(asset->bytes)});
    for (const Route& route : kRoutes) {
        if (route.method != method) continue;
        const auto gauge = match(route.path, path);
        // Tests whether there was a match, not whether the text is empty: a route without "{N}"
        // matches with "".
        if (!gauge) continue;
        Call call{*gauge, nullptr, query};
        // Parsed only once a row has matched, so bad JSON sent to an unknown path gets 404, not
        // 400. Rows that read no body leave it null.
        if (route.reads_body) try {
                call.body = json::parse(req.body);
            } catch (const json::exception&) {
                return reply(http::Server::error(400, "the request body is not valid JSON"));
            }
        // Catches only what is thrown before the handler returns; a refusal on a gauge's thread
        // arrives as a status through the callback instead.
        try {
            return route.handle(panel, call, reply);
        } catch (const Refusal& r) {
            return reply(http::Server::error(r.status, r.what()));
        }
    }
    // A known path asked with the wrong method ends here as well.
    reply(http::Server::error(404, req.method.substr(0, 20) + " " + quote(path, '"', 80) +
                                       " is not served here (the page, and " + served() + ")"));
}

}  // namespace rig::serve
