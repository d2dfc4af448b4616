// --json on inspect, frame, click and run: one document a program can parse,
// with the same facts as the text output.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

using nlohmann::json;

// Fixture shared by the tests in this file. The streams are members, so a test can still read
// `err` after `run` returns; they hold the output of the latest `run` alone.
struct JsonOutput : ::testing::Test {
    std::ostringstream out, err;
    // Runs the command; its standard output must be one JSON document.
    json run(std::vector<std::string> args, int expected_code = cli::kOk) {
        // Tests call `run` several times. Without this reset a second document would follow the
        // first in `out`, and parsing would fail on the extra text.
        out.str("");
        err.str("");
        args.push_back("--json");
        EXPECT_EQ(cli::run(args, out, err), expected_code) << err.str();
        // Declared outside the macro so it outlives the parse. If parsing throws, `j` stays null,
        // the failure is recorded and the caller gets that null value.
        json j;
        EXPECT_NO_THROW(j = json::parse(out.str())) << out.str();
        return j;
    }
};

TEST_F(JsonOutput, FrameCarriesElementsTextsCallsAndVariables) {
    // The packed word carries the digits 2345 with the leading 1 implied, so the text expected
    // below is 123.45.
    const json tesmar = run({"frame", module_path("tesmar"), "--set", "23=0x2345"});
    EXPECT_EQ(tesmar["gauge"], "tesmar");
    // Must be fatal: indexing a const json array past its end is undefined behaviour.
    ASSERT_EQ(tesmar["elements"].size(), 2u);
    EXPECT_EQ(tesmar["elements"][1]["kind"], "string");
    EXPECT_EQ(tesmar["elements"][1]["text"], "123.45");
    EXPECT_EQ(tesmar["elements"][0]["parent"], -1);  // an index, -1 for a root
    EXPECT_EQ(tesmar["elements"][1]["parent"], 0);
    EXPECT_EQ(tesmar["elements"][1]["highlights"].size(), 2u);
    std::vector<std::string> services;
    for (const json& c : tesmar["calls"]) services.push_back(c["service"]);
    // Compared as a whole vector, so an extra call, a missing one or a changed order fails.
    EXPECT_EQ(services, (std::vector<std::string>{"host_elements_install", "host_mouse_install", "host_mouse_register",
                                                  "host_elements_initialize", "host_elements_update"}));

    // A value JSON cannot hold as a number is named, not lost.
    const json ombrel = run({"frame", module_path("ombrel"), "--set", "41=nan", "--set", "44=1"});
    EXPECT_EQ(ombrel["elements"][2]["kind"], "slider");
    // nlohmann::json writes a NaN number as null, so the text "nan" is what keeps this value apart
    // from an absent one.
    EXPECT_EQ(ombrel["elements"][2]["amount"]["y"], "nan");
    // Two tokens were set but one entry is expected: the list is not an echo of the `--set`
    // options.
    ASSERT_EQ(ombrel["variables"].size(), 1u);
    EXPECT_TRUE(ombrel["variables"][0].contains("token"));
}

