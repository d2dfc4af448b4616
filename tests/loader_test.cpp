// Loading a module into the rig: bad files are clear errors, never crashes,
// and the command line reports them with the right exit codes.
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include <gauges_version.hpp>

#include "cli/cli.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

// Replaces the first occurrence of `from` in the file's bytes (same length).
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, const std::string& from, const std::string& to) {
    // The new text is written over the old in place, so every offset in the file stays valid. A
    // longer `to` would run on into the bytes that follow. A pattern that is not found throws, so
    // a row cannot pass by testing an unpatched file.
    auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    if (it == bytes.end()) throw std::runtime_error("pattern " + from + " not in file");
    std::copy(to.begin(), to.end(), it);
    return bytes;
}

// Loads the module and runs one frame, so a fault that shows up only when the module is called
// counts too. The result is the exception's message, or an empty string when nothing was thrown.
std::string load_error(std::vector<uint8_t> bytes) {
    try {
        auto host = Host::load(std::move(bytes));
        host->first_frame();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Loader, MalformedFilesAreClearErrors) {
    const auto good = module_bytes("korrin");
    // n must not exceed the size of the good file, since the iterators are not checked.
    auto truncated = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    auto with_byte = [&](size_t at, uint8_t v) {
        auto b = good;
        b.at(at) = v;
        return b;
    };
    // The PE format keeps the offset of its header at 0x3C. The two low bytes are enough for an
    // offset below 64 KiB. The header opens with a four-byte signature, so pe + 4 is the low byte
    // of the machine field: 0x64 there turns i386's 0x014C into 0x0164.
    const uint32_t pe = good[0x3C] | (good[0x3D] << 8);
    // Each row damages the good module in one way and names a phrase the error must hold. An empty
    // phrase is found in any string, so those rows ask just for some error.
    struct Row {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string phrase;
    } rows[] = {
        {"empty", {}, ""},
        {"not a PE file", std::vector<uint8_t>(512, 'x'), "MZ"},
        {"cut inside the headers", truncated(0x100), ""},
        {"cut inside the sections", truncated(good.size() / 2), "past end of file"},
        {"wrong machine", with_byte(pe + 4, 0x64), "i386"},
        {"missing export", patched(good, "Linkage", "Linkagf"), "Linkage"},
        {"unprovided import", patched(good, "wsprintfA", "wsprintfW"),
         "USER32.dll!wsprintfW, which the rig does not provide"},
        {"foreign library", patched(good, "USER32.dll", "KERNEL.dll"), "which the rig does not provide"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string error = load_error(row.bytes);
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(row.phrase), std::string::npos) << error;
    }
}

TEST(Loader, RelocatesToABaseOtherThanThePreferredOne) {
    auto host = load("tesmar");
    // At the preferred base no address would need adjusting and the checks below would prove
    // nothing, so the test stops here if the two are equal.
    ASSERT_NE(host->base(), host->image().preferred_base);
    EXPECT_FALSE(host->image().relocation_rvas.empty());
    // Every record address the host follows points into the image at the new base.
    host->first_frame();
    // The root the host follows is the same record as the first element it lists.
    EXPECT_EQ(host->root(), host->elements().at(0).address);
    // The header must lie in the half-open range from the base to the base plus the image size.
    EXPECT_GE(host->gauge_header(), host->base());
    EXPECT_LT(host->gauge_header(), host->base() + host->image().size_of_image);
    EXPECT_EQ(host->gauge_name(), "tesmar");
}

// Runs the command line inside the test process with its two output streams captured. The streams
// keep growing from one run to the next, so a test that runs several commands empties them in
// between. Each test gets a new fixture and so starts with empty ones.
struct Cli : ::testing::Test {
    std::ostringstream out, err;
    int run(std::vector<std::string> args) { return cli::run(args, out, err); }
};

TEST_F(Cli, ExitCodesForBadArgumentsAndBadFiles) {
    const std::string junk = scratch_path("junk.gau");
    {
        // The enclosing block closes the stream, so the bytes are on disk before the inspect row
        // reads them.
        std::ofstream f(junk, std::ios::binary);
        f << "MZ but nothing else";
    }
    // Several rows sit just past a limit: 0x10000 is one more than 16 bits hold, and 0x100000000
    // one more than 32 bits. In an x87 control word the low six bits mask the exceptions, and a
    // clear bit unmasks one: 0x037E clears bit 0, while 377 is 0x0179, which clears bits 1 and 2.
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string phrase;
    } rows[] = {
        {{}, cli::kUsage, "Usage: gauge-rig"},
        {{"frobnicate", module_path("ombrel")}, cli::kUsage, "unknown command"},
        {{"frame"}, cli::kUsage, "FILE is required"},
        {{"frame", module_path("ombrel"), "--set", "44"}, cli::kUsage, "TOKEN=VALUE"},
        {{"frame", module_path("ombrel"), "--set", "44=one"}, cli::kUsage, "not a number"},
        {{"frame", module_path("tesmar"), "--set", "23=-5"}, cli::kUsage, "packed word"},
        {{"frame", module_path("ombrel"), "--base", "0x12345"}, cli::kUsage, "a multiple of 0x10000"},
        {{"frame", module_path("ombrel"), "--x87", "double"}, cli::kUsage, "neither a 16-bit number nor one of win32"},
        {{"frame", module_path("ombrel"), "--x87", "0x10000"}, cli::kUsage, "neither a 16-bit number"},
        {{"frame", module_path("ombrel"), "--x87", "0x037E"}, cli::kUsage, "0x037E unmasks an exception"},
        // Decimal like every other number, not octal (which would be 0x00FF, every exception masked).
        {{"frame", module_path("ombrel"), "--x87", "0377"}, cli::kUsage, "0377 (0x0179) unmasks an exception"},
        {{"click", module_path("tesmar"), "10"}, cli::kUsage, "Y is required"},
        {{"click", module_path("tesmar"), "10", "ten"}, cli::kUsage, "whole number"},
        {{"click", module_path("tesmar"), "200000", "10"}, cli::kUsage, "X: click coordinate 200000 is out of range"},
        {{"click", module_path("tesmar"), "10", "10", "--event", "0x100000000"}, cli::kUsage, "out of range"},
        {{"frame", module_path("ombrel"), "-o", "x.png"}, cli::kUsage, "not expected"},
        {{"render", module_path("ombrel"), "-o", "a.png", "-o", "b.png"}, cli::kUsage, "-o: At Most 1"},
        {{"render", module_path("ombrel"), "--scale", "17", "-o", "a.png"}, cli::kUsage, "out of range"},
        {{"render", module_path("ombrel")}, cli::kUsage, "-o is required"},
        {{"run", scratch_dir().string(), "-o", scratch_dir().string()}, cli::kUsage, "is a folder, not a file"},
        {{"run", "/no/such/script.txt", "-o", scratch_dir().string()},
         cli::kModuleFault,
         "/no/such/script.txt: cannot read: No such file or directory"},
        {{"frame", "/no/such/file.gau"},
         cli::kModuleFault,
         "/no/such/file.gau: cannot open: No such file or directory"},
        {{"inspect", junk}, cli::kModuleFault, "cannot be used as a gauge module"},
        // Help and version are answers, not errors.
        {{"--version"}, cli::kOk, std::string("gauge-rig ") + GAUGES_VERSION},
        {{"--help"}, cli::kOk, "Run gauge-rig COMMAND --help"},
        {{"help", "click"}, cli::kOk, "gauge-rig click build/modules/tesmar.gau 100 20"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        out.str("");
        err.str("");
        EXPECT_EQ(run(row.args), row.code);
        // Both streams are searched together, so a row does not say which of them carries its
        // phrase.
        EXPECT_NE((out.str() + err.str()).find(row.phrase), std::string::npos) << out.str() << err.str();
    }
}

// The version answered is the one VERSION holds now: editing VERSION and
// building again compiles the new one in.
TEST_F(Cli, VersionIsTheOneInTheVersionFile) {
    // The file is read while the test runs, whereas the answer was compiled in, so a stale build
    // shows up as a difference. getline drops the line ending, which is why the comparison below
    // adds one back.
    std::ifstream f(std::string(TEST_DATA_DIR) + "/../../VERSION");
    std::string version;
    ASSERT_TRUE(std::getline(f, version));
    ASSERT_EQ(run({"--version"}), cli::kOk);
    EXPECT_EQ(out.str(), "gauge-rig " + version + "\n");
}

TEST_F(Cli, FrameAndClickReportWhatHappens) {
    // The token holds one decimal digit in each four bits: 0x2345 supplies the 23.45 of the text,
    // which shows a 1 in front.
    ASSERT_EQ(run({"frame", module_path("tesmar"), "--set", "23=0x2345"}), cli::kOk) << err.str();
    EXPECT_NE(out.str().find("text \"123.45\""), std::string::npos) << out.str();
    out.str("");
    ASSERT_EQ(run({"click", module_path("tesmar"), "100", "20"}), cli::kOk) << err.str();
    EXPECT_NE(out.str().find("event 65639 (COM, fraction up) value 0 from the host: token 23 0x0000 -> 0x0005"),
              std::string::npos)
        << out.str();
    out.str("");
    // A click that lands outside the mouse regions is still a successful command; it reports the
    // miss and exits with kOk.
    ASSERT_EQ(run({"click", module_path("tesmar"), "65", "20"}), cli::kOk);
    EXPECT_NE(out.str().find("no region takes it"), std::string::npos) << out.str();
}

// --x87 on every command that calls the module, by name or as a number.
TEST_F(Cli, EveryModuleCommandTakesTheHostsX87ControlWord) {
    const std::string dir = scratch_dir().string();
    const std::string script = dir + "/x87.txt";
    // The stream is a temporary, destroyed at the end of this statement, so the script is complete
    // on disk before any command runs it.
    std::ofstream(script) << "load " << module_path("pavlet") << "\nset 73=77.11463257773185\nupdate\nrender a\n";
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", module_path("pavlet")},           {"frame", module_path("pavlet"), "--set", "73=77.11463257773185"},
        {"click", module_path("pavlet"), "10", "10"}, {"render", module_path("pavlet"), "-o", dir + "/x87.png"},
        {"run", script, "-o", dir + "/x87-run"},      {"fuzz", "--calls", "2000", module_path("pavlet")},
    };
    // Three names and three numbers. 3711 is 0x0E7F written in decimal, and 0639 is read as
    // decimal 639, or 0x027F, despite its leading zero. Both values have the low six bits set, so
    // they leave every exception masked and are accepted.
    for (const char* word : {"win32", "extended", "single", "0x0E7F", "3711", "0639"}) {
        // Taken by value: the insertion below must not stay in the list for the next control word.
        for (std::vector<std::string> args : commands) {
            // The option goes right after the command's name, as in frame --x87 win32 FILE.
            args.insert(args.begin() + 1, {"--x87", word});
            SCOPED_TRACE(::testing::PrintToString(args));
            out.str("");
            err.str("");
            EXPECT_EQ(run(args), cli::kOk) << out.str() << err.str();
            // The text has to be the same under every control word. The other commands are checked
            // by exit code alone.
            if (args[0] == "frame")
                EXPECT_NE(out.str().find("text \"    250\" in #0000ff"), std::string::npos) << out.str();
        }
    }
}

