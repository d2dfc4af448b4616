// The radio altimeter, run through the rig as shipped.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;
// Colours hold red in the low byte and blue in the third, so 0x000000FF is red and 0x0000FFFF, red
// plus green, is yellow.
constexpr uint32_t kRed = 0x000000FF, kBlue = 0x00FF0000, kYellow = 0x0000FFFF;
// These are the same values as the masks stored in the region records: one area answers
// kCentreEvent, the other two answer kPress.
constexpr uint32_t kPress = 0x20000000, kCentreEvent = 0x00400000;
// In the height table NaN serves both as an input value and, in the feet column, as the mark for a
// height to be computed.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The height in feet as the gauge works it out, in 64-bit doubles (the
// emulated x87 runs at 53-bit precision, so each step rounds the same way).
double feet_for(double altitude, double ground) {
    // The ground token counts in 1/256 metre: 25600 stands for 100 m, so altitude 100.0 over it
    // leaves a height of zero.
    double metres = altitude - ground * 0.00390625;
    // The negated comparison also catches NaN, which a plain metres < 0.0 would let through.
    // Negative and NaN heights both become 0 and come out as -3 ft.
    if (!(metres >= 0.0)) metres = 0.0;
    // The 3 ft comes off after the clamp, so -3 is the lowest result and heights between -3 and 0
    // are ordinary values.
    return metres * 3.28083 - 3.0;
}

// The pair is in token units, altitude in metres and ground in 1/256 metre, ready to be set on
// tokens 73 and 2.
struct Heights {
    double altitude, ground;
};

// Token values whose height comes out as exactly `feet`: scans the altitudes
// next to the ideal one, over a few ground elevations.
std::optional<Heights> exact_heights(double feet) {
    // These grounds are 0, 100, 1000 and 10000 m. A later one is tried only when the ones before
    // it gave no exact match.
    for (double ground : {0.0, 25600.0, 256000.0, 2560000.0}) {
        // This inverts feet_for on paper. Rounding can leave the result a few representable
        // doubles away from the wanted height, which is why the neighbours are tried as well.
        const double ideal = (feet + 3.0) / 3.28083 + ground * 0.00390625;
        // The scan goes upwards from the ideal altitude first, then downwards from the same start,
        // with up to 256 candidates each way.
        for (double dir : {1.0, -1.0}) {
            double a = ideal;
            // nextafter moves one representable double at a time towards plus or minus infinity,
            // so no candidate in the range is skipped. The match is an exact ==, with no
            // tolerance.
            for (int i = 0; i < 256; ++i, a = std::nextafter(a, dir * INFINITY))
                if (feet_for(a, ground) == feet) return Heights{a, ground};
        }
    }
    // A height below -3 ft always ends up here, since the clamp in feet_for keeps such values from
    // coming out.
    return std::nullopt;
}

// Throws when the search finds nothing, so a test stops there instead of carrying on with a height
// that is merely close to the one it names.
Heights exact(double feet) {
    const auto h = exact_heights(feet);
    if (!h) throw std::runtime_error("no token values give exactly " + std::to_string(feet) + " ft");
    return *h;
}

// GoogleTest builds a new fixture for each test, so each starts from a newly loaded gauge with the
// setting at 250. Some tests also replace host halfway to get that state again.
struct Pavlet : ::testing::Test {
    std::unique_ptr<Host> host = load("pavlet");
    // Built from *host, so it must stay declared after host. It is not rebuilt when a test assigns
    // a new host; the tests that do so read memory through the new host instead.
    StoredImage image = stored(*host);

    // Element 0 is the background image and element 1, its only child, is the text. The reference
    // belongs to the current host, so fetch it again after host is replaced.
    const ElementState& readout() const { return host->elements().at(1); }
    // The gauge starts with the height shown (alt 0: -3 ft) and token 5 at 12.0,
    // which leaves a DH display standing.
    void start(double token5 = 12.0) {
        // The tokens are set before the first frame because initialization loads them into the
        // gauge's records; the first callback then already works with these values.
        host->set(73, 0.0);
        host->set(2, 0.0);
        host->set(5, token5);
        host->first_frame();
    }
    // The callback sees the previous refresh: two updates bring the store's
    // values onto the readout.
    const ElementState& settle() {
        // In this update the callback runs on the old records and only then are they refreshed.
        // The second update is the first whose callback uses the new values.
        host->update();
        host->update();
        return readout();
    }
    const ElementState& show(double altitude, double ground) {
        host->set(73, altitude);
        host->set(2, ground);
        return settle();
    }
    // Checks what holds for all three actions: the click reached one, it returned 0 and it sent
    // nothing. The checks are EXPECTs because GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value.
    ClickResult press(int x, int y, uint32_t event) {
        const ClickResult r = host->click(x, y, event);
        EXPECT_TRUE(r.action_called);
        EXPECT_EQ(r.action_result, 0u);
        EXPECT_TRUE(r.events.empty()) << "no action sends an event";
        return r;
    }
    // The three points avoid the shared columns: x = 50 lies only in the centre area (30 to 69),
    // 15 only in the left one (1 to 30) and 100 only in the right one (61 to 130).
    void centre() { press(50, 15, kCentreEvent); }
    void left() { press(15, 15, kPress); }
    void right() { press(100, 15, kPress); }
};

