/*
 * Draws a host's element states with cairo and builds larger pictures from the results. draw makes
 * one picture from scratch, while Painter keeps its bitmaps, surface and last drawn states between
 * calls and redraws when something that affects the drawing has changed; both size the canvas with
 * canvas_size and then paint through draw_elements. Text is fitted by place_text_with, which
 * draw_string and place_text share, so that reported and drawn placement agree. upscale,
 * side_by_side and contact_sheet work on finished pictures, and SheetRoom runs the sheet's shelf
 * layout in advance to tell when it is full.
 */
#include "render/render.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "host/drawn_area.hpp"
#include "host/layout.hpp"

namespace rig::render {

namespace L = layout;

namespace {

constexpr uint32_t kSeeThroughBit = 0x2;
// The font's line (ascent + descent) takes this share of the box height.
constexpr double kLineShareOfBox = 0.9;
// A text keeps this many pixels clear at each side of its box.
constexpr double kSideMargin = 1.0;
// Displacements beyond this are no position on any gauge.
constexpr double kMaxOffset = 1 << 20;

// DrawText flags the renderer follows.
constexpr uint32_t kDtCenter = 0x01, kDtRight = 0x02, kDtVCenter = 0x04, kDtBottom = 0x08, kDtSingleLine = 0x20,
                   kDtNoClip = 0x100;

// Cairo keeps the first error of a context or surface and ignores later calls on it, so one check
// after a series of calls covers them all.
void check(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS) throw RenderError(std::string(what) + ": " + cairo_status_to_string(status));
}

constexpr int kMaxPictureSide = 32767;  // Cairo's limit

// The caller owns the surface returned. A new ARGB32 surface starts out fully transparent, which
// is what pixels under no element stay.
cairo_surface_t* new_surface(int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        throw RenderError("cannot make a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels");
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    check(cairo_surface_status(s), "cairo image surface");
    return s;
}

// With this and SurfaceDeleter, cairo objects are released on a throw as well as on a return. A
// context holds its own reference to its target surface, so the order of release does not matter.
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Cairo works in straight RGB with alpha premultiplied; the rig only ever
// stores opaque or fully transparent pixels, for which both are the same.
uint32_t opaque(uint32_t rgb) { return 0xFF000000u | (rgb & 0x00FFFFFFu); }

// Windows colour words are 0x00BBGGRR.
void set_colorref(cairo_t* cr, uint32_t colorref) {
    cairo_set_source_rgb(cr, (colorref & 0xFF) / 255.0, ((colorref >> 8) & 0xFF) / 255.0,
                         ((colorref >> 16) & 0xFF) / 255.0);
}

// The module's bitmaps as Cairo surfaces, decoded once per picture.
class Bitmaps {
public:
    // Keeps a reference, so the image has to outlive this cache.
    explicit Bitmaps(const PeImage& image) : image_(image) {}

    // The surface returned belongs to the cache: callers must not destroy it or use it after the
    // Bitmaps is gone. see_through is part of the key because the same bitmap gets different
    // pixels with and without it.
    cairo_surface_t* get(int32_t id, bool see_through) {
        const auto key = std::make_pair(id, see_through);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second.get();
        // A negative id is turned away before the cast, which would make 4294967295 out of -1.
        const std::optional<Bitmap> bmp = id < 0 ? std::nullopt : image_.bitmap(static_cast<uint32_t>(id));
        if (!bmp) throw RenderError("the module has no bitmap resource " + std::to_string(id));
        if (bmp->bit_count != 8 || bmp->compression != 0 || bmp->pixels.empty())
            throw RenderError("bitmap " + std::to_string(id) + " is not 8-bit uncompressed (" +
                              std::to_string(bmp->bit_count) + " bits per pixel, compression " +
                              std::to_string(bmp->compression) + ")");
        // A bitmap header's height can be negative to mark its row order, so the size comes from
        // the absolute value. The loop below reads pixels as rows of exactly w bytes, top row
        // first, with no padding between them.
        const int w = bmp->width, h = std::abs(bmp->height);
        Surface s(new_surface(w, h));
        cairo_surface_flush(s.get());
        unsigned char* data = cairo_image_surface_get_data(s.get());
        const int stride = cairo_image_surface_get_stride(s.get());
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < w; ++x) {
                const uint8_t index = bmp->pixels[static_cast<size_t>(y) * w + x];
                // An index past the end of the palette counts as black, and so becomes transparent
                // when see_through is set.
                const uint32_t rgb = index < bmp->palette.size() ? bmp->palette[index] & 0xFFFFFF : 0;
                row[x] = see_through && rgb == 0 ? 0 : opaque(rgb);
            }
        }
        // Cairo has to be told that the pixels were written behind its back, or it may use stale
        // data.
        cairo_surface_mark_dirty(s.get());
        return cache_.emplace(key, std::move(s)).first->second.get();
    }

