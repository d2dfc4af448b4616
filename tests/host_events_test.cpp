// The simulator's side of the events the gauges send: a click, the event it
// sends, and the variable the simulator changes, which the gauge shows on a
// later update.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gauge_fixture.hpp"
#include "host/account.hpp"
#include "host/events.hpp"
#include "script/script.hpp"
#include "common/text.hpp"

namespace rig {
namespace {

using testing::load;
using testing::module_path;

// Clicks at (x, y) and lets the simulator act on every event sent; returns what it did with each.
std::vector<account::EventAccount> click_and_act(Host& host, int x, int y) {
    return account::click(host, x, y).events;
}

TEST(HostEvents, TheAutopilotKeysSwitchTheModeTheirLampShows) {
    struct Row {
        int x, y;
        uint32_t token;
        double before, after;
    } rows[] = {
        {60, 75, 103, 0.0, 1.0},                              // AP key: off -> on
        {60, 75, 103, 1.0, 0.0},                              // on -> off
        {60, 75, 103, 1.5, 0.0},                              // the lamp shows 1.5 as on
        {60, 75, 103, 2.0, 1.0},                              // and 2.0 as off
        {60, 75, 103, NAN, 1.0},   {60, 100, 106, 0.0, 1.0},  // HDG
        {105, 75, 112, 0.0, 1.0},                             // APR
        {105, 100, 113, 1.0, 0.0},                            // BC
        {150, 75, 105, 0.0, 1.0},                             // NAV
        {150, 100, 108, 0.0, 1.0},                            // ALT
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "token " << r.token << " from " << r.before);
        auto host = load("korrin");
        host->set(r.token, r.before);
        host->first_frame();
        const auto outcomes = click_and_act(*host, r.x, r.y);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].outcome.token, r.token);
        EXPECT_EQ(host->get(r.token), r.after);
    }
}

TEST(HostEvents, TheApKeyLightsItsLampOnTheNextUpdateAndTheIasKeyThenSends) {
    auto host = load("korrin");
    host->first_frame();
    const int ap_lamp = 5, ias_lamp = 11;
    EXPECT_EQ(host->elements()[ap_lamp].result, -1.0);
    click_and_act(*host, 60, 75);
    EXPECT_EQ(host->elements()[ap_lamp].result, -1.0) << "nothing changes before the gauge's next update";
    host->update();
    EXPECT_EQ(host->elements()[ap_lamp].result, 0.0);
    // The IAS key sends only while the autopilot is on, exactly 1.0; the simulator then switches IAS.
    const auto outcomes = click_and_act(*host, 298, 29);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].text(), "event 65859 (IAS key) value 1 from the module: token 115 0 -> 1");
    host->update();
    EXPECT_EQ(host->elements()[ias_lamp].result, 0.0);
}

TEST(HostEvents, CourseAndHeadingHalvesStepTheirValueAroundTheCircle) {
    struct Row {
        int x, y;
        uint32_t token;
        double before, after;
    } rows[] = {
        {90, 20, 45, 45.0, 46.0}, {50, 20, 45, 45.0, 44.0},   {90, 20, 45, 359.0, 0.0},   {50, 20, 45, 0.0, 359.0},
        {50, 20, 45, 0.5, 359.5}, {160, 20, 107, 10.0, 11.0}, {120, 20, 107, 0.0, 359.0}, {120, 20, 107, 720.0, 359.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "click (" << r.x << ", " << r.y << ") from " << r.before);
        auto host = load("korrin");
        host->set(r.token, r.before);
        host->first_frame();
        click_and_act(*host, r.x, r.y);
        EXPECT_EQ(host->get(r.token), r.after);
    }
}

