// Scripted runs: the parser's errors with their line numbers, and a small run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gif_lib.h>

#include "cli/cli.hpp"
#include "common/text.hpp"
#include "gauge_fixture.hpp"
#include "host/layout.hpp"
#include "script/script.hpp"

namespace rig {
namespace {

namespace fs = std::filesystem;
using script::ScriptError;

// One bad script and the error it must give. `message` is searched for inside the error, so a row
// can pin down the telling words and leave the rest of the wording free.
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
        {"load a.gau\nclick 6O 75\n", 2, "X: click coordinate \"6O\" is not a whole number"},
        {"load a.gau\nclick 60 75 left\n", 2, "EVENT: event mask \"left\" is not a whole number"},
        {"load a.gau\nset 45=forty\n", 2, "is not a number"},
        {"load a.gau\nset 45\n", 2, "is not TOKEN=VALUE"},
        {"load a.gau\nset\n", 2, "set needs at least one TOKEN=VALUE"},
        {"load a.gau\nrender\n", 2, "render needs a NAME"},
        {"load a.gau\nrender a/b\n", 2, "render name 'a/b'"},
        {"load a.gau\nrender a --scale 17\n", 2, "--scale: scale 17 is out of range: 1 to 16"},
        {"load a.gau\nrender a --select\n", 2, "--select needs a value"},
        {"load a.gau\nrender a --zoom 2\n", 2, "not '--zoom'"},
        {"load a.gau\nrender a\nupdate\nrender a\n", 4, "already used on line 2"},
        {"load a.gau\nupdate twice\n", 2, "COUNT: frame count \"twice\" is not a whole number"},
        {"load a.gau\nupdate 0\n", 2, "COUNT: frame count 0 is out of range: 1 to 1000000"},
        {"load a.gau\nupdate 2 3\n", 2, "one COUNT of frames at most"},
        {"load a.gau\nuse b.gau\n", 2, "use b.gau: no module was loaded from that path"},
        {"load a.gau\nramp 73 600 0\n", 2, "ramp needs TOKEN FROM TO FRAMES"},
        {"load a.gau\nramp 73 600 zero 5\n", 2, "is not a number"},
        {"load a.gau\nramp 73 600 0 0\n", 2, "FRAMES: frame count 0 is out of range: 1 to"},
        {"load a.gau\nramp 23 0x1800 0x1900 5\n", 2, "holds a packed word"},
        {"load a.gau\nrender a\npicture a\n", 3, "already used on line 2"},
    };
    for (const BadScript& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            script::parse(c.text, "gallery.txt");
            // A script that parses without an error records a failure and lets the loop go on to
            // the remaining rows.
            ADD_FAILURE() << "no error";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.exit_code, 2);
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
            // Searching backwards from position 0 can only match at the start, so this requires
            // what() to begin with the file, the line and a colon.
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
    // This stops the test on a wrong count, since the checks below index straight into the steps.
    ASSERT_EQ(s.steps.size(), 5u);
    EXPECT_EQ(s.steps[0].verb->name, "load");
    EXPECT_EQ(s.steps[0].path, "build/modules/korrin.gau");
    EXPECT_EQ(s.steps[0].line, 2);
    EXPECT_EQ(s.steps[1].settings.size(), 2u);
    // Token 23 takes a packed word, so its value is kept as the integer 0x2345 in `word`. The ramp
    // rows above rely on the same rule to refuse that token.
    EXPECT_TRUE(s.steps[1].settings[1].is_word);
    EXPECT_EQ(s.steps[1].settings[1].word, 0x2345u);
    EXPECT_EQ(s.steps[2].x, 60);
    // A coordinate may be negative: a click outside the gauge is a legal step.
    EXPECT_EQ(s.steps[2].y, -2);
    EXPECT_EQ(s.steps[2].event, 0x00400000u);
    EXPECT_EQ(s.steps[3].verb->name, "update");
    EXPECT_EQ(s.steps[4].name, "lamps-lit");
    EXPECT_EQ(s.steps[4].select, 4u);
    EXPECT_EQ(s.steps[4].scale, 3);
    EXPECT_EQ(s.steps[4].line, 7);
}

