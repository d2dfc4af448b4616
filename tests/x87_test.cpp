// The same answer whatever x87 control word the host leaves: each gauge's
// threshold cases run under seven control words (the three precisions, the
// four rounding modes) and must look exactly as they do under 0x027F.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "fuzz/fuzz.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;

// 53-bit round to nearest (a Windows thread), 64-bit (a mingw-built host),
// 24-bit (after 3D set-up), then 53-bit rounding down, up, toward zero, and
// 64-bit toward zero.
constexpr uint16_t kControlWords[] = {0x027F, 0x037F, 0x007F, 0x067F, 0x0A7F, 0x0E7F, 0x0F7F};

double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}

// What the host sees: per element with a callback its text, colour,
// image_flags and the bits of its result; then the events sent.
std::map<int, std::string> seen(Host& h) {
    std::map<int, std::string> out;
    for (size_t i = 0; i < h.elements().size(); ++i) {
        const ElementState& e = h.elements()[i];
        if (!e.callback && !e.x_callback) continue;
        char line[160];
        std::snprintf(line, sizeof line, "text \"%s\" colour 0x%08X flags 0x%08X result 0x%016llX", e.text.c_str(),
                      e.fore_color, h.cpu().read_u32(e.address + L::kElemImageFlags),
                      static_cast<unsigned long long>(bits(e.result)));
        out[static_cast<int>(i)] = line;
    }
    std::ostringstream events;
    for (const SentEvent& e : h.events()) events << e.event_id << "=" << e.value << " ";
    out[-1] = "events " + events.str();
    return out;
}

struct Case {
    const char* module;
    const char* what;
    std::vector<std::pair<uint32_t, double>> values;  // token 23 takes its word as a number
    std::function<void(Host&)> then;                  // after the frames: clicks, more frames
    std::map<int, std::string> expect;                // element (-1: events) -> part of what is seen under 0x027F
};

// Install, initialize, update; the values; two updates (pavlet's readout
// shows what the previous update refreshed); then the case's own steps.
std::map<int, std::string> run(const Case& c, uint16_t control_word) {
    auto h = load(c.module, HostOptions{.x87_control_word = control_word});
    h->first_frame();
    for (const auto& [token, v] : c.values) {
        if (L::is_packed_word_token(token))
            h->set_word(token, static_cast<uint32_t>(v));
        else
            h->set(token, v);
    }
    h->update();
    h->update();
    h->clear_logs();
    if (c.then) c.then(*h);
    return seen(*h);
}

void click(Host& h, int x, int y) { h.click(x, y, kDefaultClickEvent); }

const std::string kLit = "result 0x0000000000000000", kDark = "result 0xBFF0000000000000";

