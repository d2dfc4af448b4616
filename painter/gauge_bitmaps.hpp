// Every gauge paints its bitmaps in its own folder; the painter runs them all.
// Each writes <module>_<id>.bmp files into `dir`.
#pragma once

#include <filesystem>

namespace painter {
void paint_autopilot(const std::filesystem::path& dir);
void paint_com(const std::filesystem::path& dir);
void paint_radalt(const std::filesystem::path& dir);
void paint_glideslope(const std::filesystem::path& dir);
}  // namespace painter
