// The glideslope indicator, run through the rig as shipped.
#include <cmath>
#include <limits>

#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;
constexpr uint32_t kBit30 = 0x40000000;

// The member order matters: image is built from *host, so host must be declared first. The
// snapshot is taken before a test installs anything. Reads through image therefore show the module
// as stored, while reads through host->cpu() show live memory, which the host and the callbacks
// change.
struct Ombrel : ::testing::Test {
    std::unique_ptr<Host> host = load("ombrel");
    StoredImage image = stored(*host);
    // Elements in tree order: background, scale, pointer, cover.
    uint32_t element(int i) {
        // The tree is empty until an install, so the first lookup installs with argument 0. Tests
        // that check the install argument or the call log must install by themselves before using
        // this.
        if (host->elements().empty()) host->install(0);
        return host->elements().at(i).address;
    }
    // Reads live memory, so it sees what the callbacks wrote; the stored flags come from image
    // instead.
    uint32_t flags(int i) { return host->cpu().read_u32(element(i) + L::kElemImageFlags); }
};

TEST_F(Ombrel, ModuleRecordsAreStoredAsTheHostReadsThem) {
    const uint32_t linkage = host->linkage(), imports = host->import_table(), header = host->gauge_header();
    EXPECT_EQ(image.u32(linkage), 0x13u);
    EXPECT_NE(image.u32(linkage + 4), 0u);
    EXPECT_EQ(image.u32(linkage + 4), image.u32(linkage + 8)) << "one shared init/deinit routine";
    for (uint32_t off : {12u, 16u, 20u, 28u}) EXPECT_EQ(image.u32(linkage + off), 0u) << off;
    EXPECT_EQ(image.u32(linkage + 24), header);

    EXPECT_EQ(image.u32(imports), 0x0Fu);
    EXPECT_EQ(image.u32(imports + 4), 0u) << "services is 0 until the host stores its table";
    EXPECT_EQ(image.u32(imports + 8), 0u);
    EXPECT_EQ(image.u32(imports + 12), 0u);
    // The same word is read twice on purpose: 0 in the stored image above, nonzero here in live
    // memory, which proves that the host filled it in.
    EXPECT_NE(host->cpu().read_u32(imports + 4), 0u) << "the host stored its table";

    expect_stored_header(image, header, "VESKAR", 7);
    expect_version(*host, {1, 0, 0, 1}, "ombrel", "Flight Simulator 98 Glideslope Indicator");
}

TEST_F(Ombrel, PointerSliderMatchesTheWorkedInstanceByteForByte) {
    const uint32_t header = host->gauge_header();
    const uint32_t pointer = element(2);
    ASSERT_EQ(pointer % 8, 0u);
    // Starts as all zeros, so each byte that no put below covers is also required to be zero, not
    // just ignored.
    std::vector<uint8_t> expected(168, 0);
    auto put = [&](uint32_t off, uint32_t v) { std::memcpy(&expected[off], &v, 4); };
    put(0, 3);
    put(4, 8193);
    put(8, 1);
    put(12, 21);
    put(32, header);
    // This address and the one at 132 are copied from the image under test, so the range
    // comparison cannot fail on them. The two nonzero checks at the end are what covers them.
    put(44, image.u32(pointer + 44));  // the failure list's address
    put(48, 7);
    put(104, 41);
    put(132, image.u32(pointer + 132));  // the y callback's address
    // Given as raw bytes so that the stored value is compared to the last bit, without a
    // tolerance.
    const uint8_t scale[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xC9, 0x3F};
    std::memcpy(&expected[136], scale, 8);
    EXPECT_EQ(image.range(pointer, 168), expected);
    EXPECT_NE(image.u32(pointer + 44), 0u);
    EXPECT_NE(image.u32(pointer + 132), 0u);
}