TEST_F(Pavlet, ModuleRecordsAndResources) {
    const uint32_t linkage = host->linkage(), header = host->gauge_header();
    EXPECT_EQ(image.u32(linkage), 0x13u);
    EXPECT_NE(image.u32(linkage + 4), 0u);
    EXPECT_EQ(image.u32(linkage + 4), image.u32(linkage + 8)) << "one shared init/deinit routine";
    for (uint32_t off : {12u, 16u, 20u, 28u}) EXPECT_EQ(image.u32(linkage + off), 0u) << off;
    EXPECT_EQ(image.u32(linkage + 24), header);

    expect_stored_header(image, header, "Quillon", 57);

    expect_flat_bitmap(*host, 4096, 100, 30, 0x948B83);  // 148/139/131

    expect_version(*host, {1, 0, 0, 0}, "Quillon");
}

// Whole records are compared, not single fields, so a stray nonzero value anywhere in them fails
// the test too. Pointers have no value known beforehand; they are copied from the image into the
// expected bytes and checked separately.
TEST_F(Pavlet, ElementsAreStoredFieldByField) {
    host->install(0);
    const auto& e = host->elements();
    ASSERT_EQ(e.size(), 2u);
    const uint32_t header = host->gauge_header();
    const uint32_t bg = e[0].address, ro = e[1].address;
    EXPECT_EQ(bg % 8, 0u);
    EXPECT_EQ(ro % 8, 0u);
    const uint32_t failures = image.u32(bg + L::kElemFailures);
    // Must be nonzero before it is used further down as the address of the rule list.
    ASSERT_NE(failures, 0u);
    EXPECT_EQ(image.u32(ro + L::kElemFailures), failures) << "both elements share the one list";

    Bytes background(80);
    background.put(L::kElemKind, L::kStaticImage);
    background.put(L::kElemResourceId, 4096);
    background.put(L::kElemX, 1);
    background.put(L::kElemY, 1);
    background.put(L::kElemGauge, header);
    // Copying the pointer makes this field match by construction; what it points to is checked
    // after the comparison.
    background.put(L::kElemChildren, image.u32(bg + L::kElemChildren));
    background.put(L::kElemFailures, failures);
    background.put(L::kElemImageFlags, 0x2);
    EXPECT_EQ(image.range(bg, 80), background.b);
    // The child list is an array of element addresses ended by a zero word: first the readout,
    // then the end.
    EXPECT_EQ(image.u32(image.u32(bg + L::kElemChildren)), ro);
    EXPECT_EQ(image.u32(image.u32(bg + L::kElemChildren) + 4), 0u);

    Bytes string(312);
    string.put(L::kElemKind, L::kString);
    string.put(L::kElemResourceId, 0xFFFFFFFF);
    string.put(L::kElemX, 2);
    string.put(L::kElemY, 2);
    string.put(L::kElemGauge, header);
    string.put(L::kElemFailures, failures);
    string.put(L::kElemImageFlags, 0x6);
    string.put(L::kStringCallback, image.u32(ro + L::kStringCallback));  // all three sources: token 0
    string.put(L::kStringWidth, 100);
    string.put(L::kStringHeight, 30);
    string.put(L::kStringForeColor, kYellow);
    string.put(L::kStringHighlightColor, 0x005C5C5C);
    string.put_text(L::kStringFontName, "ms serif");
    string.put(L::kStringFontWeight, 400);
    string.put(L::kStringFontCharset, 1);
    string.put(L::kStringTextFormat, 0x25);
    // Seven characters is the full width of the readout: a height such as "     -3" fills it, and
    // so does "DH 9999".
    string.put(L::kStringMaxChars, 7);
    EXPECT_EQ(image.range(ro, 312), string.b);
    EXPECT_NE(image.u32(ro + L::kStringCallback), 0u);

    // The entries are 12 bytes apart, with a pair in the first two words and zero in the third.
    // The third entry is all zero and ends the list.
    Bytes rules(36);
    rules.put(0, 1);
    rules.put(4, 2);
    rules.put(12, 10);
    rules.put(16, 1);
    EXPECT_EQ(image.range(failures, 36), rules.b) << "(1, 2), (10, 1), end";

    // The nine region records: three clickable groups, overlaps kept as stored.
    ASSERT_EQ(host->regions().size(), 9u);
    // The comparison below reads nine records in one run from this address, so it also requires
    // them to lie next to each other in the image.
    const uint32_t list = host->regions()[0].address;
    // The kinds pair up like brackets: rows 1-2, 3-4 and 5-6 each open with 1 and close with 3,
    // rows 0 and 7 enclose them, and kind 0 ends the list.
    struct Row {
        uint32_t kind;
        int32_t x, y, w, h, cursor;
        uint32_t mask;
        bool action;
    } rows[] = {
        {1, 0, 0, 0, 0, -1, 0, false}, {1, 30, 1, 40, 30, 5, 0x00400000, true},
        {3, 0, 0, 0, 0, -1, 0, false}, {1, 1, 1, 30, 30, 3, 0x20000000, true},
        {3, 0, 0, 0, 0, -1, 0, false}, {1, 61, 1, 70, 30, 4, 0x20000000, true},
        {3, 0, 0, 0, 0, -1, 0, false}, {3, 0, 0, 0, 0, -1, 0, false},
        {0, 0, 0, 0, 0, -1, 0, false},
    };
    Bytes expected(9 * L::kRegionSize);
    std::vector<uint32_t> actions;
    for (uint32_t i = 0; i < 9; ++i) {
        const Row& r = rows[i];
        const uint32_t at = i * L::kRegionSize;
        // The signed fields are stored as 32-bit words, so a cursor of -1 is expected as
        // 0xFFFFFFFF. The action word stays zero here and is filled in below for the rows that
        // have one.
        const uint32_t words[] = {
            r.kind, uint32_t(r.x), uint32_t(r.y), uint32_t(r.w), uint32_t(r.h), uint32_t(r.cursor), 0, r.mask, 0};
        for (uint32_t k = 0; k < 9; ++k) expected.put(at + 4 * k, words[k]);
        if (r.action) {
            // The address is taken from the image, so the byte comparison cannot judge it. The
            // nonzero check here and the pairwise checks at the end do that.
            const uint32_t action = image.u32(list + at + L::kRegionAction);
            EXPECT_NE(action, 0u) << i;
            actions.push_back(action);
            expected.put(at + L::kRegionAction, action);
        }
    }
    EXPECT_EQ(image.range(list, 9 * L::kRegionSize), expected.b);
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_NE(actions[0], actions[1]);
    EXPECT_NE(actions[1], actions[2]);
    // The first and third need a comparison of their own: both differing from the second does not
    // make them differ from each other.
    EXPECT_NE(actions[0], actions[2]);
}

