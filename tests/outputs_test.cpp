// Where the rig's outputs go, tried with the shipped gauge-rig: -o onto links,
// FIFOs, devices and standard output; a run's folder replaced as one unit,
// also when the run is interrupted or killed; scripts from standard input;
// module paths that are not module files; input echoed in messages.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/cli.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "gauge_fixture.hpp"
#include "script/script.hpp"

namespace rig::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0 && bytes.size() > 50; }

// Every name in `dir`, hidden ones included, so that a leftover shows.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// gauge-rig started as a user starts it: standard input from `input` (a
// file), standard output and error into files of the scratch folder; with
// `max_file_size`, no file it writes may grow beyond that many bytes.
class Rig {
public:
    Rig(const std::vector<std::string>& args, const fs::path& scratch, const fs::path& input = "/dev/null",
        rlim_t max_file_size = RLIM_INFINITY)
        : out_path_(scratch / "rig.out"), err_path_(scratch / "rig.err") {
        std::vector<std::string> words{GAUGE_RIG};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {  // only async-signal-safe calls from here to exec
            dup2(in, 0), dup2(out, 1), dup2(err, 2);
            if (max_file_size != RLIM_INFINITY) {
                const struct rlimit limit { max_file_size, max_file_size };
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_IGN);  // a write past it fails with EFBIG instead
            }
            execv(GAUGE_RIG, argv.data());
            _exit(127);
        }
        close(in), close(out), close(err);
    }
    ~Rig() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    fs::path out_path_, err_path_;
};

struct Outputs : ::testing::Test {
    fs::path dir = fs::path(::testing::TempDir()) /
                   ("rig-outputs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                    "-" + std::to_string(getpid()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The glide slope rendered, as the rig writes it to a plain file.
    std::string reference_png() {
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"render", module_path("ombrel"), "-o", (dir / "reference.png").string()}, out, err), 0)
            << err.str();
        return read_file(dir / "reference.png");
    }
    // A script file in the scratch folder.
    fs::path script(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
};

// ---- -o onto what is already there -------------------------------------------------------------

TEST_F(Outputs, ASymbolicLinkWritesTheFileItPointsToAndStays) {
    const std::string png = reference_png();
    fs::create_directories(dir / "pictures");
    struct Row {
        const char* what;
        fs::path link, to, written;
    } rows[] = {
        {"to a file", dir / "link.png", "pictures/old.png", dir / "pictures" / "old.png"},
        {"to nothing yet", dir / "dangling.png", dir / "pictures" / "new.png", dir / "pictures" / "new.png"},
        {"to a link", dir / "twice.png", "link.png", dir / "pictures" / "old.png"},
    };
    std::ofstream(dir / "pictures" / "old.png") << "an older picture";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::create_symlink(row.to, row.link);
        std::ostringstream out, err;
        ASSERT_EQ(cli::run({"render", module_path("ombrel"), "-o", row.link.string()}, out, err), 0) << err.str();
        EXPECT_TRUE(fs::is_symlink(row.link));
        EXPECT_EQ(fs::read_symlink(row.link), row.to);
        EXPECT_EQ(read_file(row.written), png);
        std::ofstream(row.written) << "an older picture";
    }
    EXPECT_EQ(names_in(dir / "pictures"), (std::set<std::string>{"new.png", "old.png"}));
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"dangling.png", "link.png", "pictures", "reference.png", "twice.png"}));
}

TEST_F(Outputs, AFifoTakesThePictureAsAStreamAndStaysAFifo) {
    const std::string png = reference_png();
    const fs::path fifo = dir / "picture.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string read_back;
    std::thread reader([&] { read_back = read_file(fifo); });
    std::ostringstream out, err;
    EXPECT_EQ(cli::run({"render", module_path("ombrel"), "-o", fifo.string()}, out, err), 0) << err.str();
    reader.join();
    EXPECT_EQ(read_back, png);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"picture.png", "reference.png"}));
}

TEST_F(Outputs, ADeviceTakesThePictureAndStaysADevice) {
    const fs::path null = dir / "null";
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod: " << std::strerror(errno);
    const int probe = open(null.c_str(), O_WRONLY);  // a scratch folder on a nodev mount
    if (probe < 0) GTEST_SKIP() << "open a device node here: " << std::strerror(errno);
    close(probe);
    std::ostringstream out, err;
    EXPECT_EQ(cli::run({"render", module_path("ombrel"), "-o", null.string()}, out, err), 0) << err.str();
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"null"});
}