// A ramp moves its token one step a frame and ends on its last value; a
// variable set before a gauge is loaded reaches it; every loaded gauge updates.
TEST(ScriptPlayer, ARampReachesItsEndAndEveryLoadedGaugeSeesTheVariables) {
    // The script sets 41 and 44 between the two loads, so the second gauge can only show them if
    // the player hands earlier settings to a gauge loaded later.
    const std::string korrin = testing::module_path("korrin"), ombrel = testing::module_path("ombrel");
    const auto s = script::parse("load " + korrin + "\nset 41=40 44=1\nload " + ombrel + "\nuse " + korrin +
                                     "\nramp 45 10 20 10\nupdate 3\npicture a\nupdate 7\n"
                                     "picture b\nrender c\nuse " +
                                     ombrel + "\npicture d\n",
                                 "ramp.txt");
    // One entry for each picture taken, in script order, whether by `picture` or by `render`.
    std::vector<std::string> seen;
    size_t frames = 0;
    // The three callbacks load a module, take a picture of the gauge in use and observe a finished
    // frame. Here they record what they see instead of writing files.
    script::Player player({[](const std::string& path) { return std::shared_ptr<Host>(Host::load(path)); },
                           [&](const script::Step&, const Host& h) {
                               const ElementState& e =
                                   h.elements()[h.gauge_name() == "korrin" ? 1 : 2];  // course readout; pointer
                               // A string element is recorded by its text and any other element by
                               // its vertical offset, so both gauges fit in one list of strings.
                               seen.push_back(e.kind == layout::kString ? e.text : shortest(e.dy));
                               return std::string();
                           },
                           [&](const std::vector<const Host*>& hosts) {
                               // Both gauges must be in the list on each frame, although `use` has
                               // made only one of them current.
                               EXPECT_EQ(hosts.size(), 2u);
                               ++frames;
                           }});
    for (const script::Step& step : s.steps) player.play(step);
    // The ramp goes from 10 to 20 in 10 frames, one unit a frame: after 3 updates the readout is
    // 013, and after 7 more it is 020. The render that follows keeps 020, because a finished ramp
    // holds its last value. The final entry is the pointer's offset for 41=40, set before that
    // gauge was loaded.
    EXPECT_EQ(seen, (std::vector<std::string>{"013", "020", "020", shortest(40 * (19.0 / 96))}));
    // Updates give 3 + 7 frames and the render one more, making 11. The three `picture` steps add
    // none: they show the frame that is already there.
    EXPECT_EQ(frames, 11u);
    // The count worked out from the parsed script must agree with the number of frames really
    // played.
    EXPECT_EQ(s.frames(), 11u);
}

// Gives each test a folder path of its own, named after the test and the process. The folder
// itself is not created, so a test that writes a script there first has to make it.
class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rig-script-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));  // runs in other checkouts may share /tmp
        // A process id can come round again, so leftovers of an earlier run under the same name
        // are cleared before the test starts.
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
    // Neither the output folder nor its parent exists at this point, so the run has to create
    // both.
    const auto r = script::run(script::parse(text, "tiny.txt"), dir_ / "out", progress);
    ASSERT_EQ(r.frames, 2u);
    EXPECT_EQ(r.sheet, dir_ / "out" / "contact-sheet.png");
    // file_size throws when a file is missing, so this checks that each picture exists as well as
    // that it is more than a stub.
    for (const auto& f : {dir_ / "out" / "centred.png", dir_ / "out" / "down.png", r.sheet})
        EXPECT_GT(fs::file_size(f), 50u) << f;
    // Progress counts steps, not frames: load, set, render, set, render are five, so the first
    // picture is step 3 although it is frame 1.
    EXPECT_NE(progress.str().find("[3/5] render centred --scale 2"), std::string::npos) << progress.str();
    EXPECT_NE(progress.str().find("[5/5] render down"), std::string::npos);
}

// Tells two failures apart: a module that cannot be loaded shows up only when its step plays,
// while a misspelt command is found by the check of the whole script.
TEST_F(ScriptRun, AFaultNamesTheLineAndExitsOneABadLineExitsTwo) {
    fs::create_directories(dir_);
    const fs::path missing = dir_ / "missing.txt", bad = dir_ / "bad.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // run reads it.
    std::ofstream(missing) << "# no such module\nload " << (dir_ / "nothing.gau").string() << "\nrender x\n";
    std::ofstream(bad) << "load a.gau\nclik 1 2\n";
    std::ostringstream out, err;
    EXPECT_EQ(cli::run({"run", missing.string(), "-o", (dir_ / "out").string()}, out, err), cli::kModuleFault);
    EXPECT_NE(err.str().find(missing.string() + ":2: "), std::string::npos) << err.str();
    // Empties the captured errors, so the next search cannot be satisfied by text from the first
    // run.
    err.str("");
    EXPECT_EQ(cli::run({"run", bad.string(), "-o", (dir_ / "out").string()}, out, err), cli::kUsage);
    EXPECT_NE(err.str().find(bad.string() + ":2: unknown command 'clik'"), std::string::npos) << err.str();
}

