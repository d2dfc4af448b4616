// The one bounds-checked reader over a module's bytes: the loader reads the
// file and the laid-out image through it, inspect the stored records. Bounds
// are checked with 64-bit arithmetic, so malformed input can only ever give a
// LoadError naming the range and what it belongs to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace rig {

// A file the loader refuses; what() says why.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace pe {

inline constexpr size_t kMaxNameLength = 4096;

inline std::string range(uint64_t off, uint64_t len) { return hex(off) + "+" + hex(len); }

// Bounds-checked little-endian reader over a byte range. `what` names the range in messages.
class Reader {
public:
    Reader(const uint8_t* data, uint64_t size, std::string what) : d_(data), n_(size), what_(std::move(what)) {}

    uint64_t size() const { return n_; }
    const std::string& what() const { return what_; }
    bool has(uint64_t off, uint64_t len) const { return off <= n_ && len <= n_ - off; }

    void need(uint64_t off, uint64_t len, std::string_view ctx) const {
        if (!has(off, len))
            throw LoadError(std::string(ctx) + " at " + range(off, len) + " runs past end of " + what_ + " (" +
                            hex(n_) + " bytes)");
    }
    uint8_t u8(uint64_t off, std::string_view ctx) const {
        need(off, 1, ctx);
        return d_[off];
    }
    uint16_t u16(uint64_t off, std::string_view ctx) const {
        need(off, 2, ctx);
        return static_cast<uint16_t>(d_[off] | (d_[off + 1] << 8));
    }
    uint32_t u32(uint64_t off, std::string_view ctx) const {
        need(off, 4, ctx);
        return static_cast<uint32_t>(d_[off]) | (static_cast<uint32_t>(d_[off + 1]) << 8) |
               (static_cast<uint32_t>(d_[off + 2]) << 16) | (static_cast<uint32_t>(d_[off + 3]) << 24);
    }
    double f64(uint64_t off, std::string_view ctx) const {
        need(off, 8, ctx);
        double v;
        std::memcpy(&v, d_ + off, 8);
        return v;
    }
    int32_t i32(uint64_t off, std::string_view ctx) const {
        return static_cast<int32_t>(u32(off, ctx));  // modular conversion (C++20)
    }
    // A record of the format at off, bounds-checked and copied out.
    template <class Record>
    Record read(uint64_t off, std::string_view ctx) const {
        need(off, sizeof(Record), ctx);
        Record r;
        std::memcpy(&r, d_ + off, sizeof(Record));
        return r;
    }
    // Pointer to `len` checked bytes; only call with len > 0.
    const uint8_t* bytes(uint64_t off, uint64_t len, std::string_view ctx) const {
        need(off, len, ctx);
        return d_ + off;
    }
    // NUL-terminated 8-bit string starting at off.
    std::string cstr(uint64_t off, std::string_view ctx) const {
        if (off >= n_)
            throw LoadError(std::string(ctx) + " at " + hex(off) + " lies outside the " + what_ + " (" + hex(n_) +
                            " bytes)");
        const uint64_t limit = std::min<uint64_t>(n_ - off, kMaxNameLength + 1);
        const void* nul = std::memchr(d_ + off, 0, limit);
        if (!nul) {
            if (limit == n_ - off)
                throw LoadError(std::string(ctx) + " at " + hex(off) + " is not terminated before end of " + what_ +
                                " (" + hex(n_) + " bytes)");
            throw LoadError(std::string(ctx) + " at " + hex(off) + " is longer than " + std::to_string(kMaxNameLength) +
                            " characters");
        }
        return std::string(reinterpret_cast<const char*>(d_ + off), static_cast<const char*>(nul));
    }

private:
    const uint8_t* d_;
    uint64_t n_;
    std::string what_;
};

}  // namespace pe
}  // namespace rig
