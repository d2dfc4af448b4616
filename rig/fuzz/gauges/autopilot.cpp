// The value fuzzer's rules for korrin, the autopilot panel.
#include "fuzz/gauges/gauges.hpp"

namespace rig::fuzz {

namespace {

// ---- the autopilot panel: readouts, labels, seven lamps, seventeen actions ----

class AutopilotDriver : public Driver {
public:
    using Driver::Driver;

    // Runs the base discovery first, then fixes the layout that the checks below rely on by
    // position: elements 1 and 3 are the readouts, 2 and 4 their labels, and 5 to 11 the seven
    // lamps. A different tree fails here instead of sending a check to the wrong element.
    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kString, L::kString, L::kString, L::kString, L::kIcon, L::kIcon, L::kIcon,
                     L::kIcon, L::kIcon, L::kIcon, L::kIcon});
        const auto records = standalone_records();
        FUZZ_EXPECT(records.count(103) == 1, "no standalone record on token 103");
        // This is the record's address; its value is read and written at kVarValue beyond it.
        // update() checks that it is refreshed, and the IAS key's rule in on_action() depends on
        // it.
        ap_state = records.at(103);
        // The events of the seventeen actions, in list order; the seventh is the IAS key.
        static const uint32_t events[] = {65580, 65725, 65724, 65728, 65729, 65799, 65859, 65897, 65896,
                                          65894, 65895, 65892, 65893, 65663, 65662, 65879, 65880};
        FUZZ_EXPECT(actions.size() == 17, printf_string("%zu actions, not 17", actions.size()));
        // Actions and events are paired by position alone, so a change in the order of either list
        // breaks the pairing. The count check above also keeps events[i] inside its array.
        for (size_t i = 0; i < actions.size(); ++i) event_of[actions[i]] = events[i];
        ias = actions[6];
    }

    // Nothing: the panel keeps no state of its own.
    std::optional<StateRanges> module_state() const override { return StateRanges{}; }

    // Draws one of sixteen equal slots, so readouts, lamps, direct actions and clicks get three
    // each, updates two and labels one. Slot 15 goes to lifecycle() when one_in(32) holds, about
    // one step in 512, and otherwise to one more readout.
    void step() override {
        switch (rng.below(16)) {
            case 0:
            case 1:
            case 2: readout(); break;
            case 3: label(); break;
            case 4:
            case 5:
            case 6: lamp(); break;
            case 7:
            case 8: update(); break;
            case 9:
            case 10:
            case 11: direct_action(); break;
            case 12:
            case 13:
            case 14: click(); break;
            default:
                if (rng.one_in(32))
                    lifecycle();
                else
                    readout();
                break;
        }
    }

