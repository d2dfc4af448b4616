/*
 * Encodes pictures into a looping GIF with giflib and passes the bytes to a callback. add compares
 * a picture with the one before, cuts out the changed box, gives it a palette of its own and holds
 * it back as the pending part; put writes that part once its length is settled. The first add
 * opens the encoder, and finish writes the last part and closes it, so finish has to follow the
 * last add. Exceptions thrown by the callback are stored in the sink and rethrown after giflib has
 * returned.
 */
#include "render/animation.hpp"

#include <cairo.h>
#include <gif_lib.h>

#include <algorithm>
#include <map>

namespace rig::render {

namespace {

constexpr uint32_t kBackdrop = 0x1D1F21;  // the live panel's background

// giflib's write callback, with the Sink as its user data. Returning fewer bytes than asked makes
// giflib report a failure. After a first exception later calls return 0 at once, so the sink gets
// no bytes after a gap.
template <class Sink>
int write_to(GifFileType* gif, const GifByteType* bytes, int size) {
    auto& sink = *static_cast<Sink*>(gif->UserData);
    if (sink.error) return 0;
    try {
        sink.take(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
    } catch (...) {
        sink.error = std::current_exception();
        return 0;
    }
    return size;
}

}  // namespace

GifAnimation::GifAnimation(int frame_rate, std::function<void(std::string_view)> sink)
    : frame_rate_(frame_rate), sink_{std::move(sink), nullptr} {}

// finish() and fail() clear gif_, so this closes an encoder just when the animation was abandoned.
// Closing still writes through the sink, but write_to catches what that throws, so it cannot
// escape the destructor.
GifAnimation::~GifAnimation() {
    if (!gif_) return;
    int error = 0;
    // Unfinished: close without the pending frame; the sink's bytes are not committed by their owner.
    EGifCloseFile(static_cast<GifFileType*>(gif_), &error);
}

std::string GifAnimation::gif_of(int frame_rate, const std::vector<const Picture*>& frames) {
    std::string out;
    GifAnimation animation(frame_rate, [&](std::string_view bytes) { out.append(bytes); });
    for (const Picture* p : frames) animation.add(*p);
    animation.finish();
    return out;
}

// The reason is read before the close frees gif, and gif_ is cleared so that the destructor does
// not close it again.
void GifAnimation::fail(const char* what) {
    GifFileType* gif = static_cast<GifFileType*>(gif_);
    const std::string why = GifErrorString(gif->Error);
    int error = 0;
    EGifCloseFile(gif, &error);
    gif_ = nullptr;
    if (sink_.error) std::rethrow_exception(sink_.error);  // the file's own error says more
    throw RenderError(std::string("cannot write a GIF ") + what + ": " + why);
}

void GifAnimation::start() {
    int error = 0;
    // giflib keeps the address of sink_, which stays valid because the class can be neither copied
    // nor moved.
    GifFileType* gif = EGifOpen(&sink_, write_to<Sink>, &error);
    if (!gif) throw RenderError(std::string("cannot start a GIF: ") + GifErrorString(error));
    gif_ = gif;
    // Selects GIF89a, the version that has the loop and delay extensions.
    EGifSetGifVersion(gif, true);
    // There is no global palette: put gives each image its own.
    if (EGifPutScreenDesc(gif, width_, height_, 8, 0, nullptr) != GIF_OK) fail("header");
    // Loop for ever (the NETSCAPE2.0 block).
    static const GifByteType kLoop[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_OK || EGifPutExtensionBlock(gif, 3, kLoop) != GIF_OK ||
        EGifPutExtensionTrailer(gif) != GIF_OK)
        fail("loop block");
}

void GifAnimation::put(const Part& p) {
    GifFileType* gif = static_cast<GifFileType*>(gif_);
    // Delays are in hundredths of a second: frame k ends at round(k * 100 / rate).
    auto hundredths = [&](long t) { return (t * 100 + frame_rate_ / 2) / frame_rate_; };
    // Taking the difference of two rounded end times keeps rounding errors from adding up: at 30
    // frames a second the ends are 3, 7 and 10, so the delays are 3, 4 and 3.
    const int delay = static_cast<int>(hundredths(ticks_ + p.ticks) - hundredths(ticks_));
    ticks_ += p.ticks;
    // DISPOSE_DO_NOT leaves the earlier image on the screen, so a box with just the changed area
    // completes it.
    GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, delay, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK) fail("frame delay");
    // giflib accepts colour maps whose size is a power of two: 5 colours take a map of 8.
    int colours = 2;  // a power of two
    while (colours < static_cast<int>(p.palette.size() / 3)) colours *= 2;
    ColorMapObject* map = GifMakeMapObject(colours, nullptr);
    if (!map) fail("palette");
    for (size_t i = 0; i < p.palette.size() / 3; ++i)
        map->Colors[i] = {p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2]};
    const bool ok = EGifPutImageDesc(gif, p.x, p.y, p.width, p.height, false, map) == GIF_OK;
    // EGifPutImageDesc has made its own copy of the map, so ours is freed before a failure can
    // throw.
    GifFreeMapObject(map);
    if (!ok) fail("frame");
    for (int y = 0; y < p.height; ++y)
        if (EGifPutLine(gif, const_cast<GifByteType*>(p.pixels.data()) + static_cast<size_t>(y) * p.width, p.width) !=
            GIF_OK)
            fail("frame's pixels");
}

