// The rig's picture of a gauge: what the pilot would see after the latest
// update, drawn with Cairo from the module's own bitmaps and the element
// states the host collected. The drawing rules the rig chooses for the
// host (transparency, text placement and size, fonts) are written down in
// docs/rig.md; the functions below that decide them are public so that the
// rules can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "values/values.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace rig::render {

// Something the renderer cannot draw (a missing or undecodable bitmap) or write.
struct RenderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An RGB picture with an alpha channel (a Cairo image surface, ARGB32).
// Pixels the gauge does not cover are fully transparent; every other pixel
// is opaque.
class Picture {
public:
    Picture(int width, int height);            // all transparent
    explicit Picture(cairo_surface_t* owned);  // takes over one reference
    Picture(Picture&& other) noexcept;
    Picture& operator=(Picture&& other) noexcept;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture();

    int width() const;
    int height() const;
    // 0xAARRGGBB (alpha 0xFF for every pixel the gauge draws).
    uint32_t argb(int x, int y) const;
    // 0x00RRGGBB of an opaque pixel; -1 for a transparent one.
    int64_t rgb(int x, int y) const;
    // The same for a pixel's 0xAARRGGBB value.
    static int64_t rgb_of(uint32_t argb) { return (argb >> 24) == 0xFF ? static_cast<int64_t>(argb & 0xFFFFFF) : -1; }
    cairo_surface_t* surface() const { return surface_; }
    // Every pixel's bytes, row after row (rows may end in padding): two
    // pictures of one size show the same when these are equal.
    std::string_view pixels() const;
    std::string png() const;                        // the picture as a PNG file's bytes
    void write_png(const std::string& path) const;  // whole or not at all; throws FileError

private:
    cairo_surface_t* surface_ = nullptr;
};

struct Options {
    std::optional<uint32_t> select;  // selection code: its highlight ranges show in highlight_color
    int scale = 1;                   // 1..16, nearest neighbour
};
inline constexpr int kMaxScale = static_cast<int>(values::kScale.high);

// Draws the gauge as it stands after the host's latest update.
Picture draw(const Host& host, const Options& options = {});

// Draws one gauge frame after frame, as a live view does: keeps the module's
// decoded bitmaps and its picture between frames, and draws a frame only when
// something the picture is drawn from (an element's bitmap, place, visibility,
// text, colours or font) differs from the frame it drew last. Made for one
// host: a gauge loaded anew takes a new Painter.
class Painter {
public:
    Painter();
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Brings the picture up to the host's latest update; true when it drew
    // (false: the picture stands as it was). Throws RenderError as draw() does.
    bool paint(const Host& host);
    // The latest picture; nullptr before the first paint.
    const Picture* picture() const;

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// Every pixel becomes a factor x factor block.
Picture upscale(const Picture& picture, int factor);

// The pictures in one row, left to right, scaled up by `scale`, with a gap
// between them; what no picture covers is transparent.
Picture side_by_side(std::span<const Picture> pictures, int scale);

// All frames side by side in rows, scaled up by one common factor, each
// with its label underneath.
struct Frame {
    std::string label;
    const Picture* picture;
};
// Frames that do not fit on one picture (many hundreds) are left off the sheet;
// `shown` tells how many it holds.
Picture contact_sheet(std::span<const Frame> frames, size_t* shown = nullptr);
// Follows a long run frame by frame: take() says whether this frame can still
// be on the contact sheet of all the frames so far and to come, so a run keeps
// only those pictures.
class SheetRoom {
public:
    SheetRoom();
    ~SheetRoom();
    bool take(const Frame& frame);

private:
    struct Fill;
    std::unique_ptr<Fill> fill_;
};
// The common factor the contact sheet uses for these frames.
int sheet_scale(std::span<const Frame> frames);

// ---- the host rules, one function each ----

// Pure black (0, 0, 0) in the element's bitmap is see-through.
bool black_is_see_through(uint32_t image_flags);

// The installed font family that a Windows face name is drawn with.
std::string font_family(std::string_view face);

// Where a one-line text goes in its box, and at what size.
struct TextPlacement {
    bool drawn = false;    // false: nothing of the element is drawn
    double font_size = 0;  // em size in pixels
    double left = 0;       // pen position of the first character
    double baseline = 0;
    double advance = 0;  // width of the whole text
};
TextPlacement place_text(const ElementState& element);

// The pixel displacement of a slider: result x scale rounded to the nearest
// pixel (halves away from zero); nullopt when it is not a finite number of
// pixels within the reach of any gauge, and the slider is then not drawn.
std::optional<int> slider_offset(double pixels);

}  // namespace rig::render