TEST_F(JsonOutput, ClickCarriesRegionActionEventsAndTheCallsItCaused) {
    // Here the region has no action and the host sends the event itself. It shows up under
    // `events`, while `calls` stays empty because the module called no service.
    const json by_host = run({"click", module_path("tesmar"), "100", "20"});
    EXPECT_EQ(by_host["region"]["kind"], "action region");
    EXPECT_TRUE(by_host["action"].is_null());
    ASSERT_EQ(by_host["events"].size(), 1u);
    EXPECT_EQ(by_host["events"][0]["event_id"], 65639);
    EXPECT_EQ(by_host["events"][0]["sent_by"], "host");
    EXPECT_TRUE(by_host["calls"].empty());

    // The opposite case: the module's action sends the event through a host service, so the same
    // id, 65662, must appear both in `events` and as the first argument in `calls`.
    const json by_action = run({"click", module_path("korrin"), "50", "20"});
    EXPECT_EQ(by_action["action"]["result"], 1);
    ASSERT_EQ(by_action["events"].size(), 1u);
    EXPECT_EQ(by_action["events"][0]["event_id"], 65662);
    EXPECT_EQ(by_action["events"][0]["sent_by"], "module");
    ASSERT_EQ(by_action["calls"].size(), 1u);
    EXPECT_EQ(by_action["calls"][0]["service"], "host_send_event");
    EXPECT_EQ(by_action["calls"][0]["args"], json::array({65662, 1}));

    // What the simulator did with the event, as the text line says it.
    EXPECT_EQ(by_action["events"][0]["change"], (json{{"token", 45}, {"before", "0"}, {"after", "359"}}));
    EXPECT_NE(by_action["text"].get<std::string>().find(by_action["events"][0]["text"].get<std::string>()),
              std::string::npos);

    // A point outside the regions is a normal answer, not an error: `run` still expects exit code
    // 0 and a full document.
    const json nothing = run({"click", module_path("tesmar"), "65", "20"});
    EXPECT_TRUE(nothing["region"].is_null());
    EXPECT_TRUE(nothing["events"].empty());
}

// Every address comes with its offset into the image: with the absolute
// addresses taken out, a document is the same at any load base.
TEST_F(JsonOutput, AddressesCarryImageOffsetsSoDocumentsAgreeAcrossLoadBases) {
    // Drops each absolute address that has an image offset beside it; counts the offsets.
    std::function<int(json&)> strip = [&](json& j) {
        int offsets = 0;
        if (j.is_object()) {
            // Names are gathered first and erased after the loop, since erasing during iteration
            // would invalidate `it`. A key "rva" marks "address" for removal; a key "x_rva" loses
            // its last four characters and marks "x".
            std::vector<std::string> absolute;
            for (auto it = j.begin(); it != j.end(); ++it) {
                const std::string& key = it.key();
                if (key == "rva") absolute.push_back("address");
                if (key.size() > 4 && key.ends_with("_rva")) absolute.push_back(key.substr(0, key.size() - 4));
                // A null offset is not counted, though its absolute partner is still dropped.
                if ((key == "rva" || key.ends_with("_rva")) && !it->is_null()) ++offsets;
            }
            // Erasing a key that the object does not have does nothing, so an offset may stand
            // without a partner.
            for (const std::string& key : absolute) j.erase(key);
        }
        // Objects and arrays are descended into; scalars end the recursion. An object's own
        // addresses are already gone by now, so the loop visits just what remains.
        if (j.is_structured())
            for (json& child : j) offsets += strip(child);
        return offsets;
    };
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"inspect", module_path("korrin")},
          std::vector<std::string>{"frame", module_path("pavlet")},
          std::vector<std::string>{"click", module_path("korrin"), "60", "75"}}) {
        SCOPED_TRACE(command[0]);
        json at_default = run(command);
        std::vector<std::string> moved = command;
        moved.insert(moved.end(), {"--base", "0x30000000"});
        json at_moved = run(moved);
        // Shows that the load base really changes the document; otherwise the equality at the end
        // would prove nothing.
        ASSERT_NE(at_default, at_moved);
        // The image's base has no offset beside it, so `strip` would leave it in and the documents
        // would differ.
        if (command[0] == "inspect") {
            at_default["image"].erase("base");
            at_moved["image"].erase("base");
        }
        const int offsets = strip(at_default);
        // A lower bound, so that a document without offsets cannot pass by having nothing to
        // strip.
        EXPECT_GE(offsets, 3);
        // This call also edits `at_moved` in place, so it has to run before the final comparison.
        EXPECT_EQ(strip(at_moved), offsets);
        EXPECT_EQ(at_default, at_moved);
    }
}

