// Shared helpers for suites that drive the built modules through the rig.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host.hpp"
#include "layout.hpp"

namespace rig::testing {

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

inline StoredImage stored(const Host& host) { return {host.image().map_at(host.base()), host.base()}; }

inline uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// Service calls by name only, for order checks.
inline std::vector<std::string> call_names(const Host& host) {
    std::vector<std::string> names;
    for (const auto& c : host.calls()) names.push_back(c.name);
    return names;
}

}  // namespace rig::testing
