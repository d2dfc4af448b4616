// Output files are written whole or not at all, and a path that cannot be
// written is a clear error naming it and the system's reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "cli/cli.hpp"
#include "common/files.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace fs = std::filesystem;

struct OutputFiles : ::testing::Test {
    fs::path dir = fs::path(::testing::TempDir()) / ("rig-files-" + std::to_string(getpid()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "a-folder" / "inside");
    }
    void TearDown() override { fs::remove_all(dir); }
    // Everything in `dir`, so that a leftover part file shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(OutputFiles, AnUnwritablePathIsAClearErrorAndLeavesNothing) {
    struct Row {
        fs::path target;
        std::string reason;
    } rows[] = {
        {dir / "no-such-folder" / "a.png", "No such file or directory"},
        {dir / "a-folder", "Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        std::ostringstream out, err;
        EXPECT_EQ(cli::run({"render", module_path("ombrel"), "-o", row.target.string()}, out, err), cli::kModuleFault);
        EXPECT_NE(err.str().find("cannot write " + row.target.string() + ": " + row.reason), std::string::npos)
            << err.str();
        EXPECT_EQ(names(), std::vector<std::string>{"a-folder"});
    }
}

TEST_F(OutputFiles, AWriteReplacesTheOldFileWholeAndLeavesNoPart) {
    const fs::path target = dir / "picture.png";
    std::ofstream(target) << "an older file, longer than nothing";
    write_file_whole(target, "new");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"a-folder", "picture.png"}));

    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"render", module_path("ombrel"), "-o", target.string()}, out, err), cli::kOk) << err.str();
    std::ifstream png(target, std::ios::binary);
    std::string head(8, '\0');
    png.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"a-folder", "picture.png"}));
}

// Beside the target, a name shaped like a temporary one but naming no process
// this machine could run is someone else's file: kept, and no error.
TEST_F(OutputFiles, ANameLikeATemporaryOneWithAnImpossibleProcessIsLeftAlone) {
    const std::string stray = ".picture.png.part-99999999999999999999999-1";
    std::ofstream(dir / stray) << "not ours";
    EXPECT_NO_THROW(write_file_whole(dir / "picture.png", "new"));
    EXPECT_EQ(names(), (std::vector<std::string>{stray, "a-folder", "picture.png"}));
}

}  // namespace
}  // namespace rig::testing