private:
    const PeImage& image_;
    std::map<std::pair<int32_t, bool>, Surface> cache_;
};

// Positions are any 32-bit value plus a displacement: worked out in 64 bits,
// and a bitmap wholly off the canvas is not handed to Cairo at all.
void paint_bitmap(cairo_t* cr, Bitmaps& bitmaps, const ElementState& e, int64_t x, int64_t y) {
    // Fetched before the test against the canvas because the test needs the bitmap's size; a
    // missing bitmap therefore throws even when its place is off the canvas.
    cairo_surface_t* s = bitmaps.get(e.resource_id, black_is_see_through(e.image_flags));
    cairo_surface_t* canvas = cairo_get_target(cr);
    // Touching the edge from outside counts as off: a bitmap 20 wide at x -20 ends at 0 and is
    // skipped.
    if (x >= cairo_image_surface_get_width(canvas) || y >= cairo_image_surface_get_height(canvas) ||
        x + cairo_image_surface_get_width(s) <= 0 || y + cairo_image_surface_get_height(s) <= 0)
        return;
    cairo_save(cr);
    cairo_set_source_surface(cr, s, x, y);
    // Nearest filtering takes over source pixels unchanged, so no blended colours arise.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Sets face, weight and rendering options but not the size, which place_text_with changes several
// times while it fits the text.
void select_font(cairo_t* cr, const ElementState& e) {
    cairo_select_font_face(cr, font_family(from_windows_1252(e.font_name)).c_str(), CAIRO_FONT_SLANT_NORMAL,
                           e.font_weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // Text as the Windows of the time drew it: hinted, one colour, no smoothing.
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_ON);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);
}

// The result holds for the font and size now set in cr. The advance counts trailing spaces, which
// the extent of the ink would leave out.
double advance(cairo_t* cr, const std::string& utf8_text) {
    cairo_text_extents_t te;
    cairo_text_extents(cr, utf8_text.c_str(), &te);
    return te.x_advance;
}

// Works out size, left edge and baseline of an element's text without drawing. On success it
// leaves the chosen font and size set in cr, and draw_string relies on that when it shows the text
// afterwards.
TextPlacement place_text_with(cairo_t* cr, const ElementState& e) {
    TextPlacement p;
    const bool no_clip = (e.text_format & kDtNoClip) != 0;
    if ((e.width <= 0 || e.height <= 0) && !no_clip) return p;  // an empty box clips everything away
    if (e.height <= 0) return p;                                // no height to size the font from
    select_font(cr, e);

    // Size: the line fills its share of the box height ...
    cairo_set_font_size(cr, 100.0);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    // Font extents grow about linearly with size, so one measurement at 100 is enough: if ascent
    // and descent add up to 115 there, a box 20 high gives 1800 / 115 = 15.65, floored to 15.
    double size = std::floor(100.0 * kLineShareOfBox * e.height / (fe.ascent + fe.descent));
    // ... unless the widest text the element may show would then not fit across.
    const std::string text = from_windows_1252(e.text);
    // A box without width gets this far when clipping is off; it sets no limit across, so the size
    // from the height stands.
    if (e.width > 0) {
        const double room = e.width - 2 * kSideMargin;
        cairo_set_font_size(cr, size);
        // A row of max_chars zeros stands for the fullest text, so the size does not jump as the
        // shown text grows and shrinks within that width. The current text still counts in case it
        // is wider.
        const double widest = std::max(advance(cr, std::string(e.max_chars, '0')), advance(cr, text));
        // With size 15, a box 60 wide has room for 58; a widest text of 72 gives 15 * 58 / 72 =
        // 12.08, floored to 12.
        if (widest > room && widest > 0) size = std::floor(size * room / widest);
    }
    // The lower bound matters too: flooring can give 0, and a box narrower than its two margins
    // makes room negative.
    size = std::clamp(size, 1.0, double{kMaxDrawnSide});  // no line taller than a whole picture
    cairo_set_font_size(cr, size);
    cairo_font_extents(cr, &fe);

    p.drawn = true;
    p.font_size = size;
    // Measured again at the final size, because hinted advances do not scale exactly with the font
    // size.
    p.advance = advance(cr, text);
    // A box without width is treated as a line at e.x: centred text with an advance of 30 at x 100
    // starts at 85.
    const double w = std::max(e.width, 0), h = e.height;
    if (e.text_format & kDtCenter)
        p.left = e.x + std::floor((w - p.advance) / 2);
    else if (e.text_format & kDtRight)
        p.left = e.x + w - p.advance;
    else
        p.left = e.x;
    double top = e.y;
    const double line = std::round(fe.ascent) + std::round(fe.descent);
    // Vertical centring and bottom alignment count for single-line text alone, as in DrawText;
    // other text starts at the top of the box.
    if (e.text_format & kDtSingleLine) {
        if (e.text_format & kDtVCenter)
            top = e.y + std::floor((h - line) / 2);
        else if (e.text_format & kDtBottom)
            top = e.y + h - line;
    }
    // cairo_show_text places text by its baseline, not its top, so the ascent is added.
    p.baseline = top + std::round(fe.ascent);
    return p;
}