// Follows one gauge through install, initialize, update, generate, draw and kill, and checks each
// service call with its arguments. Kill comes last because it unregisters the mouse areas and
// releases the elements.
TEST_F(Pavlet, RoutinesRefreshTheThreeRecordsAfterTheTree) {
    const uint32_t header = host->gauge_header(), root = host->root();
    host->install(0x77);
    ASSERT_EQ(call_names(*host),
              (std::vector<std::string>{"host_elements_install", "host_mouse_install", "host_mouse_register"}));
    // The address is taken from the install call itself, so the check of that call really bears on
    // its other two arguments. It is kept because kill must hand the same list back.
    const uint32_t regions = host->calls()[1].args.at(0);
    EXPECT_EQ(host->calls()[0].args, (std::vector<uint32_t>{root, 0x77}));
    EXPECT_EQ(host->calls()[1].args,
              (std::vector<uint32_t>{regions, header, host->cpu().read_u32(root + L::kImageField) + 4}));

    // Clearing the log makes call 0 the first call of the next routine; the indices below depend
    // on that.
    host->clear_logs();
    host->initialize();
    ASSERT_EQ(call_names(*host), (std::vector<std::string>{"host_elements_initialize", "host_var_init", "host_var_init",
                                                           "host_var_init"}));
    std::vector<uint32_t> records;
    // Call 0 initializes the elements, so the three records are the arguments of calls 1 to 3, in
    // the order altitude, ground, token 5.
    for (size_t i = 1; i < 4; ++i) records.push_back(host->calls()[i].args.at(0));
    const uint32_t tokens[] = {73, 2, 5};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i] % 8, 0u);
        Bytes stored_form(L::kVarSize);
        stored_form.put(0, tokens[i]);
        EXPECT_EQ(image.range(records[i], L::kVarSize), stored_form.b) << "token, then 24 zero bytes";
    }

    // The update row fixes the order that makes the readout lag: the element tree goes first and
    // the three records are refreshed after it.
    struct Step {
        std::function<void()> run;
        std::vector<ServiceCall> calls;
    } steps[] = {
        {[&] { host->update(); },
         {{services::Id::ElementsUpdate, {root}},
          {services::Id::VarRefresh, {records[0]}},
          {services::Id::VarRefresh, {records[1]}},
          {services::Id::VarRefresh, {records[2]}}}},
        {[&] { host->generate(5); }, {{services::Id::ElementsGenerate, {root, 5}}}},
        {[&] { host->draw(); }, {{services::Id::ElementsDraw, {root}}}},
        {[&] { host->kill(); },
         {{services::Id::MouseUnregister, {regions, header}}, {services::Id::ElementsRelease, {root}}}},
    };
    for (auto& step : steps) {
        host->clear_logs();
        step.run();
        // A wrong count has to stop the test here, since the loop below indexes the logged calls
        // by the expected number.
        ASSERT_EQ(host->calls().size(), step.calls.size()) << ::testing::PrintToString(call_names(*host));
        for (size_t i = 0; i < step.calls.size(); ++i) {
            EXPECT_EQ(host->calls()[i].id, step.calls[i].id);
            EXPECT_EQ(host->calls()[i].args, step.calls[i].args);
        }
    }
}

