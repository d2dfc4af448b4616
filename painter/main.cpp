// paint_bitmaps DIR: writes every gauge bitmap as an 8-bit BMP into DIR.
#include <exception>
#include <filesystem>
#include <iostream>

#include "gauge_bitmaps.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: paint_bitmaps OUTPUT_DIR\n";
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        painter::paint_autopilot(dir);
        painter::paint_com(dir);
        painter::paint_radalt(dir);
        painter::paint_glideslope(dir);
    } catch (const std::exception& e) {
        std::cerr << "paint_bitmaps: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
