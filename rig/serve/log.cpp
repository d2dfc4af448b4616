/*
 * Keeps the latest 60 entries under one mutex, so that gauges' threads can add while another
 * reads.
 */
#include "serve/log.hpp"

namespace rig::serve {

void Log::add(const std::string& gauge, const std::string& text, bool error) {
    std::lock_guard lock(mutex_);
    // The number keeps rising as old entries drop out, so it identifies an entry for good.
    entries_.push_back({++seq_, frame(), gauge, text, error});
    while (entries_.size() > kEntries) entries_.pop_front();
}

nlohmann::json Log::entries() const {
    std::lock_guard lock(mutex_);
    nlohmann::json log = nlohmann::json::array();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        log.push_back(
            {{"seq", it->seq}, {"frame", it->frame}, {"gauge", it->gauge}, {"text", it->text}, {"error", it->error}});
    return log;
}

}  // namespace rig::serve