TEST_F(Ombrel, ElementTreeAndLists) {
    host->install(0);
    const auto& e = host->elements();
    ASSERT_EQ(e.size(), 4u);
    // One row per element in tree order. Background and cover share id 4096, so the id alone does
    // not tell them apart. Depth 0 is the root, and the other three are its children. The flags
    // are the stored ones, all with bit 30 clear.
    struct Row {
        uint32_t kind;
        int32_t id, x, y;
        uint32_t flags;
        int depth;
    } rows[] = {{0, 4096, 0, 0, 0x1, 0}, {0, 8192, 0, 0, 0x6, 1}, {3, 8193, 1, 21, 0x7, 1}, {4, 4096, 0, 0, 0x0, 1}};
    const uint32_t failures = e[0].failures;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].kind, rows[i].kind);
        EXPECT_EQ(e[i].resource_id, rows[i].id);
        EXPECT_EQ(e[i].x, rows[i].x);
        EXPECT_EQ(e[i].y, rows[i].y);
        EXPECT_EQ(image.u32(e[i].address + L::kElemImageFlags), rows[i].flags);
        EXPECT_EQ(e[i].depth, rows[i].depth);
        EXPECT_EQ(e[i].address % 8, 0u);
        EXPECT_EQ(e[i].failures, failures) << "every element shares the one failure list";
        EXPECT_EQ(image.u32(e[i].address + L::kElemGauge), host->gauge_header());
        // Checked in the stored image, so nothing written to live memory during install can affect
        // the result.
        for (uint32_t off : {16u, 20u, 24u, 28u, 36u, 52u, 56u}) EXPECT_EQ(image.u32(e[i].address + off), 0u);
    }
    // One rule (1, 3) and the closing record: 24 bytes.
    EXPECT_EQ(image.range(failures, 24),
              (std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The cover's source binds nothing; it shows one picture.
    EXPECT_EQ(image.u32(e[3].address + L::kIconSource), 0u);
    EXPECT_EQ(image.u32(e[3].address + L::kIconPictureCount), 1u);
    // The empty region list: outer group, its end, end of list.
    ASSERT_EQ(host->regions().size(), 3u);
    EXPECT_EQ(host->regions()[0].kind, 1u);
    EXPECT_EQ(host->regions()[1].kind, 3u);
    EXPECT_EQ(host->regions()[2].kind, 0u);
    // The region list has an outer group but no region inside it, so a point such as (3, 25) hits
    // nothing.
    EXPECT_FALSE(host->hit_test(3, 25));
}

TEST_F(Ombrel, RoutinesCallTheHostInOrder) {
    const uint32_t header = host->gauge_header(), root = host->root();
    host->install(0x1234);
    // ASSERT, because c[0] to c[3] are indexed below and a shorter log would be read out of range.
    ASSERT_EQ(call_names(*host), (std::vector<std::string>{"host_var_init", "host_elements_install",
                                                           "host_mouse_install", "host_mouse_register"}));
    const auto& c = host->calls();
    // Copied out as plain values: clear_logs empties the call log before each later step, yet the
    // steps still need both addresses.
    const uint32_t var = c[0].args[0], regions = c[2].args[0];
    EXPECT_EQ(host->cpu().read_u32(var), 44u);
    EXPECT_EQ(var % 8, 0u);
    EXPECT_EQ(c[1].args, (std::vector<uint32_t>{root, 0x1234}));
    // The third argument is derived: the word at root + 60, read from live memory after the
    // install, plus 4.
    EXPECT_EQ(c[2].args, (std::vector<uint32_t>{regions, header, host->cpu().read_u32(root + 60) + 4}));
    EXPECT_EQ(c[3].args, (std::vector<uint32_t>{regions, header}));

    // Each row pairs a host action with the exact service calls it must cause, in order. Update
    // refreshes the token 44 record before the elements, so their callbacks see the new value.
    // Kill unregisters the mouse regions before it releases the elements.
    struct Step {
        std::function<void()> run;
        std::vector<ServiceCall> calls;
    } steps[] = {
        {[&] { host->initialize(); }, {{services::Id::ElementsInitialize, {root}}}},
        {[&] { host->update(); }, {{services::Id::VarRefresh, {var}}, {services::Id::ElementsUpdate, {root}}}},
        {[&] { host->generate(77); }, {{services::Id::ElementsGenerate, {root, 77}}}},
        {[&] { host->draw(); }, {{services::Id::ElementsDraw, {root}}}},
        {[&] { host->kill(); },
         {{services::Id::MouseUnregister, {regions, header}}, {services::Id::ElementsRelease, {root}}}},
    };
    // The steps share one host and run as a lifecycle, so their order counts and kill must stay
    // last. Clearing the logs first leaves only the calls of the current step.
    for (auto& step : steps) {
        host->clear_logs();
        step.run();
        ASSERT_EQ(host->calls().size(), step.calls.size());
        for (size_t i = 0; i < step.calls.size(); ++i) {
            EXPECT_EQ(host->calls()[i].id, step.calls[i].id);
            EXPECT_EQ(host->calls()[i].args, step.calls[i].args);
        }
    }
    EXPECT_FALSE(host->regions_registered());
    // Two different answers, one of them 0, rule out a routine that returns a constant.
    for (uint32_t answer : {0u, 0xDEADBEEFu}) {
        host->set_query_result(answer);
        EXPECT_EQ(host->query(), answer);
    }
}

// Bit 30 follows token 44 on every call, whatever it was before: the start
// state is written straight into both words, and two updates in a row must
// each leave the same words (a toggle would undo itself on the second).
TEST_F(Ombrel, Token44DecidesFlagAndCoverOnEveryCall) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bit 30 is expected only when the token equals zero, which -0.0 does, and a cover of -1.0
    // only at exactly 1.0. NaN equals neither, so it gives a clear bit and 0.0. The 0.5 row
    // catches truncation to 0, as 1.5 catches truncation to 1.
    struct Row {
        double token44;
        bool bit30;
        double cover;
    } rows[] = {{0.0, true, 0.0},
                {-0.0, true, 0.0},
                {1.0, false, -1.0},
                {0.5, false, 0.0},
                {2.0, false, 0.0},
                {-1.0, false, 0.0},
                {nan, false, 0.0},
                // Exactly 1.0, not whatever truncates to 1.
                {1.5, false, 0.0},
                {std::nextafter(1.0, 2.0), false, 0.0}};
    host->install(0);
    host->initialize();
    for (const Row& row : rows) {
        // Both start states are needed: at 0.0 a clear bit must become set, and at 1.0 a set bit
        // must become clear. Code that only ever sets, or only ever clears, fails one of them.
        for (bool set_before : {false, true}) {
            host->cpu().write_u32(element(1) + L::kElemImageFlags, set_before ? 0x40000006u : 0x6u);
            host->cpu().write_u32(element(2) + L::kElemImageFlags, set_before ? 0x40000007u : 0x7u);
            host->set(44, row.token44);
            host->set(41, 2.5);
            for (int call = 1; call <= 2; ++call) {
                SCOPED_TRACE(::testing::Message() << "token 44 at " << row.token44 << ", bit 30 "
                                                  << (set_before ? "set" : "clear") << " before, call " << call);
                host->update();
                const auto& e = host->elements();
                EXPECT_EQ(flags(1), row.bit30 ? 0x40000006u : 0x6u) << "scale";
                EXPECT_EQ(flags(2), row.bit30 ? 0x40000007u : 0x7u) << "pointer";
                // Background and cover keep their stored flags; the cover reacts to token 44
                // through its result alone.
                EXPECT_EQ(flags(0), 0x1u);
                EXPECT_EQ(flags(3), 0x0u);
                // Compared as bits because 0.0 == -0.0 as doubles; a token of -0.0 must still give
                // a cover of positive zero.
                EXPECT_EQ(bits(e[3].result), bits(row.cover));
                EXPECT_EQ(e[2].result, 2.5) << "the pointer follows token 41 whatever token 44 says";
                // The offset is the value times 19/96, here 47.5 / 96, about 0.495. The macro
                // allows a few units in the last place for rounding.
                EXPECT_DOUBLE_EQ(e[2].dy, 2.5 * 19.0 / 96.0);
            }
        }
    }
}

