#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "common/text.hpp"

namespace rig {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int error) {
    throw FileError("cannot write " + shown_text(path.string()) + ": " + std::strerror(error));
}

// ".NAME.part-PID-N": a file or folder being made for NAME by process PID.
// ".NAME.old-PID-N": NAME's earlier contents, moved aside by PID for a swap
// in two renames. Nothing else the rig makes is named so.
constexpr std::string_view kPart = ".part-";
constexpr std::string_view kOld = ".old-";

fs::path temporary_beside(const fs::path& target, std::string_view kind = kPart) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = target;
    temp.replace_filename("." + target.filename().string() + std::string(kind) + std::to_string(getpid()) + "-" +
                          std::to_string(counter++));
    return temp;
}

// The process that made a temporary file or folder named as above, or 0.
pid_t maker_of(const std::string& name, std::string_view kind = kPart) {
    const size_t at = name.rfind(kind);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at == 0) return 0;
    const std::string rest = name.substr(at + kind.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos)
        return 0;
    // Too many digits is no process of ours, not an error.
    unsigned long long pid = 0;
    if (std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc()) return 0;
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool is_running(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the temporary files and folders that processes no longer running
// left in `dir` (killed while they wrote).
void remove_stale(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = maker_of(it->path().filename().string());
        if (pid && !is_running(pid)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// A swap in two renames that a killed process left half done: with the
// target missing, its earlier contents go back in its place; with the
// target there, the swap was done and the earlier contents go.
void finish_interrupted_swap(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + std::string(kOld);
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = maker_of(name, kOld);
        if (name.rfind(prefix, 0) != 0 || name.find(kOld, prefix.size()) != std::string::npos || !pid ||
            is_running(pid))
            continue;
        struct stat st {};
        std::error_code ignored;
        if (lstat(target.c_str(), &st) != 0 && errno == ENOENT)
            rename(it->path().c_str(), target.c_str());
        else
            fs::remove_all(it->path(), ignored);
    }
}

// Writes every byte to `fd`, then (with `sync`) flushes it to the disk, then
// closes it. Returns 0 or the first error's number.
int write_and_close(int fd, std::string_view bytes, bool sync) {
    int error = 0;
    for (size_t done = 0; done < bytes.size() && !error;) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (!error && sync && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    return error;
}

void sync_folder(const fs::path& dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

const char* file_kind(unsigned mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

void write_file_whole(const fs::path& path, std::string_view bytes) {
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Through the link as the kernel resolves it, with its checks on links;
        // never a rename over what it points to.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) fail(path, errno);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            fail(path, error);
        }
        if (S_ISREG(st.st_mode)) {
            // Room first: a full disk fails here, with the old bytes still there.
            int error = bytes.empty() ? 0 : posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
            if (error == EOPNOTSUPP || error == EINVAL) error = 0;  // no reserving on this file system
            if (!error && ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
            if (error) {
                close(fd);
                fail(path, error);
            }
        }
        if (const int error = write_and_close(fd, bytes, S_ISREG(st.st_mode))) fail(path, error);
        return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
        // A FIFO or a device takes the bytes as a stream; it is never replaced.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) fail(path, errno);
        if (const int error = write_and_close(fd, bytes, false)) fail(path, error);
        return;
    }
    // Beside the target, so that the rename stays on one file system.
    remove_stale(path.parent_path());
    const fs::path temp = temporary_beside(path);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(path, errno);
    int error = write_and_close(fd, bytes, true);
    if (!error && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(temp.c_str());
        fail(path, error);
    }
}

StreamedFile::StreamedFile(const fs::path& path) : path_(path) {
    struct stat link {};
    through_link_ = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail(path, errno);
        return;
    }
    // A link's target is only opened at the end: the pieces wait beside the
    // link, where they can be renamed to nothing of the user's.
    remove_stale(path.parent_path());
    temp_ = temporary_beside(path);
    fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(path, errno);
}

StreamedFile::~StreamedFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty() && !done_) unlink(temp_.c_str());
}

void StreamedFile::write(std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) fail(path_, errno);
        if (n > 0) done += static_cast<size_t>(n);
    }
}

