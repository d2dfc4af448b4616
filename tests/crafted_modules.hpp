// Modules made from the shipped ones with a few stored bytes changed, for the
// cases a crafted module brings (an 8-bit font name, a background far from
// (0, 0)). The same cases sit in the PE fuzzer's corpus (tests/data/crafted).
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "gauge_fixture.hpp"

namespace rig::testing {

// `module` with `bytes` stored at `offset` into element `element` (in tree
// order, 0 the background), written into the scratch folder as `name`.
inline std::filesystem::path crafted_module(const std::string& module, size_t element, uint32_t offset,
                                            std::string_view bytes, const std::string& name) {
    std::vector<uint8_t> file = module_bytes(module);
    {
        auto host = load(module);
        host->install(0);
        const uint32_t rva = host->elements().at(element).address + offset - host->base();
        const Section* s = host->image().section_for_rva(rva);
        if (!s) throw std::runtime_error("the element lies outside the sections");
        std::memcpy(&file.at(s->raw_offset + rva - s->rva), bytes.data(), bytes.size());
    }
    const std::filesystem::path path = scratch_dir() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return path;
}

inline std::string le32(int32_t v) {
    std::string b(4, '\0');
    std::memcpy(b.data(), &v, 4);
    return b;
}

// tesmar whose readout's font is "Courier N\xE9w" (e acute in the host's code page).
inline std::filesystem::path eight_bit_font_module() {
    return crafted_module("tesmar", 1, layout::kStringFontName, std::string("Courier N\xE9w", 12),
                          "font-name-8-bit.gau");
}

// ombrel whose background stands at (x, y).
inline std::filesystem::path far_background_module(int32_t x, int32_t y, const std::string& name) {
    return crafted_module("ombrel", 0, layout::kElemX, le32(x) + le32(y), name);
}

}  // namespace rig::testing