TEST_F(Pavlet, HeightGivesFeetTextAndColour) {
    const double inf = std::numeric_limits<double>::infinity();
    // An exact 250.0 is needed so that the next lower altitude gives the closest height still
    // below the limit.
    const Heights at250 = exact(250.0);
    struct Row {
        const char* name;
        Heights h;
        double feet;  // NaN: whatever feet_for gives
        const char* text;
        uint32_t colour;
    } rows[] = {
        {"100 m over 100 m of ground", {100.0, 25600.0}, -3.0, "     -3", kRed},
        {"below ground", {99.0, 25600.0}, -3.0, "     -3", kRed},
        {"far below ground", {-5000.0, 0.0}, -3.0, "     -3", kRed},
        {"NaN altitude", {kNaN, 0.0}, -3.0, "     -3", kRed},
        {"NaN ground", {100.0, kNaN}, -3.0, "     -3", kRed},
        {"about 249.99 ft", {(249.99 + 3.0) / 3.28083, 0.0}, kNaN, "    249", kRed},
        {"just below 250 ft", {std::nextafter(at250.altitude, 0.0), at250.ground}, kNaN, "    249", kRed},
        {"250 ft", at250, 250.0, "    250", kBlue},
        {"1999.7 ft", exact(1999.7), 1999.7, "   1999", kBlue},
        {"2000.01 ft", exact(2000.01), 2000.01, "   OFF", kBlue},
        {"infinite altitude", {inf, 0.0}, inf, "   OFF", kBlue},
        {"12.9 ft", exact(12.9), 12.9, "     12", kRed},
        {"-2.5 ft", exact(-2.5), -2.5, "     -2", kRed},
        {"-0.5 ft", exact(-0.5), -0.5, "      0", kRed},
        {"0 m", {0.0, 0.0}, -3.0, "     -3", kRed},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const double feet = std::isnan(row.feet) ? feet_for(row.h.altitude, row.h.ground) : row.feet;
        // This checks the table before the gauge: if a row's token values do not give its stated
        // height, the message blames the row and not the readout.
        EXPECT_EQ(bits(feet_for(row.h.altitude, row.h.ground)), bits(feet)) << "token values chosen badly";
        ASSERT_NO_THROW(show(row.h.altitude, row.h.ground));
        EXPECT_EQ(bits(readout().result), bits(feet)) << readout().result;
        EXPECT_EQ(readout().text, row.text);
        EXPECT_EQ(readout().fore_color, row.colour);
    }
    // The two rows marked NaN take their expected height from feet_for, so these lines confirm
    // that the heights really are just under 250 ft and about 249.99 ft.
    EXPECT_LT(feet_for(std::nextafter(at250.altitude, 0.0), at250.ground), 250.0);
    EXPECT_NEAR(feet_for((249.99 + 3.0) / 3.28083, 0.0), 249.99, 1e-9);
}

