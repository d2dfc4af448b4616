// Progress text gathered into one buffer and handed on in large writes: a
// long run's progress costs a few system calls, not several per line.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace rig {

// An output stream into `destination` that passes text on when its buffer is
// full, when it is flushed or destroyed, and, with `per_line` (for a person
// watching a terminal), at the end of every line.
class BufferedOutput : public std::ostream {
public:
    BufferedOutput(std::ostream& destination, bool per_line);
    ~BufferedOutput() override;

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(std::ostream& destination, bool per_line);
        int sync() override;

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        std::ostream& destination_;
        bool per_line_;
        std::string text_;
    };
    Buffer buffer_;
};

}  // namespace rig
