/*
 * Decodes a BMP file into an opaque cairo picture, or throws BackgroundError with the reason.
 * read_background checks that the path is a regular file, loads it whole and passes the bytes to
 * decode_background. That function checks header, size, depth, compression, palette and pixel
 * length in this order, each test making the next reads valid, and only then makes the picture and
 * copies the rows.
 */
#include "cockpit/background.hpp"

#include <cairo.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace rig::cockpit {

namespace {

constexpr std::string_view kForms = "the rig reads 8-bit (256-colour palette) and 24-bit uncompressed BMP files";
constexpr int64_t kMaxSide = 32767;  // the largest picture the renderer makes

// Reads a little-endian number without a bounds check: the caller must know that at + 4 bytes
// exist. The casts to uint8_t stop a byte of 0x80 or more from being sign-extended where char is
// signed, and the top byte is widened before its shift so that it cannot reach an int's sign bit.
uint32_t u32(std::string_view b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

[[noreturn]] void refuse(const std::string& why) { throw BackgroundError(why); }

// Asked only for depths the decoder refuses, so 8 and 24 have no case here.
std::string depth_words(int bits) {
    switch (bits) {
        case 1: return "a 1-bit (two-colour) bitmap";
        case 4: return "a 4-bit (16-colour) bitmap";
        case 16: return "a 16-bit bitmap";
        case 32: return "a 32-bit bitmap";
        default: return "a bitmap of " + std::to_string(bits) + " bits per pixel";
    }
}

std::string compression_words(uint32_t c) {
    switch (c) {
        case 1: return "compressed (RLE8)";
        case 2: return "compressed (RLE4)";
        case 3: return "stored with bit fields";
        default: return "compressed (method " + std::to_string(c) + ")";
    }
}

}  // namespace

std::string Background::text() const {
    return std::to_string(width) + " x " + std::to_string(height) + ", " +
           (bits == 8 ? "8-bit palette" : std::to_string(bits) + "-bit");
}

Background decode_background(std::string_view b) {
    if (b.size() < 2 || b.substr(0, 2) != "BM") refuse("not a BMP file (it does not start with \"BM\")");
    // The 14-byte file header and the shortest info header, 12 bytes, make 26; this covers the two
    // reads below, which end at byte 18.
    if (b.size() < 14 + 12) refuse("a BMP file cut short: " + std::to_string(b.size()) + " bytes");
    const uint32_t pixels_at = u32(b, 10), header = u32(b, 14);
    if (header == 12) refuse("an OS/2 bitmap (12-byte header); " + std::string(kForms) + ": save it again in Paint");
    // With a header of at least 40 bytes inside the file, there are at least 54 bytes, enough for
    // every fixed field read below. The sum is 64-bit so that a huge header size cannot wrap round
    // to a small one.
    if (header < 40 || 14 + uint64_t{header} > b.size())
        refuse("a BMP header of " + std::to_string(header) + " bytes, which no Windows bitmap has");
    // Held in 64 bits because negating the lowest 32-bit height would overflow an int.
    const int64_t width = static_cast<int32_t>(u32(b, 18)), signed_height = static_cast<int32_t>(u32(b, 22));
    const int bits = u16(b, 28);
    const uint32_t compression = u32(b, 30), colours_used = u32(b, 46);
    const int64_t height = signed_height < 0 ? -signed_height : signed_height;
    if (width <= 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        refuse("a size of " + std::to_string(width) + " x " + std::to_string(signed_height) +
               " pixels; a background is 1 to " + std::to_string(kMaxSide) + " pixels each way");
    if (bits != 8 && bits != 24) refuse(depth_words(bits) + "; " + std::string(kForms) + ": save it as one of those");
    if (compression != 0) refuse(compression_words(compression) + "; " + std::string(kForms));

    std::vector<uint32_t> palette;  // 0xRRGGBB
    if (bits == 8) {
        // Zero colours used means the full 256 for an 8-bit bitmap.
        const uint32_t count = colours_used ? colours_used : 256;
        if (count > 256) refuse("a palette of " + std::to_string(count) + " colours; an 8-bit bitmap has at most 256");
        const uint64_t at = 14 + uint64_t{header};
        if (at + 4 * uint64_t{count} > b.size()) refuse("a BMP file cut short inside its palette");
        // An entry is stored as blue, green, red and a spare byte, so the little-endian read gives
        // 0xRRGGBB once the mask drops the spare one.
        for (uint32_t i = 0; i < count; ++i) palette.push_back(u32(b, at + 4 * i) & 0xFFFFFF);
    }
    // Rows are padded to a multiple of 4 bytes. A 24-bit row 5 pixels wide has 120 bits: (120 +
    // 31) / 32 = 4 words, so 16 bytes for 15 bytes of pixels.
    const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    // The first test keeps the subtraction from wrapping. Once both pass, every row read in the
    // loop lies inside the file.
    if (pixels_at > b.size() || stride * height > b.size() - pixels_at)
        refuse("a BMP file cut short: its " + std::to_string(width) + " x " + std::to_string(height) + " pixels need " +
               std::to_string(stride * height) + " bytes from byte " + std::to_string(pixels_at) + ", and it holds " +
               std::to_string(b.size()) + " in all");

    render::Picture picture(static_cast<int>(width), static_cast<int>(height));
    cairo_surface_t* s = picture.surface();
    // Cairo asks for a flush before its pixels are touched directly, and for mark_dirty
    // afterwards.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    // The picture's row length is cairo's own choice and may differ from the file's stride.
    const int out_stride = cairo_image_surface_get_stride(s);
    for (int64_t y = 0; y < height; ++y) {
        // Rows are stored bottom-up unless the height is negative.
        const size_t row_at = pixels_at + stride * static_cast<uint64_t>(signed_height < 0 ? y : height - 1 - y);
        auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * out_stride);
        for (int64_t x = 0; x < width; ++x) {
            uint32_t rgb;
            if (bits == 8) {
                const uint8_t index = static_cast<uint8_t>(b[row_at + x]);
                // The palette may hold fewer than 256 colours, so an index byte can point past its
                // end.
                if (index >= palette.size())
                    refuse("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") uses colour " +
                           std::to_string(index) + " of a palette of " + std::to_string(palette.size()));
                rgb = palette[index];
            } else {
                const size_t at = row_at + 3 * x;  // blue, green, red
                rgb = static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 | static_cast<uint8_t>(b[at]);
            }
            // The top byte is alpha; 0xFF makes the pixel opaque.
            out[x] = 0xFF000000u | rgb;
        }
    }
    cairo_surface_mark_dirty(s);
    return Background{static_cast<int>(width), static_cast<int>(height), bits, std::move(picture)};
}

Background read_background(const std::filesystem::path& file) {
    std::error_code ec;
    // The error_code forms keep a failed lookup from throwing filesystem_error; it ends as one of
    // these refusals instead.
    if (!std::filesystem::exists(file, ec)) refuse("there is no such file");
    if (std::filesystem::is_directory(file, ec)) refuse("it is a folder, not a bitmap");
    // A FIFO or device would be waited on, not read.
    if (!std::filesystem::is_regular_file(file, ec)) refuse("it is not a regular file");
    std::ifstream in(file, std::ios::binary);
    if (!in) refuse(std::string("it cannot be read: ") + std::strerror(errno));
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Reaching the end of the file does not set bad(); a read error does, and would otherwise pass
    // for a short file.
    if (in.bad()) refuse(std::string("it cannot be read: ") + std::strerror(errno));
    return decode_background(bytes);
}

}  // namespace rig::cockpit