// The animation holds one picture per distinct frame, each shown as long as its frames last at 18 a second.
TEST_F(ScriptRun, AnAnimationShowsEveryFrameForItsTime) {
    fs::create_directories(dir_);
    const fs::path script = dir_ / "gs.txt", gif = dir_ / "gs.gif";
    std::ofstream(script) << "load " << testing::module_path("ombrel")
                          << "\nset 41=0 44=1\nupdate 3\nset 41=40\nupdate 2\n";
    std::ostringstream out, err;
    // No step takes a picture, so the animation has to be made from the updates themselves.
    ASSERT_EQ(cli::run({"run", script.string(), "-o", (dir_ / "out").string(), "--animation", gif.string()}, out, err),
              cli::kOk)
        << err.str();
    int error = 0;
    GifFileType* f = DGifOpenFileName(gif.c_str(), &error);
    ASSERT_NE(f, nullptr) << GifErrorString(error);
    // Slurping decodes the whole file into memory. The image count and the saved extensions read
    // below are filled in by it.
    ASSERT_EQ(DGifSlurp(f), GIF_OK);
    EXPECT_EQ(f->SWidth, 14);  // 7 x 50 pixels at twice the size
    EXPECT_EQ(f->SHeight, 100);
    // Five frames but two images: the first three look alike, and so do the two after 41 changes.
    ASSERT_EQ(f->ImageCount, 2);
    std::vector<int> delays;
    for (int i = 0; i < f->ImageCount; ++i) {
        GraphicsControlBlock gcb;
        // The delay is a whole number of hundredths of a second, the only unit a GIF has.
        DGifSavedExtensionToGCB(f, i, &gcb);
        delays.push_back(gcb.DelayTime);
    }
    // Each delay is the difference of two rounded end times, so rounding errors do not add up:
    // 16.67 becomes 17, 27.78 becomes 28, and 28 - 17 leaves 11.
    EXPECT_EQ(delays, (std::vector<int>{17, 11}));  // 3 and 2 frames: ends at 300/18 and 500/18 hundredths
    DGifCloseFile(f, &error);
}

// Two frames of the glide slope, for the runs below.
std::string two_frames() {
    // Callers depend on this exact shape: five steps, two of them renders, with "render down" as
    // the last line.
    return "load " + testing::module_path("ombrel") + "\nset 41=0 44=1\nrender centred\nset 41=40\nrender down\n";
}

// `gauge-rig run PATH` plays every frame of two_frames().
void expect_every_frame(const std::string& path, const fs::path& out_dir) {
    std::ostringstream out, err;
    EXPECT_EQ(cli::run({"run", path, "-o", out_dir.string()}, out, err), cli::kOk) << err.str();
    // Standard output holds this one line and nothing else; progress goes to the error stream.
    EXPECT_EQ(out.str(), "wrote 2 frames and " + (out_dir / "contact-sheet.png").string() + "\n") << err.str();
    // Reaching step 5 of 5 shows that no line was lost between the check and the play.
    EXPECT_NE(err.str().find("[5/5] render down"), std::string::npos) << err.str();
    EXPECT_TRUE(fs::exists(out_dir / "down.png"));
}

// A pipe can be read once: what its check read is what is played.
TEST_F(ScriptRun, AScriptFromAPipePlaysEveryFrame) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string text = two_frames();  // well within a pipe's buffer
    // Nobody is reading yet, so a text larger than the pipe's buffer would block here for good.
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    // The descriptor path works because cli::run runs in this same process. The write end is
    // closed first, so the reader meets the end of the script instead of waiting for more.
    expect_every_frame("/dev/fd/" + std::to_string(ends[0]), dir_ / "out");  // as from <(cat script)
    ::close(ends[0]);
}

TEST_F(ScriptRun, AScriptFromAFifoPlaysEveryFrame) {
    fs::create_directories(dir_);
    const std::string fifo = (dir_ / "script").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer gives the script once. It then answers every later open with
    // an empty write end, so that a rig opening the FIFO again reads nothing
    // instead of waiting for ever; its last open pairs with the test's own.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader opens it, so this waits for the rig and
        // then delivers the script.
        std::ofstream(fifo) << two_frames();
        while (!done) ::close(::open(fifo.c_str(), O_WRONLY));
    });
    expect_every_frame(fifo, dir_ / "out");
    done = true;
    // The writer may be blocked in an open that waits for a reader. A non-blocking read open
    // returns at once and releases it. `done` is set beforehand so that the writer then leaves its
    // loop, and this end stays open until the join.
    const int last = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(last);
}

