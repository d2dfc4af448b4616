// Output files and folders: written whole or not at all, never replacing what
// the user pointed at with something else.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

// A file or folder that could not be written; what() names it and the reason.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `bytes` to `path`:
// - a regular file, or none yet: so that a reader sees the old file or the
//   whole new one, never a part (into a new file beside it, renamed over it);
// - a symbolic link: the same at the file it points to, the link kept;
// - a FIFO, a device or another special file: streamed into it as it is,
//   never replaced.
// On any failure no temporary file is left and FileError says why. Temporary
// files of killed processes beside the target are removed on the way.
void write_file_whole(const std::filesystem::path& path, std::string_view bytes);

// A folder of outputs replaced as one unit: files are written into a fresh
// folder beside the target, and commit() puts it in the target's place, so
// that the target holds the old outputs or the new ones, never a mix. A folder
// that is not committed is removed; one left by a killed process is removed
// by the next one made beside the same target.
//
// The target may be missing (its parents are made), an empty folder, or a
// folder an earlier commit made (a list of its files, kListName, says which);
// any other folder is refused, so that files no run wrote are never removed:
// without the list a user's own pictures and an old run's look alike. A
// symbolic link to a folder is followed and kept.
class OutputFolder {
public:
    explicit OutputFolder(const std::filesystem::path& target);  // throws FileError
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Writes the file NAME (a plain name) into the fresh folder; a failure
    // names it as TARGET/NAME. Throws FileError.
    void write(const std::string& name, std::string_view bytes);
    // The target's place: old contents out, this folder in. Throws FileError.
    void commit();

    static constexpr std::string_view kListName = ".gauge-rig-files";

private:
    std::filesystem::path shown_;   // as the user gave it, for messages
    std::filesystem::path target_;  // absolute, symbolic links followed
    std::filesystem::path fresh_;
    std::vector<std::string> names_;
    bool committed_ = false;
};

}  // namespace rig
