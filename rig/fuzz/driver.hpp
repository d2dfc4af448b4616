// What the value fuzzer's engine and its per-gauge rules share: the helpers
// that check a rule, the step log, and the Driver every gauge's rules derive
// from. A gauge's rules live in gauges/, one file each, listed once in
// gauges/gauges.hpp.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "facts/facts.hpp"
#include "fuzz/fuzz.hpp"
#include "host/host.hpp"
#include "host/layout.hpp"

namespace rig::fuzz {

namespace L = layout;

// ---- small helpers ----------------------------------------------------------

inline uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

inline double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}

inline constexpr uint64_t kQuietBit = 0x0008000000000000ull;
inline constexpr uint64_t kSignBit = 0x8000000000000000ull;
inline constexpr uint64_t kExponent = 0x7FF0000000000000ull;
inline constexpr uint64_t kMantissa = 0x000FFFFFFFFFFFFFull;


// "0x3FF0000000000000 (1)": the exact bits and a readable value.
inline std::string show(double v) { return printf_string("0x%016" PRIX64 " (%.17g)", bits(v), v); }

using facts::truncate_to_i32;  // the gauges' conversion to an integer

// A value handed back unchanged through the x87 stack: the same bits, except
// that loading a signalling NaN makes it quiet.
inline bool passed_through(double in, double out) {
    const uint64_t a = bits(in), b = bits(out);
    return a == b || (std::isnan(in) && b == (a | kQuietBit));
}

// A broken rule of the gauge (as opposed to a HostError or EmulationError).
struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A rule of the gauge, checked at every step: its message is made only when
// the rule is broken.
#define FUZZ_EXPECT(ok, what)                       \
    do {                                            \
        if (!(ok)) throw ::rig::fuzz::Broken(what); \
    } while (false)

// The thresholds every gauge is fed near, on top of its own.
inline const std::vector<double>& common_thresholds() {
    static const std::vector<double> t = {0.0,
                                          1.0,
                                          2.0,
                                          5.0,
                                          10.0,
                                          100.0,
                                          250.0,
                                          359.0,
                                          360.0,
                                          999.0,
                                          1000.0,
                                          2000.0,
                                          9999.0,
                                          10000.0,
                                          2147483648.0,
                                          4294967296.0,
                                          4294967301.0,
                                          9223372036854775808.0,
                                          18446744073709551616.0};
    return t;
}


// ---- drivers ------------------------------------------------------------------

// What one step did, kept as text for the report of a violation.
// v moved `ulps` representable steps up (positive) or down.
inline double nudge(double v, int ulps) {
    const double toward = ulps > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::abs(ulps); ++i) v = std::nextafter(v, toward);
    return v;
}

// A label of a step's input: a printf format with up to three 32-bit
// arguments ("token %u", "at (%d, %d)"), formatted only if the step is reported.
struct Label {
    const char* format = "";
    uint32_t args[3] = {};
    Label(const char* text) : format(text) {}  // NOLINT: a plain label converts implicitly
    Label(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) : format(format), args{a, b, c} {}
    Label(const char* format, int32_t a) : Label(format, static_cast<uint32_t>(a)) {}
    std::string text() const;
};

// What one step did: its kind and its inputs with their bit patterns. A step
// keeps the raw values; the text is made only when a step is reported.
class StepLog {
public:
    const char* kind = "";
    void start(const char* k) {
        kind = k;
        notes_.clear();
    }
    void note(Label label, double v) { notes_.push_back({label, Value::F64, bits(v)}); }
    void note(Label label, uint32_t v) { notes_.push_back({label, Value::U32, v}); }
    void note(Label label, int32_t v) { notes_.push_back({label, Value::I32, static_cast<uint32_t>(v)}); }
    void note(Label label) { notes_.push_back({label, Value::None, 0}); }
    std::string input() const;  // "token 45=0x3FF0000000000000 (1) at (3, 4) event 0x20000000 "

private:
    enum class Value : uint8_t { None, F64, U32, I32 };
    struct Note {
        Label label;
        Value kind;
        uint64_t bits;
    };
    std::vector<Note> notes_;  // cleared at each step, its room kept
};

class Driver {
public:
    Driver(Host& host, Rng& rng, StepLog& log) : h(host), rng(rng), log(log) {}
    virtual ~Driver() = default;