void draw_string(cairo_t* cr, const ElementState& e, const Options& options) {
    // A box wholly off the canvas shows nothing, clipped or not: its text is
    // no bigger than the picture (place_text_with).
    cairo_surface_t* canvas = cairo_get_target(cr);
    if (int64_t{e.x} >= cairo_image_surface_get_width(canvas) ||
        int64_t{e.y} >= cairo_image_surface_get_height(canvas) || int64_t{e.x} + std::max(e.width, 0) <= 0 ||
        int64_t{e.y} + e.height <= 0)
        return;
    // The saved state keeps this element's clip, font and colour from reaching the elements drawn
    // after it.
    cairo_save(cr);
    const TextPlacement p = place_text_with(cr, e);
    if (!p.drawn) {
        cairo_restore(cr);
        return;
    }
    if (e.width > 0 && e.height > 0) {
        cairo_rectangle(cr, e.x, e.y, e.width, e.height);
        // The preserving form keeps the rectangle as the current path; a plain clip would consume
        // it and leave cairo_fill nothing to fill. With clipping off the background is still
        // filled, and the text may run past it.
        if (!(e.text_format & kDtNoClip)) cairo_clip_preserve(cr);
        set_colorref(cr, e.back_color);
        cairo_fill(cr);
    }
    // Characters in ranges of the chosen selection code take the highlight colour.
    std::vector<uint32_t> colours(e.text.size(), e.fore_color);
    // first_char and last_char are both inclusive, and the second loop condition cuts off a range
    // that reaches past the text.
    if (options.select)
        for (const Highlight& h : e.highlights)
            if (h.selection_code == *options.select)
                for (uint32_t i = h.first_char; i <= h.last_char && i < colours.size(); ++i)
                    colours[i] = e.highlight_color;
    // Draws one run of equal colour at a time. Colours are indexed by byte of e.text, where
    // Windows-1252 has one byte per character, so the text is cut before it is converted to UTF-8.
    // An empty text draws no run and leaves just the background.
    for (size_t begin = 0; begin < e.text.size();) {
        size_t end = begin + 1;
        while (end < e.text.size() && colours[end] == colours[begin]) ++end;
        // The start of a run is measured over the whole text before it: with characters 2 to 3 of
        // "12345" highlighted, the runs are "12", "34" and "5", and the second starts at p.left
        // plus the advance of "12".
        const double x = p.left + advance(cr, from_windows_1252(std::string_view(e.text).substr(0, begin)));
        set_colorref(cr, colours[begin]);
        cairo_move_to(cr, x, p.baseline);
        cairo_show_text(cr, from_windows_1252(std::string_view(e.text).substr(begin, end - begin)).c_str());
        begin = end;
    }
    cairo_restore(cr);
}

}  // namespace

// ---- Picture ----------------------------------------------------------------

