// The page, its style sheet and its script, compiled into the binary from
// rig/serve/page/ (embed_page.cmake writes the table at build time): the
// server reads no file from disk.
#pragma once

#include <span>
#include <string_view>

namespace rig::serve {

struct PageAsset {
    std::string_view path;  // "/app.js"
    std::string_view type;  // "text/javascript; charset=utf-8"
    std::string_view bytes;
};

std::span<const PageAsset> page_assets();
const PageAsset* find_page_asset(std::string_view path);

}  // namespace rig::serve