TEST_F(Outputs, DashIsStandardOutputAndHoldsOnlyThePicture) {
    const std::string png = reference_png();
    Rig rig({"render", module_path("ombrel"), "-o", "-"}, dir);
    EXPECT_EQ(rig.wait(), 0) << rig.err();
    EXPECT_EQ(rig.out(), png);
    EXPECT_EQ(rig.err(), "");
    EXPECT_FALSE(fs::exists("-"));
}

// ---- run: its folder as one unit ----------------------------------------------------------------

// A script of `frames` glide slope pictures named PREFIX-1 ..., with `updates`
// plain updates after each, so that a run takes a while.
std::string frames_script(const std::string& prefix, int frames, int updates = 0) {
    std::string text = "load " + module_path("ombrel") + "\nset 44=1\n";
    for (int i = 1; i <= frames; ++i) {
        text += "set 41=" + std::to_string(i % 60 - 30) + "\nrender " + prefix + "-" + std::to_string(i) + "\n";
        for (int u = 0; u < updates; ++u) text += "update\n";
    }
    return text;
}

// What a finished run of frames_script(prefix, frames) leaves in its folder.
std::set<std::string> run_of(const std::string& prefix, int frames) {
    std::set<std::string> names{"contact-sheet.png", std::string(OutputFolder::kListName)};
    for (int i = 1; i <= frames; ++i) names.insert(prefix + "-" + std::to_string(i) + ".png");
    return names;
}

TEST_F(Outputs, ARunReplacesItsFolderWholeAndRefusesAFolderItDidNotWrite) {
    const fs::path out_dir = dir / "out";
    std::ostringstream out, err;
    fs::create_directories(out_dir);  // empty: taken
    ASSERT_EQ(cli::run({"run", script("a.txt", frames_script("a", 3)).string(), "-o", out_dir.string()}, out, err), 0)
        << err.str();
    EXPECT_EQ(names_in(out_dir), run_of("a", 3));
    ASSERT_EQ(cli::run({"run", script("b.txt", frames_script("b", 2)).string(), "-o", out_dir.string()}, out, err), 0)
        << err.str();
    EXPECT_EQ(names_in(out_dir), run_of("b", 2)) << "no frame of the run before";
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt", "out"}));

    // A file nobody's run wrote: the folder is not the rig's to replace.
    std::ofstream(out_dir / "notes.txt") << "mine";
    err.str("");
    EXPECT_EQ(cli::run({"run", (dir / "a.txt").string(), "-o", out_dir.string()}, out, err), cli::kModuleFault);
    EXPECT_NE(err.str().find("cannot write " + out_dir.string() + ": it holds \"notes.txt\", which no run wrote"),
              std::string::npos)
        << err.str();
    std::set<std::string> expected = run_of("b", 2);
    expected.insert("notes.txt");
    EXPECT_EQ(names_in(out_dir), expected);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt", "out"}));

    // Without its list, even a run's own pictures and contact sheet are no run's: nothing says so.
    fs::remove(out_dir / "notes.txt");
    fs::remove(out_dir / OutputFolder::kListName);
    err.str("");
    EXPECT_EQ(cli::run({"run", (dir / "a.txt").string(), "-o", out_dir.string()}, out, err), cli::kModuleFault);
    EXPECT_NE(err.str().find("which no run wrote"), std::string::npos) << err.str();
    expected = run_of("b", 2);
    expected.erase(std::string(OutputFolder::kListName));
    EXPECT_EQ(names_in(out_dir), expected);
}