TEST_F(Ombrel, OnlyThePointerCallbackTouchesBit30) {
    host->first_frame();  // token 44 unset: 0.0, bit 30 set
    ASSERT_EQ(flags(1) & kBit30, kBit30);
    host->set(44, 1.0);
    host->update();  // visibility refreshed before the tree: both callbacks see 1.0
    EXPECT_EQ(flags(1), 0x6u);
    host->set(44, 0.0);
    host->call_icon_callback(3);  // the cover alone changes nothing
    EXPECT_EQ(flags(1), 0x6u);
    // Bit 30 outlives kill and a new install.
    host->update();
    // No update follows the new install, so the flags read below are what the last update left in
    // live memory. Neither kill nor install resets them.
    host->kill();
    host->install(0);
    EXPECT_EQ(flags(1), 0x40000006u);
    EXPECT_EQ(flags(2), 0x40000007u);
}

TEST_F(Ombrel, PointerReturnsItsRecordValueUnchanged) {
    host->first_frame();
    // Signed zeros, a huge value, a negative one and infinity would expose clamping, rounding or a
    // lost sign; the comparison is by bits for that reason.
    for (double v : {0.0, -0.0, 1e300, -7.25, std::numeric_limits<double>::infinity()}) {
        host->set(41, v);
        host->update();
        EXPECT_EQ(bits(host->elements()[2].result), bits(v)) << v;
    }
}

