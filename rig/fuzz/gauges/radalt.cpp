// The value fuzzer's rules for pavlet, the radio altimeter.
#include "fuzz/gauges/gauges.hpp"

namespace rig::fuzz {

namespace {

// ---- the radio altimeter: height, colours, DH setting and flag --------------------

class RadaltDriver : public Driver {
public:
    using Driver::Driver;

    // The order matters: the records and the action count are checked before find_state(), which
    // runs every action once and so changes the gauge's state.
    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kString});
        const auto records = standalone_records();
        for (uint32_t t : {73u, 2u, 5u})
            FUZZ_EXPECT(records.count(t) == 1, printf_string("no standalone record on token %u", t));
        altitude = records.at(73), ground = records.at(2), reset = records.at(5);
        FUZZ_EXPECT(actions.size() == 3, printf_string("%zu actions, not 3", actions.size()));
        find_state();
    }
    // The decision height setting and its display flag.
    std::optional<StateRanges> module_state() const override {
        return StateRanges{{setting_word, setting_word + 4}, {flag_word, flag_word + 4}};
    }

    // Five slots in sixteen test the readout, three click, two each run an update or a direct
    // action, and one each goes to a run and a jump. The remaining two reach lifecycle() about
    // once in 256 steps and otherwise test the readout.
    void step() override {
        switch (rng.below(16)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: callback(); break;
            case 5:
            case 6: update(); break;
            case 7:
            case 8: direct_action(); break;
            case 9: run_of_actions(); break;
            case 10: jump(); break;
            case 11:
            case 12:
            case 13: click(); break;
            default:
                if (rng.one_in(32))
                    lifecycle();
                else
                    callback();
                break;
        }
    }

