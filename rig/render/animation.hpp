// An animated GIF of a run's frames, written as they come: each frame stores
// only the box of pixels that changed since the one before, and a frame equal
// to the one before lengthens it, so a long, mostly still run stays small.
// Memory holds the previous frame and the one box not yet written (its
// length is known only when a different frame comes), however long the run.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "render/render.hpp"

namespace rig::render {

class GifAnimation {
public:
    // frames a second; `sink` takes the file's bytes as they are made.
    GifAnimation(int frame_rate, std::function<void(std::string_view)> sink);
    ~GifAnimation();
    GifAnimation(const GifAnimation&) = delete;
    GifAnimation& operator=(const GifAnimation&) = delete;
    // One frame; transparent pixels are drawn on the page's dark grey. Every frame must have the first one's size.
    void add(const Picture& picture);
    size_t frames() const { return frames_; }  // added so far
    // The last frame and the file's end; throws RenderError if nothing was added.
    void finish();

    // A whole animation in memory, for a few frames (tests, the live panel).
    static std::string gif_of(int frame_rate, const std::vector<const Picture*>& frames);

private:
    struct Part {
        int x, y, width, height;
        std::vector<uint8_t> palette;  // RGB triples, at most 256
        std::vector<uint8_t> pixels;   // indexes into palette, row by row
        int ticks;                     // frames it stays
    };
    void start();
    void put(const Part& part);
    [[noreturn]] void fail(const char* what);

    int frame_rate_;
    struct Sink {
        std::function<void(std::string_view)> take;
        std::exception_ptr error;  // what `take` threw: giflib is C, nothing may unwind through it
    } sink_;
    void* gif_ = nullptr;  // giflib's GifFileType, open from the first frame to finish()
    int width_ = 0, height_ = 0;
    size_t frames_ = 0;
    long ticks_ = 0;               // frames written so far, for the delays
    std::vector<uint32_t> last_;   // the previous frame, 0xRRGGBB
    std::optional<Part> pending_;  // the latest box, not yet written
};

}  // namespace rig::render
