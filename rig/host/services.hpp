// The host service table a module calls through: one row per service with its
// slot offset, name, argument shapes and who may call it. The host builds its
// table, dispatches, logs and checks the calling contract from these rows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace rig::services {

enum class Id : uint8_t {
    ElementsQuery,
    ElementsInstall,
    ElementsInitialize,
    ElementsUpdate,
    ElementsGenerate,
    ElementsDraw,
    ElementsRelease,
    MouseInstall,
    MouseRegister,
    MouseUnregister,
    SendEvent,
    VarInit,
    VarRefresh,
};

// What one 32-bit argument is.
enum class Arg : uint8_t {
    Root,        // the gauge's first root element; the host checks it
    Value,       // the routine's own parameter, passed on
    Regions,     // the gauge's mouse-region list
    Header,      // the gauge header
    ImagePlus4,  // the root's image field plus 4
    EventId,
    EventValue,
    VarRecord,  // a variable record, 4-byte aligned
};

// Whether an argument of this shape is an address (of the module's memory).
constexpr bool is_address(Arg a) { return a != Arg::Value && a != Arg::EventId && a != Arg::EventValue; }

// Which module code may call a service: the gauge routines, or region actions too.
enum class Callers : uint8_t { Routines, RoutinesAndActions };

struct Service {
    Id id;
    uint32_t offset;  // byte offset in the table
    std::string_view name;
    std::array<Arg, 3> args;
    uint8_t arg_count;
    Callers callers = Callers::Routines;
    // stdcall: the service removes its arguments from the stack.
    uint32_t arg_bytes() const { return 4u * arg_count; }
};

inline constexpr Service kServices[] = {
    {Id::ElementsQuery, 0x60, "host_elements_query", {Arg::Root}, 1},
    {Id::ElementsInstall, 0x64, "host_elements_install", {Arg::Root, Arg::Value}, 2},
    {Id::ElementsInitialize, 0x68, "host_elements_initialize", {Arg::Root}, 1},
    {Id::ElementsUpdate, 0x6C, "host_elements_update", {Arg::Root}, 1},
    {Id::ElementsGenerate, 0x70, "host_elements_generate", {Arg::Root, Arg::Value}, 2},
    {Id::ElementsDraw, 0x74, "host_elements_draw", {Arg::Root}, 1},
    {Id::ElementsRelease, 0x7C, "host_elements_release", {Arg::Root}, 1},
    {Id::MouseInstall, 0x80, "host_mouse_install", {Arg::Regions, Arg::Header, Arg::ImagePlus4}, 3},
    {Id::MouseRegister, 0x84, "host_mouse_register", {Arg::Regions, Arg::Header}, 2},
    {Id::MouseUnregister, 0x88, "host_mouse_unregister", {Arg::Regions, Arg::Header}, 2},
    {Id::SendEvent, 0x90, "host_send_event", {Arg::EventId, Arg::EventValue}, 2, Callers::RoutinesAndActions},
    {Id::VarInit, 0x98, "host_var_init", {Arg::VarRecord}, 1},
    {Id::VarRefresh, 0xA0, "host_var_refresh", {Arg::VarRecord}, 1},
};

// Bytes of the table the host hands over; every slot no row names stops a call with its offset named.
inline constexpr uint32_t kTableSize = 0x100;

// The row for a slot offset, or nullptr.
constexpr const Service* at_offset(uint32_t offset) {
    for (const Service& s : kServices)
        if (s.offset == offset) return &s;
    return nullptr;
}

constexpr const Service& get(Id id) { return kServices[static_cast<size_t>(id)]; }
static_assert(
    [] {
        for (size_t i = 0; i < std::size(kServices); ++i)
            if (static_cast<size_t>(kServices[i].id) != i) return false;
        return true;
    }(),
    "kServices is in Id order");

constexpr std::string_view name(Id id) { return get(id).name; }

}  // namespace rig::services