    // After the first frame: find what the steps need; throws if the module is not as expected.
    virtual void discover() {
        find_actions();
        find_click_area();
    }
    virtual void step() {
        switch (rng.below(8)) {
            case 0:
            case 1:
            case 2: generic_update(); break;
            case 3:
            case 4:
            case 5: generic_callback(); break;
            case 6: click(); break;
            default:
                if (rng.one_in(64))
                    lifecycle();
                else
                    click();
                break;
        }
    }
    // The module data this gauge may change, as [begin, end) ranges in its
    // image (a setting, a flag, image_flags words): the host's write watch
    // refuses every other write of the module's code, routines included, and
    // the two copies are compared on these bytes. nullopt: the rules do not
    // know the gauge; the host's general watch applies and the module's whole
    // writable memory is compared.
    using StateRanges = std::vector<std::pair<uint32_t, uint32_t>>;
    virtual std::optional<StateRanges> module_state() const { return std::nullopt; }
    // Rules every gauge keeps after every step.
    void check_texts() {
        for (const ElementState& e : h.elements())
            if (e.kind == L::kString)
                FUZZ_EXPECT(e.text.size() <= e.max_chars,
                            printf_string("string element at 0x%X holds %zu characters, more than its %u", e.address,
                                          e.text.size(), e.max_chars) +
                                ": " + quote(e.text));
    }

protected:
    Host& h;
    Rng& rng;
    StepLog& log;
    std::vector<uint32_t> actions;           // distinct region actions, in list order
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // where clicks land: the gauge's box and around it

    double value(const std::vector<double>& thresholds = {}) { return any_f64(rng, thresholds); }

    void find_actions() {
        for (const Region& r : h.regions())
            if (r.action && std::find(actions.begin(), actions.end(), r.action) == actions.end())
                actions.push_back(r.action);
    }
    void find_click_area() {
        const ElementState& root = h.elements().at(0);
        int32_t w = 0, hgt = 0;
        if (root.kind != L::kString)
            if (auto b = h.image().bitmap(static_cast<uint32_t>(root.resource_id)))
                w = b->width, hgt = std::abs(b->height);
        x0 = 0, y0 = 0, x1 = w, y1 = hgt;
        for (const Region& r : h.regions()) {
            if (!r.clickable()) continue;
            x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
            x1 = std::max<int32_t>(x1, r.x + r.width), y1 = std::max<int32_t>(y1, r.y + r.height);
        }
        x0 -= 16, y0 -= 16, x1 += 16, y1 += 16;
    }
    uint32_t any_event_mask() {
        static const uint32_t masks[] = {kDefaultClickEvent, 0x00400000, 0x20200000,  0x00200000,
                                         0x10000000,         0x00010000, 0xFFFFFFFFu, 0};
        return rng.one_in(5) ? static_cast<uint32_t>(rng.next()) : masks[rng.below(sizeof masks / sizeof masks[0])];
    }
    uint32_t any_word() {
        static const uint32_t words[] = {0, 1, 0xFFFFFFFFu, 0x80000000u};
        return rng.one_in(2) ? words[rng.below(4)] : static_cast<uint32_t>(rng.next());
    }

    // A random click; the action it reaches, if any, is checked by on_action.
    void click() {
        log.start("click");
        const int x = x0 + static_cast<int>(rng.below(static_cast<uint32_t>(x1 - x0)));
        const int y = y0 + static_cast<int>(rng.below(static_cast<uint32_t>(y1 - y0)));
        const uint32_t event = any_event_mask();
        log.note({"at (%d, %d) event 0x%08X", static_cast<uint32_t>(x), static_cast<uint32_t>(y), event});
        before_action();
        const size_t events_before = h.events().size();
        const ClickResult c = h.click(x, y, event);
        if (!c.region) {
            FUZZ_EXPECT(!c.action_called && c.events.empty() && h.events().size() == events_before,
                        "a click that no region takes sent or called something");
            return;
        }
        const Region& r = *c.region;
        if (r.event_id) {
            FUZZ_EXPECT(
                !c.action_called && c.events.size() == 1 && c.events[0].event_id == r.event_id && c.events[0].by_host,
                "a region with an event did not send exactly that event");
            return;
        }
        FUZZ_EXPECT(c.action_called, "a region with an action did not call it");
        on_action(r.action, c.action_result, c.events);
    }
    // Calls an action directly with any two words.
    void direct_action() {
        if (actions.empty()) return click();
        log.start("action");
        const uint32_t a = actions[rng.below(static_cast<uint32_t>(actions.size()))];
        const uint32_t w1 = any_word(), w2 = any_word();
        log.note({"0x%08X(0x%08X, 0x%08X)", a, w1, w2});
        before_action();
        const size_t before = h.events().size();
        const uint32_t result = h.call_action(a, w1, w2);
        on_action(a, result,
                  std::vector<SentEvent>(h.events().begin() + static_cast<std::ptrdiff_t>(before), h.events().end()));
    }
    virtual void before_action() {}
    virtual void on_action(uint32_t, uint32_t, const std::vector<SentEvent>&) {}