// Every file of `dir` with its bytes, hidden ones included.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// A user's own folder of pictures, with no list of a run's files in it: no run
// wrote it, whatever its files are called, so run refuses it and leaves every
// byte, contact-sheet.png or not; nothing is left beside it either.
TEST_F(Outputs, AUsersFolderOfPicturesIsRefusedAndLeftAsItWas) {
    const std::string picture = reference_png();
    const fs::path frames = script("frames.txt", frames_script("a", 2));
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const std::vector<std::vector<std::string>> folders = {
        {"holiday.png"},
        {"holiday.png", "beach.png"},
        {"holiday.png", "contact-sheet.png"},
        {"a-1.png", "a-2.png", "contact-sheet.png"},  // even named as this run names its frames
    };
    for (const auto& names : folders) {
        SCOPED_TRACE(::testing::PrintToString(names));
        const fs::path mine = dir / "mine";
        fs::remove_all(mine);
        fs::create_directories(mine);
        for (const std::string& name : names) std::ofstream(mine / name, std::ios::binary) << picture << name;
        const auto before = contents_of(mine);
        const auto beside = names_in(dir);
        Rig rig({"run", frames.string(), "-o", mine.string()}, logs);
        EXPECT_EQ(rig.wait(), cli::kModuleFault);
        EXPECT_NE(rig.err().find("cannot write " + mine.string() + ": it holds "), std::string::npos) << rig.err();
        EXPECT_TRUE(contents_of(mine) == before) << "the folder now holds " << ::testing::PrintToString(names_in(mine));
        EXPECT_EQ(names_in(dir), beside);
    }
}

// A run that faults keeps the complete run before it whole: its own frames
// go beside, named as partial, and a run that faults again replaces those.
TEST_F(Outputs, ARunThatFaultsKeepsTheRunBeforeItAndNamesTheLine) {
    const fs::path out_dir = dir / "out", partial = dir / "out.partial";
    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"run", script("a.txt", frames_script("a", 3)).string(), "-o", out_dir.string()}, out, err), 0);
    for (const int frames : {2, 1}) {
        SCOPED_TRACE(frames);
        const fs::path faulty =
            script("faulty.txt", frames_script("b", frames) + "load " + (dir / "missing.gau").string() + "\n");
        err.str("");
        EXPECT_EQ(cli::run({"run", faulty.string(), "-o", out_dir.string()}, out, err), cli::kModuleFault);
        EXPECT_NE(err.str().find(faulty.string() + ":" + std::to_string(3 + 2 * frames) + ": "), std::string::npos)
            << err.str();
        EXPECT_NE(err.str().find("its folder keeps its earlier complete run; the " + std::to_string(frames) + " frame" +
                                 (frames == 1 ? "" : "s") + " done and their contact sheet are in " + partial.string()),
                  std::string::npos)
            << err.str();
        EXPECT_EQ(names_in(out_dir), run_of("a", 3));
        EXPECT_EQ(names_in(partial), run_of("b", frames));
    }
    // Into a folder that held nothing, the frames done are all there is: they go there.
    const fs::path fresh = dir / "fresh";
    err.str("");
    EXPECT_EQ(cli::run({"run", (dir / "faulty.txt").string(), "-o", fresh.string()}, out, err), cli::kModuleFault);
    EXPECT_NE(err.str().find(fresh.string() + " holds the 1 frame done and their contact sheet"), std::string::npos)
        << err.str();
    EXPECT_EQ(names_in(fresh), run_of("b", 1));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "faulty.txt", "fresh", "out", "out.partial"}));
}

// A frame that cannot be written (here: larger than the process may write)
// names its line; the frames before it and their contact sheet stay.
TEST_F(Outputs, AFrameThatCannotBeWrittenNamesItsLine) {
    const fs::path frames = script("frames.txt", "load " + module_path("ombrel") + "\nrender small\nload " +
                                                     module_path("korrin") + "\nrender large --scale 4\n");
    Rig rig({"run", frames.string(), "-o", (dir / "out").string()}, dir, "/dev/null", 4096);
    EXPECT_EQ(rig.wait(), cli::kModuleFault);
    EXPECT_NE(rig.err().find(frames.string() + ":4: cannot write " + (dir / "out" / "large.png").string() +
                             ": File too large"),
              std::string::npos)
        << rig.err();
    EXPECT_EQ(names_in(dir / "out"),
              (std::set<std::string>{"contact-sheet.png", "small.png", std::string(OutputFolder::kListName)}));
}

