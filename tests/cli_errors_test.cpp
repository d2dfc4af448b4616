// The command line's answers, one row per case: the exit code, the stream the
// message goes to and the message. Usage errors are 2 and name the option and
// its range; a file or gauge fault is 1 and names the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

enum Stream { kOut, kErr };

struct Row {
    std::vector<std::string> args;
    int code;
    Stream stream;
    std::string message;
    size_t most_bytes = 0;  // of all the command prints, when bounded
};

std::string script_file(const std::string& name, const std::string& text) {
    const std::string path = scratch_path(name);
    std::ofstream(path) << text;
    return path;
}

TEST(CommandLine, EveryPathAnswersWithItsExitCodeStreamAndMessage) {
    const std::string korrin = module_path("korrin"), tesmar = module_path("tesmar");
    const std::string faulty = std::string(TEST_DATA_DIR) + "/regressions/region-box-past-int-range.gau";
    const std::string picture = scratch_path("cli-errors.png");
    const std::string far_click = script_file("far-click.txt", "load " + korrin + "\nclick 50000 0\n");
    const std::string folder = GAUGE_MODULE_DIR;
    // Text of any length in a message is cut to a line or two.
    const std::string long_name(10 << 20, 'n');
    const std::string long_name_script =
        script_file("long-name.txt", "load " + korrin + "\nrender " + long_name + "\n");
    const std::string long_path = scratch_path(long_name + ".png");
    // One line of 100 MB with no end (a sparse file: no byte of it need be read past the bound).
    const std::string one_line = scratch_path("one-line.txt");
    { std::ofstream(one_line) << "load "; }
    std::filesystem::resize_file(one_line, 100 << 20);
    const std::string unmapped_name = std::string(TEST_DATA_DIR) + "/regressions/gauge-name-unmapped.gau";
    const std::string one_frame = script_file("one-frame.txt", "load " + tesmar + "\nupdate\n");
    const std::string nul_value =
        script_file("nul-value.txt", "load " + korrin + "\nset 45=5" + std::string(1, '\0') + "0\n");
    const std::string nul_token =
        script_file("nul-token.txt", "load " + korrin + "\nset 45" + std::string(1, '\0') + "9=5\n");
    const Row rows[] = {
        // Main paths.
        {{"frame", korrin}, cli::kOk, kOut, "gauge \"korrin\" after install, initialize and update"},
        {{"click", korrin, "60", "75"}, cli::kOk, kOut, "event 65580"},
        {{"inspect", tesmar}, cli::kOk, kOut, "tesmar"},
        {{"render", tesmar, "--scale", "2", "-o", picture}, cli::kOk, kOut, "wrote " + picture},
        {{"-V"}, cli::kOk, kOut, "gauge-rig "},
        {{"--version"}, cli::kOk, kOut, "gauge-rig "},
        // One range for a click's coordinates, on the command line and in a script.
        {{"click", korrin, "50000", "0"},
         cli::kUsage,
         kErr,
         "X: click coordinate 50000 is out of range: -32768 to 32767"},
        {{"click", korrin, "0", "-32769"}, cli::kUsage, kErr, "Y: click coordinate -32769 is out of range"},
        {{"run", far_click, "-o", scratch_path("far-click")},
         cli::kUsage,
         kErr,
         "far-click.txt:2: X: click coordinate 50000 is out of range: -32768 to 32767"},
        // Values.
        {{"frame", tesmar, "--set", "23=123.45", "--json"}, cli::kOk, kOut, "\"text\": \"123.45\""},
        {{"frame", tesmar, "--set", "23=0x2345", "--json"}, cli::kOk, kOut, "\"text\": \"123.45\""},
        {{"frame", tesmar, "--set", "23=1234.5"},
         cli::kUsage,
         kErr,
         "neither a frequency such as 123.45 nor a packed word"},
        {{"frame", korrin, "--set", "999=5"},
         cli::kOk,
         kErr,
         "warning: " + korrin + " reads no variable 999: the value is kept, but changes nothing this gauge shows"},
        {{"frame", korrin, "--set", "45=1e400"},
         cli::kUsage,
         kErr,
         "value \"1e400\" of token 45 is too large for a 64-bit float"},
        {{"frame", korrin, "--set", "45=-1e400"}, cli::kUsage, kErr, "too large for a 64-bit float"},
        {{"frame", korrin, "--set", "45=inf"}, cli::kOk, kOut, "gauge \"korrin\""},
        // One setting per --set: the module's path after it is the module.
        {{"frame", "--set", "45=45", korrin, "--json"}, cli::kOk, kOut, "\"gauge\": \"korrin\""},
        {{"frame", korrin, "--set", "45=45", "107=3"}, cli::kUsage, kErr, "107=3"},
        // Lower bounds are checked as upper ones are.
        {{"render", korrin, "--scale", "0", "-o", picture},
         cli::kUsage,
         kErr,
         "--scale: scale 0 is out of range: 1 to 16"},
        {{"render", korrin, "--scale", "17", "-o", picture},
         cli::kUsage,
         kErr,
         "--scale: scale 17 is out of range: 1 to 16"},
        {{"fuzz", "--calls", "0", korrin}, cli::kUsage, kErr, "--calls: calls 0 is out of range: 1 to"},
        {{"frame", korrin, "--base", "0"},
         cli::kUsage,
         kErr,
         "--base: load base 0 is out of range: 0x1000000 to 0x7FEF0000"},
        {{"frame", korrin, "--base", "0x10000"}, cli::kUsage, kErr, "--base: load base 0x10000 is out of range"},
        {{"frame", korrin, "--base", "0x1008000"}, cli::kUsage, kErr, "a multiple of 0x10000"},
        // Every base of the documented range loads, the rig's own memory moved out of the way.
        {{"frame", korrin, "--base", "0x10000000"}, cli::kOk, kOut, "gauge \"korrin\""},
        {{"frame", korrin, "--base", "0x1000000"}, cli::kOk, kOut, "gauge \"korrin\""},
        {{"frame", korrin, "--base", "0x7FEF0000"},
         cli::kModuleFault,
         kErr,
         korrin + ": cannot load at 0x7FEF0000: the module's image"},
        // Typos get the nearest name.
        {{"fram", korrin}, cli::kUsage, kErr, "unknown command \"fram\" (did you mean \"frame\"?)"},
        {{"frame", korrin, "--jsno"}, cli::kUsage, kErr, "--jsno (did you mean \"--json\"?)"},
        {{"frobnicate"}, cli::kUsage, kErr, "unknown command \"frobnicate\"; gauge-rig --help lists them"},
        // Files: a folder where a module belongs, a missing or broken file: each names itself.
        {{"frame", folder}, cli::kModuleFault, kErr, folder + ": is a folder, not a module file"},
        {{"serve", folder}, cli::kModuleFault, kErr, folder + ": is a folder, not a module file"},
        {{"frame", "/no/such.gau"}, cli::kModuleFault, kErr, "/no/such.gau: cannot open: No such file or directory"},
        {{"fuzz", "--calls", "10", "/no/such.gau"},
         cli::kModuleFault,
         kErr,
         "/no/such.gau: cannot open: No such file or directory"},
        // A gauge that faults at run time: its file, the callback, the EIP and its offset in the image.
        {{"frame", faulty}, cli::kModuleFault, kErr, "gauge-rig: " + faulty + ": "},
        {{"frame", faulty}, cli::kModuleFault, kErr, "(RVA 0x"},
        {{"frame", faulty}, cli::kModuleFault, kErr, "in string callback of element 1"},
        // Inputs: any length of text gives a message of a line or two; a script is a regular file.
        {{"run", long_name_script, "-o", scratch_path("long-name")},
         cli::kUsage,
         kErr,
         "long-name.txt:2: line is longer than 65536 bytes",
         1024},
        {{"render", korrin, "-o", long_path}, cli::kModuleFault, kErr, "bytes): File name too long", 1024},
        {{"run", "/dev/zero", "-o", scratch_path("device")},
         cli::kUsage,
         kErr,
         "/dev/zero: is a character device, not a script file",
         1024},
        {{"run", one_line, "-o", scratch_path("one-line")},
         cli::kUsage,
         kErr,
         "one-line.txt:1: line is longer than 65536 bytes",
         1024},
        // Text after a NUL is refused, not ignored ("5\0" "0" is no 5); a command line cannot hold one.
        {{"run", nul_value, "-o", scratch_path("nul")},
         cli::kUsage,
         kErr,
         "nul-value.txt:2: value \"5\\x000\" of token 45 is not a number"},
        {{"run", nul_token, "-o", scratch_path("nul")},
         cli::kUsage,
         kErr,
         "nul-token.txt:2: token \"45\\x009\" is not a whole number"},
        // Standard output takes the animation, and nothing else.
        {{"run", one_frame, "-o", scratch_path("animated"), "--animation", "-"}, cli::kOk, kOut, "GIF89a"},
        {{"run", one_frame, "-o", scratch_path("animated"), "--animation", "-"}, cli::kOk, kErr, "wrote 0 frames"},
        {{"run", one_frame, "-o", scratch_path("animated"), "--animation", "-", "--json"},
         cli::kUsage,
         kErr,
         "--json and --animation - both want standard output"},
        // A gauge name the host cannot read: still a whole document, with the problem.
        {{"inspect", unmapped_name, "--json"}, cli::kModuleFault, kOut, "\"gauge\": null"},
        {{"inspect", unmapped_name, "--json"}, cli::kModuleFault, kOut, "\"gauge_name_problem\": \"the gauge name: "},
        {{"frame", unmapped_name, "--json"}, cli::kOk, kOut, "\"gauge_name_problem\": \"the gauge name: "},
        {{"frame", unmapped_name}, cli::kOk, kOut, "gauge name unreadable ("},
    };
    for (const Row& row : rows) {
        std::string shown;  // the arguments, each cut to a line
        for (const std::string& a : row.args) shown += quote(a) + " ";
        SCOPED_TRACE(shown);
        std::ostringstream out, err;
        EXPECT_EQ(cli::run(row.args, out, err), row.code) << err.str().substr(0, 4000);
        const std::string& stream = row.stream == kOut ? out.str() : err.str();
        EXPECT_NE(stream.find(row.message), std::string::npos)
            << "out: " << out.str().substr(0, 4000) << "\nerr: " << err.str().substr(0, 4000);
        if (row.code != cli::kOk) EXPECT_EQ(err.str().find("violation"), std::string::npos) << err.str();
        if (row.most_bytes) EXPECT_LT(out.str().size() + err.str().size(), row.most_bytes) << err.str().substr(0, 2000);
        if (row.stream == kOut && row.message.front() == '"')  // a JSON document, whole
            EXPECT_TRUE(nlohmann::json::accept(out.str())) << out.str().substr(0, 4000);
    }
}

}  // namespace
}  // namespace rig::testing