private:
    // An action is classed by what it does to the setting: adds 10, takes 10 off, or leaves it
    // alone, which is Show.
    enum class Kind { Show, Decrease, Increase };
    uint32_t altitude = 0, ground = 0, reset = 0;  // standalone records
    uint32_t setting_word = 0, flag_word = 0;      // the gauge's two words of state
    std::map<uint32_t, Kind> kind_of;
    // setting and flag are the driver's own model of the gauge's two words. Each action or readout
    // moves the model first, then check_state() compares it with memory, so any path that changes
    // the gauge without the model makes the next check fail.
    int32_t setting = 0;
    uint32_t flag = 0;
    // Some of these aim at the arithmetic in altitude_value(). As ground values, 256.0 and 25600.0
    // times 0.00390625 give 1 and 100. As heights, 76.2 and 609.6 times 3.28083 come just under
    // 250 and 2000, before the 3 is taken off.
    const std::vector<double> thresholds = {256.0, 25600.0, 249.99, 1999.7, 2000.01, 76.2, 609.6, 12.9, -2.5, -0.5};

    // The two state words are found by what the actions change: one word goes
    // from 0 to 1 (the flag), one moves by 10 (the setting).
    void find_state() {
        std::vector<std::pair<uint32_t, uint32_t>> data;  // writable ranges of the image
        // The size is rounded down to a multiple of four because the search reads whole words;
        // address() counts size / 4 words for each range and must agree with that.
        for (const Section& s : h.image().sections)
            if (s.writable()) data.push_back({h.base() + s.rva, s.extent() & ~3u});
        // Puts the words of all ranges into one list, always in the same order, so two snapshots
        // can be compared index by index.
        auto snapshot = [&] {
            std::vector<uint32_t> words;
            for (auto [at, size] : data)
                for (uint32_t off = 0; off < size; off += 4) words.push_back(h.cpu().read_u32(at + off));
            return words;
        };
        // Turns an index in that list back into an address by taking off each range's word count
        // in turn. If the first range has 4 words, index 5 is word 1 of the second, 4 bytes past
        // its start. An index past the end gives 0.
        auto address = [&](size_t index) {
            for (auto [at, size] : data) {
                if (index < size / 4) return at + 4 * static_cast<uint32_t>(index);
                index -= size / 4;
            }
            return 0u;
        };
        std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> changes;  // action -> (address, delta)
        // Each action runs once, between two snapshots. The change of the flag from 0 to 1 shows
        // up at the first action that raises it; later ones find it already 1, so the address is
        // kept across the loop.
        for (uint32_t a : actions) {
            const auto before = snapshot();
            FUZZ_EXPECT(h.call_action(a, 0, 0) == 0, "an action did not return 0");
            const auto after = snapshot();
            for (size_t i = 0; i < before.size(); ++i)
                if (before[i] != after[i]) {
                    changes[a].push_back({address(i), after[i] - before[i]});
                    if (before[i] == 0 && after[i] == 1) flag_word = address(i);
                    // Both differences are unsigned and wrap, so a fall from 0 to -10 is
                    // recognised by before - after being 10, while the stored delta is 0xFFFFFFF6.
                    if (after[i] - before[i] == 10u || before[i] - after[i] == 10u) setting_word = address(i);
                }
        }
        // Zero stands for "not found" in both addresses.
        FUZZ_EXPECT(flag_word && setting_word && flag_word != setting_word,
                    "cannot find the setting and the flag words");
        // A second pass is needed because the setting's address may come to light after some
        // actions have already run. An action that never touched that word stays Show.
        for (uint32_t a : actions) {
            Kind k = Kind::Show;
            for (auto [at, delta] : changes[a])
                if (at == setting_word) k = delta == 10u ? Kind::Increase : Kind::Decrease;
            kind_of[a] = k;
        }
        // The model starts from what the trial actions left behind, not from the values the gauge
        // had before them.
        setting = static_cast<int32_t>(h.cpu().read_u32(setting_word));
        flag = h.cpu().read_u32(flag_word);
    }
    void check_state() {
        FUZZ_EXPECT(static_cast<int32_t>(h.cpu().read_u32(setting_word)) == setting,
                    printf_string("the DH setting is %d, not %d", static_cast<int32_t>(h.cpu().read_u32(setting_word)),
                                  setting));
        FUZZ_EXPECT(h.cpu().read_u32(flag_word) == flag,
                    printf_string("the DH flag is %u, not %u", h.cpu().read_u32(flag_word), flag));
    }

    // What the readout must show and return for the records as they are now.
    struct Expected {
        double feet;
        uint32_t flag;
    };
    // Has to be called before the readout runs, while the records and the flag are still those the
    // callback will see. When the reset record ends the DH display the expected flag is 0;
    // otherwise the flag stays as the model has it.
    Expected expected() {
        const double alt = h.cpu().read_f64(altitude + L::kVarValue), gnd = h.cpu().read_f64(ground + L::kVarValue);
        return {facts::radalt_feet(alt, gnd),
                facts::radalt_dh_ends(h.cpu().read_f64(reset + L::kVarValue)) ? 0u : flag};
    }
    void check_readout(const Expected& x, double result, const std::string& text_before) {
        // The readout itself may clear the flag, so the model takes the expected flag before
        // memory is compared with it.
        flag = x.flag;
        check_state();
        FUZZ_EXPECT(bits(result) == bits(x.feet), "readout returned " + show(result) + ", not " + show(x.feet));
        const ElementState& e = h.elements()[1];
        if (flag == 0) {
            // The limit belongs to the upper colour: 250.0 expects 0x00FF0000 and 249.99 expects
            // 0x000000FF. NaN fails the comparison and takes the lower one.
            const uint32_t colour = x.feet >= 250.0 ? 0x00FF0000u : 0x000000FFu;
            FUZZ_EXPECT(e.fore_color == colour,
                        printf_string("colour 0x%08X, not 0x%08X, for ", e.fore_color, colour) + show(x.feet));
            // Below 2000 the truncated height is shown, so 1999.7 gives "   1999"; above it the
            // text is "   OFF". Exactly 2000.0 meets neither condition, and nor does NaN, so the
            // text from before the call must still be there.
            std::string text = text_before;
            if (x.feet < 2000.0)
                text = printf_string("   %4d", truncate_to_i32(x.feet));
            else if (x.feet > 2000.0)
                text = "   OFF";
            FUZZ_EXPECT(e.text == text,
                        "readout shows " + quote(e.text) + ", not " + quote(text) + ", for " + show(x.feet));
        } else {
            FUZZ_EXPECT(e.fore_color == 0x0000FFFFu,
                        printf_string("colour 0x%08X while the setting is shown", e.fore_color));
            // Settings in this range need at most four characters, and their text is checked in
            // full: 50 shows as "DH  50". Longer ones, such as -1000 or 10000, are held to the "DH
            // " prefix alone.
            if (setting >= -999 && setting <= 9999)
                FUZZ_EXPECT(e.text == printf_string("DH %3d", setting),
                            "readout shows " + quote(e.text) + printf_string(" for the setting %d", setting));
            else
                FUZZ_EXPECT(e.text.rfind("DH ", 0) == 0,
                            "readout shows " + quote(e.text) + printf_string(" for the setting %d", setting));
        }
    }

    double altitude_value() {
        // Heights that land on the thresholds the readout tests, through its own arithmetic.
        if (rng.one_in(2)) return value(thresholds);
        static const double feet[] = {-3.0, 0.0, 1.0, 249.0, 250.0, 1999.0, 2000.0, 2001.0};
        const double target = rng.one_in(4) ? value(thresholds) : feet[rng.below(8)];
        const double gnd = h.cpu().read_f64(ground + L::kVarValue);
        // Solves the height formula for the altitude: add the 3 back, divide by the scale, then
        // add the ground part. With ground 0 and a target of 250 this is 253 / 3.28083, about
        // 77.115. Rounding can leave the resulting height slightly off the target, hence the walk
        // below.
        double alt = (target + 3.0) / 3.28083 + gnd * 0.00390625;
        if (rng.one_in(2)) {  // walk to a value whose feet are exactly the target, if one is near
            // Recomputes the height forwards and moves one double at a time towards the target.
            // The limit of 64 ends the walk when no altitude gives the target exactly, as with a
            // target below -3.0: the difference is clamped at 0, so the formula cannot go lower.
            for (int i = 0; i < 64; ++i) {
                double m = alt - gnd * 0.00390625;
                if (!(m >= 0.0)) m = 0.0;
                const double f = m * 3.28083 - 3.0;
                if (f == target || std::isnan(f)) break;
                alt = std::nextafter(alt, f < target ? INFINITY : -INFINITY);
            }
        }
        // Moves the altitude by -2 to +2 steps, so the heights just before and just after a limit
        // are tested as well as the limit itself.
        return nudge(alt, static_cast<int>(rng.below(5)) - 2);
    }
    // The ground is written before the altitude because altitude_value() reads it back from its
    // record. Ground and reset are each rewritten about half the time, so older values stay in
    // play and mix with new altitudes.
    void fill_records() {
        if (rng.one_in(2)) {
            const double g = rng.one_in(2) ? 0.0 : value(thresholds);
            log.note("ground", g);
            h.cpu().write_f64(ground + L::kVarValue, g);
        }
        const double a = altitude_value();
        log.note("altitude", a);
        h.cpu().write_f64(altitude + L::kVarValue, a);
        if (rng.one_in(2)) {
            const double r = value(thresholds);
            log.note("dh reset", r);
            h.cpu().write_f64(reset + L::kVarValue, r);
        }
    }
    // new_step is false when this follows a run or a jump, which keeps its notes under the step
    // already started in the log.
    void callback(bool new_step = true) {
        if (new_step) log.start("readout");
        fill_records();
        const double arg = value();
        log.note("argument", arg);
        // The expected result and the old text are both taken before the call, since the callback
        // may replace the text. The argument plays no part in either, so a readout that used it
        // would fail the check.
        const Expected x = expected();
        const std::string before = h.elements()[1].text;
        check_readout(x, h.call_string_callback(1, arg), before);
    }
    void update() {
        log.start("update");
        // The readout sees what the previous refresh left in the records.
        for (uint32_t t : {73u, 2u, 5u}) {
            const double v = t == 73 && rng.one_in(2) ? altitude_value() : value(thresholds);
            log.note({"token %u", t}, v);
            h.set(t, v);
        }
        // h.set() has supplied new token values, but the records still hold the old ones until
        // h.update(). Calling expected() between the two captures what the readout will work from.
        const Expected x = expected();
        const std::string before = h.elements()[1].text;
        h.update();
        FUZZ_EXPECT(h.elements()[1].called, "update did not call the readout");
        check_readout(x, h.elements()[1].result, before);
        // Once the update is over, each record must hold its token's new value bit for bit, NaN
        // payloads and the sign of zero included. The next readout starts from these.
        for (auto [t, rec] :
             std::initializer_list<std::pair<uint32_t, uint32_t>>{{73u, altitude}, {2u, ground}, {5u, reset}})
            FUZZ_EXPECT(bits(h.cpu().read_f64(rec + L::kVarValue)) == bits(h.get(t)),
                        printf_string("the record on token %u was not refreshed after the readout", t));
    }
    void apply(Kind k) {
        // Done in unsigned arithmetic so that the setting wraps at the ends of its range, where
        // signed overflow would be undefined: INT32_MIN less 10 becomes 2147483638.
        if (k == Kind::Decrease) setting = static_cast<int32_t>(static_cast<uint32_t>(setting) - 10u);
        if (k == Kind::Increase) setting = static_cast<int32_t>(static_cast<uint32_t>(setting) + 10u);
        // All three kinds of action turn the DH display on, Show included.
        flag = 1;
    }
    // Moves the model as well as checking the call, so it must run exactly once for each action
    // performed; a skipped or repeated call would put setting 10 away from the gauge's word.
    void on_action(uint32_t action, uint32_t result, const std::vector<SentEvent>& events) override {
        FUZZ_EXPECT(result == 0, printf_string("action 0x%08X returned %u, not 0", action, result));
        FUZZ_EXPECT(events.empty(), "an altimeter action sent an event");
        const auto it = kind_of.find(action);
        FUZZ_EXPECT(it != kind_of.end(), printf_string("0x%08X is not one of the altimeter's actions", action));
        apply(it->second);
        check_state();
    }
    // Long runs of one step, far enough to leave the three- and four-digit range.
    void run_of_actions() {
        log.start("run of actions");
        const uint32_t a = actions[rng.below(static_cast<uint32_t>(actions.size()))];
        // Most runs have up to 50 steps, a move of at most 500. About one in sixteen may have up
        // to 2000, which can carry the setting by 20000, well past 9999 or -999 from a start near
        // zero.
        const uint32_t n = rng.one_in(16) ? 1 + rng.below(2000) : 1 + rng.below(50);
        log.note({"0x%08X x %u from %d", a, n, static_cast<uint32_t>(setting)});
        for (uint32_t i = 0; i < n; ++i) {
            // The host's event list keeps growing, so its size before the call marks where this
            // action's own events begin; just that tail is passed on.
            const size_t before = h.events().size();
            const uint32_t result = h.call_action(a, 0, 0);
            on_action(
                a, result,
                std::vector<SentEvent>(h.events().begin() + static_cast<std::ptrdiff_t>(before), h.events().end()));
        }
        if (rng.one_in(2)) callback(false);
    }
    // The setting set directly, as a long enough run of clicks would.
    void jump() {
        log.start("jump");
        setting = any_i32(rng);
        log.note("setting", setting);
        // Memory and model are set to the same number, or the next check_state() would fail. The
        // flag is left alone, so the new setting is sure to be displayed just when an action
        // follows and the reset record does not end the display.
        h.cpu().write_u32(setting_word, static_cast<uint32_t>(setting));
        if (rng.one_in(2)) {
            const uint32_t a = actions[rng.below(static_cast<uint32_t>(actions.size()))];
            log.note({"then 0x%08X", a});
            on_action(a, h.call_action(a, 0, 0), {});
        }
        callback(false);
    }
    void lifecycle() override {
        Driver::lifecycle();
        // The model is not reset by a lifecycle step, so the setting and flag from earlier actions
        // must have survived it.
        check_state();  // no routine touches the setting or the flag
    }
};

}  // namespace

extern const GaugeRules kRadaltRules = {::gauges::by_folder("radalt").title,
                                        [](Host& host, Rng& rng, StepLog& log) -> std::unique_ptr<Driver> {
                                            return std::make_unique<RadaltDriver>(host, rng, log);
                                        }};

}  // namespace rig::fuzz