// A script file changed between its check and its play plays nothing.
TEST_F(ScriptRun, AFileChangedSinceItsCheckIsAnErrorAndPlaysNothing) {
    const fs::path file = dir_ / "two.txt", out_dir = dir_ / "out";
    const std::string text = two_frames();
    // The second change swaps the last five characters, "down\n", for "dawn\n": same length and
    // still a valid script, so comparing sizes or checking the syntax again would not notice it.
    const std::pair<const char*, std::string> changes[] = {
        {"a line added", text + "render more\n"},
        {"the same size", text.substr(0, text.size() - 5) + "dawn\n"},
        {"the last line gone", text.substr(0, text.rfind("render down"))},
        {"emptied", ""},
    };
    for (const auto& [what, changed] : changes) {
        SCOPED_TRACE(what);
        // Starting from an empty folder keeps the final check honest: an output folder found there
        // can only come from this case.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(file) << text;
        const script::ScriptFile checked = script::check_file(file.string());
        ASSERT_EQ(checked.steps, 5u);
        std::ofstream(file) << changed;
        std::ostringstream progress;
        try {
            script::run(checked, out_dir, progress);
            ADD_FAILURE() << "played";
        } catch (const ScriptError& e) {
            // The code is 1, not the 2 of a bad script, because the text was valid when it was
            // checked.
            EXPECT_EQ(e.exit_code, 1);
            EXPECT_EQ(std::string(e.what()), file.string() + ": changed since it was checked; nothing was played");
        }
        // Silence and a missing output folder together show that the change was noticed before the
        // first step, not part of the way through.
        EXPECT_EQ(progress.str(), "");
        EXPECT_FALSE(fs::exists(out_dir));
    }
}

// Progress output that calls `act` once, when the first step's line ends.
class AfterFirstStep : public std::streambuf {
public:
    explicit AfterFirstStep(std::function<void()> act) : act_(std::move(act)) {}

protected:
    // No buffer is ever set, so each character written to the stream arrives here. Returning it
    // reports success, and the text itself is dropped.
    int overflow(int c) override {
        // The exchange empties `act_` before calling it, so later newlines find nothing to run.
        if (c == '\n' && act_) std::exchange(act_, nullptr)();
        return c;
    }

private:
    std::function<void()> act_;
};

// A script file changed while it plays: the lines played after the change are
// not the lines checked, and the run says so instead of ending as a success.
TEST_F(ScriptRun, AFileChangedWhileItPlaysIsAnError) {
    const fs::path file = dir_ / "long.txt";
    // Comments between the first steps and the last, more than the reader holds
    // at once, so that the last line is read after the first step has played.
    std::string padding;
    // 4000 lines of 38 characters make 152,000 bytes between the early steps and the last one.
    for (int i = 0; i < 4000; ++i) padding += "# a comment line that only takes room\n";
    const std::string head = "load " + testing::module_path("ombrel") + "\nrender first\n" + padding;
    struct Change {
        const char* what;
        std::string tail;  // replaces "render last\n" at the end
    };
    // The second change keeps the length and the third would normally be a bad line with exit code
    // 2; both must end in the same error as the others.
    const Change changes[] = {
        {"a step added", "render last\nrender more\n"},
        {"the same size", "render lost\n"},
        {"a line that does not pass its check", "rendr last\n"},
        {"the last step gone", ""},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(file) << head << "render last\n";
        const script::ScriptFile checked = script::check_file(file.string());
        ASSERT_EQ(checked.steps, 3u);
        AfterFirstStep hook([&] {
            // Cutting and appending in place keeps the same file under the reader's open handle,
            // and leaves the bytes before the last line as they were. Replacing the file would
            // leave the reader with the old text.
            fs::resize_file(file, head.size());
            std::ofstream(file, std::ios::app) << c.tail;
        });
        std::ostream progress(&hook);
        try {
            script::run(checked, dir_ / "out", progress);
            ADD_FAILURE() << "no error";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.exit_code, 1);
            EXPECT_EQ(std::string(e.what()), file.string() +
                                                 ": changed while it played; the frames written may not be the ones "
                                                 "it asks for");
        }
        // The added step was not in the checked script, so its picture must not appear even though
        // its line is in the file.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "more.png"));
    }
}

}  // namespace
}  // namespace rig
