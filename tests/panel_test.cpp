// Panels through the shipped gauge-rig: the example panel's window picture
// holds each gauge where its line puts it, scaled by the design_width rule; the
// mistakes configuration gives its account line by line, as text and JSON;
// configurations as pilots write them read the same as the clean one;
// backgrounds in the forms panels use, and the reason for any other; one
// simulator state and the hit test across a window.
#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cockpit/background.hpp"
#include "cockpit/panel.hpp"
#include "gauge_fixture.hpp"
#include "render/render.hpp"

namespace rig::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExample = EXAMPLE_PANEL_DIR;        // build/examples/Panel, beside build/examples/Gauges
const fs::path kExampleSource = EXAMPLE_SOURCE_DIR;  // examples/panel

// The whole file as bytes, with no line-end conversion, so pictures and texts can be compared
// exactly. A file that cannot be opened reads as an empty string, not as a failure.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one run left behind. The code is the program's exit code, 126 or 127 when it could not be
// started, or 128 plus the signal number when a signal ended it.
struct Ran {
    int code = -1;
    std::string out, err;
};

// gauge-rig ARGS, started in folder `cwd` as a user starts it there.
Ran rig(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path()) {
    // Each run truncates and reuses these two files, so runs must follow one another; the texts
    // are copied into Ran before the next run starts. The child opens them after its chdir, so
    // they have to be absolute paths whenever cwd is another folder.
    const fs::path out = scratch_dir() / "panel.out", err = scratch_dir() / "panel.err";
    // The program's own path goes first, as argv[0]. All words are in place before any pointer
    // into them is taken, because a growing vector would move the strings.
    std::vector<std::string> words{GAUGE_RIG};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // execv wants writable char pointers, and data() gives them without a copy. The strings in
    // words must stay alive and unchanged until the exec.
    for (std::string& w : words) argv.push_back(w.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // Only the child changes folder and redirects its output, so the test process keeps its own
    // working folder and streams. The child leaves through _exit, which runs none of the test
    // program's exit handlers and flushes none of its copied buffers.
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(126);
        execv(GAUGE_RIG, argv.data());
        // Reached only when execv fails, since a successful exec does not return.
        _exit(127);
    }
    int status = 0;
    // Waits for the child to end, so both output files are complete when they are read below.
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code of its own; signal 11, for example, becomes 128
    // + 11 = 139, which no test here expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out), read_file(err)};
}

// For a file it cannot read, cairo returns a surface in an error state and not a null pointer, so
// a missing picture shows up in the size and pixel checks that follow.
render::Picture read_png(const fs::path& path) {
    return render::Picture(cairo_image_surface_create_from_png(path.c_str()));
}

// Splits at line feeds and drops them. A last line counts with or without its line feed, so the
// two forms give the same lines; a carriage return would stay in the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// ---- the example panel ---------------------------------------------------------------------------

// Each line of examples/panel/panel.cfg, and where the design_width rule puts
// its gauge: WIDTH / design_width times its own picture (korrin 370/370,
// pavlet 114/57, ombrel 14/7), its own pixels without WIDTH (tesmar).
struct Placed {
    // The name is used both to find the module to render alone and to label a failed check.
    const char* module;
    // The box in window pixels at scale 1, already scaled: pavlet's 202 x 62 is twice its own 101
    // x 31.
    int x, y, width, height;
};
// The order matters. Entry i is compared with gauge i of the JSON account, and a later entry is
// taken to lie over an earlier one.
constexpr Placed kExamplePlaces[] = {
    {"korrin", 24, 30, 350, 122},
    {"tesmar", 400, 30, 120, 40},
    {"pavlet", 400, 96, 202, 62},
    {"ombrel", 612, 30, 14, 100},
};