void GifAnimation::add(const Picture& picture) {
    const int w = picture.width(), h = picture.height();
    if (frames_ == 0) {
        width_ = w;
        height_ = h;
        last_.assign(static_cast<size_t>(w) * h, 0xFFFFFFFFu);  // no colour: the first frame is whole
        start();
    } else if (w != width_ || h != height_) {
        throw RenderError("an animation's frames must all be " + std::to_string(width_) + " x " +
                          std::to_string(height_) + " pixels, not " + std::to_string(w) + " x " + std::to_string(h));
    }
    ++frames_;
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    std::vector<uint32_t> now(last_.size());
    // Rows straight from the surface: flushed once, not once per pixel.
    cairo_surface_flush(picture.surface());
    const unsigned char* data = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const int64_t c = Picture::rgb_of(row[x]);
            const uint32_t rgb = c < 0 ? kBackdrop : static_cast<uint32_t>(c);
            const size_t i = static_cast<size_t>(y) * w + x;
            now[i] = rgb;
            if (rgb != last_[i]) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    }
    last_ = std::move(now);
    if (x1 < 0) {  // nothing changed: the frame before stays longer
        ++pending_->ticks;
        return;
    }
    // The bounds are inclusive, hence the + 1: columns 4 to 6 make a width of 3.
    Part p{x0, y0, x1 - x0 + 1, y1 - y0 + 1, {}, {}, 1};
    std::map<uint32_t, uint8_t> index;
    p.pixels.reserve(static_cast<size_t>(p.width) * p.height);
    auto box = [&](int x, int y) { return last_[static_cast<size_t>(y) * w + x]; };
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const uint32_t c = box(x, y);
            // Colours are numbered in order of first appearance, so colour n sits at bytes 3n to
            // 3n + 2 of the palette.
            if (index.size() <= 256 && !index.count(c)) {
                if (index.size() < 256) {
                    const auto n = static_cast<uint8_t>(index.size());
                    index[c] = n;
                    p.palette.insert(p.palette.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                                       static_cast<uint8_t>(c)});
                } else {
                    index[c] = 0;  // a 257th colour: marks the box for quantising
                }
            }
            p.pixels.push_back(index[c]);
        }
    if (index.size() > 256) {  // the gauges use few colours; a box with more is quantised
        const unsigned n = static_cast<unsigned>(p.width) * static_cast<unsigned>(p.height);
        std::vector<GifByteType> r, g, b;
        r.reserve(n), g.reserve(n), b.reserve(n);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const uint32_t c = box(x, y);
                r.push_back(static_cast<GifByteType>(c >> 16));
                g.push_back(static_cast<GifByteType>(c >> 8));
                b.push_back(static_cast<GifByteType>(c));
            }
        int size = 256;
        std::vector<GifColorType> map(256);
        // Overwrites the provisional indexes in p.pixels, which already has one entry per pixel,
        // and sets size to the number of colours in the reduced map.
        if (GifQuantizeBuffer(static_cast<unsigned>(p.width), static_cast<unsigned>(p.height), &size, r.data(),
                              g.data(), b.data(), p.pixels.data(), map.data()) != GIF_OK)
            throw RenderError("cannot reduce an animation frame to 256 colours");
        p.palette.clear();
        for (int i = 0; i < size; ++i) p.palette.insert(p.palette.end(), {map[i].Red, map[i].Green, map[i].Blue});
    }
    // The earlier part goes out now, since a different frame has just settled its length.
    if (pending_) put(*pending_);
    pending_ = std::move(p);
}

void GifAnimation::finish() {
    if (!pending_) throw RenderError("an animation with no frames");
    put(*pending_);
    pending_.reset();
    int error = 0;
    const int closed = EGifCloseFile(static_cast<GifFileType*>(gif_), &error);
    gif_ = nullptr;
    // Closing writes the file's end through the sink, which can fail here for the first time.
    if (sink_.error) std::rethrow_exception(sink_.error);
    if (closed != GIF_OK) throw RenderError(std::string("cannot finish a GIF: ") + GifErrorString(error));
}

}  // namespace rig::render
