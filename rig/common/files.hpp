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

// What a path that is not a plain file is ("a FIFO", "a character device"),
// for the refusal of an input that must be one.
const char* file_kind(unsigned mode);

// Writes `bytes` to `path`:
// - a regular file, or none yet: so that a reader sees the old file or the
//   whole new one, never a part (into a new file beside it, renamed over it);
// - a symbolic link: the kernel opens the file it points to, with its own
//   checks on links (protected symlinks), and the bytes overwrite it in place
//   (the space reserved first, so that a full disk fails before anything
//   changes); the link and the file stay what they are;
// - a FIFO, a device or another special file: streamed into it as it is,
//   never replaced.
// On any failure no temporary file is left and FileError says why. Temporary
// files of killed processes beside the target are removed on the way.
void write_file_whole(const std::filesystem::path& path, std::string_view bytes);

// A file written piece by piece as its bytes come (a long animation), that
// still appears whole or not at all, as write_file_whole() writes one: the
// pieces go into a temporary file beside the target, renamed over it by
// commit(). A FIFO or a device takes the pieces
// as they come; a symbolic link keeps its target, which the kernel opens at
// commit() and which the bytes then overwrite (never a rename over it).
// Not committed, nothing is left (what went to a stream is gone, of course).
class StreamedFile {
public:
    explicit StreamedFile(const std::filesystem::path& path);  // throws FileError
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    void write(std::string_view bytes);  // throws FileError
    // Puts the file in place: at the path given, or with `instead` at that
    // path beside it (for a run that did not finish). Throws FileError.
    void commit(const std::filesystem::path& instead = {});
    // The path it was opened for, as given.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path temp_;  // empty when written straight into a stream
    int fd_ = -1;
    bool through_link_ = false;
    bool done_ = false;
};

// A folder of outputs, replaced as one unit, that never loses a complete
// earlier run. Files are written into a fresh folder; commit() then puts
// them in the target's place:
// - a plain folder, or none yet: the fresh folder beside it swaps places with
//   it in one step (where the file system cannot swap, two renames, and a
//   process killed between them is undone by the next one: the old folder is
//   put back, never removed);
// - a folder that cannot be swapped (a mount point, a symbolic link to a
//   folder, a folder whose parent the user cannot write): written in place,
//   the fresh folder inside it, its files moved in one by one and the list
//   of the rig's files (kListName) rewritten last, so that at any moment the
//   list names every file of the rig's there.
// A run that does not finish calls keep_partial() instead: a target that
// holds an earlier run keeps it, and the new files go to a folder beside it
// named TARGET.partial (or nowhere, where that cannot be), so that a fault or
// a Ctrl-C never replaces a complete run with part of one. A fresh folder
// that is neither committed nor kept is removed; one left by a killed
// process is removed by the next one made for the same target.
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

    // Where keep_partial() put the files of a run that did not finish.
    struct Partial {
        std::filesystem::path folder;   // as shown to the user; empty: nowhere
        std::string why_not;            // when nowhere: why
        bool replaced_nothing = false;  // the target held no run and took the files itself
    };
    // The target holds no run: commit() as usual. Else the target stays as it
    // is and the files go to TARGET.partial, itself replaced as a unit (or
    // nowhere, with the reason). Never throws on the second path.
    Partial keep_partial();

    // Written in place rather than swapped (see above).
    bool in_place() const { return in_place_; }
    const std::filesystem::path& shown() const { return shown_; }

    static constexpr std::string_view kListName = ".gauge-rig-files";
    static constexpr std::string_view kPartialSuffix = ".partial";

private:
    void commit_to(const std::filesystem::path& target, const std::filesystem::path& shown);
    void install_in_place();

    std::filesystem::path shown_;   // as the user gave it, for messages
    std::filesystem::path target_;  // absolute; symbolic links resolved only in swap mode
    std::filesystem::path fresh_;
    std::vector<std::string> names_;
    bool in_place_ = false;
    bool held_files_ = false;  // the target held a run when this folder was made
    bool committed_ = false;
};

}  // namespace rig