// Builds the expected window from independent parts, the background file and each gauge rendered
// alone, and compares it with the picture the panel command wrote. Then it checks that the account
// in JSON and in words agrees with that picture.
TEST(ExamplePanel, EachGaugeSitsAtItsLinesPlaceAndScaleOverTheBackground) {
    const fs::path out = scratch_dir() / "example";
    const Ran ran = rig({"panel", "panel.cfg", "-o", out.string()}, kExample);
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("no errors, no warnings, no notes"), std::string::npos) << ran.out;
    const render::Picture window = read_png(out / "window00.png");
    const cockpit::Background background = cockpit::read_background(kExample / "panel.bmp");
    ASSERT_EQ(window.width(), background.width);
    ASSERT_EQ(window.height(), background.height);

    // Every pixel: the topmost gauge's, scaled from the gauge rendered alone, or the background's.
    std::vector<render::Picture> alone;
    // Renders each gauge by itself at its own size. The scaling is left to the pixel loop below,
    // so the panel's scaling is checked against separate arithmetic.
    for (const Placed& p : kExamplePlaces) {
        const fs::path png = scratch_dir() / (std::string(p.module) + "-alone.png");
        const Ran r = rig({"render", module_path(p.module), "-o", png.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        alone.push_back(read_png(png));
    }
    int gauge_pixels = 0;
    for (int y = 0; y < window.height(); ++y) {
        for (int x = 0; x < window.width(); ++x) {
            // Starts from the background and lets each gauge in turn replace it, so the last gauge
            // that paints the pixel decides it.
            int64_t expected = background.picture.rgb(x, y);
            for (size_t i = 0; i < std::size(kExamplePlaces); ++i) {
                const Placed& p = kExamplePlaces[i];
                // The box is half open: tesmar at x 400 with width 120 covers 400 to 519, and 520
                // is already outside.
                if (x < p.x || y < p.y || x >= p.x + p.width || y >= p.y + p.height) continue;
                const render::Picture& g = alone[i];
                // Maps the window pixel back to the gauge pixel it shows, rounding down. For
                // pavlet, window x 405 is 5 into a box 202 wide over a picture 101 wide: 5 * 101 /
                // 202 = 2.
                const int64_t pixel = g.rgb((x - p.x) * g.width() / p.width, (y - p.y) * g.height() / p.height);
                // A negative value marks a pixel the gauge does not paint, so whatever lies below
                // it stays visible and it is not counted.
                if (pixel >= 0) expected = pixel, ++gauge_pixels;
            }
            ASSERT_EQ(window.rgb(x, y), expected) << "window pixel (" << x << ", " << y << ")";
        }
    }
    // Guards against a comparison that passes on background alone. The sum is over 35000 pixels,
    // while korrin's box by itself has 350 * 122 = 42700.
    EXPECT_GT(gauge_pixels, 350 * 100);

    // The account says the same places, in words and in JSON.
    const json account = json::parse(read_file(out / "account.json"));
    ASSERT_EQ(account["windows"].size(), 1u);
    const json& gauges = account["windows"][0]["gauges"];
    ASSERT_EQ(gauges.size(), std::size(kExamplePlaces));
    // The gauges must come in the account in the order of the configuration's lines.
    for (size_t i = 0; i < gauges.size(); ++i) {
        const Placed& p = kExamplePlaces[i];
        EXPECT_EQ(gauges[i]["box"], (json{{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}})) << p.module;
    }
    // account.txt is the account the command printed, before its "wrote" lines.
    EXPECT_EQ(ran.out.rfind(read_file(out / "account.txt"), 0), 0u) << ran.out;
}

// Draws the same panel at scale 1 and at scale 3 and expects each pixel of the small picture to
// become a 3 x 3 block, without smoothing.
TEST(ExamplePanel, ScaleEnlargesTheWholeWindow) {
    const fs::path one = scratch_dir() / "scale1", three = scratch_dir() / "scale3";
    ASSERT_EQ(rig({"panel", "panel.cfg", "-o", one.string()}, kExample).code, 0);
    ASSERT_EQ(rig({"panel", "panel.cfg", "-o", three.string(), "--scale", "3"}, kExample).code, 0);
    const render::Picture small = read_png(one / "window00.png"), big = read_png(three / "window00.png");
    ASSERT_EQ(big.width(), 3 * small.width());
    // Steps of 7 and 5 keep the check short yet reach each position within a 3 x 3 block, since
    // neither is a multiple of 3: x runs 0, 5, 10, which is 0, 2, 1 within its block.
    for (int y = 0; y < big.height(); y += 7)
        for (int x = 0; x < big.width(); x += 5) ASSERT_EQ(big.argb(x, y), small.argb(x / 3, y / 3));
}

// The design_width rule line by line: WIDTH / design_width scales both ways, HEIGHT is the painted
// height, no WIDTH is the gauge's own pixels (tesmar: design_width 100, picture 120 x 40).
TEST(ExamplePanel, WidthAndHeightScaleByTheDesignWidthRule) {
    // The expected box of each line. Scaled sizes are rounded to the nearest pixel, and a fourth
    // number replaces the height alone: at WIDTH 200 the width stays 240 while the height becomes
    // 20.
    struct Row {
        const char* line;
        int width, height;
    } rows[] = {
        {"tesmar, 0, 0", 120, 40},            // its own pixels
        {"tesmar, 0, 0, 100", 120, 40},       // its design width: its own pixels too
        {"tesmar, 0, 0, 200", 240, 80},       // twice
        {"tesmar, 0, 0, 50", 60, 20},         // half
        {"tesmar, 0, 0, 33", 40, 13},         // 39.6 and 13.2, to the nearest pixel
        {"tesmar, 0, 0, 200, 20", 240, 20},   // HEIGHT is the height drawn
        {"korrin, 0, 0, 740", 700, 244},      // korrin: 370 in the header, 350 pixels painted
        {"ombrel, 0, 0, 1", 1, 7},            // one seventh of 7 x 50
    };
    const fs::path dir = scratch_dir() / "rule";
    fs::create_directories(dir);
    // No none.bmp is made in this folder. The boxes are expected in the account all the same, and
    // the exit code is not checked because it does not matter here.
    std::string cfg = "[Window00]\nfile=none.bmp\n";
    // The keys run gauge00 to gauge07. The fixed zero gives two digits for up to ten rows; an
    // eleventh would become gauge010.
    for (size_t i = 0; i < std::size(rows); ++i) cfg += "gauge0" + std::to_string(i) + "=" + rows[i].line + "\n";
    std::ofstream(dir / "panel.cfg") << cfg;
    // The modules' folder is named outright, because this scratch folder is not laid out with a
    // Gauges folder.
    const Ran r = rig({"panel", "panel.cfg", "--json", "--gauges", GAUGE_MODULE_DIR}, dir);
    const json gauges = json::parse(r.out)["windows"][0]["gauges"];
    ASSERT_EQ(gauges.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(std::pair(gauges[i]["box"]["width"].get<int>(), gauges[i]["box"]["height"].get<int>()),
                  std::pair(rows[i].width, rows[i].height))
            << rows[i].line;
}

// ---- the mistakes configuration ------------------------------------------------------------------

TEST(MistakesPanel, GivesTheExpectedAccountLineByLineAsTextAndJsonAndExitsOne) {
    const Ran text = rig({"panel", "mistakes.cfg"}, kExample);
    EXPECT_EQ(text.code, 1);
    // Compares up to the longer of the two texts, so a missing or an extra line is reported by its
    // number as well as a changed one.
    const auto got = lines_of(text.out), expected = lines_of(read_file(kExampleSource / "mistakes.txt"));
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(no line)", i < expected.size() ? expected[i] : "(no line)")
            << "line " << i + 1 << " of the account";
    // The text account goes to standard output, and this one line of totals to standard error. It
    // is compared whole, so a changed count or plural form fails here.
    EXPECT_EQ(text.err, "gauge-rig: mistakes.cfg: 8 errors, 3 warnings, 1 note\n");

    const Ran as_json = rig({"panel", "mistakes.cfg", "--json"}, kExample);
    EXPECT_EQ(as_json.code, 1);
    const json j = json::parse(as_json.out), want = json::parse(read_file(kExampleSource / "mistakes.json"));
    ASSERT_EQ(j["findings"].size(), want["findings"].size());
    // Findings are compared one at a time before the whole document, so that a failure names the
    // finding that differs. The comparison after the loop covers the rest of the account.
    for (size_t i = 0; i < want["findings"].size(); ++i) EXPECT_EQ(j["findings"][i], want["findings"][i]) << i;
    EXPECT_EQ(j, want);

    // One of each check, and each finding's text is its JSON's text: one wording.
    std::set<std::string> checks;
    // Collects which checks spoke. The line feed in the search makes each finding's text end its
    // line in the text account, so the two forms cannot drift apart in wording.
    for (const json& f : j["findings"]) {
        checks.insert(f["check"]);
        EXPECT_NE(text.out.find(f["text"].get<std::string>() + "\n"), std::string::npos) << f["text"];
    }
    // Ties the example to the list of checks: a check added to kChecks fails here until
    // mistakes.cfg provokes it and both expected accounts show it.
    for (const cockpit::Check& c : cockpit::kChecks) EXPECT_TRUE(checks.count(std::string(c.name))) << c.name;
}

// The counterpart of the mistakes configuration: a panel with findings but no error must still
// count as a success to a calling script.
TEST(MistakesPanel, WarningsAndNotesAloneExitZero) {
    const fs::path dir = scratch_dir() / "warnings";
    fs::create_directories(dir);
    fs::copy_file(kExample / "panel.bmp", dir / "panel.bmp");
    // Beyond the background, the lines hold a sound key, a gap where gauge01 would be, and two
    // tesmar boxes that overlap, from (10, 10) to (130, 50) and from (60, 20) to (180, 60).
    std::ofstream(dir / "panel.cfg") << "[Window00]\nfile=panel.bmp\nsound=yes\n"
                                        "gauge00=tesmar, 10, 10\ngauge02=tesmar, 60, 20\n";
    const Ran r = rig({"panel", "panel.cfg", "--gauges", GAUGE_MODULE_DIR}, dir);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no errors, 2 warnings, 1 note"), std::string::npos) << r.out;
}

// Exit code 1 stands for a configuration that cannot be read and 2 for a command line that cannot
// be carried out. In both cases the reason goes to standard error and standard output stays empty.
TEST(MistakesPanel, AConfigurationThatCannotBeReadOrABadCommandLineIsAClearError) {
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string err;
    } rows[] = {
        {{"panel", "no-such.cfg"}, 1, "gauge-rig: cannot read the panel configuration no-such.cfg: No such file or directory\n"},
        {{"panel", "."}, 1, "gauge-rig: cannot read the panel configuration .: it is a folder\n"},
        {{"panel", "panel.cfg", "-o", "-"}, 2, "panel writes a folder of pictures; standard output (-) cannot take it"},
        {{"panel", "panel.cfg", "--scale", "0"}, 2, "scale 0 is out of range: 1 to 16"},
    };
    for (const Row& row : rows) {
        const Ran r = rig(row.args, kExample);
        EXPECT_EQ(r.code, row.code) << row.args.back();
        // Looks for the message within the text, so other words may stand around it, such as a
        // program name before it.
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// ---- as pilots write them --------------------------------------------------------------------------

// The simulator's tree: Gauges at the top, the configuration three folders down.
fs::path simulator_tree(const std::string& name) {
    // Each call needs a new name, because copy_file fails when its target already exists.
    const fs::path top = scratch_dir() / name;
    fs::create_directories(top / "Gauges");
    fs::create_directories(top / "Aircraft" / "Example" / "Panel");
    // The modules get the ending .gau here, the form a configuration may also spell out, as one of
    // the variants does with PAVLET.GAU.
    for (const std::string& m : every_module()) fs::copy_file(module_path(m), top / "Gauges" / (m + ".gau"));
    // The picture is stored as Panel.BMP in mixed case, so a variant that says panel.bmp is read
    // only if file names are matched without regard to case.
    fs::copy_file(kExample / "panel.bmp", top / "Aircraft" / "Example" / "Panel" / "Panel.BMP");
    return top / "Aircraft" / "Example" / "Panel";
}

// Each variant describes the same panel in another way of writing. It gets a tree of its own and
// must give no findings, the same boxes, names, title and size, and a picture equal to the clean
// one byte for byte.
TEST(PilotsConfigurations, ReadTheSameAsTheCleanOne) {
    const std::string clean =
        "[Window Titles]\nwindow00=Example panel\n[Window00]\nfile=Panel.BMP\nsize_mm=640\n"
        "gauge00=korrin!korrin, 24, 30, 370\ngauge01=tesmar!tesmar, 400, 30\n"
        "gauge02=pavlet!Quillon, 400, 96, 114\ngauge03=ombrel!VESKAR, 612, 30, 14\n";
    // A new variant must keep the clean text's four gauges in the same order and with the same
    // numbers, since the results are compared index by index.
    struct Variant {
        const char* what;
        std::string text;
    } variants[] = {
        {"CRLF line ends, a byte order mark, a last line with no end",
         "\xEF\xBB\xBF[Window Titles]\r\nwindow00=Example panel\r\n[Window00]\r\nfile=Panel.BMP\r\nsize_mm=640\r\n"
         "gauge00=korrin!korrin, 24, 30, 370\r\ngauge01=tesmar!tesmar, 400, 30\r\n"
         "gauge02=pavlet!Quillon, 400, 96, 114\r\ngauge03=ombrel!VESKAR, 612, 30, 14"},
        {"keys, sections and file names in any case",
         "[WINDOW TITLES]\nWindow00=Example panel\n[window00]\nFILE=panel.bmp\nSize_MM=640\n"
         "GAUGE00=KORRIN!korrin, 24, 30, 370\nGauge01=Tesmar!tesmar, 400, 30\n"
         "gauge02=PAVLET.GAU!Quillon, 400, 96, 114\ngauge03=Ombrel!VESKAR, 612, 30, 14\n"},
        {"comments, blank lines and blanks around = and commas",
         "; the example panel\n// written by hand\n\n[Window Titles]   ; titles\n  window00 = Example panel\n"
         "[Window00]\n\tfile = Panel.BMP   // the face\nsize_mm=640\n"
         "gauge00 = korrin!korrin ,24 ,  30,370   ; autopilot\n\ngauge01=tesmar!tesmar,400,30//com\n"
         "  gauge02=pavlet ! Quillon , 400 , 96 , 114\ngauge03=ombrel!VESKAR,\t612,\t30,\t14\n"},
        {"backslash paths from the Gauges folder",
         "[Window Titles]\nwindow00=Example panel\n[Window00]\nfile=.\\Panel.BMP\nsize_mm=640\n"
         "gauge00=..\\Gauges\\korrin!korrin, 24, 30, 370\ngauge01=.\\tesmar!tesmar, 400, 30\n"
         "gauge02=..\\GAUGES\\pavlet!Quillon, 400, 96, 114\ngauge03=ombrel!VESKAR, 612, 30, 14\n"},
    };
    const fs::path clean_dir = simulator_tree("clean");
    std::ofstream(clean_dir / "panel.cfg") << clean;
    // The relative -o is taken from the folder the program runs in, so each tree receives its own
    // out folder.
    const Ran reference = rig({"panel", "panel.cfg", "--json", "-o", "out"}, clean_dir);
    ASSERT_EQ(reference.code, 0) << reference.out << reference.err;
    const json want = json::parse(reference.out);
    EXPECT_EQ(want["gauges_folder"], "../../../Gauges");  // found three folders up, as the simulator's tree has it
    EXPECT_EQ(want["findings"], json::array());
    const std::string picture = read_file(clean_dir / "out" / "window00.png");
    int i = 0;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        const fs::path dir = simulator_tree("variant" + std::to_string(i++));
        // Binary mode keeps the carriage returns and the byte order mark exactly as the variant
        // spells them.
        std::ofstream(dir / "panel.cfg", std::ios::binary) << v.text;
        const Ran r = rig({"panel", "panel.cfg", "--json", "-o", "out"}, dir);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const json got = json::parse(r.out);
        EXPECT_EQ(got["findings"], json::array());
        const json& gauges = got["windows"][0]["gauges"];
        ASSERT_EQ(gauges.size(), 4u);
        // Selected values are compared and not the whole accounts, because the variants spell
        // their lines differently and place them on other line numbers.
        for (size_t g = 0; g < 4; ++g) {
            EXPECT_EQ(gauges[g]["box"], want["windows"][0]["gauges"][g]["box"]) << g;
            EXPECT_EQ(gauges[g]["gauge_name"], want["windows"][0]["gauges"][g]["gauge_name"]) << g;
        }
        EXPECT_EQ(got["windows"][0]["title"], "Example panel");
        EXPECT_EQ(got["windows"][0]["size_mm"], "640");
        // EXPECT_TRUE around the comparison keeps a failure from printing two PNG files as text.
        EXPECT_TRUE(read_file(dir / "out" / "window00.png") == picture) << "the window's picture differs";
    }
}

// ---- backgrounds ------------------------------------------------------------------------------------

// A BMP file of the given form, 4 x 2 pixels.
std::string bmp(int bits, uint32_t compression = 0, uint32_t header = 40) {
    const int width = 4, height = 2;
    // BMP rows are padded to a multiple of 4 bytes. Four 24-bit pixels take 96 bits: (96 + 31) /
    // 32 * 4 = 12 bytes; four 8-bit pixels take 4.
    const int stride = (width * bits + 31) / 32 * 4;
    // Only forms of up to 8 bits have a palette: 256 entries for 8 bits, 16 for 4, 2 for 1, and
    // none for 24 or 32.
    const int colours = bits <= 8 ? 1 << bits : 0;
    // The pixels follow the 14-byte file header, the bitmap header and 4 bytes per palette entry.
    // For 8 bits that is 14 + 40 + 1024 = 1078, for 24 bits 54, which with two rows of 12 gives a
    // file of 78 bytes.
    const uint32_t offset = 14 + header + 4 * colours, size = offset + stride * height;
    std::string b(size, '\0');
    // Writes the number low byte first, as BMP stores it, whatever the byte order of the machine
    // running the test.
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
    };
    b[0] = 'B', b[1] = 'M';
    put32(2, size), put32(10, offset), put32(14, header);
    // These positions belong to the 40-byte header. With a 12-byte one several of them would fall
    // past its end, so only the header's size is written, which is what the expected reason
    // quotes.
    if (header >= 40) {
        put32(18, width), put32(22, height);
        // Planes and bits per pixel are 16-bit fields. Their high bytes stay zero from the fill
        // above.
        b[26] = 1, b[28] = static_cast<char>(bits);
        put32(30, compression);
    }
    // The colours repeat every eight entries. Entry 1 is stored as blue 0x30, green 0x20, red 0x10
    // and a zero, and the largest, 7 * 0x102030 = 0x70E150, still leaves the fourth byte zero.
    for (int c = 0; c < colours; ++c) put32(14 + header + 4 * c, 0x00102030u * (c % 8));
    // Gives neighbouring bytes different values without random numbers, so each run gets the same
    // file. In a 24-bit file the first is 54 * 37 = 1998, whose low byte is 0xCE.
    for (int p = offset; p < static_cast<int>(size); ++p) b[p] = static_cast<char>(p * 37);
    return b;
}

TEST(Backgrounds, EightBitAndTwentyFourBitAreReadAndEveryOtherFormGetsItsReason) {
    const std::string reading = "the rig reads 8-bit (256-colour palette) and 24-bit uncompressed BMP files";
    // One file per form and the reason expected for it. The short file is the 78-byte 24-bit one
    // cut to 70, so the last 8 of its 24 pixel bytes are gone.
    struct Row {
        const char* what;
        std::string bytes;
        std::string reason;  // empty: read
    } rows[] = {
        {"8-bit palette", bmp(8), ""},
        {"24-bit", bmp(24), ""},
        {"4-bit", bmp(4), "a 4-bit (16-colour) bitmap; " + reading + ": save it as one of those"},
        {"1-bit", bmp(1), "a 1-bit (two-colour) bitmap; " + reading + ": save it as one of those"},
        {"32-bit", bmp(32), "a 32-bit bitmap; " + reading + ": save it as one of those"},
        {"RLE8", bmp(8, 1), "compressed (RLE8); " + reading},
        {"OS/2", bmp(8, 0, 12), "an OS/2 bitmap (12-byte header); " + reading + ": save it again in Paint"},
        {"cut short", bmp(24).substr(0, 70), "a BMP file cut short: its 4 x 2 pixels need 24 bytes from byte 54, and it holds 70 in all"},
        {"not a BMP", "GIF89a and more bytes than a header", "not a BMP file (it does not start with \"BM\")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The first five characters keep the rows' folders apart, so a new row should begin
        // differently from the others. OS/2 holds a slash and gives a folder 2 inside bmp-OS,
        // which create_directories makes as well.
        const fs::path dir = scratch_dir() / ("bmp-" + std::string(row.what).substr(0, 5));
        fs::create_directories(dir);
        std::ofstream(dir / "face.bmp", std::ios::binary) << row.bytes;
        std::ofstream(dir / "panel.cfg") << "[Window00]\nfile=face.bmp\n";
        const Ran r = rig({"panel", "panel.cfg", "--json", "--gauges", GAUGE_MODULE_DIR}, dir);
        const json j = json::parse(r.out);
        if (row.reason.empty()) {
            EXPECT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(j["windows"][0]["background"]["width"], 4);
            continue;
        }
        EXPECT_EQ(r.code, 1);
        // A background that cannot be used must give exactly one finding, with no follow-on errors
        // from the same file.
        ASSERT_EQ(j["findings"].size(), 1u) << r.out;
        EXPECT_EQ(j["findings"][0]["check"], "background");
        EXPECT_EQ(j["findings"][0]["message"], "the background \"face.bmp\" cannot be used: " + row.reason);
        EXPECT_EQ(j["findings"][0]["text"], "panel.cfg:2:6: error: " + j["findings"][0]["message"].get<std::string>());
    }
}

TEST(Backgrounds, AWindowNamingNoBitmapIsAnErrorAtItsLine) {
    const fs::path dir = scratch_dir() / "no-bitmap";
    fs::create_directories(dir);
    std::ofstream(dir / "panel.cfg") << "[Window00]\nfile=\n[Window01]\ngauge00=tesmar, 0, 0\n";
    const Ran r = rig({"panel", "panel.cfg", "--gauges", GAUGE_MODULE_DIR}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("panel.cfg:2:1: error: [Window00] names no background bitmap (file= is empty)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("panel.cfg:3:1: error: [Window01] names no background bitmap (no file=)\n"), std::string::npos);
    // Without one the window is plain grey, as large as its gauges.
    EXPECT_NE(r.out.find("[Window01] (line 3): no background; the picture is 120 x 40 of plain grey"),
              std::string::npos);
}

// Rewrites the example's background in the other accepted form and expects the same window, so the
// reading of the palette, the row order and the colour order are checked together.
TEST(Backgrounds, TheSameFaceAsTwentyFourBitsDrawsTheSameWindow) {
    const cockpit::Background eight = cockpit::read_background(kExample / "panel.bmp");
    // panel.bmp again as a 24-bit top-down file.
    const int w = eight.width, h = eight.height, stride = (w * 3 + 3) / 4 * 4;
    std::string b(54 + stride * h, '\0');
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
    };
    b[0] = 'B', b[1] = 'M';
    // The negative height marks rows stored from the top down, so row y starts at 54 + y * stride
    // with no flipping. The conversion to unsigned keeps the two's complement bits that the field
    // needs.
    put32(2, b.size()), put32(10, 54), put32(14, 40), put32(18, w), put32(22, static_cast<uint32_t>(-h));
    b[26] = 1, b[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int64_t rgb = eight.picture.rgb(x, y);
            // The bytes go in as blue, green, red: 0x102030 is stored as 30, 20, 10. Each
            // conversion to char keeps only the low byte, so no mask is needed.
            b[54 + y * stride + 3 * x] = static_cast<char>(rgb), b[54 + y * stride + 3 * x + 1] = static_cast<char>(rgb >> 8),
                                    b[54 + y * stride + 3 * x + 2] = static_cast<char>(rgb >> 16);
        }
    const fs::path dir = scratch_dir() / "face24";
    fs::create_directories(dir);
    // The file takes the name panel.bmp because panel.cfg is copied unchanged and must find its
    // background under the name it gives.
    std::ofstream(dir / "panel.bmp", std::ios::binary) << b;
    fs::copy_file(kExample / "panel.cfg", dir / "panel.cfg");
    ASSERT_EQ(rig({"panel", "panel.cfg", "-o", "out", "--gauges", GAUGE_MODULE_DIR}, dir).code, 0);
    const fs::path reference = scratch_dir() / "face8";
    ASSERT_EQ(rig({"panel", "panel.cfg", "-o", reference.string()}, kExample).code, 0);
    EXPECT_TRUE(read_file(dir / "out" / "window00.png") == read_file(reference / "window00.png"));
}

// ---- one simulator state, the hit test ------------------------------------------------------------

TEST(PanelState, AValueSetOnceReachesEveryGaugeAndAClickGoesToTheGaugeUnderThePointer) {
    // Works on the panel object directly, without starting the program, because the tests need to
    // look at each gauge's host after a click.
    const auto panel = cockpit::Panel::open((kExample / "panel.cfg").string());
    ASSERT_EQ(panel->counts().errors, 0);
    // korrin at (24, 30), its own pixels: the AP key at gauge pixel (60, 75).
    const cockpit::PanelClick ap = panel->click(0, 24 + 60, 30 + 75);
    // A fatal check, so the details of the click are read only when a gauge took it.
    ASSERT_TRUE(ap.gauge);
    EXPECT_EQ(ap.click.gauge, "gauge00 korrin!korrin");
    EXPECT_EQ(ap.click.x, 60);
    EXPECT_NE(ap.text(panel->windows()).find("window00 (84, 105): click (60, 75) 0x20000000 on gauge00 korrin!korrin: "),
              std::string::npos)
        << ap.text(panel->windows());
    EXPECT_NE(ap.text(panel->windows()).find("token 103 0 -> 1"), std::string::npos) << ap.text(panel->windows());
    // The simulator's token 103 changed for every gauge of the panel, not only korrin.
    for (const cockpit::PanelGauge& g : panel->gauges()) EXPECT_EQ(g.host->get(103), 1.0) << g.name();

    // pavlet at twice its size: window (400 + 2 * 10, 96 + 2 * 15) is its gauge pixel (10, 15), the left area.
    const auto hit = panel->hit_test(0, 400 + 20, 96 + 30);
    ASSERT_TRUE(hit);
    EXPECT_EQ(panel->gauges()[hit->gauge].name(), "gauge02 pavlet!Quillon");
    EXPECT_EQ(std::pair(hit->x, hit->y), std::pair(10, 15));
    // A value set once: every gauge reads it.
    panel->set(values::setting("45=123"));
    for (const cockpit::PanelGauge& g : panel->gauges()) EXPECT_EQ(g.host->get(45), 123.0);
    panel->update();
    // The background between the gauges takes no click.
    const cockpit::PanelClick nothing = panel->click(0, 5, 180);
    EXPECT_FALSE(nothing.gauge);
    EXPECT_EQ(nothing.text(panel->windows()),
              "window00 (5, 180): 0x20000000: no gauge's region takes it; nothing is sent or called");
}

TEST(PanelState, TheTopmostGaugeWhoseRegionTakesTheClickGetsIt) {
    const fs::path dir = scratch_dir() / "stacked";
    fs::create_directories(dir);
    fs::copy_file(kExample / "panel.bmp", dir / "panel.bmp");
    // tesmar's one group covers its whole 120 x 40; a second tesmar lies over the first's right half,
    // and ombrel, which has no clickable area, over the second.
    std::ofstream(dir / "panel.cfg") << "[Window00]\nfile=panel.bmp\ngauge00=tesmar, 100, 50\ngauge01=tesmar, 160, 50\n"
                                        "gauge02=ombrel, 200, 40\n";
    const auto panel = cockpit::Panel::open((dir / "panel.cfg").string(), {GAUGE_MODULE_DIR, {}, {}});
    // Names the gauge that would take a click at a window pixel, or none, so the checks below read
    // as plain words.
    const auto gauge_at = [&](int x, int y) {
        const auto hit = panel->hit_test(0, x, y);
        return hit ? panel->gauges()[hit->gauge].name() : std::string("none");
    };
    // The boxes run from x 100 to 219 for the first tesmar, 160 to 279 for the second and 200 to
    // 206 for ombrel, so 110 lies in the first alone and 170 in both tesmars.
    EXPECT_EQ(gauge_at(110, 60), "gauge00 tesmar");
    EXPECT_EQ(gauge_at(170, 60), "gauge01 tesmar");  // the later line, over the earlier
    EXPECT_EQ(gauge_at(203, 60), "gauge01 tesmar");  // under ombrel's picture, which takes no click
    EXPECT_EQ(gauge_at(290, 60), "none");            // past both
}

// ---- scripts over a panel ---------------------------------------------------------------------------

TEST(PanelScripts, ClicksInWindowPixelsPicturesOfTheWindowAndItsAnimation) {
    const fs::path dir = scratch_dir() / "script";
    fs::create_directories(dir);
    // The script takes one picture before the clicks and one after, the second at twice the size.
    // Both clicks are in window pixels at scale 1, and text after # is not part of a command.
    std::ofstream(dir / "panel.txt") << "panel " << (kExample / "panel.cfg").string() << "\n"
                                     << "set 45=270\nupdate\npicture start\n"
                                        "click 84 105      # korrin's AP key, (60, 75) of korrin at (24, 30)\n"
                                        "click 5 180       # the panel's face\n"
                                        "update\npicture after --scale 2\n";
    // In a script run the progress lines appear on standard error, which is why the checks below
    // read err and not out.
    const Ran r = rig({"run", "panel.txt", "-o", "out", "--animation", "flight.gif"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("panel " + (kExample / "panel.cfg").string() +
                         ": 4 of 4 gauges drawn in 1 window; no errors, no warnings, no notes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("click 84 105: window00 (84, 105): click (60, 75) 0x20000000 on gauge00 korrin!korrin: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("token 103 0 -> 1"), std::string::npos);
    EXPECT_NE(r.err.find("window00 (5, 180): 0x20000000: no gauge's region takes it"), std::string::npos) << r.err;

    // The window as `gauge-rig panel` draws it in the same state, and the AP lamp lit after the click.
    const fs::path reference = scratch_dir() / "script-reference";
    // The reference gets the same value by --set and no click, so it must equal the script's first
    // picture and not the second.
    ASSERT_EQ(rig({"panel", "panel.cfg", "--set", "45=270", "-o", reference.string()}, kExample).code, 0);
    EXPECT_TRUE(read_file(dir / "out" / "start.png") == read_file(reference / "window00.png"));
    const render::Picture start = read_png(dir / "out" / "start.png"), after = read_png(dir / "out" / "after.png");
    ASSERT_EQ(after.width(), 2 * start.width());
    int changed = 0;
    for (int y = 0; y < start.height(); ++y)
        for (int x = 0; x < start.width(); ++x)
            if (start.argb(x, y) != after.argb(2 * x, 2 * y)) {
                ++changed;
                // The key covers korrin's pixels 49 to 78 by 66 to 87, with korrin at (24, 30).
                // The click at (60, 75) lies inside it. A change elsewhere would mean that the
                // click on the panel's face, or the update, drew something more.
                EXPECT_TRUE(x >= 24 + 49 && x <= 24 + 78 && y >= 30 + 66 && y <= 30 + 87)
                    << "(" << x << ", " << y << ") changed outside the AP key";
            }
    // The key must visibly change: without this a click that drew nothing would pass the loop
    // above.
    EXPECT_GT(changed, 20);

    // The animation shows the window, at twice its size.
    const std::string gif = read_file(dir / "flight.gif");
    // Makes sure the ten bytes read below exist.
    ASSERT_GT(gif.size(), 10u);
    // A GIF holds its width and height after the six-byte signature as 16-bit numbers, low byte
    // first: 1280 is stored as 0 and 5, and 0 | 5 << 8 gives it back. The conversion to uint8_t
    // keeps bytes above 127 from turning negative.
    EXPECT_EQ(static_cast<uint8_t>(gif[6]) | static_cast<uint8_t>(gif[7]) << 8, 2 * start.width());
    EXPECT_EQ(static_cast<uint8_t>(gif[8]) | static_cast<uint8_t>(gif[9]) << 8, 2 * start.height());
}

TEST(PanelScripts, TheApproachFliesOnTheExamplePanel) {
    // Run as the README says, from a folder laid out as the project root with its build.
    const fs::path root = scratch_dir() / "root", dir = scratch_dir() / "approach";
    fs::create_directories(root);
    // Links stand in for the project's folders, so the relative paths used from the project root
    // work here without copying the scripts or the build.
    fs::create_directory_symlink(fs::path(GAUGE_SOURCE_ROOT) / "scripts", root / "scripts");
    fs::create_directory_symlink(GAUGE_BUILD_ROOT, root / "build");
    // The pictures go to a scratch folder beside root, so nothing is written through the links
    // into the project's own folders.
    const Ran r = rig({"run", "scripts/approach-panel.txt", "-o", dir.string(), "-q"}, root);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const render::Picture end = read_png(dir / "approach-end.png");
    EXPECT_EQ(end.width(), 640);
}

}  // namespace
}  // namespace rig::testing