// At exactly 2000 ft the text stays as the previous call left it; the colour is set all the same.
TEST_F(Pavlet, Exactly2000FeetKeepsTheTextAndSetsTheColour) {
    const auto at2000 = exact_heights(2000.0);
    ASSERT_TRUE(at2000) << "no token values give exactly 2000.0 ft";
    ASSERT_EQ(feet_for(at2000->altitude, at2000->ground), 2000.0);
    const Heights h2000_01 = exact(2000.01), h1999_7 = exact(1999.7);
    start();
    // Each entry leaves a different text standing, so the same 2000 ft input has to preserve four
    // different strings. An expected text fixed in advance could not show that the old one was
    // kept.
    struct Before {
        const char* name;
        std::function<void()> run;
        const char* text;
        uint32_t colour;
    } befores[] = {
        {"height -3", [&] { show(0.0, 0.0); }, "     -3", kRed},
        {"OFF", [&] { show(h2000_01.altitude, h2000_01.ground); }, "   OFF", kBlue},
        {"1999 ft", [&] { show(h1999_7.altitude, h1999_7.ground); }, "   1999", kBlue},
        {"DH shown",
         [&] {
             show(0.0, 0.0);
             centre();
             // One update is enough here: the record for token 5 already holds 12, and the click
             // sets the flag at once.
             host->update();
         },
         "DH 250", kYellow},
    };
    for (const Before& before : befores) {
        SCOPED_TRACE(before.name);
        before.run();
        ASSERT_EQ(readout().text, before.text);
        ASSERT_EQ(readout().fore_color, before.colour);
        host->set(5, 10.0);  // lets a DH display end at the next callback
        // In the DH case the first of the two callbacks still sees 12 and draws yellow again. The
        // second sees 10 and 2000 ft, so "DH 250" stays on the readout but turns blue.
        show(at2000->altitude, at2000->ground);
        EXPECT_EQ(bits(readout().result), bits(2000.0));
        EXPECT_EQ(readout().text, before.text);
        EXPECT_EQ(readout().fore_color, kBlue);
        // Puts 12 back into the record before the next entry. With 10 still there, the DH entry
        // would lose its display at the very callback that should show it.
        host->set(5, 12.0);
        settle();
    }
}

// Each action from each state: the flag is set, the setting steps, and the
// next callback shows "DH %3d" in yellow while token 5 is no multiple of 5.
TEST_F(Pavlet, ActionsFromEachState) {
    // Holds pointers to the fixture's click helpers, so that one loop can run the three actions,
    // each through a real click at its own area.
    struct Action {
        const char* name;
        void (Pavlet::*press)();
        int step;
    } actions[] = {{"centre", &Pavlet::centre, 0}, {"left", &Pavlet::left, -10}, {"right", &Pavlet::right, 10}};
    for (const Action& action : actions) {
        for (bool dh_shown : {false, true}) {
            SCOPED_TRACE(::testing::Message() << action.name << (dh_shown ? " with DH shown" : " with height shown"));
            // Reloading brings the setting back to 250 and the height back on show, so the six
            // combinations do not depend on their order.
            host = load("pavlet");
            start();
            int setting = 250;
            if (dh_shown) {
                right();
                setting += 10;
                host->update();
                ASSERT_EQ(readout().text, "DH 260");
            } else {
                ASSERT_EQ(readout().text, "     -3");
            }
            (this->*action.press)();
            // From the height display the expected settings are 250, 240 and 260 for centre, left
            // and right; with DH 260 already shown they are 260, 250 and 270.
            setting += action.step;
            host->update();
            EXPECT_EQ(readout().text, "DH " + std::to_string(setting));
            EXPECT_EQ(readout().fore_color, kYellow);
            EXPECT_EQ(bits(readout().result), bits(-3.0)) << "the result is the height whatever is shown";
            // The display stands until token 5 changes; the setting stays.
            host->update();
            EXPECT_EQ(readout().text, "DH " + std::to_string(setting));
        }
    }
}

