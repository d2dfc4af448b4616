#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace rig {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw FileError("cannot write " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    // Beside the target, so that the rename stays on one file system.
    std::filesystem::path temp = path;
    temp.replace_filename("." + path.filename().string() + ".part-" + std::to_string(getpid()) + "-" +
                          std::to_string(counter++));
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(path, errno);
    int error = 0;
    for (size_t done = 0; done < bytes.size() && !error;) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(temp.c_str());
        fail(path, error);
    }
}

}  // namespace rig
