// A window's background bitmap, read from its BMP file: the 8-bit palette and
// 24-bit uncompressed forms that Paint saves and panels use. Anything else is
// refused with the reason, in words a panel builder can act on.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "render/render.hpp"

namespace rig::cockpit {

// Why a background cannot be used; what() is the reason alone (the finding names the file).
struct BackgroundError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Background {
    int width = 0, height = 0;
    int bits = 0;            // 8 or 24
    render::Picture picture;  // opaque, width x height
    // "640 x 240, 8-bit palette"
    std::string text() const;
};

Background read_background(const std::filesystem::path& file);  // throws BackgroundError
Background decode_background(std::string_view bytes);           // throws BackgroundError

}  // namespace rig::cockpit