// The host hands the callback a record; the value comes from that record,
// not from the pointer's own y_source.
TEST_F(Ombrel, PointerReturnsTheValueOfTheRecordItIsHanded) {
    // The pointer's own record holds 3.0, and none of the values tried below equals it. The last,
    // 3.0009765625, is close but exactly representable, so a callback reading its own record would
    // still be caught.
    host->set(41, 3.0);
    host->first_frame();
    const uint32_t y_callback = host->elements()[2].callback;
    const uint32_t scratch = 0x60000000;
    host->cpu().map(scratch, 0x1000, true, false);
    for (double v : {12.5, -0.0, 3.0 + 1.0 / 1024}) {
        SCOPED_TRACE(v);
        // Only the token and the value are filled in; the record lives in its own mapped page,
        // apart from the module's data.
        host->cpu().write_u32(scratch, 41);
        host->cpu().write_f64(scratch + L::kVarValue, v);
        const Arg args[] = {Arg::u32(scratch)};
        EXPECT_EQ(bits(host->cpu().call_f64(y_callback, args, "pointer_y_callback")), bits(v));
    }
    EXPECT_EQ(host->cpu().read_f64(element(2) + L::kSliderYSource + L::kVarValue), 3.0) << "its own record untouched";
}

TEST(OmbrelEntry, ReportsSuccessForEveryReasonAndChangesNothing) {
    // The host is told not to call the entry point while loading, so the calls below are the first
    // ones and the snapshot precedes them.
    auto host = load("ombrel", {.call_entry = false});
    const StoredImage before = stored(*host);
    const uint32_t entry = host->base() + host->image().entry_rva;
    // 0 to 3 are the four reasons Windows passes to a DLL entry point: process detach, process
    // attach, thread attach and thread detach.
    for (uint32_t reason = 0; reason < 4; ++reason) {
        const Arg args[] = {Arg::u32(host->base()), Arg::u32(reason), Arg::u32(0)};
        EXPECT_EQ(host->cpu().call_u32(entry, args), 1u) << reason;
    }
    const uint32_t init = host->cpu().read_u32(host->linkage() + 4);
    // An odd number of calls, so a routine that flips some state would leave it changed, and one
    // that counts would show too.
    for (int i = 0; i < 3; ++i) host->cpu().call_u32(init, {});
    // The data section reads as shipped, but for the table address the host stored.
    host->cpu().write_u32(host->import_table() + 4, 0);
    for (const Section& s : host->image().sections)
        if (s.writable())
            EXPECT_EQ(host->cpu().read(host->base() + s.rva, s.extent()),
                      before.range(host->base() + s.rva, s.extent()))
                << s.name;
}

}  // namespace
}  // namespace rig::testing
