// The COM frequency display, run through the rig as shipped.
#include <cmath>
#include <functional>
#include <limits>

#include "facts/facts.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;

// The members stand in the order of the record's words, four bytes apart: kind at 0, x at 4, and
// so on up to event at 32. region_bytes relies on this order.
struct RegionRow {
    uint32_t kind;
    int32_t x, y, w, h, cursor;
    uint32_t help, mask, event;
};

// Lays the rows out as the module stores them, one record every kRegionSize bytes, so that a whole
// list can be compared in one go.
std::vector<uint8_t> region_bytes(const std::vector<RegionRow>& rows) {
    Bytes out(rows.size() * L::kRegionSize);
    for (size_t i = 0; i < rows.size(); ++i) {
        const RegionRow& r = rows[i];
        const uint32_t at = static_cast<uint32_t>(i) * L::kRegionSize;
        // The casts carry negative values over as two's complement: a cursor of -1 is stored as
        // 0xFFFFFFFF.
        const uint32_t words[] = {r.kind,        uint32_t(r.x), uint32_t(r.y),
                                  uint32_t(r.w), uint32_t(r.h), uint32_t(r.cursor),
                                  r.help,        r.mask,        r.event};
        for (uint32_t k = 0; k < 9; ++k) out.put(at + 4 * k, words[k]);
    }
    return out.b;
}

// Each test gets a freshly loaded gauge. `host` has to be declared before `image`, because members
// are initialized in that order and the image is taken from the host.
struct Tesmar : ::testing::Test {
    std::unique_ptr<Host> host = load("tesmar");
    StoredImage image = stored(*host);
    // Element 0 is the background and element 1 the frequency text. This is a reference to the
    // host's own state, so a test that wants to compare before and after must copy the values.
    const ElementState& readout() const { return host->elements().at(1); }
    // Shows one frequency word: the host refreshes the embedded record before the callback.
    const ElementState& show(uint32_t word) {
        host->set_word(23, word);
        host->update();
        return readout();
    }
};

TEST_F(Tesmar, ModuleRecordsAndResources) {
    const uint32_t linkage = host->linkage(), header = host->gauge_header();
    EXPECT_EQ(image.u32(linkage), 0x13u);
    const uint32_t init = image.u32(linkage + 4), deinit = image.u32(linkage + 8);
    EXPECT_NE(init, 0u);
    EXPECT_NE(deinit, 0u);
    EXPECT_NE(init, deinit) << "two separate init and deinit routines";
    // Together with the words checked around it, this covers all 32 bytes of the linkage record.
    for (uint32_t off : {12u, 16u, 20u, 28u}) EXPECT_EQ(image.u32(linkage + off), 0u) << off;
    EXPECT_EQ(image.u32(linkage + 24), header);
    // Both routines are called directly, with no arguments and before any install, to show that
    // they run to their end by themselves.
    for (uint32_t fn : {init, deinit}) host->cpu().call_void(fn, {});

    expect_stored_header(image, header, "tesmar", 100);

    expect_flat_bitmap(*host, 4096, 120, 40, 0x000000);  // black everywhere

    expect_version(*host, {1, 0, 0, 0}, "tesmar");
}