// Ctrl-C or SIGTERM: the step under way ends, the frames done and their
// contact sheet take the folder's place, and nothing hidden stays behind.
// The summary says so, in text (SIGTERM) or as JSON (SIGINT, with --json).
TEST_F(Outputs, AnInterruptedRunEndsWithTheFramesDone) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const bool as_json = signal == SIGINT;
        const fs::path out_dir = dir / "out";
        fs::remove_all(out_dir);
        const fs::path long_script = script("long.txt", frames_script("f", 400, 50));
        std::vector<std::string> args{"run", long_script.string(), "-o", out_dir.string()};
        if (as_json) args.push_back("--json");
        Rig rig(args, dir);
        // The run's fresh folder beside out/ fills up; stop it once it holds a frame.
        bool started = false;
        for (int i = 0; i < 6000 && !started; ++i) {
            std::this_thread::sleep_for(10ms);
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().rfind(".out.part-", 0) == 0 && fs::exists(e.path() / "f-2.png"))
                    started = true;
        }
        ASSERT_TRUE(started) << rig.err();
        kill(rig.pid(), signal);
        EXPECT_EQ(rig.wait(), 128 + signal) << rig.err();
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(rig.err().find("gauge-rig: run stopped by " + name + " after "), std::string::npos) << rig.err();
        EXPECT_NE(rig.err().find("frames done and their contact sheet"), std::string::npos) << rig.err();
        const std::set<std::string> names = names_in(out_dir);
        if (as_json) {
            const nlohmann::json summary = nlohmann::json::parse(rig.out());
            EXPECT_EQ(summary["stopped_by"], name);
            EXPECT_EQ(summary["sheet"], (out_dir / "contact-sheet.png").string());
            EXPECT_EQ(summary["steps"], 2 + 400 * 52);
            EXPECT_LT(summary["steps_done"], summary["steps"]);
            std::set<std::string> listed{"contact-sheet.png", std::string(OutputFolder::kListName)};
            for (const nlohmann::json& p : summary["pictures"])
                listed.insert(fs::path(p["file"].get<std::string>()).filename().string());
            EXPECT_EQ(listed, names) << "the summary lists every picture written";
            EXPECT_EQ(summary["frames"], summary["pictures"].size());
        } else {
            EXPECT_NE(rig.out().find(" and " + (out_dir / "contact-sheet.png").string()), std::string::npos)
                << rig.out();
        }
        EXPECT_TRUE(names.count("contact-sheet.png") && names.count("f-1.png") && names.count("f-2.png"));
        EXPECT_FALSE(names.count("f-400.png"));
        for (const std::string& n : names) EXPECT_TRUE(n[0] != '.' || n == OutputFolder::kListName) << n;
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"long.txt", "out", "rig.err", "rig.out"}));
    }
}

// Ctrl-C in a long `update N` ends it between two frames, not after all of them.
TEST_F(Outputs, CtrlCEndsALongUpdateBetweenTwoFrames) {
    const fs::path long_update =
        script("long-update.txt", "load " + module_path("ombrel") + "\nrender first\nupdate 1000000\nrender last\n");
    Rig rig({"run", long_update.string(), "-o", (dir / "out").string()}, dir);
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
        std::this_thread::sleep_for(10ms);
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".out.part-", 0) == 0 && fs::exists(e.path() / "first.png"))
                started = true;
    }
    ASSERT_TRUE(started) << rig.err();
    std::this_thread::sleep_for(200ms);  // well into the update
    const auto asked = std::chrono::steady_clock::now();
    kill(rig.pid(), SIGINT);
    EXPECT_EQ(rig.wait(), 128 + SIGINT) << rig.err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "a million frames take about 20 s";
    EXPECT_NE(rig.err().find("update 1000000: stopped after "), std::string::npos) << rig.err();
    EXPECT_NE(rig.err().find(" of 1000000 frames"), std::string::npos) << rig.err();
    EXPECT_EQ(names_in(dir / "out"),
              (std::set<std::string>{"contact-sheet.png", "first.png", std::string(OutputFolder::kListName)}));
}

// kill -9 at any moment: the folder holds the old run or the new one, never a
// mix; what the killed run left beside it is gone after the next run.
TEST_F(Outputs, ARunKilledAtAnyMomentLeavesTheOldRunOrTheNew) {
    const fs::path out_dir = dir / "out";
    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"run", script("old.txt", frames_script("old", 3)).string(), "-o", out_dir.string()}, out, err),
              0);
    const fs::path next = script("new.txt", frames_script("new", 4));
    std::set<std::string> seen;
    for (int delay_ms = 0; delay_ms <= 300; delay_ms += 20) {
        Rig rig({"run", next.string(), "-o", out_dir.string()}, dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(rig.pid(), SIGKILL);
        rig.wait();
        const std::set<std::string> names = names_in(out_dir);
        ASSERT_TRUE(names == run_of("old", 3) || names == run_of("new", 4)) << "killed after " << delay_ms << " ms";
        seen.insert(names.count("old-1.png") ? "old" : "new");
        if (names.count("new-1.png")) {  // put the old run back for the next try
            ASSERT_EQ(cli::run({"run", (dir / "old.txt").string(), "-o", out_dir.string()}, out, err), 0);
        }
    }
    EXPECT_TRUE(seen.count("old")) << "no kill came before the swap";
    ASSERT_EQ(cli::run({"run", next.string(), "-o", out_dir.string()}, out, err), 0) << err.str();
    EXPECT_EQ(names_in(out_dir), run_of("new", 4));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"new.txt", "old.txt", "out", "rig.err", "rig.out"}));
}