Picture::Picture(int width, int height) : surface_(new_surface(width, height)) {}
// Takes over the caller's reference, which the destructor later gives back.
Picture::Picture(cairo_surface_t* owned) : surface_(owned) { check(cairo_surface_status(owned), "picture"); }
// The picture moved from is left with a null surface, which the destructor and move assignment
// test for.
Picture::Picture(Picture&& other) noexcept : surface_(std::exchange(other.surface_, nullptr)) {}
Picture& Picture::operator=(Picture&& other) noexcept {
    // Without this test, assigning a picture to itself would destroy the surface it is about to
    // keep.
    if (this != &other) {
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = std::exchange(other.surface_, nullptr);
    }
    return *this;
}
Picture::~Picture() {
    if (surface_) cairo_surface_destroy(surface_);
}

int Picture::width() const { return cairo_image_surface_get_width(surface_); }
int Picture::height() const { return cairo_image_surface_get_height(surface_); }

// The view points into the surface, so it ends with the picture and shows later drawing. It spans
// stride times height bytes, including any padding at the ends of rows.
std::string_view Picture::pixels() const {
    cairo_surface_flush(surface_);
    return {reinterpret_cast<const char*>(cairo_image_surface_get_data(surface_)),
            static_cast<size_t>(cairo_image_surface_get_stride(surface_)) * static_cast<size_t>(height())};
}

// Throws std::out_of_range outside the picture. It flushes the surface on each call, so loops over
// a whole picture read the rows directly instead.
uint32_t Picture::argb(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height())
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the picture");
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    uint32_t v;
    // An ARGB32 pixel is one 32-bit word in the machine's byte order with alpha in the top byte;
    // memcpy reads it without alignment or aliasing trouble.
    std::memcpy(&v, data + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_) + 4 * x, 4);
    return v;
}

int64_t Picture::rgb(int x, int y) const { return rgb_of(argb(x, y)); }

std::string Picture::png() const {
    std::string bytes;
    // Cairo delivers the PNG in pieces, and closure is the string they are collected in.
    const cairo_write_func_t append = [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface_, append, &bytes);
    if (status != CAIRO_STATUS_SUCCESS)
        throw RenderError(std::string("cannot make a PNG: ") + cairo_status_to_string(status));
    return bytes;
}

// The PNG is complete in memory before write_file_whole is called, so a failed encoding does not
// touch the path.
void Picture::write_png(const std::string& path) const { write_file_whole(path, png()); }

// ---- host rules ---------------------------------------------------------------

bool black_is_see_through(uint32_t image_flags) { return (image_flags & kSeeThroughBit) != 0; }

// Matches the whole name without regard to case: "Arial" becomes Liberation Sans, while "Arial
// Black" is not in the table and is passed on unchanged.
std::string font_family(std::string_view face) {
    std::string lower;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which bytes above 127 can be.
    for (char c : face) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, std::string_view> kFaces[] = {
        {"ms serif", "Liberation Serif"}, {"times new roman", "Liberation Serif"}, {"ms sans serif", "Liberation Sans"},
        {"arial", "Liberation Sans"},     {"courier new", "Liberation Mono"},      {"courier", "Liberation Mono"},
    };
    for (const auto& [windows, installed] : kFaces)
        if (lower == windows) return std::string(installed);
    return face.empty() ? "serif" : std::string(face);  // fontconfig picks the nearest installed face
}

TextPlacement place_text(const ElementState& element) {
    // Cairo measures text through a context, and a context needs a surface; nothing is drawn on
    // this one, so one pixel is enough.
    Surface s(new_surface(1, 1));
    Context cr(cairo_create(s.get()));
    return place_text_with(cr.get(), element);
}

// Gives nullopt for NaN, infinity and anything beyond 1048576 either way, so the cast to int
// cannot overflow. Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
std::optional<int> slider_offset(double pixels) {
    if (!std::isfinite(pixels) || std::fabs(pixels) > kMaxOffset) return std::nullopt;
    return static_cast<int>(std::lround(pixels));
}

// ---- drawing ------------------------------------------------------------------