// Whole records are compared, so a field not put below must be zero. Fields holding addresses are
// copied from the image, since their values are not fixed, and what they point at is checked
// separately.
TEST_F(Tesmar, ElementsAreStoredFieldByField) {
    // The elements are looked at after the install, which the host has to run first.
    host->install(0);
    const auto& e = host->elements();
    ASSERT_EQ(e.size(), 2u);
    const uint32_t header = host->gauge_header();
    const uint32_t bg = e[0].address, ro = e[1].address;
    EXPECT_EQ(bg % 8, 0u);
    EXPECT_EQ(ro % 8, 0u);
    EXPECT_EQ(e[1].parent, 0);

    Bytes background(80);
    background.put(L::kElemKind, L::kStaticImage);
    background.put(L::kElemResourceId, 4096);
    background.put(L::kElemGauge, header);
    background.put(L::kElemChildren, image.u32(bg + L::kElemChildren));
    EXPECT_EQ(image.range(bg, 80), background.b) << "position (0, 0), flags 0, no failures, host fields 0";
    const uint32_t children = image.u32(bg + L::kElemChildren);
    // The child list is an array of addresses ended by a zero, here with the readout as its only
    // entry.
    EXPECT_EQ(image.u32(children), ro);
    EXPECT_EQ(image.u32(children + 4), 0u);

    Bytes string(312);
    string.put(L::kElemKind, L::kString);
    string.put(L::kElemResourceId, 0xFFFFFFFF);
    string.put(L::kElemGauge, header);
    string.put(L::kElemFailures, image.u32(ro + L::kElemFailures));
    string.put(L::kElemImageFlags, 0x6);
    string.put(L::kStringSources, 23);  // records 1 and 2: token 0
    string.put(L::kStringCallback, image.u32(ro + L::kStringCallback));
    string.put(L::kStringWidth, 120);
    // The text box is 37 high, three less than the background's 40.
    string.put(L::kStringHeight, 37);
    string.put(L::kStringForeColor, 0x00FFFFFF);
    string.put(L::kStringHighlightColor, 0x0000FFFF);
    string.put_text(L::kStringFontName, "ms serif");
    string.put(L::kStringFontWeight, 400);
    string.put(L::kStringFontCharset, 1);
    string.put(L::kStringTextFormat, 0x25);
    // Six characters are exactly the length of "123.45", and of the dashes shown for an invalid
    // word.
    string.put(L::kStringMaxChars, 6);
    string.put(L::kStringHighlights, image.u32(ro + L::kStringHighlights));
    EXPECT_EQ(image.range(ro, 312), string.b);
    // The comparison above took this address from the image, so it would also pass with zero. This
    // check rules that out.
    EXPECT_NE(image.u32(ro + L::kStringCallback), 0u);

    const uint32_t failures = image.u32(ro + L::kElemFailures);
    ASSERT_NE(failures, 0u);
    // Three entries of 12 bytes: the first starts at 0, the second at 12, and the zeros from 24 on
    // end the list.
    Bytes rules(36);
    rules.put(0, 1);
    rules.put(4, 3);
    rules.put(12, 9);
    EXPECT_EQ(image.range(failures, 36), rules.b) << "(1, 3), (9, 0), end";

    const uint32_t highlights = image.u32(ro + L::kStringHighlights);
    ASSERT_NE(highlights, 0u);
    // Two ranges of three words fill the first 24 bytes, and the 12 left at zero are the entry
    // that ends the list.
    Bytes ranges(36);
    const uint32_t words[] = {4, 0, 2, 5, 4, 5};
    for (uint32_t i = 0; i < 6; ++i) ranges.put(4 * i, words[i]);
    EXPECT_EQ(image.range(highlights, 36), ranges.b) << "{4,0,2}, {5,4,5}, {0,0,0}";
}

TEST_F(Tesmar, RegionListIsStoredAsNineRecords) {
    host->install(0);
    ASSERT_EQ(host->regions().size(), 9u);
    // The records lie one after another, so the address of the first is enough to read all nine.
    const uint32_t list = host->regions()[0].address;
    // The four areas of kind 2 cover x from 0 to 60 and from 70 to 120, leaving a gap of ten
    // pixels. Their mask has bits 29 and 21 set.
    const std::vector<RegionRow> rows = {
        {1, 0, 0, 0, 0, -1, 0, 0, 0},
        {1, 0, 0, 120, 40, -1, 42017, 0, 0},
        {2, 0, 0, 30, 40, 2, 0, 0x20200000, 65636},
        {2, 30, 0, 30, 40, 1, 0, 0x20200000, 65637},
        {2, 70, 0, 25, 40, 2, 0, 0x20200000, 65638},
        {2, 95, 0, 25, 40, 1, 0, 0x20200000, 65639},
        {3, 0, 0, 0, 0, -1, 0, 0, 0},
        {3, 0, 0, 0, 0, -1, 0, 0, 0},
        {0, 0, 0, 0, 0, -1, 0, 0, 0},
    };
    EXPECT_EQ(image.range(list, 9 * L::kRegionSize), region_bytes(rows)) << "no action routine anywhere";
}

