#include "serve/http.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace rig::serve::http {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> Request::values(std::string_view name) const {
    std::vector<std::string_view> found;
    for (const auto& [field, value] : fields)
        if (iequals(field, name)) found.push_back(value);
    return found;
}

Response Server::error(int status, std::string_view reason) {
    // Reasons may quote what a client sent: bytes that are not UTF-8 are replaced, not fatal.
    return {status, "application/json",
            nlohmann::json{{"error", reason}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace rig::serve::http
