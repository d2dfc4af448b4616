/*
 * Collects characters in a string and hands them to the destination in one write. Single
 * characters and whole strings both pass through xsputn, which appends them and decides whether to
 * call sync; sync writes the string, empties it and flushes the destination.
 */
#include "common/stream.hpp"

#include <algorithm>

namespace rig {

namespace {
constexpr size_t kCapacity = 1 << 16;
}

BufferedOutput::Buffer::Buffer(std::ostream& destination, bool per_line)
    : destination_(destination), per_line_(per_line) {
    text_.reserve(kCapacity);
}

int BufferedOutput::Buffer::sync() {
    if (!text_.empty()) {
        destination_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        text_.clear();
    }
    destination_.flush();
    return destination_ ? 0 : -1;
}

int BufferedOutput::Buffer::overflow(int c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize BufferedOutput::Buffer::xsputn(const char* s, std::streamsize n) {
    text_.append(s, static_cast<size_t>(n));
    const bool line_end = per_line_ && std::find(s, s + n, '\n') != s + n;
    // A failed sync reports no characters taken, so the ostream above sets its badbit.
    if ((line_end || text_.size() >= kCapacity) && sync() != 0) return 0;
    return n;
}

// The base is constructed before buffer_, so it starts without a buffer; rdbuf attaches it and
// clears the badbit the null one caused.
BufferedOutput::BufferedOutput(std::ostream& destination, bool per_line)
    : std::ostream(nullptr), buffer_(destination, per_line) {
    rdbuf(&buffer_);
}

BufferedOutput::~BufferedOutput() { buffer_.sync(); }

}  // namespace rig