TEST_F(JsonOutput, InspectCarriesRecordsAndChecksForEveryModule) {
    // Module file name to gauge name. They differ for two modules, which tests both halves of the
    // panel line: pavlet gives "gauge00=pavlet!Quillon, 0, 0".
    const std::map<std::string, std::string> gauges = {
        {"korrin", "korrin"}, {"tesmar", "tesmar"}, {"pavlet", "Quillon"}, {"ombrel", "VESKAR"}};
    for (const auto& [module, gauge] : gauges) {
        SCOPED_TRACE(module);
        const json j = run({"inspect", module_path(module)});
        EXPECT_TRUE(j["loaded"]);
        EXPECT_TRUE(j["ok"]);
        EXPECT_TRUE(j["problems"].empty());
        EXPECT_EQ(j["gauge"], gauge);
        EXPECT_EQ(j["panel_lines"][0], "gauge00=" + module + "!" + gauge + ", 0, 0");
        EXPECT_EQ(j["records"]["linkage"]["module_id"], 0x13);
        EXPECT_EQ(j["records"]["gauge_header"]["header_version"], 0x262);
        EXPECT_EQ(j["image"]["exports"].size(), 2u);
        EXPECT_FALSE(j["elements"].empty());
        EXPECT_FALSE(j["regions"].empty());
    }
}

// The lines printed under `heading` in a text report, two spaces in, up to the next heading.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    // The newline in the search makes the heading match at the start of a line. If it is missing,
    // `find` returns npos, which `substr` would reject by throwing; clamping to the size gives an
    // empty text and so an empty result.
    std::istringstream in(text.substr(std::min(text.find("\n" + heading), text.size())));
    std::vector<std::string> lines;
    std::string line;
    // The text starts at the newline before the heading, so the first line read is empty.
    std::getline(in, line);
    std::getline(in, line);  // the heading
    while (std::getline(in, line) && line.rfind("  ", 0) == 0) lines.push_back(line.substr(2));
    return lines;
}