namespace {

// The canvas reaches from (0, 0) to the far corner of the background, within
// the rig's bound on it (host/drawn_area.hpp), which inspect keeps too.
std::pair<int, int> canvas_size(const std::vector<ElementState>& elements, Bitmaps& bitmaps) {
    try {
        // The bitmap sizes come from the same cache that the drawing uses, so what is decoded here
        // is not decoded again.
        const DrawnArea area = drawn_area(elements, [&](const ElementState& e) {
            cairo_surface_t* s = bitmaps.get(e.resource_id, black_is_see_through(e.image_flags));
            return std::pair<int64_t, int64_t>{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
        });
        return {area.width, area.height};
    } catch (const DrawnAreaError& e) {
        // Callers of draw and paint see an oversized or otherwise refused area as a RenderError,
        // like other drawing failures.
        throw RenderError(e.what());
    }
}

// Draws the elements onto a transparent picture of the canvas's size.
void draw_elements(Picture& picture, const std::vector<ElementState>& elements, Bitmaps& bitmaps,
                   const Options& options) {
    Context cr(cairo_create(picture.surface()));
    // Covers shapes such as the text backgrounds; smoothing of text is switched off separately in
    // select_font.
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
    // Parents come before their children in elements(), children in list order.
    for (const ElementState& e : elements) {
        switch (e.kind) {
            case L::kStaticImage: paint_bitmap(cr.get(), bitmaps, e, e.x, e.y); break;
            case L::kIcon:
                // An icon shows while its result is exactly 0; any other value, NaN included,
                // hides it.
                if (e.result == 0.0) paint_bitmap(cr.get(), bitmaps, e, e.x, e.y);
                break;
            case L::kSlider: {
                const auto dx = slider_offset(e.dx), dy = slider_offset(e.dy);
                // A slider with one unusable offset is left out altogether rather than drawn moved
                // along the other axis.
                if (dx && dy) paint_bitmap(cr.get(), bitmaps, e, int64_t{e.x} + *dx, int64_t{e.y} + *dy);
                break;
            }
            case L::kString: draw_string(cr.get(), e, options); break;
            // Other kinds paint nothing of their own.
            default: break;
        }
    }
    check(cairo_status(cr.get()), "drawing");
}

// Whether two states of an element draw the same (without a selection code):
// the fields draw_elements and canvas_size read, as they read them.
bool draws_same(const ElementState& a, const ElementState& b) {
    // Any field that draw_elements or canvas_size starts to read has to be compared here as well,
    // or Painter::paint keeps showing an outdated picture. Highlights are left out because paint
    // draws without a selection code.
    if (a.kind != b.kind || a.depth != b.depth || a.x != b.x || a.y != b.y || a.resource_id != b.resource_id ||
        a.image_flags != b.image_flags)
        return false;
    switch (a.kind) {
        case L::kIcon: return (a.result == 0.0) == (b.result == 0.0);
        case L::kSlider:
            // Compares the rounded offsets: a move from 3.1 to 3.4 stays at pixel 3 and needs no
            // new drawing. Two unusable offsets are equal as well, so a lasting NaN does not force
            // a redraw each time.
            return slider_offset(a.dx) == slider_offset(b.dx) && slider_offset(a.dy) == slider_offset(b.dy);
        case L::kString:
            return a.text == b.text && a.width == b.width && a.height == b.height && a.text_format == b.text_format &&
                   a.max_chars == b.max_chars && a.font_name == b.font_name && a.font_weight == b.font_weight &&
                   a.fore_color == b.fore_color && a.back_color == b.back_color;
        default: return true;
    }
}

}  // namespace

Picture draw(const Host& host, const Options& options) {
    if (options.scale < 1 || options.scale > kMaxScale)
        throw std::invalid_argument("scale " + std::to_string(options.scale) + " is not 1 to " +
                                    std::to_string(kMaxScale));
    // Lives for this one call, so each draw decodes its bitmaps afresh; Painter is the way to keep
    // them.
    Bitmaps bitmaps(host.image());
    const auto [width, height] = canvas_size(host.elements(), bitmaps);
    Picture picture(width, height);
    draw_elements(picture, host.elements(), bitmaps, options);
    // The explicit move is needed because a local named inside a conditional expression is not
    // moved implicitly.
    return options.scale == 1 ? std::move(picture) : upscale(picture, options.scale);
}

struct Painter::Kept {
    explicit Kept(const PeImage& image) : bitmaps(image) {}
    Bitmaps bitmaps;
    std::optional<Picture> picture;
    std::vector<ElementState> drawn;  // the elements as the picture shows them
};

// Defined here, where Kept is complete, because destroying a unique_ptr to it needs the full type.
Painter::Painter() = default;
Painter::~Painter() = default;

// Null until a paint has made a picture. The Painter keeps ownership, and later paints change the
// same picture.
const Picture* Painter::picture() const { return kept_ && kept_->picture ? &*kept_->picture : nullptr; }

// Returns false when the kept picture still shows the elements as they are, and true after drawing
// them again.
bool Painter::paint(const Host& host) {
    const auto& elements = host.elements();
    // The bitmap cache is tied to the image of the first host painted and kept for later calls, so
    // that image has to outlive the Painter's use.
    if (!kept_) kept_ = std::make_unique<Kept>(host.image());
    Kept& k = *kept_;
    // The sizes are compared first because this form of std::equal reads as many entries of drawn
    // as there are elements.
    if (k.picture && k.drawn.size() == elements.size() &&
        std::equal(elements.begin(), elements.end(), k.drawn.begin(), draws_same))
        return false;
    // If this throws, the kept picture and its list of states are still the old matching pair.
    const auto [width, height] = canvas_size(elements, k.bitmaps);
    if (!k.picture || k.picture->width() != width || k.picture->height() != height) {
        k.picture.reset();
        k.picture.emplace(width, height);
    } else {
        // The same surface again, cleared to transparent.
        Context cr(cairo_create(k.picture->surface()));
        // Painting transparent colour with the default operator would change nothing; CLEAR sets
        // the pixels to zero.
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr.get());
    }
    k.drawn.clear();  // a drawing that throws leaves nothing to compare with: the next paint draws again
    draw_elements(*k.picture, elements, k.bitmaps, {});
    // Stored after the drawing has succeeded, so the list describes a finished picture.
    k.drawn = elements;
    return true;
}

