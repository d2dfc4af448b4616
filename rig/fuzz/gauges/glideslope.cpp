// The value fuzzer's rules for ombrel, the glideslope indicator.
#include "fuzz/gauges/gauges.hpp"

namespace rig::fuzz {

namespace {

// ---- the glideslope indicator: pointer, flags, cover ---------------------------

class GlideslopeDriver : public Driver {
public:
    using Driver::Driver;

    // Besides checking the tree, keeps each element's image_flags as stored in the image file, not
    // as they stand in memory. check_flags() can then tell the one changing bit from all the
    // others, whatever earlier steps did.
    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kStaticImage, L::kSlider, L::kIcon});
        const auto records = standalone_records();
        FUZZ_EXPECT(records.count(44) == 1, "no standalone record on token 44");
        visibility = records.at(44);
        const auto stored = h.image().map_at(h.base());
        for (int i = 0; i < 4; ++i) {
            // The mapped image is indexed from its start, so the base address is taken off the
            // element's address.
            const uint32_t at = h.elements()[i].address + L::kElemImageFlags - h.base();
            std::memcpy(&stored_flags[i], &stored[at], 4);
        }
    }
    // Bit 30 of image_flags on the scale and the pointer (the host's rule keeps it to that bit).
    std::optional<StateRanges> module_state() const override {
        StateRanges r;
        for (int i : {1, 2}) {
            const uint32_t word = h.elements()[i].address + L::kElemImageFlags;
            // Ranges run from the first byte to one past the last, so one 32-bit word ends at word
            // + 4.
            r.push_back({word, word + 4});
        }
        return r;
    }

    // Pointer tests take four slots in ten, cover tests and updates two each, clicks one. The last
    // slot leads to lifecycle() about once in 160 steps and otherwise to another pointer test.
    void step() override {
        switch (rng.below(10)) {
            case 0:
            case 1:
            case 2:
            case 3: pointer(); break;
            case 4:
            case 5: cover(); break;
            case 6:
            case 7: update(); break;
            case 8: click(); break;
            default:
                if (rng.one_in(16))
                    lifecycle();
                else
                    pointer();
                break;
        }
    }

private:
    uint32_t visibility = 0;
    uint32_t stored_flags[4] = {};
    const std::vector<double> thresholds = {0.5};

    // The rules turn on exact equality with 0.0 and 1.0, so half the draws start from those values
    // or ones close in kind, some moved one step to either side.
    double visibility_value() {
        if (rng.one_in(2)) return value(thresholds);
        static const double v[] = {0.0, -0.0, 1.0, 2.0, -1.0};
        return nudge(v[rng.below(5)], rng.one_in(2) ? 0 : static_cast<int>(rng.below(3)) - 1);
    }
    // Elements 1 and 2 must carry the gauge bit exactly when set is true, and elements 0 and 3
    // must have it clear in either case. Every other bit must equal the stored one, so a stray
    // write to the word fails too.
    void check_flags(bool set) {
        for (int i = 0; i < 4; ++i) {
            const uint32_t want =
                (i == 1 || i == 2) && set ? stored_flags[i] | L::kImageFlagsGaugeBit : stored_flags[i] & ~L::kImageFlagsGaugeBit;
            FUZZ_EXPECT(flags(i) == want,
                        printf_string("image_flags of element %d read 0x%08X, not 0x%08X", i, flags(i), want));
        }
    }
    // Reading element 1 is enough, since check_flags() requires elements 1 and 2 to agree.
    bool bit30() { return flags(1) & L::kImageFlagsGaugeBit; }
    void pointer() {
        log.start("pointer");
        const double vis = visibility_value(), y = value();
        log.note("visibility", vis);
        log.note("y record", y);
        h.cpu().write_f64(visibility + L::kVarValue, vis);
        h.cpu().write_f64(h.elements()[2].address + L::kSliderYSource + L::kVarValue, y);
        const double r = h.call_slider_callback(2);
        FUZZ_EXPECT(passed_through(y, r), "pointer returned " + show(r) + " for " + show(y));
        // Both zeros set the bit, because -0.0 == 0.0 holds; NaN and the nearest values on either
        // side of zero clear it.
        check_flags(vis == 0.0);
    }
    void cover() {
        log.start("cover");
        const double vis = visibility_value(), src = value();
        log.note("visibility", vis);
        log.note("cover record", src);
        h.cpu().write_f64(visibility + L::kVarValue, vis);
        h.cpu().write_f64(h.elements()[3].address + L::kIconSource + L::kVarValue, src);
        // Taken before the call because the cover's callback must leave the bit alone: whatever an
        // earlier pointer test or update left there has to remain, even when the new visibility
        // would call for the other state.
        const bool was = bit30();
        const double r = h.call_icon_callback(3);
        // Exactly 1.0 gives -1.0. Anything else, NaN and the neighbours of 1.0 included, gives
        // 0.0.
        const double want = vis == 1.0 ? -1.0 : 0.0;
        FUZZ_EXPECT(bits(r) == bits(want), "cover returned " + show(r) + " for visibility " + show(vis));
        check_flags(was);
    }
    void update() {
        log.start("update");
        const double vis = visibility_value(), y = value();
        log.note("token 44", vis);
        log.note("token 41", y);
        // Both callbacks are expected to work from the values set here within this same update, so
        // the checks use vis and y directly and not what the records held before.
        h.set(44, vis);
        h.set(41, y);
        h.update();
        const auto& e = h.elements();
        FUZZ_EXPECT(e[2].called && e[3].called, "update did not call both callbacks");
        FUZZ_EXPECT(passed_through(y, e[2].result), "pointer returned " + show(e[2].result) + " for " + show(y));
        FUZZ_EXPECT(bits(e[3].result) == bits(vis == 1.0 ? -1.0 : 0.0), "cover returned " + show(e[3].result));
        check_flags(vis == 0.0);
    }
};

}  // namespace

extern const GaugeRules kGlideslopeRules = {::gauges::by_folder("glideslope").title,
                                            [](Host& host, Rng& rng, StepLog& log) -> std::unique_ptr<Driver> {
                                                return std::make_unique<GlideslopeDriver>(host, rng, log);
                                            }};

}  // namespace rig::fuzz