// Panel lines and the load verdict: the document and the text report come from
// the same values, so a program never has to read the text.
TEST_F(JsonOutput, InspectGivesThePanelLinesAndLoadVerdictTheTextPrints) {
    for (const std::string& module : every_module()) {
        SCOPED_TRACE(module);
        std::ostringstream text, text_err;
        ASSERT_EQ(cli::run({"inspect", module_path(module)}, text, text_err), cli::kOk) << text_err.str();
        const std::vector<std::string> printed = section(text.str(), "Panel configuration line");
        ASSERT_EQ(printed.size(), 2u) << text.str() << "every shipped gauge suggests a width";
        const json j = run({"inspect", module_path(module)});
        EXPECT_EQ(j["panel_lines"], json(printed));
        EXPECT_EQ(j["loads"], json({{"windows_9x", true}, {"reasons", json::array()}}));
    }

    // A module Windows 95/98 would refuse: the verdict says no and why, as the text does.
    struct Row {
        const char* what;
        // In a PE32 optional header the data directories start at 96 and take 8 bytes each, so 96
        // + 9 * 8 = 168 is the address word of entry 9, the TLS directory.
        uint32_t optional_header_offset;  // of the 32-bit word changed
        // Written as four little-endian bytes: 5 at offset 48 sets the 16-bit major subsystem
        // version to 5 and the minor one after it to 0, hence 5.0.
        uint32_t value;
        const char* reason;
    } rows[] = {
        {"subsystem version 5.0", 48, 5, "subsystem and OS versions must be 4.x (Windows 95/98 refuse 5.0 and later)"},
        {"a TLS directory", 96 + 9 * 8, 0x1000, "static TLS breaks on Windows 95"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh copy for each row, so the changes do not add up and one reason is expected at a
        // time.
        std::vector<uint8_t> bytes = module_bytes("ombrel");
        uint32_t pe = 0;
        std::memcpy(&pe, &bytes.at(0x3C), 4);
        // The word at 0x3C locates the PE signature; 24 skips its 4 bytes and the 20-byte file
        // header to reach the optional header.
        std::memcpy(&bytes.at(pe + 24 + row.optional_header_offset), &row.value, 4);
        const std::string path = scratch_path("json-era.gau");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the command opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::ostringstream text, text_err;
        EXPECT_EQ(cli::run({"inspect", path}, text, text_err), cli::kModuleFault);
        // `section` strips two spaces, so the two left before the mark mean the report indents
        // this line by four.
        EXPECT_EQ(section(text.str(), "Would Windows 95/98 and the simulator load it:"),
                  std::vector<std::string>{std::string("  ! ") + row.reason});
        const json j = run({"inspect", path}, cli::kModuleFault);
        EXPECT_EQ(j["loads"], json({{"windows_9x", false}, {"reasons", {row.reason}}}));
        EXPECT_EQ(j["problems"], json({row.reason}));
    }
}

TEST_F(JsonOutput, InspectOfAFileThatIsNoModuleIsStillADocument) {
    const std::string junk = scratch_path("json-junk.gau");
    // Fourteen bytes: the MZ mark is there, but the file ends before the header field at 0x3C.
    std::ofstream(junk, std::ios::binary) << "MZ and no more";
    const json j = run({"inspect", junk}, cli::kModuleFault);
    EXPECT_FALSE(j["loaded"]);
    EXPECT_FALSE(j["ok"]);
    ASSERT_EQ(j["problems"].size(), 1u);
    EXPECT_NE(err.str().find("cannot be used as a gauge module"), std::string::npos) << err.str();
}

// A token no gauge reads is warned about once per check, whether set (twice
// here) or ramped.
TEST_F(JsonOutput, RunWarnsOnceForEachUnreadTokenSetOrRamped) {
    const std::string script = scratch_path("json-unread.txt");
    // Three statements use unread tokens, but 999 is set twice, so two warnings are expected. They
    // are checked with 998 first although the script sets 999 first: the order is not the
    // script's.
    std::ofstream(script) << "load " << module_path("korrin") << "\nset 999=1\nset 999=2\nramp 998 0 10 3\nupdate\n";
    const json j = run({"run", script, "-o", scratch_path("json-unread")});
    ASSERT_EQ(j["warnings"].size(), 2u) << j;
    EXPECT_NE(j["warnings"][0].get<std::string>().find("reads no variable 998"), std::string::npos) << j;
    EXPECT_NE(j["warnings"][1].get<std::string>().find("reads no variable 999"), std::string::npos) << j;
}

// run: the pictures with the lines they came from, the contact sheet, the
// animation, how far the run got and its warnings; progress stays on standard error.
TEST_F(JsonOutput, RunSummarisesWhatItWrote) {
    const std::string dir = scratch_path("json-run"), gif = scratch_path("json-run.gif");
    const std::string script = scratch_path("json-run.txt");
    std::ofstream(script) << "load " << module_path("tesmar") << "\nset 23=0x2345 999=1\nrender a\n"
                          << "# the same frame, larger\npicture b --scale 2\n";
    json j = run({"run", script, "-o", dir, "--animation", gif});
    ASSERT_EQ(j["warnings"].size(), 1u) << j;
    EXPECT_NE(j["warnings"][0].get<std::string>().find("reads no variable 999"), std::string::npos) << j;
    // The warning was checked by a fragment above; removing it lets the rest be compared exactly,
    // where an unexpected key also fails.
    j.erase("warnings");
    const json picture_a = {{"name", "a"}, {"file", dir + "/a.png"}, {"line", 3}, {"step", "render a"}};
    const json picture_b = {{"name", "b"}, {"file", dir + "/b.png"}, {"line", 5}, {"step", "picture b --scale 2"}};
    EXPECT_EQ(j, json({{"script", script},
                       {"folder", dir},
                       {"frames", 2},
                       {"pictures", {picture_a, picture_b}},
                       {"sheet", dir + "/contact-sheet.png"},
                       {"animation", gif},
                       {"steps", 4},
                       {"steps_done", 4},
                       {"stopped_by", nullptr},
                       {"kept_earlier_run", false}}));
    for (const std::string file : {dir + "/a.png", dir + "/b.png", dir + "/contact-sheet.png", gif})
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    EXPECT_NE(err.str().find("[4/4] picture b --scale 2"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace rig::testing
