// The autopilot panel, run through the rig as shipped.
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;

// Checks korrin's stored records byte for byte against tables written out here, then runs its
// routines and callbacks with chosen values and clicks. The fixture gives each test a fresh host
// and the module's stored image. Values travel from a token through an update into the element
// records, where callbacks turn them into text or a lamp result; a click goes through the region
// list to an action, which may send one event. The IAS key's action depends on a separate record
// of token 103, refreshed on update, so a changed token has no effect on it until then.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Elements in tree order: the background, then its eleven children.
enum Index : int {
    // The values index elements(), which starts at 0 with the background, so an entry moved here
    // would point the tests at another element's record.
    kBackground,
    kCourse,
    kCourseLabel,
    kHeading,
    kHeadingLabel,
    kApLamp,
    kHdgLamp,
    kAprLamp,
    kBcLamp,
    kNavLamp,
    kAltLamp,
    kIasLamp,
};

struct Lamp {
    Index index;
    int32_t bitmap, x, y;
    uint32_t token;
    const char* name;
};
// Used both for the record check and for the lighting tests. No two rows share a token, so one
// lamp can be lit without its neighbours.
constexpr Lamp kLamps[] = {
    {kApLamp, 2000, 50, 66, 103, "AP"},    {kHdgLamp, 2018, 50, 91, 106, "HDG"},  {kAprLamp, 2009, 96, 66, 112, "APR"},
    {kBcLamp, 2021, 96, 91, 113, "BC"},    {kNavLamp, 2006, 138, 66, 105, "NAV"}, {kAltLamp, 2003, 138, 91, 108, "ALT"},
    {kIasLamp, 2012, 283, 18, 115, "IAS"},
};

// Bit 29 alone for the keys; bits 29 and 21 for the arrows and halves, so these also take a click
// that carries just bit 21.
constexpr uint32_t kKeyMask = 0x20000000, kStepMask = 0x20200000;
constexpr uint32_t kIasEvent = 65859;

struct Korrin : ::testing::Test {
    std::unique_ptr<Host> host = load("korrin");
    // Declared after host because members are initialised in order of declaration and this one
    // reads from *host.
    StoredImage image = stored(*host);

    const ElementState& element(int i) const { return host->elements().at(static_cast<size_t>(i)); }
    // The standalone record, as the routines hand it to the host.
    uint32_t ap_state_var() const {
        // Finds the record by what the module passes to the host, so it needs an initialize or
        // update since the last clear_logs. Without one it reports a failure and returns 0.
        for (const auto& c : host->calls())
            if (c.id == services::Id::VarInit || c.id == services::Id::VarRefresh) return c.args.at(0);
        ADD_FAILURE() << "no standalone record was handed to the host";
        return 0;
    }
    // Tells three outcomes apart. A region of -1 means that nothing takes the click; an event of 0
    // means that the action runs and returns 1 but sends nothing, as the IAS key does while the
    // autopilot is off; otherwise exactly one event goes out. Clearing the logs first makes the
    // counts those of this click.
    void click_and_expect(int x, int y, uint32_t mouse, int region, uint32_t event) {
        SCOPED_TRACE(::testing::Message() << "click at (" << x << ", " << y << ") with " << hex(mouse));
        host->clear_logs();
        const ClickResult r = host->click(x, y, mouse);
        if (region < 0) {
            // The message reads through r.region, which holds because it is built only when the
            // check fails, and then a region is there.
            EXPECT_FALSE(r.region) << "taken by record " << r.region->index;
            EXPECT_FALSE(r.action_called);
            EXPECT_TRUE(host->calls().empty());
            EXPECT_TRUE(host->events().empty());
            return;
        }
        ASSERT_TRUE(r.region);
        EXPECT_EQ(r.region->index, region);
        EXPECT_TRUE(r.action_called);
        EXPECT_EQ(r.action_result, 1u);
        if (event == 0) {
            EXPECT_TRUE(host->calls().empty());
            EXPECT_TRUE(r.events.empty());
            return;
        }
        ASSERT_EQ(host->calls().size(), 1u);
        EXPECT_EQ(host->calls()[0].id, services::Id::SendEvent);
        EXPECT_EQ(host->calls()[0].args, (std::vector<uint32_t>{event, 1}));
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].event_id, event);
        EXPECT_EQ(r.events[0].value, 1u);
        EXPECT_FALSE(r.events[0].by_host) << "the module's action sends it, not the host";
    }
};

// ---- records ------------------------------------------------------------

