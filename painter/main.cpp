// paint_bitmaps DIR: writes every gauge bitmap as an 8-bit BMP into DIR.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gauge_painters.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: paint_bitmaps OUTPUT_DIR\n";
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        for (const painter::GaugePainter& gauge : painter::kGaugePainters) {
            std::vector<int> painted;
            gauge.paint([&](int id, const painter::Canvas& bitmap) {
                bitmap.write_bmp(dir / (std::string(gauge.module) + "_" + std::to_string(id) + ".bmp"));
                painted.push_back(id);
            });
            // The module's resources name exactly the list's bitmaps: one missing would stop its build
            // late, one more would go into no module.
            std::sort(painted.begin(), painted.end());
            std::vector<int> listed = gauge.bitmaps;
            std::sort(listed.begin(), listed.end());
            if (painted != listed)
                throw std::runtime_error(std::string(gauge.module) +
                                         ": the bitmaps painted are not the ones gauges/manifest.json lists");
        }
    } catch (const std::exception& e) {
        std::cerr << "paint_bitmaps: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