TEST_F(Tesmar, RoutinesCallTheHostOnceEach) {
    const uint32_t header = host->gauge_header(), root = host->root();
    // An unusual argument makes it visible that the install routine passes its own parameter on to
    // the host.
    host->install(0x1234);
    const auto& c = host->calls();
    ASSERT_EQ(call_names(*host),
              (std::vector<std::string>{"host_elements_install", "host_mouse_install", "host_mouse_register"}));
    // The list's address is taken from the install call, and the later calls, the one in kill
    // included, must name the same list.
    const uint32_t regions = c[1].args.at(0);
    EXPECT_EQ(c[0].args, (std::vector<uint32_t>{root, 0x1234}));
    // The third argument is an address: the image pointer held by the root element, moved on by 4
    // bytes.
    EXPECT_EQ(c[1].args, (std::vector<uint32_t>{regions, header, host->cpu().read_u32(root + L::kImageField) + 4}));
    EXPECT_EQ(c[2].args, (std::vector<uint32_t>{regions, header}));

    // One routine with the calls it must make, in order. The steps run on the same gauge, so kill
    // comes last, and it must unregister the mouse before it releases the elements.
    struct Step {
        std::function<void()> run;
        std::vector<ServiceCall> calls;
    } steps[] = {
        {[&] { host->initialize(); }, {{services::Id::ElementsInitialize, {root}}}},
        {[&] { host->update(); }, {{services::Id::ElementsUpdate, {root}}}},
        {[&] { host->generate(9); }, {{services::Id::ElementsGenerate, {root, 9}}}},
        {[&] { host->draw(); }, {{services::Id::ElementsDraw, {root}}}},
        {[&] { host->kill(); },
         {{services::Id::MouseUnregister, {regions, header}}, {services::Id::ElementsRelease, {root}}}},
    };
    for (auto& step : steps) {
        // Clearing the log first means that only the calls of this one routine are counted.
        host->clear_logs();
        step.run();
        ASSERT_EQ(host->calls().size(), step.calls.size()) << ::testing::PrintToString(call_names(*host));
        for (size_t i = 0; i < step.calls.size(); ++i) {
            EXPECT_EQ(host->calls()[i].id, step.calls[i].id);
            EXPECT_EQ(host->calls()[i].args, step.calls[i].args);
        }
    }
    // The value is arbitrary; getting it back shows that the query hands the host's answer through
    // unchanged.
    host->set_query_result(0xCAFE);
    EXPECT_EQ(host->query(), 0xCAFEu);
}

// Valid words and words with a group above 9, mixed: every call rewrites the
// whole text from the current word. Invalid words never reach past the six
// characters (the host checks the guard bytes after the buffer).
TEST_F(Tesmar, FrequencyWordGivesTextAndWholeWordResult) {
    // The text is a fixed 1 followed by the low four hex digits, with a point after the second:
    // 0x2345 gives 1, 23, point, 45. The result is the whole word as an unsigned number, 9029
    // here, even when the text is dashes.
    struct Row {
        uint32_t word;
        const char* text;
        double result;
    } rows[] = {
        {0x2345, "123.45", 9029.0},
        {0x3580, "135.80", 13696.0},
        {0x0A00, "---.--", 2560.0},
        {0x1800, "118.00", 6144.0},
        {0x12345, "123.45", 74565.0},  // bit 16 counts in the result only
        {0xFFFF, "---.--", 65535.0},
        {0x0000, "100.00", 0.0},
        {0xFFFFFFFF, "---.--", 4294967295.0},
        {0x9999, "199.99", 39321.0},
        {0xA000, "---.--", 40960.0},
        {0x00A0, "---.--", 160.0},
        {0x000A, "---.--", 10.0},
        {0xA0002345, "123.45", 2684363589.0},  // the high half takes no part in the text
    };
    host->first_frame();
    EXPECT_EQ(readout().text, "100.00") << "the stored word 0";
    // Comparing bit patterns is stricter than comparing values: a negative zero would fail here.
    EXPECT_EQ(bits(readout().result), bits(0.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "word 0x" << row.word);
        ASSERT_NO_THROW(show(row.word));
        EXPECT_TRUE(readout().called);
        EXPECT_EQ(readout().text, row.text);
        EXPECT_EQ(readout().text.size(), 6u);
        EXPECT_EQ(bits(readout().result), bits(row.result));
        EXPECT_EQ(readout().fore_color, 0x00FFFFFFu) << "the gauge never recolours";
    }
}