// Text a module holds reaches the terminal escaped: a gauge name with an ESC
// byte (a colour sequence) shows as \x1B wherever a command prints it.
TEST_F(Cli, ModuleTextIsPrintedEscaped) {
    const std::string module = std::string(FIXTURE_MODULE_DIR) + "/escape_name.gau";
    const std::string script = scratch_path("escape.txt");
    std::ofstream(script) << "load " << module << "\nupdate\n";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"frame", module}, {"inspect", module}, {"run", script, "-o", scratch_path("escape-run")}}) {
        SCOPED_TRACE(args[0]);
        out.str("");
        err.str("");
        // The exit code is not looked at here; what matters is the text on either stream.
        run(args);
        const std::string text = out.str() + err.str();
        // The doubled backslash makes this the four printed characters \x1B, while the next check
        // looks for the single raw byte.
        EXPECT_NE(text.find("gauge \"esc\\x1B[31mred\""), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
}

TEST_F(Cli, InspectShowsEveryRecordOfEachModule) {
    for (const std::string& name : every_module()) {
        SCOPED_TRACE(name);
        out.str("");
        EXPECT_EQ(run({"inspect", module_path(name)}), cli::kOk) << out.str();
        const std::string text = out.str();
        // The two flags entries end in a newline, so no further attribute may follow on those
        // lines.
        for (const std::string part : {"Linkage at", "ImportTable at", "GaugeHeader at", "Elements, in tree order",
                                       "Failure list at", "Mouse regions", "All checks pass", "version 1.0.0.",
                                       "flags 0x60000020 read-only, executable\n", "flags 0xC0000040 writable\n"})
            EXPECT_NE(text.find(part), std::string::npos) << part;
        // The bitmaps are read-only.
        const size_t rsrc = text.find("  section .rsrc ");
        // Without this stop, a missing section would hand npos to substr, which throws.
        ASSERT_NE(rsrc, std::string::npos) << text;
        // The first substr cuts out the section's line and the second keeps it from " flags " on.
        // The comparison is exact, so an added "writable" would fail. 0x40000040 lacks the top
        // bit, the PE write flag that 0xC0000040 has.
        EXPECT_EQ(text.substr(rsrc, text.find('\n', rsrc) - rsrc).substr(text.find(" flags ", rsrc) - rsrc),
                  " flags 0x40000040 read-only");
    }
}

// The host finds a gauge by the module's file name and the name in its header, and
// the header's design_width is the suggested width; pavlet and ombrel are named
// unlike their files, and a renamed file changes the line.
TEST_F(Cli, InspectPrintsThePanelConfigurationLine) {
    // The same module under another file name separates the two halves of the line: radalt comes
    // from the file, Quillon from the header. Since a failed ASSERT below returns before the
    // folder is removed, a copy that is already there gets overwritten.
    const auto renamed = scratch_dir() / "panel-line";
    std::filesystem::create_directories(renamed);
    std::filesystem::copy_file(module_path("pavlet"), renamed / "radalt.gau",
                               std::filesystem::copy_options::overwrite_existing);
    struct Row {
        std::string file, line, width;
    };
    const Row rows[] = {
        {module_path("korrin"), "gauge00=korrin!korrin, 0, 0", "370"},
        {module_path("tesmar"), "gauge00=tesmar!tesmar, 0, 0", "100"},
        {module_path("pavlet"), "gauge00=pavlet!Quillon, 0, 0", "57"},
        {module_path("ombrel"), "gauge00=ombrel!VESKAR, 0, 0", "7"},
        {(renamed / "radalt.gau").string(), "gauge00=radalt!Quillon, 0, 0", "57"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        out.str("");
        ASSERT_EQ(run({"inspect", row.file}), cli::kOk) << out.str();
        const std::string text = out.str();
        // The line must appear twice, once without the width and once with it. The newlines around
        // each pattern make it match a whole line, so the longer form cannot stand in for the
        // shorter.
        EXPECT_NE(text.find("\n  " + row.line + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n  " + row.line + ", " + row.width + "\n"), std::string::npos) << text;
    }
    std::filesystem::remove_all(renamed);
}

}  // namespace
}  // namespace rig::testing