// Repeats each pixel factor times across and down, so no new colours arise. Factor 1 gives a plain
// copy, and a result beyond the largest picture side throws when out is made.
Picture upscale(const Picture& picture, int factor) {
    if (factor < 1 || factor > kMaxScale)
        throw std::invalid_argument("scale " + std::to_string(factor) + " is not 1 to " + std::to_string(kMaxScale));
    const int w = picture.width(), h = picture.height();
    Picture out(w * factor, h * factor);
    cairo_surface_flush(picture.surface());
    const unsigned char* src = cairo_image_surface_get_data(picture.surface());
    const int src_stride = cairo_image_surface_get_stride(picture.surface());
    unsigned char* dst = cairo_image_surface_get_data(out.surface());
    const int dst_stride = cairo_image_surface_get_stride(out.surface());
    for (int y = 0; y < h * factor; ++y) {
        // Integer division maps the target back to its source: at factor 3, rows 6 to 8 all read
        // source row 2, and columns work the same way below.
        const auto* s = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y / factor) * src_stride);
        auto* d = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dst_stride);
        for (int x = 0; x < w * factor; ++x) d[x] = s[x / factor];
    }
    cairo_surface_mark_dirty(out.surface());
    return out;
}

Picture side_by_side(std::span<const Picture> pictures, int scale) {
    constexpr int kGap = 8;  // pixels between two pictures, at scale 1
    int width = 0, height = 0;
    for (const Picture& p : pictures) {
        // The gap goes before each picture but the first: widths 100 and 60 make 100 + 8 + 60 =
        // 168, with the second at x 108.
        width += (width ? kGap : 0) + p.width();
        height = std::max(height, p.height());
    }
    // At least one pixel each way, so an empty span still gives a valid picture. Pictures are
    // aligned at the top, and what lies below a shorter one stays transparent.
    Picture row(std::max(width, 1) * scale, std::max(height, 1) * scale);
    int x = 0;
    for (const Picture& p : pictures) {
        const Picture big = upscale(p, scale);
        cairo_t* cr = cairo_create(row.surface());
        // x counts in unscaled pixels, so it is scaled here and the gap grows with the pictures.
        cairo_set_source_surface(cr, big.surface(), x * scale, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        x += p.width() + kGap;
    }
    return row;
}

// ---- contact sheet ------------------------------------------------------------

namespace {
constexpr int kSheetMaxWidth = 1500;   // rows wrap before this width
constexpr int kSheetFrameWidth = 720;  // the widest frame is scaled to at most this width
constexpr int kSheetMaxScale = 4;
constexpr int kPad = 12;      // around every cell
constexpr int kLabelGap = 6;  // between a picture and its label
// Serves as the font size and as the distance from the label's top to its baseline, which leaves 4
// of the 18 pixels of kLabelHeight for descenders.
constexpr double kLabelSize = 14;
constexpr int kLabelHeight = 18;
constexpr uint32_t kSheetBack = 0xFFD9D9D9, kSheetEdge = 0xFF8C8C8C;

// Red is in the high colour byte here, the reverse of set_colorref. The alpha byte is ignored and
// the colour set is opaque.
void set_argb(cairo_t* cr, uint32_t argb) {
    cairo_set_source_rgb(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0);
}

// Applied to the measuring contexts and to the sheet's own, so that the label widths used for the
// layout hold when the labels are drawn.
void label_font(cairo_t* cr) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kLabelSize);
}
}  // namespace