private:
    uint32_t ap_state = 0, ias = 0;
    std::map<uint32_t, uint32_t> event_of;
    // Extra values for the generator, placed around the rules checked below. 0.999 and 1.999 lie
    // on either side of the lamps' truncation to 1, and 998.0 becomes 999 on the heading readout,
    // the last whole number below its 1000 limit. 4294967297.0 is 2^32 + 1, whose low 32 bits
    // equal 1, and -0.5 truncates to zero.
    const std::vector<double> thresholds = {0.999, 1.999, 358.0, 998.0, 4294967297.0, -0.5};

    // Works out the expected value from the argument, then checks the returned value and the text
    // against it. The heading, element 3, is one higher than its argument: 358.0 must return 359.0
    // and show "359", while 0.5 becomes 1.5 and shows "001". The course, element 1, has no such
    // step, so 0.5 there becomes 360.
    void check_readout(int i, double arg, double result) {
        double v = i == 3 ? arg + 1.0 : arg;
        // Written as a negated comparison so that NaN, for which v >= 1.0 is false, also becomes
        // 360.
        if (!(v >= 1.0)) v = 360.0;
        FUZZ_EXPECT(bits(result) == bits(v), "readout returned " + show(result) + ", not " + show(v));
        const std::string& text = h.elements()[i].text;
        if (v < 1000.0) {
            FUZZ_EXPECT(text == printf_string("%03d", truncate_to_i32(v)),
                        "readout shows " + quote(text) + " for " + show(v));
        } else {
            // From 1000 up, infinity included, the exact text is left open: three digits or "---"
            // both pass.
            bool digits = text.size() == 3;
            for (char c : text) digits &= c >= '0' && c <= '9';
            FUZZ_EXPECT(digits || text == "---", "readout shows " + quote(text) + " for " + show(v));
        }
    }
    void check_label(int i, double arg, double result) {
        // "COURSE " ends in a space, which makes it as long as "HEADING"; the comparison includes
        // that space. The word does not depend on the argument.
        const char* word = i == 2 ? "COURSE " : "HEADING";
        FUZZ_EXPECT(h.elements()[i].text == word, "label shows " + quote(h.elements()[i].text));
        FUZZ_EXPECT(passed_through(arg, result), "label returned " + show(result) + " for " + show(arg));
    }
    void check_lamp(double v, double result) {
        // Truncation decides: 1.0 and 1.999 expect 0.0, while 0.999, 2.0 and -0.5 expect -1.0. The
        // results are compared as bits, so -0.0 does not pass for 0.0.
        const double lit = truncate_to_i32(v) == 1 ? 0.0 : -1.0;
        FUZZ_EXPECT(bits(result) == bits(lit), "lamp returned " + show(result) + " for " + show(v));
    }

    void readout() {
        log.start("readout");
        const int i = rng.one_in(2) ? 1 : 3;
        const double v = value(thresholds);
        log.note(i == 1 ? "course" : "heading", v);
        check_readout(i, v, h.call_string_callback(i, v));
    }
    void label() {
        log.start("label");
        const int i = rng.one_in(2) ? 2 : 4;
        const double v = value(thresholds);
        log.note(i == 2 ? "course label" : "heading label", v);
        check_label(i, v, h.call_string_callback(i, v));
    }
    void lamp() {
        log.start("lamp");
        const int i = 5 + static_cast<int>(rng.below(7));
        const double v = value(thresholds);
        log.note({"element %d record", i}, v);
        // The lamp callback is given no argument, so the value has to be in the icon's own source
        // record before the call.
        h.cpu().write_f64(h.elements()[i].address + L::kIconSource + L::kVarValue, v);
        check_lamp(v, h.call_icon_callback(i));
    }
    void update() {
        log.start("update");
        std::map<uint32_t, double> vals;
        // Each token gets its own value, kept in vals, so that after the single refresh every
        // result can be checked against the token that feeds its element.
        for (uint32_t t : {45u, 1u, 107u, 103u, 105u, 106u, 108u, 112u, 113u, 115u}) {
            const double v = value(thresholds);
            log.note({"token %u", t}, v);
            h.set(t, v);
            vals[t] = v;
        }
        h.update();
        const auto& e = h.elements();
        // The results read below belong to this update only if the callbacks ran in it, so that is
        // checked first.
        for (int i = 1; i <= 11; ++i) FUZZ_EXPECT(e[i].called, printf_string("update did not call element %d", i));
        check_readout(1, vals[45], e[1].result);
        check_readout(3, vals[107], e[3].result);
        check_label(2, vals[1], e[2].result);
        check_label(4, vals[1], e[4].result);
        // Each lamp's source record begins with its token number, so the expected value is looked
        // up through the record and no table of lamps and tokens is needed here.
        for (int i = 5; i <= 11; ++i) check_lamp(vals[h.cpu().read_u32(e[i].address + L::kIconSource)], e[i].result);
        FUZZ_EXPECT(bits(h.cpu().read_f64(ap_state + L::kVarValue)) == bits(vals[103]),
                    "the standalone record on token 103 does not hold the value after update");
    }
    void before_action() override {
        // The IAS key acts on what its record holds: sometimes exactly 1.0 or its neighbours.
        if (rng.one_in(3)) {
            // Half of these writes use 1.0 moved by -1, 0 or +1 steps, because the key's rule is
            // exact equality and general values would seldom test it.
            const double v = rng.one_in(2) ? nudge(1.0, static_cast<int>(rng.below(3)) - 1) : value(thresholds);
            log.note("ap_state_var", v);
            h.cpu().write_f64(ap_state + L::kVarValue, v);
        }
    }
    // Checks the return value first, then that the action is known, then what was sent. Sixteen of
    // the actions must send their event each time; the IAS key must send its own or nothing,
    // depending on the record.
    void on_action(uint32_t action, uint32_t result, const std::vector<SentEvent>& events) override {
        FUZZ_EXPECT(result == 1, printf_string("action 0x%08X returned %u, not 1", action, result));
        const auto it = event_of.find(action);
        FUZZ_EXPECT(it != event_of.end(), printf_string("0x%08X is not one of the panel's actions", action));
        // Compared as bits, so even the double next to 1.0 counts as different. The record is read
        // after the action has run, which means the value set in before_action() must still be
        // there.
        const bool sends = action != ias || bits(h.cpu().read_f64(ap_state + L::kVarValue)) == bits(1.0);
        if (!sends) {
            FUZZ_EXPECT(events.empty(), "the IAS key sent an event while its record is not exactly 1.0");
            return;
        }
        // Exactly one event must have gone out, with the paired number and the value 1, and it
        // must not be marked as sent by the host.
        FUZZ_EXPECT(
            events.size() == 1 && events[0].event_id == it->second && events[0].value == 1 && !events[0].by_host,
            printf_string("action 0x%08X did not send event %u with the value 1 once", action, it->second));
    }
};

}  // namespace

// A const at namespace scope is internal to its file unless declared extern, and the table in
// gauges.hpp takes this object's address. The lambda builds a new driver on each call, so the
// addresses found by discover() belong to one driver.
extern const GaugeRules kAutopilotRules = {::gauges::by_folder("autopilot").title,
                                           [](Host& host, Rng& rng, StepLog& log) -> std::unique_ptr<Driver> {
                                               return std::make_unique<AutopilotDriver>(host, rng, log);
                                           }};

}  // namespace rig::fuzz