TEST_F(Tesmar, ArgumentNeverMatters) {
    host->first_frame();
    // One word that gives digits and one that gives dashes, so both ways through the callback are
    // tried.
    for (uint32_t word : {0x2345u, 0xFFFFu}) {
        show(word);
        // The text and result are copied, because the callback writes to the same element that
        // readout() refers to.
        const std::string text = readout().text;
        const double result = readout().result;
        // Infinity and NaN would spoil the result of nearly any arithmetic they took part in, so
        // even a slight use of the argument would show.
        for (double arg : {0.0, -0.0, 1.0, 123.45, 9029.0, -1e300, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
            SCOPED_TRACE(::testing::Message() << "word " << word << ", argument " << arg);
            const double r = host->call_string_callback(1, arg);
            EXPECT_EQ(bits(r), bits(result));
            EXPECT_EQ(readout().text, text);
        }
    }
}

// The host sends each area's event itself: no code of the module runs.
TEST_F(Tesmar, ClicksSendTheAreaEventsByTheHost) {
    host->first_frame();
    // The points sit on both sides of each edge. Left and top edges belong to an area, right and
    // bottom ones do not: x = 29 is still the first area, 30 is the second and 60 is in the gap.
    struct Row {
        int x, y;
        uint32_t event;  // 0: nothing
    } rows[] = {
        {0, 20, 65636},  {29, 20, 65636}, {30, 20, 65637}, {59, 20, 65637},  {60, 20, 0},  {69, 20, 0},
        {70, 20, 65638}, {94, 20, 65638}, {95, 20, 65639}, {119, 20, 65639}, {120, 20, 0}, {-1, 20, 0},
        {10, 0, 65636},  {10, 39, 65636}, {10, 40, 0},     {100, 39, 65639}, {45, -1, 0},
    };
    // Each mask holds one of the two bits the areas answer to, so a single matching bit is enough.
    for (uint32_t mask : {0x20000000u, 0x00200000u}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << "(" << row.x << ", " << row.y << ") mask " << std::hex << mask);
            host->clear_logs();
            const ClickResult r = host->click(row.x, row.y, mask);
            EXPECT_FALSE(r.action_called);
            EXPECT_TRUE(host->calls().empty());
            // The points in the gap still lie inside the record of kind 1 that spans the whole
            // gauge. Its mask is 0, so no region may be reported for them.
            if (row.event == 0) {
                EXPECT_FALSE(r.region);
                EXPECT_TRUE(r.events.empty());
                EXPECT_TRUE(host->events().empty());
                continue;
            }
            ASSERT_TRUE(r.region);
            EXPECT_EQ(r.region->kind, 2u);
            EXPECT_EQ(r.region->action, 0u);
            ASSERT_EQ(r.events.size(), 1u);
            EXPECT_EQ(r.events[0].event_id, row.event);
            EXPECT_TRUE(r.events[0].by_host);
            // The event must be in the host's log as well as in the click's own result, and only
            // once.
            ASSERT_EQ(host->events().size(), 1u);
            EXPECT_EQ(host->events()[0].event_id, row.event);
        }
    }
    // The point is inside the first area, but 0x00400000 is bit 22, which is not in its mask.
    EXPECT_FALSE(host->click(10, 20, 0x00400000).region) << "the areas answer bits 29 and 21 only";
    // Clicks change nothing in the gauge: the readout follows token 23 alone.
    EXPECT_EQ(show(0x2345).text, "123.45");
}

}  // namespace
}  // namespace rig::testing

// What the rig tells a panel builder the gauge shows, against what the gauge does:
// a word with a digit above 9 is dashes, not a longer number.
TEST(TesmarFacts, TheFrequencyShownFollowsTheGaugesRule) {
    // Stands in for live values and gives the same word for whichever token is asked, so this test
    // covers how a word is shown and not which token is read.
    struct Word : rig::facts::Values {
        uint32_t w;
        explicit Word(uint32_t w) : w(w) {}
        double number(uint32_t) const override { return 0.0; }
        uint32_t word(uint32_t) const override { return w; }
    };
    const auto* gauge = rig::facts::find("tesmar");
    ASSERT_NE(gauge, nullptr);
    // In 0x23A5 only the third digit is above 9, yet all of them turn to dashes, as on the gauge
    // itself.
    const struct {
        uint32_t word;
        const char* shown;
    } cases[] = {{0x2345, "123.45 MHz"},
                 {0x1870, "118.70 MHz"},
                 {0x0000, "100.00 MHz"},
                 {0x23A5, "---.-- (a digit of the word is above 9)"},
                 {0xF000, "---.-- (a digit of the word is above 9)"}};
    for (const auto& c : cases) {
        const auto shown = gauge->shown(Word(c.word));
        // Exactly one line is expected, and the check below reads it by index.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.shown) << std::hex << c.word;
    }
}