TEST(HostEvents, TheComAreasStepTheDigitsBeforeAndAfterThePointEachPairOnItsOwn) {
    struct Row {
        int x;
        uint32_t before, after;
    } rows[] = {
        {40, 0x2345, 0x2445},                           // whole MHz up
        {10, 0x2345, 0x2245},                           // down
        {40, 0x9945, 0x0045},                           // 199 wraps to 100, the fraction stays
        {10, 0x0045, 0x9945},  {100, 0x2345, 0x2350},   // fraction up by 0.05
        {100, 0x2395, 0x2300},                          // wraps without carrying into the whole MHz
        {80, 0x2300, 0x2395},  {40, 0x12345, 0x12445},  // bits above 15 are kept
        {40, 0x2A45, 0x3145},                           // a digit above 9 counts at its face value: 2*10+10+1 = 31
        {65, 0x2345, 0x2345},                           // between the pairs: no area, no event
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "click at x " << r.x << " on " << hex(r.before));
        auto host = load("tesmar");
        host->set_word(23, r.before);
        host->first_frame();
        click_and_act(*host, r.x, 20);
        EXPECT_EQ(host->get_word(23), r.after);
    }
}

TEST(HostEvents, EventsWhoseEffectIsUnknownChangeNothing) {
    // The IAS row, the wheel and the bottom row change values no gauge here shows.
    for (const auto [x, y] : {std::pair{268, 27}, {325, 27}, {217, 28}, {217, 100}, {315, 97}, {268, 97}}) {
        SCOPED_TRACE(::testing::Message() << "click (" << x << ", " << y << ")");
        auto host = load("korrin");
        host->first_frame();
        const auto outcomes = click_and_act(*host, x, y);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].outcome.changed);
        EXPECT_NE(outcomes[0].text().find("not modelled; nothing changes"), std::string::npos);
        for (uint32_t token : {1u, 45u, 103u, 105u, 106u, 107u, 108u, 112u, 113u, 115u})
            EXPECT_EQ(host->get(token), 0.0);
    }
    auto host = load("tesmar");
    const SentEvent unknown{12345, 1, true};
    EXPECT_EQ((account::EventAccount{unknown, host_events::apply(*host, unknown)}.text()),
              "event 12345 value 1 from the host: not an event of these gauges; nothing changes");
}

TEST(HostEvents, FrequencyDigitsReadAndWrite) {
    EXPECT_EQ(host_events::frequency_text(0x2345), "123.45");
    EXPECT_EQ(host_events::frequency_text(0), "100.00");
    EXPECT_EQ(host_events::frequency_text(0x2A45), std::nullopt);
    EXPECT_EQ(host_events::frequency_text(0x12345), std::nullopt);
    EXPECT_EQ(host_events::frequency_word("123.45"), 0x2345u);
    EXPECT_EQ(host_events::frequency_word("199.99"), 0x9999u);
    for (const char* bad : {"", "23.45", "223.45", "123,45", "12a.45", "123.456", "123.4"})
        EXPECT_EQ(host_events::frequency_word(bad), std::nullopt) << bad;
}

TEST(HostEvents, AScriptedClickOnTheApKeyLightsTheLampOnTheNextFrame) {
    namespace fs = std::filesystem;
    const fs::path dir = testing::scratch_dir() / "host-events-script";
    fs::remove_all(dir);
    const std::string text =
        "load " + module_path("korrin") + "\nrender before\nclick 60 75\nrender after\nclick 60 75\nrender again\n";
    std::ostringstream progress;
    script::run(script::parse(text, "ap.txt"), dir, progress);
    auto bytes = [&](const char* name) {
        std::ifstream f(dir / (std::string(name) + ".png"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    EXPECT_NE(bytes("before"), bytes("after"));
    EXPECT_EQ(bytes("before"), bytes("again"));
    EXPECT_NE(progress.str().find("event 65580 (AP key) value 1 from the module: token 103 0 -> 1"), std::string::npos) << progress.str();
    EXPECT_NE(progress.str().find("event 65580 (AP key) value 1 from the module: token 103 1 -> 0"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace rig