TEST_F(Korrin, ModuleRecordsAndGaugeHeaderAreStoredAsTheHostReadsThem) {
    const uint32_t linkage = host->linkage(), imports = host->import_table(), header = host->gauge_header();
    const uint32_t init = image.u32(linkage + 4), deinit = image.u32(linkage + 8);
    EXPECT_NE(init, 0u);
    EXPECT_NE(deinit, 0u);
    EXPECT_NE(init, deinit) << "two separate init and deinit routines";
    // A Bytes buffer starts as zeros and put fills in words at byte offsets, so comparing the
    // whole range also proves that the bytes not named here are 0.
    EXPECT_EQ(image.range(linkage, 32), Bytes(32).put(0, 0x13).put(4, init).put(8, deinit).put(24, header).b);
    EXPECT_EQ(image.range(imports, 16), Bytes(16).put(0, 0x0F).b) << "services is 0 as shipped";
    for (uint32_t fn : {init, deinit}) host->cpu().call_void(fn, {}, "module init/deinit");

    const uint32_t name = image.u32(header + 4), root_list = image.u32(header + 8);
    Bytes expected(88);
    expected.put(0, 0x262).put(4, name).put(8, root_list).put(44, 370);
    // Equal addresses would collapse in the set, so a size of 7 below means seven different
    // routines.
    std::set<uint32_t> routines;
    for (int i = 0; i < 7; ++i) {
        const uint32_t fn = image.u32(header + L::routine_offset(i));
        EXPECT_NE(fn, 0u) << L::kRoutineNames[i];
        routines.insert(fn);
        expected.put(L::routine_offset(i), fn);
    }
    EXPECT_EQ(routines.size(), 7u);
    EXPECT_EQ(image.range(header, 88), expected.b);
    EXPECT_EQ(image.range(name, 7), (std::vector<uint8_t>{'k', 'o', 'r', 'r', 'i', 'n', 0}));
    EXPECT_EQ(image.range(root_list, 8), Bytes(8).put(0, host->root()).b);

    expect_version(*host, {1, 0, 0, 0}, "korrin");
}

TEST_F(Korrin, ElementRecordsMatchTheirDescriptionByteForByte) {
    host->install(0);
    const auto& e = host->elements();
    ASSERT_EQ(e.size(), 12u);
    const uint32_t header = host->gauge_header();
    // Taken from the course element and then expected in the other ten children too, so the test
    // proves that they share one list rather than hold equal copies.
    const uint32_t failures = image.u32(e[kCourse].address + L::kElemFailures);
    ASSERT_NE(failures, 0u);
    // Fills the fields common to the three record kinds checked here. An id may be -1, as for the
    // strings, and is stored as its 32-bit pattern, 0xFFFFFFFF.
    auto element_header = [&](Bytes& b, uint32_t kind, int32_t id, int32_t x, int32_t y, uint32_t flags,
                              uint32_t list) {
        b.put(0, kind).put(4, static_cast<uint32_t>(id)).put(8, static_cast<uint32_t>(x));
        b.put(12, static_cast<uint32_t>(y)).put(32, header).put(44, list).put(48, flags);
    };
    for (const auto& el : e) EXPECT_EQ(el.address % 8, 0u) << hex(el.address);

    // Background: the only root, parent of the other eleven in this order, no failure list.
    const uint32_t children = image.u32(e[kBackground].address + L::kElemChildren);
    Bytes background(80);
    element_header(background, 0, 1000, 0, 0, 0x4001, 0);
    background.put(40, children);
    EXPECT_EQ(image.range(e[kBackground].address, 80), background.b);
    // Twelve words for eleven children: addresses at offsets 0 to 40 and, at 44, the zero that
    // ends the list.
    Bytes list(48);
    for (int i = 1; i < 12; ++i) {
        list.put(4 * static_cast<uint32_t>(i - 1), e[i].address);
        EXPECT_EQ(e[i].depth, 1);
        EXPECT_EQ(e[i].parent, kBackground);
    }
    EXPECT_EQ(image.range(children, 48), list.b);

    // The one failure list of the children: (2, 3), (1, 3), end.
    EXPECT_EQ(image.range(failures, 36), Bytes(36).put(0, 2).put(4, 3).put(12, 1).put(16, 3).b);

    // The readouts allow 3 characters and the labels 7, the length of HEADING and of COURSE with
    // its trailing blank, so both labels fill their buffer to the last place before the NUL.
    struct Text {
        Index index;
        int32_t x, y, width, height;
        uint32_t token, fore, back, highlight;
        std::string_view font;
        uint32_t max_chars;
    } texts[] = {
        {kCourse, 47, 15, 50, 18, 45, 0x00EBEBEB, 0x00000000, 0x000000FF, "ms serif", 3},
        {kCourseLabel, 43, 45, 0, 0, 1, 0x00535353, 0x00535353, 0x00FFFFFF, "Courier New", 7},
        {kHeading, 115, 15, 50, 18, 107, 0x00EBEBEB, 0x00000000, 0x000000FF, "ms serif", 3},
        {kHeadingLabel, 115, 45, 0, 0, 1, 0x00535353, 0x00535353, 0x00FFFFFF, "Courier New", 7},
    };
    std::set<uint32_t> callbacks;
    for (const Text& t : texts) {
        SCOPED_TRACE(t.index);
        const uint32_t at = e[t.index].address;
        const uint32_t callback = image.u32(at + L::kStringCallback);
        EXPECT_NE(callback, 0u);
        callbacks.insert(callback);
        Bytes b(312);
        element_header(b, 2, -1, t.x, t.y, 0x4002, failures);
        b.put(60, t.token).put(180, callback).put(192, static_cast<uint32_t>(t.width));
        b.put(196, static_cast<uint32_t>(t.height)).put(208, t.fore).put(212, t.back).put(216, t.highlight);
        b.put_text(248, t.font).put(280, 400).put(284, 1).put(288, 0x25).put(292, t.max_chars);
        EXPECT_EQ(image.range(at, 312), b.b);
    }
    for (const Lamp& lamp : kLamps) {
        SCOPED_TRACE(lamp.name);
        const uint32_t at = e[lamp.index].address;
        const uint32_t callback = image.u32(at + L::kIconCallback);
        EXPECT_NE(callback, 0u);
        callbacks.insert(callback);
        Bytes b(136);
        element_header(b, 4, lamp.bitmap, lamp.x, lamp.y, 0x4003, failures);
        b.put(60, lamp.token).put(88, callback).put(112, 1);
        EXPECT_EQ(image.range(at, 136), b.b);
    }
    EXPECT_EQ(callbacks.size(), 11u) << "every element has a callback routine of its own";
}