void StreamedFile::commit(const fs::path& instead) {
    if (temp_.empty()) {  // a stream: everything is there already
        done_ = true;
        return;
    }
    const fs::path target = instead.empty() ? path_ : instead;
    if (through_link_ && instead.empty()) {
        // Copied through the link, in place, block by block: room first.
        const off_t size = lseek(fd_, 0, SEEK_END);
        const int out = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (size < 0 || out < 0) fail(path_, errno);
        int error = size == 0 ? 0 : posix_fallocate(out, 0, size);
        if (error == EOPNOTSUPP || error == EINVAL) error = 0;
        if (!error && ftruncate(out, size) != 0) error = errno;
        char block[1 << 16];
        for (off_t at = 0; !error && at < size;) {
            const ssize_t n = pread(fd_, block, sizeof block, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            for (ssize_t put = 0; !error && put < n;) {
                const ssize_t m = pwrite(out, block + put, static_cast<size_t>(n - put), at + put);
                if (m < 0 && errno != EINTR) error = errno;
                if (m > 0) put += m;
            }
            at += n;
        }
        if (!error && fsync(out) != 0) error = errno;
        if (close(out) != 0 && !error) error = errno;
        if (error) fail(path_, error);
        return;  // the pieces beside go with this object
    }
    if (fsync(fd_) != 0) fail(target, errno);
    if (rename(temp_.c_str(), target.c_str()) != 0) fail(target, errno);
    done_ = true;
    sync_folder(target.parent_path());
}

namespace {

// Refuses a target folder that holds anything an earlier commit did not
// list (without the list a user's own pictures and an old run's look alike);
// the rig's own temporaries are no obstacle. Returns whether it holds any
// file of an earlier run.
bool check_replaceable(const fs::path& shown, const fs::path& dir) {
    std::set<std::string> listed;
    std::ifstream list(dir / OutputFolder::kListName);
    for (std::string name; std::getline(list, name);) listed.insert(name);
    std::error_code ec;
    bool holds = false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (maker_of(name)) continue;
        if (name != OutputFolder::kListName && !listed.count(name))
            throw FileError("cannot write " + shown_text(shown.string()) + ": it holds " + quote(name) +
                            ", which no run wrote; a run replaces its folder whole, so it takes a new or empty "
                            "folder, or one an earlier run made");
        holds = true;
    }
    if (ec) throw FileError("cannot write " + shown_text(shown.string()) + ": " + ec.message());
    return holds;
}

// Whether `dir` is where a file system is mounted (a volume, a USB stick's
// root, a bind mount): such a folder cannot be renamed.
bool is_mount_point(const fs::path& dir) {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx {};
    if (statx(AT_FDCWD, dir.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    struct stat here {
    }, parent{};
    if (stat(dir.c_str(), &here) != 0 || stat((dir / "..").c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;
}

// Moves a file into place: a rename where it can be, else a copy written whole.
void move_file(const fs::path& from, const fs::path& to, const fs::path& shown) {
    if (rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) fail(shown, errno);
    std::ifstream in(from, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) fail(shown, EIO);
    write_file_whole(to, bytes);
}

std::string lines(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

}  // namespace

OutputFolder::OutputFolder(const fs::path& target) : shown_(target) {
    std::error_code ec;
    fs::path absolute = fs::absolute(target, ec).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    if (ec || !absolute.has_filename() || absolute == absolute.root_path())
        throw FileError("cannot write " + shown_text(target.string()) + ": not a folder that can be replaced");
    target_ = absolute;
    finish_interrupted_swap(target_);
    struct stat link {};
    const bool exists = lstat(target_.c_str(), &link) == 0;
    if (!exists && errno != ENOENT) fail(target, errno);
    if (exists) {
        struct stat st {};
        if (stat(target_.c_str(), &st) != 0) fail(target, errno);
        if (!S_ISDIR(st.st_mode)) fail(target, ENOTDIR);
        remove_stale(target_);  // what an in-place run that was killed left inside
        held_files_ = check_replaceable(target, target_);
        // A link is followed by the kernel, never renamed over; a mount point cannot move.
        in_place_ = S_ISLNK(link.st_mode) || is_mount_point(target_);
    } else {
        fs::create_directories(target_.parent_path(), ec);
        if (ec) fail(target, ec.value());
    }
    if (!in_place_) {
        remove_stale(target_.parent_path());
        fresh_ = temporary_beside(target_);
        if (mkdir(fresh_.c_str(), 0777) != 0) {
            const int error = errno;
            if (!exists || (error != EACCES && error != EPERM && error != EROFS)) fail(target, error);
            in_place_ = true;  // the folder is the user's to write, its parent is not
        }
    }
    if (in_place_) {
        fresh_ = temporary_beside(target_ / kListName);
        if (mkdir(fresh_.c_str(), 0777) != 0) fail(target, errno);
    }
}

OutputFolder::~OutputFolder() {
    if (committed_) return;
    std::error_code ignored;
    fs::remove_all(fresh_, ignored);
}

void OutputFolder::write(const std::string& name, std::string_view bytes) {
    // The fresh folder is this process's alone: no temporary name is needed.
    const fs::path path = fresh_ / name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail(shown_ / name, errno);
    if (const int error = write_and_close(fd, bytes, true)) {
        unlink(path.c_str());  // a file is whole or not there
        fail(shown_ / name, error);
    }
    names_.push_back(name);
}

void OutputFolder::commit() {
    std::string list;
    for (const std::string& name : names_) list += name + "\n";
    write(std::string(kListName), list);
    sync_folder(fresh_);
    if (in_place_) {
        check_replaceable(shown_, target_);  // again: something may have been put there meanwhile
        install_in_place();
    } else {
        commit_to(target_, shown_);
    }
}

// The fresh folder into `target`'s place, in one step where the file system
// can swap two names; else in two renames that a killed process's successor
// finishes (finish_interrupted_swap). A target that turns out not to move
// (a mount point made meanwhile) is written in place.
void OutputFolder::commit_to(const fs::path& target, const fs::path& shown) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) {
        if (rename(fresh_.c_str(), target.c_str()) != 0) fail(shown, errno);
        committed_ = true;
        sync_folder(target.parent_path());
        return;
    }
    if (!S_ISDIR(st.st_mode)) fail(shown, ENOTDIR);
    check_replaceable(shown, target);  // again: something may have been put there meanwhile
    if (renameat2(AT_FDCWD, fresh_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (target == target_ && (error == EBUSY || error == EXDEV || error == EPERM || error == EACCES)) {
            in_place_ = true;
            install_in_place();
            return;
        }
        if (error != EINVAL && error != ENOSYS) fail(shown, error);
        const fs::path old = temporary_beside(target, kOld);
        if (rename(target.c_str(), old.c_str()) != 0) fail(shown, errno);
        if (rename(fresh_.c_str(), target.c_str()) != 0) {
            const int error2 = errno;
            rename(old.c_str(), target.c_str());
            fail(shown, error2);
        }
        fresh_ = old;
    }
    committed_ = true;
    std::error_code ignored;
    fs::remove_all(fresh_, ignored);  // the old outputs, now under the temporary name
    sync_folder(target.parent_path());
}

// In place: the list first names the old files and the new, then the new
// files move in one by one, the old ones not written again go, and the list
// is rewritten to the new files alone. A kill at any point leaves a folder
// whose list names every file of the rig's in it, so the next run takes it.
void OutputFolder::install_in_place() {
    std::set<std::string> old_names, new_names;
    std::error_code ec;
    for (fs::directory_iterator it(target_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!maker_of(name) && name != kListName) old_names.insert(name);
    }
    if (ec) fail(shown_, ec.value());
    for (const std::string& name : names_)
        if (name != kListName) new_names.insert(name);
    std::set<std::string> both = old_names;
    both.insert(new_names.begin(), new_names.end());
    const fs::path list = target_ / kListName;
    write_file_whole(list, lines(both));
    for (const std::string& name : new_names) move_file(fresh_ / name, target_ / name, shown_ / name);
    for (const std::string& name : old_names)
        if (!new_names.count(name) && unlink((target_ / name).c_str()) != 0 && errno != ENOENT)
            fail(shown_ / name, errno);
    write_file_whole(list, lines(new_names));
    committed_ = true;
    fs::remove_all(fresh_, ec);
    sync_folder(target_);
}

OutputFolder::Partial OutputFolder::keep_partial() {
    Partial kept;
    if (!held_files_) {  // nothing to keep: the target takes what was done
        commit();
        kept.folder = shown_;
        kept.replaced_nothing = true;
        return kept;
    }
    // Beside the target, as the user named it.
    fs::path shown = shown_.lexically_normal();
    if (!shown.has_filename()) shown = shown.parent_path();
    shown += std::string(kPartialSuffix);
    fs::path target = target_;
    target += std::string(kPartialSuffix);
    try {
        std::string list;
        for (const std::string& name : names_) list += name + "\n";
        write(std::string(kListName), list);
        sync_folder(fresh_);
        finish_interrupted_swap(target);
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fail(shown, ENOTDIR);  // a link too
        commit_to(target, shown);
        kept.folder = shown;
    } catch (const std::exception& e) {
        kept.why_not = e.what();
    }
    return kept;
}

}  // namespace rig
