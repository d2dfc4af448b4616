// The live panel's clock: frames since the panel started, the same for every
// gauge, and the tempo (playing or paused, and its speed) that every gauge and
// a script playing keep.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace rig::serve {

// The simulator redraws its panel 18 times a second; the live panel updates every gauge at that rate.
inline constexpr int kFrameRate = 18;

using Clock = std::chrono::steady_clock;
inline constexpr auto kFramePeriod = std::chrono::nanoseconds(1'000'000'000 / kFrameRate);

inline uint64_t frame_at(Clock::time_point start, Clock::time_point t) {
    return t < start ? 0 : static_cast<uint64_t>((t - start) / kFramePeriod);
}

struct Tempo {
    explicit Tempo(Clock::time_point start_ = Clock::now()) : start(start_) {}
    const Clock::time_point start;
    std::atomic<bool> paused{false};
    std::atomic<int> speed_percent{100};
    Clock::duration period() const { return kFramePeriod * 100 / std::max(1, speed_percent.load()); }
    // The first tick of the clock after `t`: every gauge runs its frames on the
    // same ticks, so that the system wakes the panel once a frame, not once a
    // frame for each gauge.
    Clock::time_point next_tick(Clock::time_point t) const {
        const Clock::duration p = period();
        return start + ((t - start) / p + 1) * p;
    }
};

}  // namespace rig::serve