// Token 5's integer part, low 32 bits read unsigned, decides: a multiple of 5
// ends the DH display in the same callback that shows the height.
TEST_F(Pavlet, Token5RemainderEndsTheDhDisplay) {
    // -1.0 becomes 4294967295, a multiple of 5, and ends the display, while -5.0 becomes
    // 4294967291, which leaves 1, and does not. 4294967301.0 is 2^32 + 5, so its low half is 5. In
    // the last row the low bits would be 4096, no multiple of 5; it ends the display because a
    // value out of range reads as 0.
    struct Row {
        double token5;
        bool ends;
    } rows[] = {
        {10.0, true},
        {15.7, true},
        {-1.0, true},
        {12.0, false},
        {10.4, true},
        {0.9, true},
        {11.0, false},
        {14.99, false},
        {4.9, false},
        {-5.0, false},
        {-2.0, false},
        {kNaN, true},
        {4294967301.0, true},
        {4294967298.0, false},
        // The far ends of the 64-bit range: the low 32 bits decide; beyond it, 0.
        {0x1p52, true},
        {0x1p52 + 1, false},
        {-(0x1p52 - 1), false},
        {0x1p53 - 0x1p32 + 1, false},
        {0x1p53, true},
        {0x1p53 + 2, false},
        {0x1p63, true},
        {-0x1p63, true},
        {0x1p64 + 0x1p12, true},
    };
    start();
    int setting = 250;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "token 5 at " << row.token5);
        // A multiple of 5 clears whatever flag the previous row left, so each row starts from the
        // height display.
        host->set(5, 10.0);
        settle();  // height shown, flag clear
        host->set(5, row.token5);
        // The callback in this update still sees 10; the record takes the row's value afterwards.
        // The click comes only then, so the next callback is the first to meet both the flag and
        // this value.
        host->update();  // the record now holds row.token5
        left();
        // The click steps the setting even in rows where the display ends at once, so the expected
        // value goes down in all of them.
        setting -= 10;
        host->update();
        if (row.ends) {
            EXPECT_EQ(readout().text, "     -3");
            EXPECT_EQ(readout().fore_color, kRed);
        } else {
            // The gauge pads to three characters, which std::to_string would not do: the sixteenth
            // row, 0x1p52 + 1, has a setting of 90 and shows "DH  90" with two spaces.
            char text[16];
            std::snprintf(text, sizeof text, "DH %3d", setting);  // below 100 once enough rows stepped it down
            EXPECT_EQ(readout().text, text);
            EXPECT_EQ(readout().fore_color, kYellow);
        }
    }
}

// The standalone records are refreshed after the tree: each callback sees the
// values of the previous update.
TEST_F(Pavlet, ReadoutLagsOneUpdate) {
    const Heights h12 = exact(12.9), h1999 = exact(1999.7);
    host->set(73, h12.altitude);
    host->set(2, h12.ground);
    host->set(5, 12.0);
    host->first_frame();  // initialize brought the values in
    EXPECT_EQ(readout().text, "     12");

    host->set(73, h1999.altitude);
    host->set(2, h1999.ground);
    // This callback still works on 12.9 ft, and the refresh that brings in 1999.7 follows it. Both
    // the text and the numeric result are one update behind.
    host->update();
    EXPECT_EQ(readout().text, "     12");
    EXPECT_EQ(bits(readout().result), bits(12.9));
    host->update();
    EXPECT_EQ(readout().text, "   1999");

    // The click takes effect at once while the token change waits for a refresh, so DH shows for
    // one callback before the 10 ends it.
    centre();
    host->set(5, 10.0);
    host->update();
    EXPECT_EQ(readout().text, "DH 250") << "the callback still saw 12.0";
    host->update();
    EXPECT_EQ(readout().text, "   1999");
}

// The first half carries a set flag through kill and install, the second a cleared one. The
// setting of 270 must come through both.
TEST_F(Pavlet, StateSurvivesKillAndInstall) {
    start();
    right();
    right();
    host->update();
    ASSERT_EQ(readout().text, "DH 270");
    host->kill();
    host->install(0);
    host->initialize();
    host->update();
    EXPECT_EQ(readout().text, "DH 270") << "flag and setting kept";
    EXPECT_EQ(readout().fore_color, kYellow);

    host->set(5, 10.0);
    settle();
    ASSERT_EQ(readout().text, "     -3");
    host->kill();
    host->install(0);
    host->initialize();
    // 12 would let a DH display stand, so if the reinstall had set the flag again, the text would
    // be DH and not the height.
    host->set(5, 12.0);
    settle();
    EXPECT_EQ(readout().text, "     -3") << "the cleared flag stays cleared";
    // The centre action does not step the setting, so the 270 shown next is the value kept from
    // before both reinstalls.
    centre();
    host->update();
    EXPECT_EQ(readout().text, "DH 270");
}