TEST(X87, ThresholdCasesLookTheSameUnderEveryControlWord) {
    const double snan = from_bits(0x7FF0000000000001), below_one = 0.9999999999999999;
    const Case cases[] = {
        // korrin: lamps lit while the value truncates to 1 (elements 5-11: AP HDG APR BC NAV ALT IAS)
        {"korrin",
         "lamps at and around 1.0",
         {{103, 1.0},
          {106, below_one},
          {112, 1.9999999999999998},
          {113, 2.0},
          {105, 4294967297.5},
          {108, -4294967295.5},
          {115, -0.0}},
         nullptr,
         {{5, kLit}, {6, kDark}, {7, kLit}, {8, kDark}, {9, kLit}, {10, kLit}, {11, kDark}}},
        {"korrin",
         "readouts at 1 and below",
         {{45, below_one}, {107, -5.551115123125783e-17}},
         nullptr,
         {{1, "\"360\""}, {3, "\"001\""}}},
        {"korrin",
         "heading wrap: -1e-300 plus one is 1.0",
         {{45, 1.0}, {107, -1e-300}},
         nullptr,
         {{1, "\"001\""}, {3, "\"001\" colour 0x00EBEBEB flags 0x00004002 result 0x3FF0000000000000"}}},
        {"korrin",
         "heading just below 1 after the addition",
         {{45, 360.0}, {107, -1.1102230246251565e-16}},
         nullptr,
         {{1, "\"360\""}, {3, "\"360\""}}},
        {"korrin",
         "readout limits",
         {{45, 999.9999999999999}, {107, 998.9999999999999}},
         nullptr,
         {{1, "\"999\""}, {3, "\"999\""}}},
        {"korrin",
         "readout limits, a fourth digit",
         {{45, 1000.0}, {107, 999.0}},
         nullptr,
         {{1, "\"---\""}, {3, "\"---\""}}},
        {"korrin",
         "the IAS key at exactly 1.0",
         {{103, 1.0}},
         [](Host& h) { click(h, 290, 25); },
         {{-1, "events 65859=1 "}}},
        {"korrin",
         "the IAS key just below 1.0",
         {{103, below_one}},
         [](Host& h) { click(h, 290, 25); },
         {{-1, "events "}}},
        // tesmar: four BCD digits
        {"tesmar",
         "BCD digits",
         {{23, 0x2345}},
         nullptr,
         {{1, "\"123.45\" colour 0x00FFFFFF flags 0x00000006 result 0x40C1A28000000000"}}},
        {"tesmar", "BCD top digits", {{23, 0x9999}}, nullptr, {{1, "\"199.99\""}}},
        {"tesmar", "a digit above 9", {{23, 0x999A}}, nullptr, {{1, "\"---.--\""}}},
        {"tesmar", "the whole word", {{23, 0xFFFFFFFF}}, nullptr, {{1, "result 0x41EFFFFFFFE00000"}}},
        // pavlet: feet = (token 73 - token 2 / 256) * 3.28083 - 3
        {"pavlet",
         "exactly 250 ft",
         {{73, 77.11463257773185}},
         nullptr,
         {{1, "\"    250\" colour 0x00FF0000 flags 0x00000006 result 0x406F400000000000"}}},
        {"pavlet", "one step below 250 ft", {{73, 77.11463257773184}}, nullptr, {{1, "\"    249\" colour 0x000000FF"}}},
        {"pavlet",
         "exactly 2000 ft keeps the previous text",
         {{73, 610.5162413169838}},
         nullptr,
         {{1, "\"     -3\" colour 0x00FF0000 flags 0x00000006 result 0x409F400000000000"}}},
        {"pavlet", "one step above 2000 ft", {{73, 610.516241316984}}, nullptr, {{1, "\"   OFF\""}}},
        {"pavlet", "one step below 2000 ft", {{73, 610.5162413169837}}, nullptr, {{1, "\"   1999\""}}},
        {"pavlet",
         "the ground above the aircraft",
         {{73, 100.0}, {2, 25600.5}},
         nullptr,
         {{1, "\"     -3\" colour 0x000000FF"}}},
        {"pavlet",
         "beyond the double range",
         {{73, 1e308}},
         nullptr,
         {{1, "\"   OFF\" colour 0x00FF0000 flags 0x00000006 result 0x7FF0000000000000"}}},
        {"pavlet",
         "the decision height, token 5 not a multiple of 5",
         {{73, 100.0}, {5, 14.99}},
         [](Host& h) {
             click(h, 10, 10);
             h.update();
         },
         {{1, "\"DH 240\" colour 0x0000FFFF"}}},
        {"pavlet",
         "the decision height ends at a multiple of 5",
         {{73, 100.0}, {5, -1.0}},
         [](Host& h) {
             click(h, 10, 10);
             h.update();
         },
         {{1, "\"    325\""}}},
        // ombrel: token 44 exactly 0.0 or 1.0; the pointer returns token 41 as it is
        {"ombrel",
         "signal 0.0",
         {{44, 0.0}, {41, 2.5}},
         nullptr,
         {{2, "flags 0x40000007 result 0x4004000000000000"}, {3, "result 0x0000000000000000"}}},
        {"ombrel",
         "signal -0.0",
         {{44, -0.0}, {41, -1e-310}},
         nullptr,
         {{2, "flags 0x40000007 result 0x800012688B70E62B"}}},
        {"ombrel",
         "signal 1.0",
         {{44, 1.0}, {41, snan}},
         nullptr,
         {{2, "flags 0x00000007 result 0x7FF8000000000001"}, {3, "result 0xBFF0000000000000"}}},
        {"ombrel",
         "signal just below 1.0",
         {{44, below_one}, {41, -96.0}},
         nullptr,
         {{2, "flags 0x00000007 result 0xC058000000000000"}, {3, "result 0x0000000000000000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + ": " + c.what);
        const auto reference = run(c, 0x027F);
        for (const auto& [element, part] : c.expect) {
            ASSERT_TRUE(reference.count(element)) << element;
            EXPECT_NE(reference.at(element).find(part), std::string::npos)
                << "element " << element << ": " << reference.at(element) << "\n  expected: " << part;
        }
        for (uint16_t cw : kControlWords) EXPECT_EQ(run(c, cw), reference) << std::hex << "control word 0x" << cw;
    }
}

// A host that has exception flags pending when it calls keeps exactly those:
// every callback (several switch the control word) gives the same answers.
TEST(X87, FlagsTheHostHadPendingStayAndTheAnswersDoNotChange) {
    for (const std::string& module : every_module()) {
        SCOPED_TRACE(module);
        auto clean = load(module);
        auto flagged = load(module);
        for (Host* h : {clean.get(), flagged.get()}) {
            h->first_frame();
            h->set(45, 45.5), h->set(107, 269.25), h->set(103, 1.0), h->set(73, 300.0), h->set(41, 3.0),
                h->set(44, 1.0);
            h->set_word(23, 0x2345);
        }
        flagged->cpu().raise_x87_flags(0x21);  // precision and invalid operation
        for (Host* h : {clean.get(), flagged.get()}) h->update(), h->update();
        EXPECT_EQ(seen(*flagged), seen(*clean));
        EXPECT_EQ(flagged->cpu().x87_status_word() & 0x3F, 0x21);
        EXPECT_EQ(clean->cpu().x87_status_word() & 0x3F, 0);
    }
}

// The callback wrappers, on a fixture module whose body divides by the value it
// is given: the emulator flags a division by zero. The wrapper for bodies that
// may raise flags leaves the host exactly the flags it had pending; the other
// one, for bodies that raise none, hands the flag on, so the fixture shows
// that its division did raise it.
TEST(X87, TheWrapperLeavesNoFlagOfTheModulesPending) {
    enum : int { kDropping = 1, kRaisingNothing = 2 };  // elements of the fixture's tree
    const struct Row {
        int element;
        double value;
        uint16_t pending;   // flags the host has pending when it calls
        const char* fault;  // empty: the call keeps the contract
    } rows[] = {
        {kDropping, 4.0, 0, ""},
        {kDropping, 0.0, 0, ""},
        {kDropping, -0.0, 0x21, ""},
        {kDropping, 0.0, 0x04, ""},
        {kDropping, 0.0, 0x3B, ""},
        {kRaisingNothing, 4.0, 0, ""},
        {kRaisingNothing, 0.0, 0, "left x87 exception flags pending: division by zero ("},
        {kRaisingNothing, 0.0, 0x21, "left x87 exception flags pending: division by zero ("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "element " << row.element << ", 1 / " << row.value << ", host flags 0x"
                                          << std::hex << row.pending);
        auto host = Host::load(std::string(FIXTURE_MODULE_DIR) + "/x87_wrapper.gau");
        host->install(0);  // no update: it would divide by the unbound value, 0.0
        host->cpu().raise_x87_flags(row.pending);
        std::string fault;
        double result = 0.0;
        try {
            result = host->call_string_callback(row.element, row.value);
        } catch (const std::exception& e) {
            fault = e.what();
        }
        if (*row.fault) {
            EXPECT_NE(fault.find(row.fault), std::string::npos) << fault;
            continue;
        }
        EXPECT_EQ(fault, "");
        EXPECT_EQ(result, 1.0 / row.value);
        EXPECT_EQ(host->cpu().x87_status_word() & 0x3F, row.pending);
    }
}

// Patched copies whose callbacks no longer switch the control word right: the
// fuzzer, which changes the host's word at every call, finds both.
TEST(X87, TheFuzzerFindsAModuleThatDependsOnTheHostsControlWord) {
    using Bytes = std::vector<uint8_t>;
    struct Row {
        const char* module;
        const char* why;
        Bytes find, patched;  // the first `find` in the file becomes `patched`
        const char* message;
    } rows[] = {
        // fnstcw [esp+..]; fnstsw [esp+..]; fldcw [the module's word] -> the fldcw dropped: the module
        // then computes under whatever word the host left.
        {"pavlet", "computes in the host's precision", {0xDD, 0x7C, 0x24}, {}, "under x87 control word"},
        // fnclex; fldcw [esp+..] -> fnclex; nops: the host gets the module's word back, not its own.
        {"korrin",
         "keeps its own control word",
         {0xDB, 0xE2, 0xD9, 0x6C, 0x24},
         {0xDB, 0xE2, 0x90, 0x90, 0x90, 0x90},
         "changed the x87 control word"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.why);
        Bytes bytes = module_bytes(row.module);
        auto at = std::search(bytes.begin(), bytes.end(), row.find.begin(), row.find.end());
        ASSERT_NE(at, bytes.end());
        if (row.patched.empty()) {
            at += 4;  // past fnstsw [esp+d8]: fldcw [the module's word] (D9 2D and an address) made six nops
            ASSERT_EQ(at[0], 0xD9);
            ASSERT_EQ(at[1], 0x2D);
            std::fill(at, at + 6, 0x90);
        } else {
            std::copy(row.patched.begin(), row.patched.end(), at);
        }
        const auto path = scratch_dir() / (std::string("x87-") + row.module + ".gau");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fuzz::Options options;
        options.calls = 20000;
        options.max_violations = 3;
        const fuzz::Report r = fuzz::fuzz_module(path.string(), options);
        ASSERT_FALSE(r.violations.empty());
        EXPECT_NE(r.violations.front().what.find(row.message), std::string::npos) << r.violations.front().what;
    }
}

}  // namespace
}  // namespace rig::testing
