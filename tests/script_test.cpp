// Scripted runs: the parser's errors with their line numbers, and a small run.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cli/cli.hpp"
#include "gauge_fixture.hpp"
#include "script/script.hpp"

namespace rig {
namespace {

namespace fs = std::filesystem;
using script::Op;
using script::ScriptError;

struct BadScript {
    const char* text;
    int line;
    const char* message;  // part of the message
};

TEST(ScriptParse, ABadLineIsNamedByFileAndLine) {
    const BadScript cases[] = {
        {"load a.gau\nupdate\nclik 60 75\n", 3, "unknown command 'clik'"},
        {"render first\n", 1, "render before any load"},
        {"# nothing loaded yet\n\nset 45=1\n", 3, "set before any load"},
        {"load\n", 1, "load needs a module PATH"},
        {"load a.gau\nclick 60\n", 2, "click needs X and Y"},
        {"load a.gau\nclick 6O 75\n", 2, "X '6O' is not a whole number"},
        {"load a.gau\nclick 60 75 left\n", 2, "EVENT 'left' is not a 32-bit number"},
        {"load a.gau\nset 45=forty\n", 2, "is not a number"},
        {"load a.gau\nset 45\n", 2, "is not TOKEN=VALUE"},
        {"load a.gau\nset\n", 2, "set needs at least one TOKEN=VALUE"},
        {"load a.gau\nrender\n", 2, "render needs a NAME"},
        {"load a.gau\nrender a/b\n", 2, "render name 'a/b'"},
        {"load a.gau\nrender a --scale 17\n", 2, "scale 17 is not 1 to 16"},
        {"load a.gau\nrender a --select\n", 2, "--select needs a value"},
        {"load a.gau\nrender a --zoom 2\n", 2, "not '--zoom'"},
        {"load a.gau\nrender a\nupdate\nrender a\n", 4, "already used on line 2"},
        {"load a.gau\nupdate twice\n", 2, "update takes nothing"},
    };
    for (const BadScript& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            script::parse(c.text, "gallery.txt");
            ADD_FAILURE() << "no error";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.exit_code, 2);
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
            EXPECT_EQ(std::string(e.what()).rfind("gallery.txt:" + std::to_string(c.line) + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(ScriptParse, StepsKeepTheirLinesAndArguments) {
    const auto s = script::parse(
        "# comment\n"
        "load build/modules/korrin.gau   # trailing comment\n"
        "\n"
        "set 45=45 23=0x2345\n"
        "click 60 -2 0x00400000\n"
        "update\n"
        "render lamps-lit --select 4 --scale 3\n",
        "t.txt");
    ASSERT_EQ(s.steps.size(), 5u);
    EXPECT_EQ(s.steps[0].op, Op::Load);
    EXPECT_EQ(s.steps[0].path, "build/modules/korrin.gau");
    EXPECT_EQ(s.steps[0].line, 2);
    EXPECT_EQ(s.steps[1].settings.size(), 2u);
    EXPECT_TRUE(s.steps[1].settings[1].is_word);
    EXPECT_EQ(s.steps[1].settings[1].word, 0x2345u);
    EXPECT_EQ(s.steps[2].x, 60);
    EXPECT_EQ(s.steps[2].y, -2);
    EXPECT_EQ(s.steps[2].event, 0x00400000u);
    EXPECT_EQ(s.steps[3].op, Op::Update);
    EXPECT_EQ(s.steps[4].name, "lamps-lit");
    EXPECT_EQ(s.steps[4].select, 4u);
    EXPECT_EQ(s.steps[4].scale, 3);
    EXPECT_EQ(s.steps[4].line, 7);
}

class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rig-script-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));  // runs in other checkouts may share /tmp
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ScriptRun, WritesOnePictureAFrameAndAContactSheet) {
    const std::string text = "load " + testing::module_path("ombrel") +
                             "\n"
                             "set 41=0 44=1\n"
                             "render centred --scale 2\n"
                             "set 41=40\n"
                             "render down\n";
    std::ostringstream progress;
    const auto r = script::run(script::parse(text, "tiny.txt"), dir_ / "out", progress);
    ASSERT_EQ(r.frames, 2u);
    EXPECT_EQ(r.sheet, dir_ / "out" / "contact-sheet.png");
    for (const auto& f : {dir_ / "out" / "centred.png", dir_ / "out" / "down.png", r.sheet}) EXPECT_GT(fs::file_size(f), 50u) << f;
    EXPECT_NE(progress.str().find("[3/5] render centred --scale 2"), std::string::npos) << progress.str();
    EXPECT_NE(progress.str().find("[5/5] render down"), std::string::npos);
}

TEST_F(ScriptRun, AFaultNamesTheLineAndExitsOneABadLineExitsTwo) {
    fs::create_directories(dir_);
    const fs::path missing = dir_ / "missing.txt", bad = dir_ / "bad.txt";
    std::ofstream(missing) << "# no such module\nload " << (dir_ / "nothing.gau").string() << "\nrender x\n";
    std::ofstream(bad) << "load a.gau\nclik 1 2\n";
    std::ostringstream out, err;
    EXPECT_EQ(cli::run({"run", missing.string(), "-o", (dir_ / "out").string()}, out, err), cli::kModuleFault);
    EXPECT_NE(err.str().find(missing.string() + ":2: "), std::string::npos) << err.str();
    err.str("");
    EXPECT_EQ(cli::run({"run", bad.string(), "-o", (dir_ / "out").string()}, out, err), cli::kUsage);
    EXPECT_NE(err.str().find(bad.string() + ":2: unknown command 'clik'"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace rig
