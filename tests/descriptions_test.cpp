// The rig's words held to the modules: what the page and the log call a
// control, a token's unit and the quantities the page works out are compared
// with what the shipped module does when the rig runs it. The expectation
// always comes from running the module (a click, a readout, a lamp, a colour),
// never from the rig's own strings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "facts/facts.hpp"
#include "gauge_fixture.hpp"
#include "host/account.hpp"

namespace rig::testing {
namespace {

namespace L = layout;

// ---- running the module -----------------------------------------------------------------------

// A point of the region's box that the host's hit test gives to that region.
std::optional<std::pair<int, int>> point_in(const Host& host, const Region& r, uint32_t event) {
    auto reaches = [&](int x, int y) {
        const auto hit = host.hit_test(x, y, event);
        return hit && hit->index == r.index;
    };
    const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    if (reaches(cx, cy)) return std::pair{cx, cy};
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            if (reaches(x, y)) return std::pair{x, y};
    return std::nullopt;
}

// The mouse event a press on the region sends: the left button where it answers it.
uint32_t press_event(const Region& r) {
    return r.mouse_mask & kDefaultClickEvent ? kDefaultClickEvent : r.mouse_mask & (~r.mouse_mask + 1);
}

// The variables as the gauge's host holds them, for the page's arithmetic.
struct HostValues : facts::Values {
    explicit HostValues(const Host& h) : host(h) {}
    double number(uint32_t token) const override { return host.get(token); }
    uint32_t word(uint32_t token) const override { return host.get_word(token); }
    const Host& host;
};

// What the page says a gauge shows now, by label.
std::map<std::string, std::string> page_shown(const Host& host) {
    const facts::Gauge* gauge = facts::find(host.gauge_name());
    std::map<std::string, std::string> lines;
    if (gauge)
        for (const facts::Shown& s : gauge->shown(HostValues(host))) lines[s.label] = s.text;
    return lines;
}

std::string page_control_name(const Host& host, const Region& r) {
    const facts::Gauge* gauge = facts::find(host.gauge_name());
    if (gauge)
        for (const facts::Control& c : gauge->controls)
            if (c.record == r.number()) return std::string(c.name);
    return "";
}

std::string page_control_does(const Host& host, const Region& r) {
    const facts::Gauge* gauge = facts::find(host.gauge_name());
    if (gauge)
        for (const facts::Control& c : gauge->controls)
            if (c.record == r.number()) return std::string(c.does);
    return "";
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// What the gauge shows, as the module left it after an update.
struct Seen {
    std::vector<std::string> texts;  // string elements, in tree order
    std::vector<uint32_t> colours;   // their colours
    std::vector<double> results;     // string results
    std::set<int> lit;               // icon elements drawing their picture (result 0)
};

Seen seen(const Host& host) {
    Seen s;
    int i = 0;
    for (const ElementState& e : host.elements()) {
        if (e.kind == L::kString) {
            s.texts.push_back(e.text);
            s.colours.push_back(e.fore_color);
            s.results.push_back(e.result);
        }
        if (e.kind == L::kIcon && e.result == 0.0) s.lit.insert(i);
        ++i;
    }
    return s;
}

// The text of the string element that reads `token`.
std::string readout_of(const Host& host, uint32_t token) {
    for (const ElementState& e : host.elements())
        for (const auto& [record, bound] : e.bound)
            if (bound == token && e.kind == L::kString) return e.text;
    return "no readout of token " + std::to_string(token);
}

// The number a readout shows ("DH 240" 240, "123.45" 123.45, "  -3" -3), if any.
std::optional<double> number_in(const std::string& text) {
    static const std::regex number(R"(-?\d+(\.\d+)?)");
    std::smatch m;
    if (!std::regex_search(text, m, number)) return std::nullopt;
    return std::stod(m.str());
}

// ---- what words claim -------------------------------------------------------------------------

// The words of a name that say which way a control turns its value, or where it lies.
struct Claims {
    int direction = 0;                           // +1 raises, -1 lowers, 0 says nothing
    int side = 0;                                // +1 right, -1 left, 0 says nothing
    std::optional<std::pair<int, int>> columns;  // "(x A to B)"
    std::string part;                            // "whole" or "fraction", or empty
    std::string key;                             // "AP" of "AP key"
};

Claims claims_of(const std::string& name) {
    Claims c;
    // The control itself is named after the last comma ("UP/DN wheel, UP end").
    std::string own = name.substr(name.rfind(',') == std::string::npos ? 0 : name.rfind(',') + 1);
    std::smatch m;
    if (std::regex_search(own, m, std::regex(R"(\(x (\d+) to (\d+)\))"))) {
        c.columns = std::pair{std::stoi(m[1]), std::stoi(m[2])};
        own = m.prefix().str() + m.suffix().str();
    }
    static const std::pair<const char*, int> directions[] = {{"left", -1},  {"minus", -1}, {"DN", -1},   {"down", -1},
                                                             {"lower", -1}, {"right", +1}, {"plus", +1}, {"UP", +1},
                                                             {"up", +1},    {"raise", +1}};
    for (auto [word, sign] : directions)
        if (std::regex_search(own, std::regex(std::string(R"(\b)") + word + R"(\b)"))) c.direction = sign;
    if (std::regex_search(own, std::regex(R"(\bleft\b)"))) c.side = -1;
    if (std::regex_search(own, std::regex(R"(\bright\b)"))) c.side = +1;
    for (const char* part : {"whole", "fraction"})
        if (own.find(part) != std::string::npos) c.part = part;
    if (std::regex_search(own, m, std::regex(R"(^\s*(\S+) key\s*$)"))) c.key = m[1];
    return c;
}

// The name of the event in the rig's log line for it.
std::string logged_event_name(const SentEvent& e) {
    std::smatch m;
    const std::string line = account::sent_event(e);
    return std::regex_search(line, m, std::regex(R"(^event \d+ \(([^)]*)\))")) ? m[1].str() : "";
}

// The clickable regions sharing the region's enclosing group, itself included.
std::vector<Region> siblings(const std::vector<Region>& list, const Region& r) {
    std::vector<int> open;  // indices of the group begins enclosing each record
    std::map<int, int> parent;
    for (const Region& x : list) {
        parent[x.index] = open.empty() ? -1 : open.back();
        if (x.kind == L::kGroupBegin) open.push_back(x.index);
        if (x.kind == L::kGroupEnd && !open.empty()) open.pop_back();
    }
    std::vector<Region> out;
    for (const Region& x : list)
        if (x.clickable() && parent[x.index] == parent[r.index]) out.push_back(x);
    return out;
}

// ---- the controls -----------------------------------------------------------------------------

// The state a gauge is put in before each control is tried: every readout
// away from its ends, the altimeter's setting shown and kept.
void prepare(Host& host) {
    for (uint32_t token : {45u, 107u}) host.set(token, 100.0);
    host.set(103, 1.0);  // the autopilot on: the IAS key sends
    host.set_word(23, 0x2345);
    host.set(5, 12.0);  // not a multiple of 5: the altimeter's setting stays shown
    host.first_frame();
    if (host.gauge_name() == "Quillon")
        for (const Region& r : host.regions())
            if (r.clickable() && r.mouse_mask != kDefaultClickEvent)
                host.click(r.x + r.width / 2, r.y + 1, r.mouse_mask);
    host.update();
    host.update();
}

// Every clickable region of every gauge, clicked: what the page calls it and
// what the log calls the event it sends must say what the click did to the
// simulator's state as the module shows it on its next updates.
TEST(Descriptions, EveryControlIsNamedForWhatItsClickDoes) {
    int keys = 0, directions = 0, sides = 0, columns = 0, parts = 0, steps = 0;
    for (const std::string& module : every_module()) {
        auto probe = load(module);
        probe->first_frame();
        for (const Region& r : probe->regions()) {
            if (!r.clickable()) continue;
            auto host = load(module);
            prepare(*host);
            const Region region = host->regions().at(static_cast<size_t>(r.index));
            const std::string where = module + " record " + std::to_string(region.number());
            SCOPED_TRACE(where);
            const std::string page_name = page_control_name(*host, region);
            EXPECT_FALSE(page_name.empty()) << "the page names every control";
            const auto point = point_in(*host, region, press_event(region));
            ASSERT_TRUE(point) << "no point reaches the region";

            const Seen before = seen(*host);
            const auto shown_before = page_shown(*host);
            const account::ClickAccount click = account::click(*host, point->first, point->second, press_event(region));
            ASSERT_TRUE(click.result.region && click.result.region->index == region.index);
            host->update();
            host->update();
            const Seen after = seen(*host);

            // What changed: a readout's number (and which side of its point), lamps.
            int moved = 0;
            std::string part;
            std::optional<double> step;
            for (size_t i = 0; i < after.texts.size(); ++i) {
                if (after.texts[i] == before.texts[i]) continue;
                const auto a = number_in(before.texts[i]), b = number_in(after.texts[i]);
                if (!a || !b || *a == *b) continue;
                moved = *b > *a ? +1 : -1;
                step = *b - *a;
                const size_t point_at = before.texts[i].find('.');
                if (point_at != std::string::npos && after.texts[i].size() == before.texts[i].size())
                    part =
                        before.texts[i].compare(0, point_at, after.texts[i], 0, point_at) != 0 ? "whole" : "fraction";
            }
            std::set<int> toggled;
            std::set_symmetric_difference(before.lit.begin(), before.lit.end(), after.lit.begin(), after.lit.end(),
                                          std::inserter(toggled, toggled.end()));
            // Where nothing the gauge shows changes, the module's own cursor says which way the control turns.
            const int way = moved ? moved : region.cursor == 1 ? +1 : region.cursor == 2 ? -1 : 0;

            std::vector<std::pair<std::string, std::string>> names = {{"the page", page_name}};
            for (const SentEvent& e : click.result.events) names.push_back({"the log", logged_event_name(e)});
            for (const auto& [who, name] : names) {
                SCOPED_TRACE(who + " calls it \"" + name + "\"");
                const Claims c = claims_of(name);
                if (c.direction) {
                    ++directions;
                    EXPECT_EQ(c.direction, way) << "the click turns its value the other way";
                }
                if (c.side) {
                    ++sides;
                    const auto group = siblings(host->regions(), region);
                    double centre = 0;
                    for (const Region& g : group) centre += g.x + g.width / 2.0;
                    centre /= static_cast<double>(group.size());
                    ASSERT_GT(group.size(), 1u) << "left or right of nothing";
                    EXPECT_EQ(c.side, region.x + region.width / 2.0 < centre ? -1 : +1) << "it lies on the other side";
                }
                if (c.columns) {
                    ++columns;
                    EXPECT_EQ(*c.columns, (std::pair{region.x, region.x + region.width - 1}));
                }
                if (!c.part.empty()) {
                    ++parts;
                    EXPECT_EQ(c.part, part) << "the click changed the other part of the readout";
                }
                if (!c.key.empty()) {
                    ++keys;
                    // The lamp that follows the key's mode lies under the key, and the page names that lamp.
                    ASSERT_EQ(toggled.size(), 1u) << "one lamp changes";
                    const ElementState& lamp = host->elements().at(static_cast<size_t>(*toggled.begin()));
                    EXPECT_TRUE(lamp.x >= region.x && lamp.x < region.x + region.width && lamp.y >= region.y &&
                                lamp.y < region.y + region.height)
                        << "the lamp that changed lies outside the key";
                    const auto words = [](const std::string& s) {
                        std::set<std::string> w;
                        std::istringstream in(s);
                        for (std::string x; in >> x;) w.insert(x);
                        return w;
                    };
                    const auto lit_before = words(shown_before.at("lamps lit")),
                               lit_after = words(page_shown(*host).at("lamps lit"));
                    std::set<std::string> changed;
                    std::set_symmetric_difference(lit_before.begin(), lit_before.end(), lit_after.begin(),
                                                  lit_after.end(), std::inserter(changed, changed.end()));
                    changed.erase("none");
                    EXPECT_EQ(changed, std::set<std::string>{c.key}) << "the page's lamps changed otherwise";
                }
            }
            // What the page says the control does: the event it sends, the step it makes.
            const std::string does = page_control_does(*host, region);
            std::smatch m;
            if (std::regex_search(does, m, std::regex(R"(event (\d+))"))) {
                ASSERT_EQ(click.result.events.size(), 1u) << does;
                EXPECT_EQ(std::to_string(click.result.events[0].event_id), m[1].str()) << does;
            }
            if (std::regex_search(does, m, std::regex(R"(([-+]) (\d+)\b)"))) {
                ++steps;
                ASSERT_TRUE(step) << does;
                EXPECT_EQ(*step, (m[1] == "-" ? -1 : 1) * std::stod(m[2])) << does;
            }
        }
    }
    // Each kind of word was met and checked (7 keys, paired controls, the COM's columns and parts, the DH steps).
    EXPECT_EQ(keys, 14);
    EXPECT_GT(directions, 20);
    EXPECT_GT(sides, 8);
    EXPECT_EQ(columns, 4);
    EXPECT_EQ(parts, 4);
    EXPECT_EQ(steps, 2);
}

// ---- the tokens -------------------------------------------------------------------------------

// The altimeter's height in feet, as its readout returns it, for these token values.
double altimeter_feet(std::initializer_list<std::pair<uint32_t, double>> values) {
    auto host = load("pavlet");
    for (auto [token, value] : values) host->set(token, value);
    host->first_frame();
    host->update();
    return host->elements().at(1).result;
}

// Every unit the page gives a token is held to what the module does with a
// token in that unit; a unit no case here understands fails, so a new one
// gets its own behaviour checked.
TEST(Descriptions, EveryUnitIsTheOneTheModuleWorksIn) {
    constexpr double kFeetPerMetre = 3.28084;
    // How the height the altimeter shows moves with one unit of the token.
    const std::map<std::string, double> feet_per = {
        {"feet", 1.0}, {"metres", kFeetPerMetre}, {"1/256 metre", kFeetPerMetre / 256}};
    int checked = 0;
    for (const std::string& module : every_module()) {
        auto host = load(module);
        host->first_frame();
        const facts::Gauge* gauge = facts::find(host->gauge_name());
        ASSERT_TRUE(gauge) << module;
        for (const facts::Token& t : gauge->tokens) {
            if (t.unit.empty()) continue;
            const std::string unit(t.unit);
            SCOPED_TRACE(module + " token " + std::to_string(t.token) + " in " + unit);
            ++checked;
            if (module == "pavlet") {
                ASSERT_TRUE(feet_per.count(unit)) << "a unit of height this test does not know";
                // Over a table of values, well above the ground and below the OFF height.
                const std::vector<double> values = t.token == 2 ? std::vector{0.0, 12800.0, 25600.0, 51200.0}
                                                                : std::vector{100.0, 200.0, 350.0, 500.0};
                for (size_t i = 1; i < values.size(); ++i) {
                    const uint32_t other = t.token == 2 ? 73 : 2;
                    const double base = t.token == 2 ? 600.0 : 0.0;
                    const double a = altimeter_feet({{other, base}, {t.token, values[0]}});
                    const double b = altimeter_feet({{other, base}, {t.token, values[i]}});
                    const double per_unit = std::abs(b - a) / (values[i] - values[0]);
                    EXPECT_NEAR(per_unit / feet_per.at(unit), 1.0, 1e-4)
                        << "the height moves by " << per_unit << " ft per unit";
                }
            } else if (unit == "degrees") {
                // A compass reading: whole degrees shown, a reading of 0 (a full turn) as 360.
                const auto readout = [&](double v) {
                    auto h = load(module);
                    h->set(t.token, v);
                    h->first_frame();
                    h->update();
                    return readout_of(*h, t.token);
                };
                const double offset = std::stod(readout(100.0)) - 100.0;  // the heading shows token + 1
                EXPECT_EQ(std::stod(readout(359.0 - offset)), 359.0);
                EXPECT_EQ(std::stod(readout(90.9 - offset)), 90.0);
                EXPECT_EQ(readout(-offset), "360");
            } else if (unit == "packed decimal") {
                for (uint32_t word : {0x2345u, 0x0000u, 0x9999u, 0x1807u}) {
                    auto h = load(module);
                    h->set_word(t.token, word);
                    h->first_frame();
                    h->update();
                    char digits[16];
                    std::snprintf(digits, sizeof digits, "1%X%X.%X%X", word >> 12 & 15, word >> 8 & 15, word >> 4 & 15,
                                  word & 15);
                    EXPECT_EQ(h->elements().at(1).text, digits) << "a 4-bit group per digit";
                }
            } else {
                ADD_FAILURE() << "no behaviour here checks this unit";
            }
        }
    }
    EXPECT_EQ(checked, 5);
}

// The quantities the page works out beside each gauge, over tables of values,
// against what the module shows for the same values.
TEST(Descriptions, WhatThePageSaysAGaugeShowsIsWhatItShows) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The autopilot's readouts and lamps.
    for (double v : {0.0, 0.5, 1.0, 45.7, 359.9, 360.0, 998.0, 999.5, 1000.0, -5.0, kNaN}) {
        SCOPED_TRACE(::testing::Message() << "korrin course and heading at " << v);
        auto host = load("korrin");
        host->set(45, v);
        host->set(107, v);
        host->first_frame();
        host->update();
        const auto page = page_shown(*host);
        EXPECT_EQ(page.at("course shown"), readout_of(*host, 45));
        EXPECT_EQ(page.at("heading shown").substr(0, page.at("heading shown").find(' ')), readout_of(*host, 107));
    }
    const uint32_t lamps[] = {103, 106, 112, 113, 105, 108, 115};
    for (double v : {0.0, 1.0, 1.5, 1.999, 2.0, -1.0, 0.999, kNaN}) {
        for (uint32_t token : lamps) {
            SCOPED_TRACE(::testing::Message() << "korrin token " << token << " at " << v);
            auto host = load("korrin");
            host->set(token, v);
            host->first_frame();
            host->update();
            const bool lit = !seen(*host).lit.empty();
            EXPECT_EQ(page_shown(*host).at("lamps lit") != "none", lit);
        }
    }
    // The IAS key's line against a click on the key.
    for (double v : {1.0, 0.0, 2.0, 1.5, -1.0, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0)}) {
        SCOPED_TRACE(::testing::Message() << "korrin IAS key with token 103 at " << v);
        auto host = load("korrin");
        host->set(103, v);
        host->first_frame();
        std::optional<Region> ias;
        for (const Region& r : host->regions())
            if (r.clickable() && page_control_name(*host, r) == "IAS key") ias = r;
        ASSERT_TRUE(ias);
        const bool page_says_sends = page_shown(*host).at("IAS key").find("nothing") == std::string::npos;
        const auto point = point_in(*host, *ias, press_event(*ias));
        ASSERT_TRUE(point);
        EXPECT_EQ(page_says_sends, !host->click(point->first, point->second, press_event(*ias)).events.empty());
    }
    // The frequency shown.
    for (uint32_t word : {0x2345u, 0x0u, 0x9999u, 0x1800u, 0x12345u, 0x0A00u, 0x2A45u, 0xFFFFu}) {
        SCOPED_TRACE(::testing::Message() << "tesmar word " << hex(word));
        auto host = load("tesmar");
        host->set_word(23, word);
        host->first_frame();
        host->update();
        const std::string page = page_shown(*host).at("frequency shown");
        EXPECT_EQ(page.substr(0, page.find(' ')), host->elements().at(1).text);
    }
    // The altimeter's height, its colour and the OFF above 2000 ft.
    for (double metres : {0.0, 1.0, 50.0, 77.1, 77.2, 200.0, 610.0, 611.0, 1e6, -100.0}) {
        SCOPED_TRACE(::testing::Message() << "pavlet token 73 at " << metres);
        auto host = load("pavlet");
        host->set(73, metres);
        host->set(5, 10.0);
        host->first_frame();
        host->update();
        const Seen s = seen(*host);
        const std::string page = page_shown(*host).at("feet above ground");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(page, m, std::regex(R"((\S+) ft: shown as ([^, ]+)(?:, | )?(.*))"))) << page;
        EXPECT_NEAR(std::stod(m[1]), s.results.at(0), 1e-5 * std::max(1.0, std::abs(s.results.at(0)))) << page;
        EXPECT_EQ(m[2].str(), trim(s.texts.at(0))) << page;
        const std::string colour = m[3].str();
        if (m[2] != "OFF") {
            EXPECT_EQ(colour.find("red") == 0, s.colours.at(0) == 0x000000FFu) << page;
            EXPECT_EQ(colour.find("blue") == 0, s.colours.at(0) == 0x00FF0000u) << page;
        }
    }
    // The DH keys' line against a press on a DH key, token 5 from -10 to 10 and a few fractions.
    std::vector<double> resets;
    for (int v = -10; v <= 10; ++v) resets.push_back(v);
    for (double v : {10.4, 0.9, 4.9, 14.99, -0.5, -4.9, -5.5, 4294967296.0 + 5.0}) resets.push_back(v);
    for (double v : resets) {
        SCOPED_TRACE(::testing::Message() << "pavlet token 5 at " << v);
        auto host = load("pavlet");
        host->set(5, v);
        host->first_frame();
        const std::string page = page_shown(*host).at("DH keys");
        const bool page_says_shown = page.find("not shown") == std::string::npos;
        for (const Region& r : host->regions())
            if (r.clickable() && r.cursor == 3) host->click(r.x + 1, r.y + 1, r.mouse_mask);  // the left area
        host->update();
        EXPECT_EQ(page_says_shown, host->elements().at(1).text.rfind("DH", 0) == 0)
            << page << "; the readout shows \"" << host->elements().at(1).text << "\"";
    }
    // The glide slope's pointer and cover.
    for (double v : {0.0, 1.0, -20.0, 96.0, 0.5}) {
        for (double visible : {1.0, 0.0, 0.5, std::nextafter(1.0, 2.0)}) {
            SCOPED_TRACE(::testing::Message() << "ombrel token 41 at " << v << ", 44 at " << visible);
            auto host = load("ombrel");
            host->set(41, v);
            host->set(44, visible);
            host->first_frame();
            host->update();
            const auto page = page_shown(*host);
            double dy = 0;
            for (const ElementState& e : host->elements())
                if (e.kind == L::kSlider) dy = e.dy;
            std::smatch m;
            const std::string moved = page.at("pointer moved");
            ASSERT_TRUE(std::regex_match(moved, m, std::regex(R"((\S+) px (up|down))"))) << moved;
            EXPECT_NEAR(std::stod(m[1]), dy, 1e-5 * std::max(1.0, std::abs(dy))) << moved;
            if (dy != 0) EXPECT_EQ(m[2] == "up", dy < 0) << moved;
            const bool covered = !seen(*host).lit.empty();
            EXPECT_EQ(page.at("scale and pointer").find("covered") == 0, covered) << page.at("scale and pointer");
        }
    }
}

}  // namespace
}  // namespace rig::testing