// A file system that cannot swap two names in one step: the two renames
// with a kill between them lose nothing, and the next run puts the earlier
// run back rather than removing it (tests/outputs/no_swap.c).
TEST_F(Outputs, AKillBetweenTheTwoRenamesOfASwapLosesNothing) {
    const fs::path out_dir = dir / "out";
    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"run", script("old.txt", frames_script("old", 3)).string(), "-o", out_dir.string()}, out, err),
              0);
    const fs::path next = script("new.txt", frames_script("new", 2));
    setenv("LD_PRELOAD", NO_SWAP_LIBRARY, 1);
    setenv("GAUGE_KILL_BETWEEN_RENAMES", "1", 1);
    Rig killed({"run", next.string(), "-o", out_dir.string()}, dir);
    const int killed_code = killed.wait();
    unsetenv("GAUGE_KILL_BETWEEN_RENAMES");
    EXPECT_EQ(killed_code, 128 + SIGKILL) << killed.err();
    // The worst moment: out/ is gone, the earlier run stands aside whole.
    EXPECT_FALSE(fs::exists(out_dir));
    fs::path aside;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".out.old-", 0) == 0) aside = e.path();
    ASSERT_FALSE(aside.empty()) << "the earlier run is nowhere";
    EXPECT_EQ(names_in(aside), run_of("old", 3));

    // The next run, even one that faults, starts by putting it back, and keeps it.
    Rig faulty(
        {"run", script("faulty.txt", frames_script("f", 1) + "load /no/such.gau\n").string(), "-o", out_dir.string()},
        dir);
    EXPECT_EQ(faulty.wait(), cli::kModuleFault) << faulty.err();
    EXPECT_EQ(names_in(out_dir), run_of("old", 3));
    EXPECT_EQ(names_in(dir / "out.partial"), run_of("f", 1));

    // Not killed, the two renames make the swap, and leave nothing beside.
    Rig swapped({"run", next.string(), "-o", out_dir.string()}, dir);
    EXPECT_EQ(swapped.wait(), 0) << swapped.err();
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(names_in(out_dir), run_of("new", 2));
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"faulty.txt", "new.txt", "old.txt", "out", "out.partial", "rig.err", "rig.out"}));
}

// A folder that cannot be renamed, a mount point (a container volume, a USB
// stick's root), is written in place: every frame of a run, the earlier
// run kept by one that faults, the mount still there. The test mounts a
// tmpfs in a mount namespace of its own, so it needs root.
TEST_F(Outputs, ARunOntoAMountPointKeepsEveryFrame) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for the test needs root";
    const fs::path out_dir = dir / "out";
    fs::create_directories(out_dir);
    const fs::path a = script("a.txt", frames_script("a", 3)), b = script("b.txt", frames_script("b", 2));
    const fs::path faulty = script("faulty.txt", frames_script("f", 1) + "load /no/such.gau\n");
    const std::string rig = GAUGE_RIG, o = out_dir.string(), d = dir.string();
    const std::string commands = "cd '" + d + "' && '" + rig + "' run '" + a.string() + "' -o '" + o +
                                 "' 2>a.err && ls -A '" + o + "' >after-a.txt; '" + rig + "' run '" + faulty.string() +
                                 "' -o '" + o + "' 2>faulty.err; echo $? >faulty.code; ls -A '" + o +
                                 "' >after-faulty.txt; '" + rig + "' run '" + b.string() + "' -o '" + o +
                                 "' 2>b.err && ls -A '" + o + "' >after-b.txt; stat -f -c %T '" + o + "' >fs.txt";
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("tmpfs", o.c_str(), "tmpfs", 0, "size=64m") != 0) _exit(78);
        execl("/bin/sh", "sh", "-c", commands.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78))
        GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here (a container without the right)";
    auto listed = [&](const std::string& file) {
        std::set<std::string> names;
        std::ifstream in(dir / file);
        for (std::string line; std::getline(in, line);) names.insert(line);
        return names;
    };
    EXPECT_EQ(listed("after-a.txt"), run_of("a", 3)) << read_file(dir / "a.err");
    EXPECT_EQ(read_file(dir / "faulty.code"), "1\n");
    EXPECT_EQ(listed("after-faulty.txt"), run_of("a", 3)) << read_file(dir / "faulty.err");
    EXPECT_NE(read_file(dir / "faulty.err").find("its folder keeps its earlier complete run"), std::string::npos)
        << read_file(dir / "faulty.err");
    EXPECT_EQ(listed("after-b.txt"), run_of("b", 2)) << read_file(dir / "b.err");
    EXPECT_EQ(read_file(dir / "fs.txt"), "tmpfs\n") << "the mount stays where it was";
}