int sheet_scale(std::span<const Frame> frames) {
    // Starting at 1 avoids a division by zero when there are no frames. A widest frame of 300
    // gives 720 / 300 = 2, one of 100 gives 7, cut to 4, and one of 1000 gives 0, raised to 1.
    int widest = 1;
    for (const Frame& f : frames) widest = std::max(widest, f.picture->width());
    return std::clamp(kSheetFrameWidth / widest, 1, kSheetMaxScale);
}

namespace {
// Shelf layout: cells left to right, a new row when the next one does not fit.
struct Shelf {
    // Starts with one empty row, so back() is valid before anything is placed.
    std::vector<int> row_pic_h{0};  // tallest picture of each row
    int x = 0, width = 0;
    int done_height = 0;  // the rows before the last

    // A picture 100 high needs 12 + 100 + 6 + 18 + 12 = 148 pixels.
    static int row_height(int pic_h) { return kPad + pic_h + kLabelGap + kLabelHeight + kPad; }
    int row() const { return static_cast<int>(row_pic_h.size()) - 1; }
    int height() const { return done_height + row_height(row_pic_h.back()); }
    // Places a cell w wide holding a picture pic_h high; returns its left edge.
    int place(int w, int pic_h) {
        // The test for x > 0 lets a cell wider than the whole sheet stand alone in a row instead
        // of leaving an empty row before it.
        if (x > 0 && x + w > kSheetMaxWidth) {
            done_height += row_height(row_pic_h.back());
            x = 0;
            row_pic_h.push_back(0);
        }
        const int left = x;
        row_pic_h.back() = std::max(row_pic_h.back(), pic_h);
        x += w;
        width = std::max(width, x);
        return left;
    }
};

struct Cell {
    int w, pic_w, pic_h;
    double label_w;
};
// A cell is as wide as the larger of picture and label, plus padding: a picture 100 wide with a
// label of 120.3 takes 121 + 24 = 145.
Cell cell_of(const Frame& f, int scale, cairo_t* measure) {
    const int pw = f.picture->width() * scale, ph = f.picture->height() * scale;
    const double lw = advance(measure, f.label);
    return {std::max(pw, static_cast<int>(std::ceil(lw))) + 2 * kPad, pw, ph, lw};
}

struct SheetLayout {
    struct Placed {
        int x, w, pic_w, pic_h, row;
        double label_w;
    };
    std::vector<Placed> cells;
    std::vector<int> row_pic_h, row_top;  // tallest picture and top of each row
    int width = 0, height = 0;
};

// Runs in two passes, because a row's height is known after its last cell is placed: first the
// cells get their column and row, then the rows get their tops.
SheetLayout lay_out(std::span<const Frame> frames, int scale, cairo_t* measure) {
    SheetLayout l;
    Shelf shelf;
    for (const Frame& f : frames) {
        const Cell c = cell_of(f, scale, measure);
        const int x = shelf.place(c.w, c.pic_h);
        l.cells.push_back({x, c.w, c.pic_w, c.pic_h, shelf.row(), c.label_w});
    }
    l.row_pic_h = shelf.row_pic_h;
    for (int h : l.row_pic_h) {
        l.row_top.push_back(l.height);
        l.height += Shelf::row_height(h);
    }
    l.width = shelf.width;
    return l;
}
}  // namespace

