/*
 * Turns the present state of a gauge's host into the JSON the page displays, adding units, names
 * and meanings where facts::find knows the gauge's name. The builders take the host as const and
 * keep nothing between calls, so a result is a snapshot of that moment. key() packs the values
 * behind those views into a byte string that can be compared with an earlier one. about() covers
 * the clickable regions and looks for a point that reaches each.
 */
#include "serve/gauge_view.hpp"

#include <optional>
#include <utility>

#include "facts/facts.hpp"
#include "host/account.hpp"
#include "host/events.hpp"
#include "host/layout.hpp"
#include "host/mouse_events.hpp"
#include "inspect/json_view.hpp"

namespace rig::serve::gauge_view {

using nlohmann::json;

namespace {

// The simulator's variables as a gauge's host holds them.
struct HostValues : facts::Values {
    // Holds a reference, not a copy: the host must outlive this object, and each read gives the
    // value of that moment.
    explicit HostValues(const Host& h) : host(h) {}
    double number(uint32_t token) const override { return host.get(token); }
    uint32_t word(uint32_t token) const override { return host.get_word(token); }
    const Host& host;
};

// A point of the region's box that the host's hit test gives to it with
// `event`, the centre if it can; nullopt when earlier regions cover it all.
std::optional<std::pair<int, int>> reaching_point(const Host& host, const Region& r, uint32_t event) {
    // A hit on another region does not count: regions may overlap, and the click must land on this
    // one.
    auto reaches = [&](int x, int y) {
        const auto hit = host.hit_test(x, y, event);
        return hit && hit->index == r.index;
    };
    const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    if (reaches(cx, cy)) return std::pair{cx, cy};
    // Rows from the top left, first match wins. The cap of 512 pixels each way bounds the search
    // at 262,144 hit tests for a huge box; a box of no width or height gets no test beyond the
    // centre.
    for (int y = r.y; y < r.y + r.height && y < r.y + 512; ++y)
        for (int x = r.x; x < r.x + r.width && x < r.x + 512; ++x)
            if (reaches(x, y)) return std::pair{x, y};
    return std::nullopt;
}

// The event bits a key press on a region sends: the left button where the
// region answers it, else the lowest bit it answers.
uint32_t key_event(const Region& r) {
    // ANDing a mask with its two's complement leaves its lowest set bit: 12 (binary 1100) gives 4
    // (binary 0100). A mask of 0 would give 0, but about() skips regions that are not clickable.
    return r.mouse_mask & kDefaultClickEvent ? kDefaultClickEvent : r.mouse_mask & (~r.mouse_mask + 1);
}

}  // namespace

FrameCalls frame_calls(const Host& host, uint64_t frame) {
    FrameCalls f{frame, {}};
    // The calls become text here, so the result stays valid whatever the host does in later
    // frames.
    for (const ServiceCall& c : host.calls()) f.calls.push_back(account::service_call(c));
    return f;
}

json variables(const Host& host, const std::vector<values::TokenRead>& tokens) {
    const facts::Gauge* known = facts::find(host.gauge_name());
    json vars = json::array();
    for (const values::TokenRead& t : tokens) {
        json v = {{"token", t.token}, {"value", host_events::value_text(host, t.token)}, {"read_by", t.read_by}};
        // Unit and meaning are left out, not null, when the facts do not list the token.
        if (known)
            for (const facts::Token& f : known->tokens)
                if (f.token == t.token) v["unit"] = f.unit, v["does"] = f.does;
        if (layout::is_packed_word_token(t.token)) {
            v["packed"] = true;
            // A packed word that frequency_text cannot read as digits keeps "packed" but gets no
            // "digits".
            if (auto digits = host_events::frequency_text(host.get_word(t.token))) v["digits"] = *digits;
        }
        vars.push_back(std::move(v));
    }
    return vars;
}

json elements(const Host& host) {
    json list = json::array();
    int n = 0;
    for (const ElementState& e : host.elements())
        list.push_back({{"index", n++},
                        {"kind", std::string(layout::kind_name(e.kind))},
                        {"x", e.x},
                        {"y", e.y},
                        {"state", account::element_state(e)}});
    return list;
}

json frames(const std::deque<FrameCalls>& recent) {
    json list = json::array();
    for (const FrameCalls& f : recent) list.push_back({{"frame", f.frame}, {"calls", f.calls}});
    return list;
}

json shown(const Host& host) {
    json list = json::array();
    // A gauge without facts yields an empty array, not an error.
    if (const facts::Gauge* known = facts::find(host.gauge_name()))
        for (const facts::Shown& q : known->shown(HostValues(host)))
            list.push_back({{"label", q.label}, {"text", q.text}});
    return list;
}

std::string key(const Host& host, const std::vector<values::TokenRead>& tokens) {
    std::string k = host.gauge_name();
    // Appends the raw bytes of a value, so the key is good for comparing within one process, not
    // for storing or showing.
    auto put = [&k](const auto& v) { k.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto put_value = [&](uint32_t token) {
        put(token);
        if (layout::is_packed_word_token(token))
            put(host.get_word(token));
        else
            put(host.get(token));
    };
    for (const ElementState& e : host.elements()) {
        put(e.kind), put(e.x), put(e.y), put(e.fore_color), put(e.result), put(e.dx), put(e.dy);
        // The length goes before the text, so that the end of one element's text cannot be taken
        // for the start of the next element.
        put(e.text.size());
        k += e.text;
    }
    for (const values::TokenRead& t : tokens) {
        put_value(t.token);
        k += t.read_by;
    }
    // shown() works from the host's values through the facts, so their tokens go in even where
    // `tokens` lacks them. A token in both lists is simply written twice.
    if (const facts::Gauge* known = facts::find(host.gauge_name()))
        for (const facts::Token& t : known->tokens) put_value(t.token);
    return k;
}

json about(size_t id, const std::string& file, const Host& host) {
    const facts::Gauge* known = facts::find(host.gauge_name());
    json regions = json::array();
    for (const Region& r : host.regions()) {
        if (!r.clickable()) continue;
        // The region's JSON comes from the inspect view; the fields set below are added to it.
        json region = json_view::region(r, host);
        region["key_event"] = key_event(r);
        region["mouse_mask_names"] = mouse_event_names(r.mouse_mask);
        if (known)
            for (const facts::Control& c : known->controls)
                if (c.record == r.number()) region["name"] = c.name, region["does"] = c.does;
        // Tested with the same event a key press sends, since the hit test depends on the event.
        // The field is absent when no point was found.
        if (const auto point = reaching_point(host, r, key_event(r))) region["point"] = {point->first, point->second};
        regions.push_back(std::move(region));
    }
    json tokens_known = json::array();
    if (known)
        for (const facts::Token& t : known->tokens)
            tokens_known.push_back({{"token", t.token}, {"unit", t.unit}, {"does", t.does}});
    return {{"id", id},
            {"file", file},
            {"name", host.gauge_name()},
            {"what", known ? json(std::string(known->what)) : json(nullptr)},
            {"tokens", std::move(tokens_known)},
            {"regions", std::move(regions)}};
}

}  // namespace rig::serve::gauge_view