TEST_F(Outputs, DashReadsTheScriptFromStandardInput) {
    const fs::path text = script("frames.txt", frames_script("s", 2));
    Rig rig({"run", "-", "-o", (dir / "out").string()}, dir, text);
    EXPECT_EQ(rig.wait(), 0) << rig.err();
    EXPECT_EQ(names_in(dir / "out"), run_of("s", 2));
    EXPECT_NE(rig.err().find("[6/6] render s-2"), std::string::npos) << rig.err();

    const fs::path bad = script("bad.txt", "load a.gau\nclik 1 2\n");
    Rig bad_rig({"run", "-", "-o", (dir / "out").string()}, dir, bad);
    EXPECT_EQ(bad_rig.wait(), cli::kUsage);
    EXPECT_NE(bad_rig.err().find("<stdin>:2: unknown command 'clik'"), std::string::npos) << bad_rig.err();
}

// ---- inputs checked before they are read --------------------------------------------------------

// None of these is read: a FIFO with no writer would wait for ever, /dev/zero
// and a sparse file of 2 GiB would be read whole.
TEST_F(Outputs, AModulePathThatIsNoModuleFileIsRefusedUnread) {
    ASSERT_EQ(mkfifo((dir / "fifo.gau").c_str(), 0600), 0);
    { std::ofstream sparse(dir / "huge.gau"); }
    fs::resize_file(dir / "huge.gau", 2ull << 30);
    struct Row {
        std::string path, message;
    } rows[] = {
        {(dir / "fifo.gau").string(), "is a FIFO, not a module file"},
        {"/dev/zero", "is a character device, not a module file"},
        {dir.string(), "is a folder, not a module file"},
        {(dir / "huge.gau").string(),
         "file of 2147483648 bytes is larger than a module image can be (0x4000000 bytes)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"inspect", row.path}, out, err), cli::kModuleFault);
        EXPECT_NE(err.str().find(row.path + ": " + row.message), std::string::npos) << err.str();
    }
}

// ---- input echoed in messages ---------------------------------------------------------------------

TEST(Messages, EchoedInputIsEscapedAndCutWithItsLength) {
    struct Row {
        std::string input, shown;
    } rows[] = {
        {"clik", "\"clik\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {"tab\there\r\n", "\"tab\\x09here\\x0D\\x0A\""},
        {"\x1b[31mred", "\"\\x1B[31mred\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"h\xc3\xb6he \xe2\x86\x92", "\"h\xc3\xb6he \xe2\x86\x92\""},  // UTF-8 as it is
        {"\xff\xc3(\xc2\x85", "\"\\xFF\\xC3(\\xC2\\x85\""},            // not UTF-8, or a C1 control
        {std::string(300, 'x'), "\"" + std::string(kShownTextLimit, 'x') + "...\" (300 bytes)"},
    };
    for (const Row& row : rows) EXPECT_EQ(quote(row.input), row.shown);
    EXPECT_EQ(quote("it's", '\''), "'it\\'s'");
}

TEST(Messages, AScriptLineEchoedInAnErrorIsEscapedAndCut) {
    const std::string word = std::string(60000, 'A') + std::string("\0\x01", 2);  // within a line's bound
    std::ostringstream progress;
    try {
        script::parse("load a.gau\n" + word + "\n", "s.txt");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_LT(what.size(), 400u) << what;
        EXPECT_NE(what.find("...' (60002 bytes)"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace rig::testing