// What the gauge keeps between calls (the DH setting, its display flag and
// the readout's colour) is the module's for its lifetime: install alone, or
// kill then install, changes none of it. Each state is left with a colour
// other than the stored one, so a routine that put the stored record back
// would show.
TEST_F(Pavlet, SettingFlagAndColourSurviveInstallAndKillThenInstall) {
    // The stored colour is yellow, so the red and blue states are the ones that would expose a
    // restored record. 500 m gives 1637.415 ft, shown as 1637, and the two left clicks take the
    // setting from 250 to 230.
    struct State {
        const char* name;
        double altitude, token5;
        bool dh_shown;
        std::string text;
        uint32_t colour;
    } states[] = {
        {"height shown, red", 0.0, 10.0, false, "     -3", kRed},
        {"height shown, blue", 500.0, 10.0, false, "   1637", kBlue},
        {"setting shown", 500.0, 12.0, true, "DH 230", kYellow},
    };
    for (const bool kill_first : {false, true}) {
        for (const State& s : states) {
            SCOPED_TRACE(::testing::Message() << s.name << (kill_first ? ", kill then install" : ", install"));
            host = load("pavlet");
            start();
            left();
            left();
            host->set(5, s.token5);
            host->set(73, s.altitude);
            if (s.dh_shown) centre();
            // With token 5 at 10, the second callback clears the flag that the left clicks set;
            // with 12 the flag stays, and so does the DH display.
            settle();
            ASSERT_EQ(readout().text, s.text);
            ASSERT_EQ(readout().fore_color, s.colour);
            // The colour is read from the gauge's own memory as well as from the host's view, so a
            // change in either one shows.
            const uint32_t colour_field = readout().address + L::kStringForeColor;
            ASSERT_EQ(host->cpu().read_u32(colour_field), s.colour);

            if (kill_first) host->kill();
            host->install(0);
            EXPECT_EQ(host->cpu().read_u32(colour_field), s.colour) << "the colour the readout had";
            EXPECT_EQ(readout().fore_color, s.colour) << "the colour the host reads at install";
            host->initialize();
            host->update();  // the values refreshed before stay: the callback sees the same
            EXPECT_EQ(readout().text, s.text) << "the flag as it was";
            EXPECT_EQ(readout().fore_color, s.colour);
            host->set(5, 12.0);
            // Without this update the callback after the click would still see 10 in the first two
            // states and clear the flag before the setting could be read.
            host->update();  // the callback sees 12 from here on
            centre();
            host->update();
            EXPECT_EQ(readout().text, "DH 230") << "the setting as it was";
        }
    }
}

// Each area is reached at its own pixels with the event its mask answers; in
// the shared columns the first area in list order that answers takes it.
TEST_F(Pavlet, ClicksReachTheAreasByMask) {
    start();
    host->update();
    const auto& regions = host->regions();
    const uint32_t show = regions.at(1).action, decrease = regions.at(3).action, increase = regions.at(5).action;
    // Edges are tested on both sides: an area starting at x = 30 with width 40 takes 69 but not
    // 70. Column 65 lies in two areas and goes to record 1 or 5 by event alone, while a press
    // between 31 and 60 finds none.
    struct Row {
        int x, y;
        uint32_t event;
        int region;  // record number, -1: none
    } rows[] = {
        {50, 15, kCentreEvent, 1},  {30, 15, kCentreEvent, 1},  {69, 15, kCentreEvent, 1}, {65, 15, kCentreEvent, 1},
        {29, 15, kCentreEvent, -1}, {70, 15, kCentreEvent, -1}, {50, 0, kCentreEvent, -1}, {50, 31, kCentreEvent, -1},
        {15, 15, kPress, 3},        {1, 1, kPress, 3},          {30, 30, kPress, 3},       {0, 15, kPress, -1},
        {100, 15, kPress, 5},       {61, 15, kPress, 5},        {65, 15, kPress, 5},       {130, 30, kPress, 5},
        {131, 15, kPress, -1},      {50, 15, kPress, -1},       {31, 15, kPress, -1},      {60, 15, kPress, -1},
        {15, 15, 0x00200000, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << row.x << ", " << row.y << ") " << std::hex << row.event);
        const auto hit = host->hit_test(row.x, row.y, row.event);
        if (row.region < 0) {
            EXPECT_FALSE(hit);
            // A miss is tried as a real click too. It goes to the host directly because press()
            // expects an action to be called.
            const ClickResult r = host->click(row.x, row.y, row.event);
            EXPECT_FALSE(r.action_called);
            continue;
        }
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->index, row.region);
    }
    EXPECT_EQ(regions.at(1).mouse_mask, kCentreEvent);
    EXPECT_EQ(regions.at(3).mouse_mask, kPress);
    EXPECT_EQ(regions.at(5).mouse_mask, kPress);

    // What each area does, clicked at its own pixels; the click point is no concern of the actions.
    host->clear_logs();
    // Still 250, because the loop above sent real clicks only where no area answers; the hits were
    // merely looked up.
    int setting = 250;
    struct Click {
        int x, y;
        uint32_t event, action;
        int step;
    } clicks[] = {{50, 15, kCentreEvent, show, 0},
                  {30, 10, kPress, decrease, -10},
                  {65, 20, kPress, increase, 10},
                  {125, 5, kPress, increase, 10},
                  {2, 29, kPress, decrease, -10}};
    // The settings run 250, 240, 250, 260, 250. The points at x = 30 and x = 65 lie in columns
    // shared with the centre area, so the action reached there depends on the event.
    for (const Click& c : clicks) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x << ", " << c.y << ")");
        const ClickResult r = press(c.x, c.y, c.event);
        // The region must be present before its action is read in the next line.
        ASSERT_TRUE(r.region);
        EXPECT_EQ(r.region->action, c.action);
        setting += c.step;
        host->update();
        EXPECT_EQ(readout().text, "DH " + std::to_string(setting));
    }
    EXPECT_TRUE(host->events().empty());
}