// At scale 1, the smallest the sheet goes, frames fill the same shelf; once
// it grows past the largest picture, this frame and all after it are left off.
struct SheetRoom::Fill {
    // Declared before measure, which is built from it; members are initialised in order of
    // declaration.
    Surface probe{new_surface(1, 1)};
    Context measure{cairo_create(probe.get())};
    Shelf shelf;
    bool full = false;
};

// The font has to be set before the first take, which measures labels with this context.
SheetRoom::SheetRoom() : fill_(std::make_unique<Fill>()) { label_font(fill_->measure.get()); }
SheetRoom::~SheetRoom() = default;

// Once it has returned false it keeps doing so. The frame that did not fit is already placed in
// the shelf by then, which has no effect because later calls stop at the first test.
bool SheetRoom::take(const Frame& frame) {
    Fill& f = *fill_;
    if (f.full) return false;
    const Cell c = cell_of(frame, 1, f.measure.get());
    f.shelf.place(c.w, c.pic_h);
    f.full = f.shelf.height() > kMaxPictureSide;
    return !f.full;
}

Picture contact_sheet(std::span<const Frame> frames, size_t* shown) {
    if (frames.empty()) throw RenderError("a contact sheet needs at least one frame");
    Surface probe(new_surface(1, 1));
    Context pc(cairo_create(probe.get()));
    label_font(pc.get());
    // Long runs get smaller pictures; past the largest picture even at scale 1,
    // the sheet shows the frames that fit.
    int scale = sheet_scale(frames);
    // Scaling down shrinks the rows and lets more cells fit into each, so the scale is lowered one
    // step at a time until the height fits or scale 1 is reached.
    SheetLayout layout = lay_out(frames, scale, pc.get());
    while (layout.height > kMaxPictureSide && scale > 1) layout = lay_out(frames, --scale, pc.get());
    // Takes away the last row as a whole. A cell's place depends just on the cells before it, so
    // the remaining rows come out as they were and the sheet gets shorter on each turn.
    while (layout.height > kMaxPictureSide) {
        const int last_row = layout.cells.back().row;
        // Cells are in row order, so those above the last row form an unbroken beginning of the
        // list, and keep ends up as their number.
        size_t keep = 0;
        while (keep < layout.cells.size() && layout.cells[keep].row < last_row) ++keep;
        // Narrows the local view; the caller's frames are untouched, and shown reports how many
        // are left.
        frames = frames.first(keep);
        layout = lay_out(frames, scale, pc.get());
    }
    if (shown) *shown = frames.size();
    const auto& cells = layout.cells;
    const auto& row_pic_h = layout.row_pic_h;
    const auto& row_top = layout.row_top;
    const int sheet_w = layout.width, y = layout.height;
    Picture sheet(sheet_w, y);
    Context cr(cairo_create(sheet.surface()));
    set_argb(cr.get(), kSheetBack);
    cairo_paint(cr.get());
    label_font(cr.get());
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& c = cells[i];
        const int r = c.row;
        // Centres the picture in its cell, which is wider than the picture and its padding when
        // the label is the longer of the two.
        const int px = c.x + (c.w - c.pic_w) / 2, py = row_top[r] + kPad;
        // A one-pixel frame shows where the gauge ends.
        set_argb(cr.get(), kSheetEdge);
        // Fills a rectangle one pixel larger on each side and then covers its inside with the
        // sheet's background, so the transparent parts of a picture show that background and not
        // the edge colour.
        cairo_rectangle(cr.get(), px - 1, py - 1, c.pic_w + 2, c.pic_h + 2);
        cairo_fill(cr.get());
        set_argb(cr.get(), kSheetBack);
        cairo_rectangle(cr.get(), px, py, c.pic_w, c.pic_h);
        cairo_fill(cr.get());
        const Picture big = upscale(*frames[i].picture, scale);
        cairo_set_source_surface(cr.get(), big.surface(), px, py);
        cairo_paint(cr.get());
        cairo_set_source_rgb(cr.get(), 0.1, 0.1, 0.1);
        // Measured from the tallest picture of the row, so the labels of a row share one baseline
        // even where pictures differ in height.
        cairo_move_to(cr.get(), c.x + (c.w - c.label_w) / 2, row_top[r] + kPad + row_pic_h[r] + kLabelGap + kLabelSize);
        cairo_show_text(cr.get(), frames[i].label.c_str());
    }
    check(cairo_status(cr.get()), "contact sheet");
    return sheet;
}

}  // namespace rig::render
