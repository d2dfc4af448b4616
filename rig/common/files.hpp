// Output files written whole or not at all.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace rig {

// A file that could not be written; what() names it and the system's reason.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `bytes` to `path` so that a reader sees the old file or the whole new
// one, never a part: into a new file beside it, then renamed over it. On any
// failure nothing is left behind and FileError says why.
void write_file_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace rig
