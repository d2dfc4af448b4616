// Shared helpers for suites that drive the built modules through the rig.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "gauge_manifest.hpp"
#include "host/host.hpp"
#include "host/layout.hpp"

namespace rig::testing {

// Every module of the gauge list, by name.
inline std::vector<std::string> every_module() {
    std::vector<std::string> names;
    for (const ::gauges::Gauge& g : ::gauges::kGauges) names.emplace_back(g.module);
    return names;
}

// A fresh folder of this test process's own, removed when it exits: other
// checkouts run the same tests on this machine at the same time, so no test
// writes a fixed name in a shared folder.
inline const std::filesystem::path& scratch_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string name = (std::filesystem::temp_directory_path() / "rig-tests-XXXXXX").string();
            if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a temporary folder like " + name);
            path = name;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}
inline std::string scratch_path(const std::string& name) { return (scratch_dir() / name).string(); }

inline std::string module_path(const std::string& name) { return std::string(GAUGE_MODULE_DIR) + "/" + name + ".gau"; }

inline std::vector<uint8_t> module_bytes(const std::string& name) {
    std::ifstream f(module_path(name), std::ios::binary);
    if (!f) throw std::runtime_error("missing module " + module_path(name) + " (build the modules first)");
    return {std::istreambuf_iterator<char>(f), {}};
}

inline std::unique_ptr<Host> load(const std::string& name, HostOptions options = {}) {
    return Host::load(module_path(name), options);
}

// The module's stored bytes as loaded at the host's base, before any code ran:
// reads what the module ships, not what the host wrote since.
struct StoredImage {
    std::vector<uint8_t> bytes;
    uint32_t base;
    uint32_t u32(uint32_t addr) const {
        uint32_t v;
        std::memcpy(&v, &bytes.at(addr - base), 4);
        return v;
    }
    double f64(uint32_t addr) const {
        double v;
        std::memcpy(&v, &bytes.at(addr - base), 8);
        return v;
    }
    std::vector<uint8_t> range(uint32_t addr, uint32_t size) const {
        return {bytes.begin() + (addr - base), bytes.begin() + (addr - base + size)};
    }
    std::string cstring(uint32_t addr) const { return reinterpret_cast<const char*>(&bytes.at(addr - base)); }
};

// An expected record, built field by field on zeros.
struct Bytes {
    std::vector<uint8_t> b;
    explicit Bytes(size_t n) : b(n, 0) {}
    Bytes& put(uint32_t off, uint32_t v) {
        std::memcpy(&b.at(off + 3) - 3, &v, 4);
        return *this;
    }
    // Leaves at least one NUL after the text.
    Bytes& put_text(uint32_t off, std::string_view s) {
        std::memcpy(&b.at(off + s.size()) - s.size(), s.data(), s.size());
        return *this;
    }
};

inline StoredImage stored(const Host& host) { return {host.image().map_at(host.base()), host.base()}; }

inline uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// The gauge header as shipped: version 0x262, its name, its design width, one
// root, seven routines, and zeros wherever the host expects them.
inline void expect_stored_header(const StoredImage& image, uint32_t header, const std::string& name,
                                 uint32_t design_width) {
    EXPECT_EQ(image.u32(header), 0x262u);
    EXPECT_EQ(image.cstring(image.u32(header + layout::kHeaderName)), name);
    EXPECT_EQ(image.u32(header + layout::kHeaderDesignWidth), design_width);
    EXPECT_EQ(image.u32(header + 40), 0u);
    for (uint32_t off = 48; off < 88; off += 4) EXPECT_EQ(image.u32(header + off), 0u) << off;
    EXPECT_EQ(image.u32(image.u32(header + layout::kHeaderRootList) + 4), 0u) << "the root list holds one element";
    for (int i = 0; i < 7; ++i)
        EXPECT_NE(image.u32(header + layout::routine_offset(i)), 0u) << layout::kRoutineNames[i];
}

// A bitmap resource of one flat colour (0xRRGGBB) over every pixel.
inline void expect_flat_bitmap(const Host& host, uint32_t id, int width, int height, uint32_t rgb) {
    const auto bitmap = host.image().bitmap(id);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, width);
    EXPECT_EQ(std::abs(bitmap->height), height);
    ASSERT_EQ(bitmap->pixels.size(), static_cast<size_t>(width) * static_cast<size_t>(height));
    for (uint8_t p : bitmap->pixels) ASSERT_EQ(bitmap->palette.at(p) & 0xFFFFFFu, rgb);
}

// The version resource: file version and the strings people see.
inline void expect_version(const Host& host, std::vector<uint16_t> file_version, const std::string& product,
                           const std::string& description = "Flight Simulator 98 Gauge") {
    const auto version = host.image().version();
    ASSERT_TRUE(version);
    EXPECT_EQ(std::vector<uint16_t>(version->file_version, version->file_version + 4), file_version);
    EXPECT_EQ(version->file_os, 0x4u) << "VOS__WINDOWS32: a 32-bit Windows module, for Windows 95/98 as for NT";
    EXPECT_EQ(version->file_type, 2u) << "VFT_DLL";
    std::map<std::string, std::string> strings(version->strings.begin(), version->strings.end());
    EXPECT_EQ(strings["ProductName"], product);
    EXPECT_EQ(strings["FileDescription"], description);
}

// Service calls by name only, for order checks.
inline std::vector<std::string> call_names(const Host& host) {
    std::vector<std::string> names;
    for (const auto& c : host.calls()) names.emplace_back(c.name());
    return names;
}

}  // namespace rig::testing