TEST_F(Korrin, StandaloneRecordIsItsOwnRecordOnToken103) {
    host->install(0);
    host->initialize();
    const uint32_t var = ap_state_var();
    EXPECT_EQ(var % 8, 0u);
    EXPECT_EQ(image.range(var, 28), Bytes(28).put(0, 103).b);
    for (const auto& el : host->elements()) {
        // The ranges are half-open, so the record is clear of an element if it ends at or before
        // the element's start or begins at or after its end. Being apart matters because the AP
        // lamp keeps a value for token 103 as well, in its own record.
        const uint32_t begin = el.address, end = begin + L::element_size(el.kind);
        EXPECT_TRUE(var + 28 <= begin || var >= end) << "overlaps the element at " << hex(begin);
    }
}

TEST_F(Korrin, RegionListMatchesItsDescriptionRecordByRecord) {
    // A box inside a group counts from the group's corner: the course group starts at x 45 and its
    // first region at 30, which is panel x 75, where the right half begins.
    struct Row {
        uint32_t kind;
        int32_t x, y, w, h, cursor;
        uint32_t help, mask;
        bool action;
    };
    constexpr Row kEnd{3, 0, 0, 0, 0, -1, 0, 0, false};
    // One outer group holds the controls: its begin, seven keys and six step boxes of three
    // records, two split areas of four, the outer end and the end of list make 1 + 39 + 8 + 2 =
    // 50. Where boxes overlap the order counts, as the earlier record takes the click.
    const Row rows[50] = {
        {1, 0, 0, 0, 0, -1, 41986, 0, false},
        {1, 49, 66, 30, 22, -1, 41987, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // AP
        {1, 49, 91, 30, 22, -1, 41988, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // HDG
        {1, 95, 66, 30, 22, -1, 41991, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // APR
        {1, 95, 91, 30, 22, -1, 41992, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // BC
        {1, 138, 66, 30, 22, -1, 41990, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // NAV
        {1, 138, 91, 30, 22, -1, 41989, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // ALT
        {1, 283, 18, 30, 22, -1, 42046, 0, false},
        {2, 0, 0, 30, 22, 5, 0, kKeyMask, true},
        kEnd,  // IAS
        {1, 255, 17, 27, 20, -1, 42048, 0, false},
        {2, 0, 0, 27, 20, 2, 0, kStepMask, true},
        kEnd,  // IAS -
        {1, 312, 17, 27, 20, -1, 42048, 0, false},
        {2, 0, 0, 27, 20, 1, 0, kStepMask, true},
        kEnd,  // IAS +
        {1, 205, 18, 25, 20, -1, 42049, 0, false},
        {2, 0, 0, 25, 20, 1, 0, kStepMask, true},
        kEnd,  // UP
        {1, 205, 91, 25, 20, -1, 42049, 0, false},
        {2, 0, 0, 25, 20, 2, 0, kStepMask, true},
        kEnd,  // DN
        {1, 302, 87, 27, 20, -1, 41989, 0, false},
        {2, 0, 0, 27, 20, 1, 0, kStepMask, true},
        kEnd,  // bottom +
        {1, 255, 87, 27, 20, -1, 41989, 0, false},
        {2, 0, 0, 27, 20, 2, 0, kStepMask, true},
        kEnd,                                     // bottom -
        {1, 45, 9, 60, 35, -1, 41991, 0, false},  // course
        {2, 30, 0, 30, 35, 1, 0, kStepMask, true},
        {2, 0, 0, 30, 35, 2, 0, kStepMask, true},
        kEnd,
        {1, 115, 9, 60, 35, -1, 41988, 0, false},  // heading
        {2, 30, 0, 30, 35, 1, 0, kStepMask, true},
        {2, 0, 0, 30, 35, 2, 0, kStepMask, true},
        kEnd,
        kEnd,
        {0, 0, 0, 0, 0, -1, 0, 0, false},
    };
    host->install(0);
    ASSERT_EQ(host->calls().at(1).id, services::Id::MouseInstall);
    const uint32_t list = host->calls()[1].args.at(0);
    ASSERT_EQ(host->regions().size(), 50u) << "one end of list, straight after the outer group's end";
    std::set<uint32_t> actions;
    for (uint32_t i = 0; i < 50; ++i) {
        SCOPED_TRACE(::testing::Message() << "record " << i + 1);
        const Row& r = rows[i];
        const uint32_t at = list + 44 * i;
        const uint32_t action = image.u32(at + L::kRegionAction);
        EXPECT_EQ(action != 0, r.action);
        if (r.action) actions.insert(action);
        // Offsets 32 to 35 and 40 to 43 are not put, so they must be 0 in each record.
        Bytes b(44);
        b.put(0, r.kind).put(4, static_cast<uint32_t>(r.x)).put(8, static_cast<uint32_t>(r.y));
        b.put(12, static_cast<uint32_t>(r.w)).put(16, static_cast<uint32_t>(r.h));
        b.put(20, static_cast<uint32_t>(r.cursor)).put(24, r.help).put(28, r.mask).put(36, action);
        EXPECT_EQ(image.range(at, 44), b.b);
    }
    EXPECT_EQ(actions.size(), 17u) << "an action routine of its own for every box";
}

// ---- routines -----------------------------------------------------------

TEST_F(Korrin, RoutinesCallTheHostInOrder) {
    const uint32_t header = host->gauge_header(), root = host->root();
    // An arbitrary value that has to arrive unchanged as the second argument of
    // host_elements_install.
    host->install(0x55AA);
    ASSERT_EQ(call_names(*host),
              (std::vector<std::string>{"host_elements_install", "host_mouse_install", "host_mouse_register"}));
    const uint32_t regions = host->calls()[1].args.at(0);
    EXPECT_EQ(host->calls()[0].args, (std::vector<uint32_t>{root, 0x55AA}));
    // The third argument lies 4 bytes into the record that the root's word at offset 60 points to.
    // That word is read from live memory because it is 0 in the stored image.
    EXPECT_EQ(host->calls()[1].args, (std::vector<uint32_t>{regions, header, host->cpu().read_u32(root + 60) + 4}));
    EXPECT_EQ(host->calls()[2].args, (std::vector<uint32_t>{regions, header}));
    host->clear_logs();
    host->initialize();
    const uint32_t var = ap_state_var();
    ASSERT_EQ(image.u32(var), 103u);

    // The steps run in order on one host and the kill comes last, since it unregisters the regions
    // and releases the elements.
    struct Step {
        std::function<void()> run;
        std::vector<ServiceCall> calls;
    } steps[] = {
        {[&] { host->initialize(); }, {{services::Id::ElementsInitialize, {root}}, {services::Id::VarInit, {var}}}},
        {[&] { host->update(); }, {{services::Id::ElementsUpdate, {root}}, {services::Id::VarRefresh, {var}}}},
        {[&] { host->generate(9); }, {{services::Id::ElementsGenerate, {root, 9}}}},
        {[&] { host->draw(); }, {{services::Id::ElementsDraw, {root}}}},
        {[&] { host->kill(); },
         {{services::Id::MouseUnregister, {regions, header}}, {services::Id::ElementsRelease, {root}}}},
    };
    for (size_t s = 0; s < std::size(steps); ++s) {
        SCOPED_TRACE(s);
        host->clear_logs();
        steps[s].run();
        ASSERT_EQ(host->calls().size(), steps[s].calls.size());
        for (size_t i = 0; i < steps[s].calls.size(); ++i) {
            EXPECT_EQ(host->calls()[i].id, steps[s].calls[i].id);
            EXPECT_EQ(host->calls()[i].args, steps[s].calls[i].args);
        }
    }
    // Two different answers, because a routine that returned a constant could pass with one of
    // them.
    for (uint32_t answer : {0u, 0xCAFEF00Du}) {
        host->set_query_result(answer);
        EXPECT_EQ(host->query(), answer);
    }
}

// ---- readouts and labels ------------------------------------------------

struct ReadoutRow {
    Index index;
    double value;
    const char* text;
    double result;
};

// Runs each row through a full update and checks text and result bits. A
// different value first makes sure the text is rewritten, not left standing.
void check_readouts(Host& host, const std::vector<ReadoutRow>& rows) {
    for (const ReadoutRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << (row.index == kCourse ? "course " : "heading ") << row.value);
        const uint32_t token = row.index == kCourse ? 45 : 107;
        // The heading readout adds 1 to its value, so it needs 122 to show the same 123 as the
        // course.
        host.set(token, row.index == kCourse ? 123.0 : 122.0);
        host.update();
        ASSERT_EQ(host.elements()[row.index].text, "123");
        host.set(token, row.value);
        // The host throws when a callback writes past its buffer, so an update that throws nothing
        // is itself a check of the text's length.
        ASSERT_NO_THROW(host.update()) << "the text stays within max_chars and its NUL";
        const ElementState& e = host.elements()[row.index];
        EXPECT_EQ(e.text, row.text);
        // Compares bit patterns, under which 0.0 and -0.0 differ and a NaN can equal itself.
        EXPECT_EQ(bits(e.result), bits(row.result)) << e.result;
        EXPECT_EQ(e.fore_color, 0x00EBEBEBu);
    }
}

// Below 1, or for NaN, the text is 360 and the result 360.0. From 1 up the text drops the fraction
// and the result keeps it: 45.7 gives 045 and 45.7. The heading adds 1 first, so 358.6 shows 359,
// while -0.5 becomes 0.5 and shows 360. At the edge, 1 - 2^-54 lies halfway between two doubles
// and rounds to 1.0, giving 001, but 1 - 2^-53 is itself a double below 1 and gives 360.
TEST_F(Korrin, ReadoutsShowThreeDigitsAndNothingBelowOne) {
    host->first_frame();
    check_readouts(*host, {
                              {kCourse, 0.0, "360", 360.0},
                              {kCourse, -0.0, "360", 360.0},
                              {kCourse, 0.999, "360", 360.0},
                              {kCourse, 1.0, "001", 1.0},
                              {kCourse, 45.7, "045", 45.7},
                              {kCourse, 359.99, "359", 359.99},
                              {kCourse, 360.0, "360", 360.0},
                              {kCourse, -10.0, "360", 360.0},
                              {kCourse, -kInf, "360", 360.0},
                              {kCourse, kNan, "360", 360.0},
                              {kCourse, 999.99, "999", 999.99},
                              {kHeading, 0.0, "001", 1.0},
                              {kHeading, -0.5, "360", 360.0},
                              {kHeading, -1.0, "360", 360.0},
                              {kHeading, 358.6, "359", 358.6 + 1.0},
                              {kHeading, 359.0, "360", 360.0},
                              {kHeading, 359.5, "360", 360.5},
                              {kHeading, kNan, "360", 360.0},
                              {kHeading, 998.5, "999", 999.5},
                              // The test comes after adding 1: a tiny negative heading plus 1 is 1.0.
                              {kHeading, -1e-300, "001", 1.0},
                              {kHeading, -0x1p-54, "001", 1.0},
                              {kHeading, -0x1p-53, "360", 360.0},
                          });
}

// Four digits would not fit: such values show dashes, never a wrong number
// (4294967301 truncates to 5 in the low 32 bits) and never past the buffer.
TEST_F(Korrin, ReadoutsOutOfRangeShowDashesWithinTheirBuffer) {
    host->first_frame();
    // Dashes begin at 1000, counted after the heading's 1 is added: a heading of 999.0 is out,
    // while a course of 999.99 still shows 999. The result keeps the number even behind dashes. At
    // 2^63 the added 1 is lost in rounding, so the heading's result equals its input.
    check_readouts(*host, {
                              {kCourse, 1000.0, "---", 1000.0},
                              {kCourse, 1e300, "---", 1e300},
                              {kCourse, kInf, "---", kInf},
                              {kCourse, 4294967301.0, "---", 4294967301.0},
                              {kHeading, 999.0, "---", 1000.0},
                              {kHeading, 1e300, "---", 1e300},
                              {kHeading, kInf, "---", kInf},
                              {kHeading, 4294967300.0, "---", 4294967301.0},
                              // Nor where the low 32 bits alone would read 1, up to the end of the range.
                              {kCourse, 0x1p52 + 1, "---", 0x1p52 + 1},
                              {kCourse, 0x1p53, "---", 0x1p53},
                              {kCourse, 0x1p63, "---", 0x1p63},
                              {kCourse, -0x1p63, "360", 360.0},
                              {kHeading, 0x1p52, "---", 0x1p52 + 1},
                              {kHeading, 0x1p63, "---", 0x1p63},
                              {kHeading, -0x1p63, "360", 360.0},
                          });
}

TEST_F(Korrin, LabelsShowTheirWordAndReturnTheValueUnchanged) {
    double quiet_payload, negative_nan;
    const uint64_t payload_bits = 0x7FF8000000012345ull, negative_bits = 0xFFF8000000000000ull;
    // The two NaNs are made from their bits, because their sign and payload are what the test
    // follows through the callback.
    std::memcpy(&quiet_payload, &payload_bits, 8);
    std::memcpy(&negative_nan, &negative_bits, 8);
    host->first_frame();
    for (double v : {0.0, -0.0, 1.0, -123.25, 1e300, kInf, kNan, quiet_payload, negative_nan}) {
        SCOPED_TRACE(hex(bits(v)));
        host->set(1, v);
        ASSERT_NO_THROW(host->update());
        EXPECT_EQ(element(kCourseLabel).text, "COURSE ");
        EXPECT_EQ(element(kHeadingLabel).text, "HEADING");
        EXPECT_EQ(bits(element(kCourseLabel).result), bits(v));
        EXPECT_EQ(bits(element(kHeadingLabel).result), bits(v));
        EXPECT_EQ(element(kCourseLabel).fore_color, 0x00535353u);
    }
}

// ---- lamps --------------------------------------------------------------

TEST_F(Korrin, EachLampLightsFromOneToBelowTwoOnItsOwnToken) {
    // The rows follow one rule: cut the fraction, take the low 32 bits, light at 1. So 1.999
    // becomes 1 and lights, 4294967297 is 2^32 + 1 and lights, and -4294967295 is -2^32 + 1, whose
    // low half is 1 as well. NaN and values outside the 64-bit range stay dark.
    const struct {
        double value;
        bool lit;
    } rows[] = {{1.0, true},
                {1.999, true},
                {std::nextafter(2.0, 0.0), true},
                {0.999, false},
                {2.0, false},
                {0.0, false},
                {-1.0, false},
                {-0.5, false},
                {kNan, false},
                {kInf, false},
                // Truncated to 64 bits, the low 32 kept: whatever has 1 there lights, to the far end
                // of the 64-bit range; from 2^53 on every double is even, and 2^63 is out of range.
                {4294967297.0, true},
                {-4294967295.0, true},
                {4294967298.0, false},
                {0x1p52, false},
                {0x1p52 + 1, true},
                {-(0x1p52 - 1), true},
                {0x1p53 - 0x1p32 + 1, true},
                {0x1p53, false},
                {0x1p53 + 2, false},
                {0x1p63, false},
                {-0x1p63, false},
                {0x1p64 + 0x1p12, false}};
    host->first_frame();
    for (const Lamp& lamp : kLamps) {
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << lamp.name << " at " << row.value);
            // The tokens are cleared first, so a lamp that read a neighbour's token would light
            // when the neighbour is tested.
            for (const Lamp& other : kLamps) host->set(other.token, 0.0);
            host->set(lamp.token, row.value);
            host->update();
            for (const Lamp& other : kLamps) {
                const bool lit = other.index == lamp.index && row.lit;
                // A lit lamp returns 0.0 and a dark one -1.0; compared as bits, -0.0 would not
                // pass for lit.
                EXPECT_EQ(bits(element(other.index).result), bits(lit ? 0.0 : -1.0)) << other.name;
            }
        }
    }
}

TEST_F(Korrin, LampReadsItsOwnRecordAndIgnoresItsArgument) {
    host->set(103, 1.0);  // AP lit, HDG dark
    host->first_frame();
    const uint32_t ap = element(kApLamp).address, hdg = element(kHdgLamp).address;
    auto call = [&](Index lamp, uint32_t argument) {
        const Arg args[] = {Arg::u32(argument)};
        return host->cpu().call_f64(element(lamp).callback, args, "lamp callback");
    };
    // The AP callback gets the dark HDG record and then 0 and must still answer lit. Below, the
    // HDG callback given the lit AP record must stay dark.
    for (uint32_t argument : {hdg + L::kIconSource, 0u}) {
        SCOPED_TRACE(hex(argument));
        EXPECT_EQ(bits(call(kApLamp, argument)), bits(0.0));
    }
    EXPECT_EQ(bits(call(kHdgLamp, ap + L::kIconSource)), bits(-1.0));
}

// ---- controls -----------------------------------------------------------

struct Control {
    const char* name;
    int x, y, w, h;  // the box in panel pixels
    int record;      // index of its action region in the list
    uint32_t event;
};
// Boxes in panel pixels, worked out from group and region: the course right half starts at 45 + 30
// = 75. Record numbers count from 0, so the AP key's region, third in the list after the outer
// group and its own, is 2.
constexpr Control kControls[] = {
    {"AP key", 49, 66, 30, 22, 2, 65580},
    {"HDG key", 49, 91, 30, 22, 5, 65725},
    {"APR key", 95, 66, 30, 22, 8, 65724},
    {"BC key", 95, 91, 30, 22, 11, 65728},
    {"NAV key", 138, 66, 30, 22, 14, 65729},
    {"ALT key", 138, 91, 30, 22, 17, 65799},
    {"IAS key", 283, 18, 30, 22, 20, kIasEvent},
    {"IAS row minus", 255, 17, 27, 20, 23, 65897},
    {"IAS row plus", 312, 17, 27, 20, 26, 65896},
    {"wheel UP", 205, 18, 25, 20, 29, 65894},
    {"wheel DN", 205, 91, 25, 20, 32, 65895},
    {"bottom row plus", 302, 87, 27, 20, 35, 65892},
    {"bottom row minus", 255, 87, 27, 20, 38, 65893},
    {"course right half", 75, 9, 30, 35, 41, 65663},
    {"course left half", 45, 9, 30, 35, 42, 65662},
    {"heading right half", 145, 9, 30, 35, 45, 65879},
    {"heading left half", 115, 9, 30, 35, 46, 65880},
};

TEST_F(Korrin, EachControlAtItsCentreSendsItsEvent) {
    host->first_frame();
    for (double ap_state : {1.0, 0.0}) {
        host->set(103, ap_state);
        // The IAS action looks at the record refreshed by update, so setting the token alone would
        // not reach it.
        host->update();
        for (const Control& c : kControls) {
            SCOPED_TRACE(::testing::Message() << c.name << " with token 103 at " << ap_state);
            const bool sends = c.event != kIasEvent || ap_state == 1.0;
            // The AP key is hit at (49 + 15, 66 + 11) = (64, 77). The default mouse event must
            // contain bit 29, the one bit the keys answer to.
            click_and_expect(c.x + c.w / 2, c.y + c.h / 2, kDefaultClickEvent, c.record, sends ? c.event : 0);
        }
    }
}

TEST_F(Korrin, ClicksFollowTheBoxesToTheEdge) {
    const struct {
        int x, y;
        uint32_t mouse;
        int record;  // -1: nothing takes the click
        uint32_t event;
    } rows[] = {
        // Course area: left half x 45-74, right half 75-104, y 9-43.
        {74, 26, kKeyMask, 42, 65662},
        {75, 26, kKeyMask, 41, 65663},
        {45, 9, kKeyMask, 42, 65662},
        {104, 43, kKeyMask, 41, 65663},
        {44, 26, kKeyMask, -1, 0},
        {105, 26, kKeyMask, -1, 0},
        {60, 8, kKeyMask, -1, 0},
        {60, 44, kKeyMask, -1, 0},
        // Heading area: left half x 115-144, right half 145-174.
        {144, 26, kKeyMask, 46, 65880},
        {145, 26, kKeyMask, 45, 65879},
        {115, 43, kKeyMask, 46, 65880},
        {174, 9, kKeyMask, 45, 65879},
        {175, 26, kKeyMask, -1, 0},
        // No box: a dash key, the middle of the wheel, the blank column keys, outside everything.
        {60, 50, kKeyMask, -1, 0},
        {218, 60, kKeyMask, -1, 0},
        {218, 38, kKeyMask, -1, 0},
        {218, 90, kKeyMask, -1, 0},
        {298, 52, kKeyMask, -1, 0},
        {276, 75, kKeyMask, -1, 0},
        {340, 115, kKeyMask, -1, 0},
        // Column x 312 belongs to the IAS key (listed first) over y 18-39, to the plus arrow at y 17.
        {312, 18, kKeyMask, 20, kIasEvent},
        {312, 36, kKeyMask, 20, kIasEvent},
        {312, 39, kKeyMask, 20, kIasEvent},
        {312, 17, kKeyMask, 26, 65896},
        {313, 30, kKeyMask, 26, 65896},
        // A key's box reaches five pixels below its lamp.
        {78, 87, kKeyMask, 2, 65580},
        {78, 88, kKeyMask, -1, 0},
        // Keys answer only bit 29; the other controls bit 21 as well.
        {64, 77, 0x00200000, -1, 0},
        {312, 30, 0x00200000, 26, 65896},
        {90, 26, 0x00200000, 41, 65663},
    };
    host->set(103, 1.0);
    host->first_frame();
    // At x 312, y 18 to 36, the IAS key and the plus arrow overlap. With bit 29 the click goes to
    // the key, record 20, which is listed first; with bit 21 alone the key's mask does not match
    // and the arrow, record 26, takes it. Right and bottom edges lie outside a box: x 45 with
    // width 30 ends at 74.
    for (const auto& row : rows) click_and_expect(row.x, row.y, row.mouse, row.record, row.event);
}

// ---- the IAS key and the standalone record ------------------------------

TEST_F(Korrin, IasKeySendsOnlyAtExactlyOne) {
    // Lamp and key follow the same token but test it differently: the lamp cuts 1.5 to 1 and
    // lights, while the key wants exactly 1.0 and stays silent. The doubles next to 1.0 pin the
    // comparison down to the last bit.
    const struct {
        double value;
        bool sends, ap_lit;
    } rows[] = {
        {1.0, true, true},
        {0.0, false, false},
        {2.0, false, false},
        {1.5, false, true},
        {-1.0, false, false},
        {std::nextafter(1.0, 0.0), false, false},
        {std::nextafter(1.0, 2.0), false, true},
        {kNan, false, false},
    };
    host->first_frame();
    for (const auto& row : rows) {
        SCOPED_TRACE(hex(bits(row.value)));
        host->set(103, row.value);
        host->update();
        EXPECT_EQ(bits(element(kApLamp).result), bits(row.ap_lit ? 0.0 : -1.0));
        click_and_expect(298, 29, kDefaultClickEvent, 20, row.sends ? kIasEvent : 0);
    }
}

TEST_F(Korrin, IasKeySeesTheLastUpdateNotTheLiveValue) {
    host->first_frame();
    const uint32_t lamp_value = element(kApLamp).address + L::kIconSource + L::kVarValue;
    // The steps build on one another. From the first update the standalone record holds 1.0, and
    // the key keeps sending through the changed token and the 0.0 written into the lamp's record,
    // until the second update brings in the token's 0.0. The last step shows the reverse: 1.0 in
    // the lamp's record alone does not make the key send.
    const struct {
        const char* what;
        std::function<void()> run;
        bool sends;
    } steps[] = {
        {"1.0 without update", [&] { host->set(103, 1.0); }, false},
        {"update", [&] { host->update(); }, true},
        {"0.0 without update", [&] { host->set(103, 0.0); }, true},
        {"AP lamp's record at 0.0", [&] { host->cpu().write_f64(lamp_value, 0.0); }, true},
        {"update", [&] { host->update(); }, false},
        {"AP lamp's record at 1.0", [&] { host->cpu().write_f64(lamp_value, 1.0); }, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        click_and_expect(298, 29, kDefaultClickEvent, 20, step.sends ? kIasEvent : 0);
    }
}

}  // namespace
}  // namespace rig::testing
