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
#include <set>
#include <string>

#include "common/text.hpp"

namespace rig {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int error) {
    throw FileError("cannot write " + path.string() + ": " + std::strerror(error));
}

// ".NAME.part-PID-N": a file or folder being made for NAME by process PID.
// Nothing else the rig makes is named so (see remove_stale).
constexpr std::string_view kPart = ".part-";

fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = target;
    temp.replace_filename("." + target.filename().string() + std::string(kPart) + std::to_string(getpid()) + "-" +
                          std::to_string(counter++));
    return temp;
}

// The process that made a temporary file or folder named as above, or 0.
pid_t maker_of(const std::string& name) {
    const size_t at = name.rfind(kPart);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at == 0) return 0;
    const std::string rest = name.substr(at + kPart.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos)
        return 0;
    // Too many digits is no process of ours, not an error.
    unsigned long long pid = 0;
    if (std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc()) return 0;
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files and folders that processes no longer running
// left in `dir` (killed while they wrote).
void remove_stale(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = maker_of(it->path().filename().string());
        if (pid && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// `path` with a chain of symbolic links at its end followed: what a write
// through it reaches. The result may not exist yet.
fs::path follow_links(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == 40) fail(path, ELOOP);
        std::error_code ec;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) fail(path, ec.value());
        p = to.is_absolute() ? to : p.parent_path() / to;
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

void write_file_whole(const fs::path& path, std::string_view bytes) {
    const fs::path target = follow_links(path);
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
        // A FIFO or a device takes the bytes as a stream; it is never replaced.
        const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) fail(path, errno);
        if (const int error = write_and_close(fd, bytes, false)) fail(path, error);
        return;
    }
    // Beside the target, so that the rename stays on one file system.
    remove_stale(target.parent_path());
    const fs::path temp = temporary_beside(target);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(path, errno);
    int error = write_and_close(fd, bytes, true);
    if (!error && rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        unlink(temp.c_str());
        fail(path, error);
    }
}

namespace {

// Refuses a target folder that holds anything an earlier commit did not list.
void check_replaceable(const fs::path& shown, const fs::path& dir) {
    std::set<std::string> listed;
    std::ifstream list(dir / OutputFolder::kListName);
    for (std::string name; std::getline(list, name);) listed.insert(name);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != OutputFolder::kListName && !listed.count(name))
            throw FileError("cannot write " + shown.string() + ": it holds " + quote(name) +
                            ", which no run wrote; a run replaces its folder whole, so it takes a new or empty "
                            "folder, or one an earlier run made");
    }
    if (ec) throw FileError("cannot write " + shown.string() + ": " + ec.message());
}

}  // namespace

OutputFolder::OutputFolder(const fs::path& target) {
    std::error_code ec;
    fs::path absolute = fs::absolute(follow_links(target), ec).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    if (ec || !absolute.has_filename() || absolute == absolute.root_path())
        throw FileError("cannot write " + target.string() + ": not a folder that can be replaced");
    target_ = follow_links(absolute);  // a link to a folder may sit where a trailing "/" was
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(target, ENOTDIR);
        check_replaceable(target, target_);
    } else if (errno != ENOENT) {
        fail(target, errno);
    }
    fs::create_directories(target_.parent_path(), ec);
    if (ec) fail(target, ec.value());
    remove_stale(target_.parent_path());
    fresh_ = temporary_beside(target_);
    if (mkdir(fresh_.c_str(), 0777) != 0) fail(target, errno);
    shown_ = target;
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
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(shown_, ENOTDIR);
        check_replaceable(shown_, target_);  // again: something may have been put there meanwhile
        // One step where the file system can swap two names; else two renames,
        // between which the target is briefly missing (still never a mix).
        if (renameat2(AT_FDCWD, fresh_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) fail(shown_, errno);
            const fs::path old = temporary_beside(target_);
            if (rename(target_.c_str(), old.c_str()) != 0) fail(shown_, errno);
            if (rename(fresh_.c_str(), target_.c_str()) != 0) {
                const int error = errno;
                rename(old.c_str(), target_.c_str());
                fail(shown_, error);
            }
            fresh_ = old;
        }
        committed_ = true;
        std::error_code ignored;
        fs::remove_all(fresh_, ignored);  // the old outputs, now under the temporary name
    } else {
        if (rename(fresh_.c_str(), target_.c_str()) != 0) fail(shown_, errno);
        committed_ = true;
    }
    sync_folder(target_.parent_path());
}

}  // namespace rig
