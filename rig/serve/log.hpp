// What the pilot did and what faulted, across the panel's gauges: the latest
// entries, each with the panel frame it happened in.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "serve/tempo.hpp"

namespace rig::serve {

class Log {
public:
    explicit Log(Clock::time_point start) : start_(start) {}

    static constexpr size_t kEntries = 60;

    uint64_t frame() const { return frame_at(start_, Clock::now()); }
    void add(const std::string& gauge, const std::string& text, bool error);
    nlohmann::json entries() const;  // the latest first

private:
    struct Entry {
        uint64_t seq, frame;
        std::string gauge, text;
        bool error;
    };
    const Clock::time_point start_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    uint64_t seq_ = 0;
};

}  // namespace rig::serve
