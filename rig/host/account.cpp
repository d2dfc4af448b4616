/*
 * Builds the one-line wording for colours, element results, service calls, sent events and clicks.
 * The texts nest: a click's line appends each event's text, which itself starts with the wording
 * of the event as sent. Of the functions here, only the one that makes a click changes the host.
 * It lets the host finish the click, including any module action, before it applies the sent
 * events, so that action runs against the old variables.
 */
#include "host/account.hpp"

#include "common/text.hpp"
#include "host/layout.hpp"

namespace rig::account {

std::string colour(uint32_t colorref) {
    // Red sits in the lowest byte, so the bytes come out in reverse: 0x000080FF gives "#ff8000".
    std::string s = printf_string("#%02x%02x%02x", colorref & 0xFF, colorref >> 8 & 0xFF, colorref >> 16 & 0xFF);
    if (colorref >> 24) s += " (colour word " + hex(colorref, 8) + ")";
    return s;
}

std::string element_state(const ElementState& e) {
    switch (e.kind) {
        case layout::kString:
            return "text " + quote(e.text) + " in " + colour(e.fore_color) + ", result " + shortest(e.result);
        // The comparisons are exact: a result other than 0 and -1, such as 2, is worded as an
        // index.
        case layout::kIcon:
            return "picture " + shortest(e.result) +
                   (e.result == 0.0    ? " (drawn)"
                    : e.result == -1.0 ? " (none)"
                                       : " (picture index)");
        // The amount is the y callback's unscaled result, or 0 if the slider has only an x
        // callback; dx and dy are already multiplied by their scales.
        case layout::kSlider:
            return "amount " + shortest(e.result) + ", moved by (" + shortest(e.dx) + ", " + shortest(e.dy) + ") px";
        default: return "";
    }
}

std::string service_call(const ServiceCall& c) {
    std::string s = std::string(c.name()) + "(";
    for (size_t i = 0; i < c.args.size(); ++i) s += (i ? ", " : "") + hex(c.args[i]);
    return s + ")";
}

std::string_view region_kind(uint32_t kind) {
    switch (kind) {
        case layout::kEndOfList: return "end of list";
        case layout::kGroupBegin: return "group begin";
        case layout::kActionRegion: return "action region";
        case layout::kGroupEnd: return "group end";
        default: return "unknown";
    }
}

std::string sent_event(const SentEvent& e) {
    std::string s = "event " + std::to_string(e.event_id);
    if (const host_events::Rule* rule = host_events::find(e.event_id)) s += " (" + std::string(rule->name) + ")";
    return s + " value " + std::to_string(e.value) + (e.by_host ? " from the host" : " from the module");
}

std::string EventAccount::text() const {
    const std::string s = sent_event(sent) + ": ";
    // An unknown event and one without a modelled effect both leave `changed` false, so the rule
    // must be tested first to tell them apart.
    if (!outcome.rule) return s + "not an event of these gauges; nothing changes";
    if (!outcome.changed) return s + "the simulator's response is not modelled; nothing changes";
    return s + "token " + std::to_string(outcome.token) + " " + outcome.before + " -> " + outcome.after;
}

std::string ClickAccount::text() const {
    std::string s = "click (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(mask, 8) +
                    (gauge.empty() ? "" : " on " + gauge) + ": ";
    if (!result.region) return s + "no region takes it; nothing is sent or called";
    const Region& r = *result.region;
    // Both ends are inclusive: x 49 with width 30 reads "x 49-78".
    s += "region record " + std::to_string(r.number()) + " (" + std::string(region_kind(r.kind)) + ", x " +
         std::to_string(r.x) + "-" + std::to_string(r.x + r.width - 1) + ", y " + std::to_string(r.y) + "-" +
         std::to_string(r.y + r.height - 1) + ")";
    if (result.action_called) s += ", action returned " + std::to_string(result.action_result);
    if (events.empty()) s += ", no event";
    for (const EventAccount& e : events) s += ", " + e.text();
    return s;
}

ClickAccount click(Host& host, int x, int y, uint32_t mask) {
    ClickAccount a;
    a.x = x, a.y = y, a.mask = mask;
    a.result = host.click(x, y, mask);
    // Applied in sending order, each outcome taking its own before and after: two +1 steps from
    // 359 read 359 -> 0, then 0 -> 1.
    for (const SentEvent& e : a.result.events) a.events.push_back({e, host_events::apply(host, e)});
    return a;
}

}  // namespace rig::account