// The setting has no bound; the text never passes its seven characters (the
// host checks the guard bytes after the buffer) and stepping wraps at the ends
// of the 32-bit range.
TEST_F(Pavlet, ExtremeSettingsStayInsideTheBuffer) {
    start();
    // Find the setting's word: the one that goes from 250 to 260 in one increase.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> before;
    // Copies the writable sections before the step, since the search below needs both the old and
    // the new value of each word.
    for (const Section& s : host->image().sections)
        if (s.writable()) before.push_back({host->base() + s.rva, host->cpu().read(host->base() + s.rva, s.extent())});
    const uint32_t increase = host->regions().at(5).action, decrease = host->regions().at(3).action;
    EXPECT_EQ(host->call_action(increase), 0u);
    std::vector<uint32_t> found;
    for (const auto& [addr, bytes] : before)
        for (uint32_t off = 0; off + 4 <= bytes.size(); off += 4) {
            uint32_t was;
            std::memcpy(&was, &bytes[off], 4);
            if (was == 250 && host->cpu().read_u32(addr + off) == 260) found.push_back(addr + off);
        }
    // Exactly one word may match. With none or several, the writes below could miss the setting or
    // hit other data.
    ASSERT_EQ(found.size(), 1u);
    const uint32_t dh_setting = found[0];

    // Settings from -999 to 9999 fit in the four characters after "DH "; 10000 and -1000 need five
    // and show dashes. Stepping wraps: INT32_MAX + 10 comes out as INT32_MIN + 9.
    struct Row {
        int32_t setting;
        uint32_t action;  // 0: none, just show
        int32_t after;
        const char* text;
    } rows[] = {
        {9999, 0, 9999, "DH 9999"},
        {10000, 0, 10000, "DH ----"},
        {-999, 0, -999, "DH -999"},
        {-1000, 0, -1000, "DH ----"},
        {0, 0, 0, "DH   0"},
        {-10, 0, -10, "DH -10"},
        {1000, 0, 1000, "DH 1000"},
        {INT32_MAX, 0, INT32_MAX, "DH ----"},
        {INT32_MIN, 0, INT32_MIN, "DH ----"},
        {9989, increase, 9999, "DH 9999"},
        {9999, increase, 10009, "DH ----"},
        {10009, decrease, 9999, "DH 9999"},
        {-989, decrease, -999, "DH -999"},
        {-999, decrease, -1009, "DH ----"},
        {INT32_MAX, increase, INT32_MIN + 9, "DH ----"},
        {INT32_MIN, decrease, INT32_MAX - 9, "DH ----"},
        {INT32_MAX - 5, increase, INT32_MIN + 4, "DH ----"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.setting << (row.action ? " stepped" : ""));
        host->cpu().write_u32(dh_setting, static_cast<uint32_t>(row.setting));
        // Rows without an action call the centre one, which sets the display flag but leaves the
        // setting alone. Token 5 stays at 12 from start(), so the DH display stands in every row.
        EXPECT_EQ(host->call_action(row.action ? row.action : host->regions().at(1).action), 0u);
        EXPECT_EQ(static_cast<int32_t>(host->cpu().read_u32(dh_setting)), row.after);
        ASSERT_NO_THROW(host->update());
        EXPECT_EQ(readout().text, row.text);
        EXPECT_LE(readout().text.size(), 7u);
        EXPECT_EQ(readout().fore_color, kYellow);
    }
}

}  // namespace
}  // namespace rig::testing
