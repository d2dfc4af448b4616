// The value fuzzer's rules for tesmar, the COM frequency display.
#include "fuzz/gauges/gauges.hpp"

namespace rig::fuzz {

namespace {

// ---- the COM frequency display: one readout of a packed word --------------------

class ComDriver : public Driver {
public:
    using Driver::Driver;

    // The readout's source record sits inside the string element, so its address is worked out
    // from the element and needs no standalone record.
    void discover() override {
        Driver::discover();
        expect_tree({L::kStaticImage, L::kString});
        record = h.elements()[1].address + L::kStringSources;
    }
    // Nothing: the display keeps no state of its own.
    std::optional<StateRanges> module_state() const override { return StateRanges{}; }

    // Six slots in ten test the readout directly, two run an update and one clicks. The last
    // reaches lifecycle() about once in 320 steps and otherwise tests the readout again.
    void step() override {
        switch (rng.below(10)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5: direct(); break;
            case 6:
            case 7: update(); break;
            case 8: click(); break;
            default:
                if (rng.one_in(32))
                    lifecycle();
                else
                    direct();
                break;
        }
    }

private:
    uint32_t record = 0;

    // The returned value is the whole word as an unsigned number, but the text uses its low 16
    // bits alone, four bits to a digit after a fixed leading 1. The word 0x12345 must return
    // 74565.0 and show "123.45".
    void check(uint32_t word, double result) {
        FUZZ_EXPECT(bits(result) == bits(static_cast<double>(word)),
                    printf_string("readout returned %s for the word 0x%08X", show(result).c_str(), word));
        const uint32_t d[4] = {(word >> 12) & 0xF, (word >> 8) & 0xF, (word >> 4) & 0xF, word & 0xF};
        const std::string& text = h.elements()[1].text;
        // A group above 9 is not a decimal digit. For such a word the text is left unchecked,
        // though the returned value still has to match.
        if (d[0] < 10 && d[1] < 10 && d[2] < 10 && d[3] < 10)
            FUZZ_EXPECT(text == printf_string("1%u%u.%u%u", d[0], d[1], d[2], d[3]),
                        printf_string("readout shows %s for the word 0x%08X", quote(text).c_str(), word));
    }
    void direct() {
        log.start("readout");
        // The word fills the low half of the eight-byte value and rest the high half. Neither rest
        // nor the argument is passed to check(), so a result that depends on either one fails.
        const uint32_t word = any_packed_word(rng), rest = static_cast<uint32_t>(rng.next());
        const double arg = value();
        log.note("word", word);
        log.note("upper bytes", rest);
        log.note("argument", arg);
        h.cpu().write_u32(record + L::kVarValue, word);
        h.cpu().write_u32(record + L::kVarValue + 4, rest);
        check(word, h.call_string_callback(1, arg));
    }
    void update() {
        log.start("update");
        const uint32_t word = any_packed_word(rng);
        log.note("token 23", word);
        h.set_word(23, word);
        h.update();
        FUZZ_EXPECT(h.elements()[1].called, "update did not call the readout");
        check(word, h.elements()[1].result);
    }
};

}  // namespace

extern const GaugeRules kComRules = {::gauges::by_folder("com").title,
                                     [](Host& host, Rng& rng, StepLog& log) -> std::unique_ptr<Driver> {
                                         return std::make_unique<ComDriver>(host, rng, log);
                                     }};

}  // namespace rig::fuzz