    // The routines a host calls besides update, in a random order of its own.
    virtual void lifecycle() {
        log.start("lifecycle");
        switch (rng.below(4)) {
            case 0: {
                const uint32_t v = static_cast<uint32_t>(rng.next());
                log.note("generate", v);
                h.generate(v);
                break;
            }
            case 1:
                log.note("draw");
                h.draw();
                break;
            case 2: {
                const uint32_t v = static_cast<uint32_t>(rng.next());
                log.note("query answered", v);
                h.set_query_result(v);
                FUZZ_EXPECT(h.query() == v, "query did not return what host_elements_query answered");
                break;
            }
            default: {
                const uint32_t v = static_cast<uint32_t>(rng.next());
                log.note("kill, install, initialize", v);
                h.kill();
                FUZZ_EXPECT(!h.regions_registered(), "kill left the mouse regions registered");
                h.install(v);
                h.initialize();
                after_reinstall();
                break;
            }
        }
    }
    virtual void after_reinstall() {}

    // Any gauge: every bound token gets a value, then one update.
    void generic_update() {
        log.start("update");
        std::set<uint32_t> tokens;
        for (const ElementState& e : h.elements()) {
            auto add = [&](uint32_t rec) {
                if (const uint32_t t = h.cpu().read_u32(rec)) tokens.insert(t);
            };
            if (e.kind == L::kString)
                for (uint32_t i = 0; i < L::kStringSourceCount; ++i)
                    add(e.address + L::kStringSources + i * L::kVarSize);
            if (e.kind == L::kIcon) add(e.address + L::kIconSource);
            if (e.kind == L::kSlider) add(e.address + L::kSliderXSource), add(e.address + L::kSliderYSource);
        }
        for (uint32_t t : tokens) {
            if (L::is_packed_word_token(t)) {
                const uint32_t w = any_packed_word(rng);
                log.note({"token %u", t}, w);
                h.set_word(t, w);
            } else {
                const double v = value();
                log.note({"token %u", t}, v);
                h.set(t, v);
            }
        }
        h.update();
    }
    // Any gauge: one callback, called directly with values in its records.
    void generic_callback() {
        std::vector<int> with;
        for (size_t i = 0; i < h.elements().size(); ++i)
            if (h.elements()[i].callback || h.elements()[i].x_callback) with.push_back(static_cast<int>(i));
        if (with.empty()) return click();
        const int i = with[rng.below(static_cast<uint32_t>(with.size()))];
        const ElementState& e = h.elements()[i];
        log.start("callback");
        log.note({"element %d", i});
        auto fill = [&](uint32_t rec) {
            const double v = value();
            h.cpu().write_f64(rec + L::kVarValue, v);
            log.note("record", v);
        };
        switch (e.kind) {
            case L::kString: {
                for (uint32_t k = 0; k < L::kStringSourceCount; ++k)
                    fill(e.address + L::kStringSources + k * L::kVarSize);
                const double arg = value();
                log.note("argument", arg);
                h.call_string_callback(i, arg);
                break;
            }
            case L::kIcon:
                fill(e.address + L::kIconSource);
                h.call_icon_callback(i);
                break;
            case L::kSlider:
                fill(e.address + L::kSliderXSource);
                fill(e.address + L::kSliderYSource);
                h.call_slider_callback(i);
                break;
            default: break;
        }
    }

    // Standalone records the gauge handed to host_var_init, by token.
    std::map<uint32_t, uint32_t> standalone_records() const {
        std::map<uint32_t, uint32_t> r;
        for (uint32_t record : h.standalone_records()) r[h.cpu().read_u32(record)] = record;
        return r;
    }
    uint32_t flags(int element) { return h.cpu().read_u32(h.elements().at(element).address + L::kElemImageFlags); }
    void expect_tree(const std::vector<uint32_t>& kinds) {
        FUZZ_EXPECT(h.elements().size() == kinds.size(),
                    printf_string("the tree has %zu elements, not %zu", h.elements().size(), kinds.size()));
        for (size_t i = 0; i < kinds.size(); ++i)
            FUZZ_EXPECT(h.elements()[i].kind == kinds[i],
                        printf_string("element %zu is of kind %u, not %u", i, h.elements()[i].kind, kinds[i]));
    }
};


// One gauge's rules: the name its header holds, and the driver that knows them.
struct GaugeRules {
    std::string_view gauge_name;
    std::unique_ptr<Driver> (*make)(Host& host, Rng& rng, StepLog& log);
};

}  // namespace rig::fuzz
