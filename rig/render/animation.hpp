// An animated GIF of a run's frames, built in memory: each frame stores only
// the box of pixels that changed since the one before, and a frame equal to
// the one before lengthens it, so a long, mostly still run stays small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/render.hpp"

namespace rig::render {

class GifAnimation {
public:
    explicit GifAnimation(int frame_rate);  // frames a second
    // One frame; transparent pixels are drawn on the page's dark grey. Every frame must have the first one's size.
    void add(const Picture& picture);
    size_t frames() const { return frames_; }  // added so far
    std::string gif() const;                   // the file's bytes; throws RenderError if nothing was added

private:
    struct Part {
        int x, y, width, height;
        std::vector<uint8_t> palette;  // RGB triples, at most 256
        std::vector<uint8_t> pixels;   // indexes into palette, row by row
        int ticks;                     // frames it stays
    };
    int frame_rate_;
    int width_ = 0, height_ = 0;
    size_t frames_ = 0;
    std::vector<uint32_t> last_;  // the previous frame, 0xRRGGBB
    std::vector<Part> parts_;
};

}  // namespace rig::render
