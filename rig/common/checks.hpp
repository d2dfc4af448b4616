// The rig's checks on a module's frame that a measurement build can switch
// off one at a time, to weigh what each costs (gauge-bench --exact). Only a
// build of the rooms with RIG_CHECK_SWITCHES defined (bench/: the library
// gauge-bench-frames-measure links) has the switches; in every other build,
// gauge-rig's included, every check is always on and checks::on() is a
// constant the compiler folds away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace rig::checks {

enum class Check : uint8_t {
    ResultSlot,
    TextMove,
    WsprintfTarget,
    WriteCheck,
    TextGuard,
    RunawayGuard,
    RecordPlace,
    RootArgument,
};

struct Row {
    Check check;
    std::string_view name;  // as the bench's table and --without name it
    std::string_view what;
};

inline constexpr Row kChecks[] = {
    {Check::ResultSlot, "result-slot",
     "the call slots read-only to module code, a call's f64 result stored in a slot of its own"},
    {Check::TextMove, "text-move", "a string element's text buffer moved on every call of its callback"},
    {Check::WsprintfTarget, "wsprintf-target",
     "wsprintfA's buffer checked before it writes: a text buffer now, not an old place, writable to its end"},
    {Check::WriteCheck, "write-check",
     "every write a callback, action or routine made, checked after the call (wsprintfA's text included)"},
    {Check::TextGuard, "text-guard", "a string callback's text buffer: its guard bytes and closing NUL"},
    {Check::RunawayGuard, "runaway-guard", "the runaway guard, charged by translated block size"},
    {Check::RecordPlace, "record-place", "a variable record handed to the host lies in the module's writable data"},
    {Check::RootArgument, "root-argument", "a service given the root element is given the gauge's root"},
};
inline constexpr size_t kCount = std::size(kChecks);
static_assert([] {
    for (size_t i = 0; i < kCount; ++i)
        if (static_cast<size_t>(kChecks[i].check) != i) return false;
    return true;
}(), "kChecks lists the checks in their enum's order");

inline const Row* find(std::string_view name) {
    for (const Row& r : kChecks)
        if (r.name == name) return &r;
    return nullptr;
}

#ifdef RIG_CHECK_SWITCHES
inline constexpr bool kSwitchable = true;
inline bool switched_off[kCount] = {};
inline bool on(Check c) { return !switched_off[static_cast<size_t>(c)]; }
inline void switch_off(Check c) { switched_off[static_cast<size_t>(c)] = true; }
#else
inline constexpr bool kSwitchable = false;
constexpr bool on(Check) { return true; }
#endif

}  // namespace rig::checks
