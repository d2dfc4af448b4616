// Every gauge paints its bitmaps in its own folder: gauges/FOLDER/paint_FOLDER.cpp
// defines paint_FOLDER, which hands each bitmap to `put` under its resource id.
// The painter runs the gauges of the gauge list (gauges/manifest.json) and
// writes each bitmap as <module>_<id>.bmp.
#pragma once

#include <functional>

#include "canvas.hpp"

namespace painter {
using PutBitmap = std::function<void(int id, const Canvas& bitmap)>;
}  // namespace painter
