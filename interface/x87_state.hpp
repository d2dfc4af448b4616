// The x87 state across the module boundary.
//
// A host calls a module with whatever control word its own code left set:
// 53-bit precision (a fresh Win32 thread), 64-bit (a mingw-built process),
// 24-bit (after 3D set-up), any rounding mode. The gauges' arithmetic is
// that of 64-bit floats rounded to nearest, so a callback that computes
// works under a control word of its own and gives the host back its own on
// the way out. Status flags are sticky, and a host that unmasks exceptions
// later would trap on ours: every flag the module raised is dropped, every
// flag the host had pending before the call is kept.
//
// A callback that hands back a 64-bit float it loads needs the module's
// control word too: an emulated FPU rounds the load to the host's precision
// (QEMU's does; its FILD of an integer stays exact, as on hardware). Callbacks
// that only compare and truncate, handing back a constant exact at any
// precision, need none of this: the gauges compare and truncate on the bits of
// the value (value_conversions.hpp), which no control word affects and which
// raises no flag. Routines and actions that do no floating point at all leave
// the x87 untouched.
#pragma once

#include "value_conversions.hpp"

namespace gauge::x87 {

using u16 = uint16_t;

// 53-bit precision, round to nearest, every exception masked.
inline constexpr u16 kModuleControlWord = 0x027F;
extern "C" const u16 gauge_module_control_word;

// The host's state at entry: its control word and its pending flags.
struct HostState {
    u16 control;
    u16 status;
};

// Rare path, written in assembly (x87_state.cpp): the host had flags pending
// at entry. Sets exactly those again, leaving the control word and the
// register stack (the result in ST0) as they are. Takes &HostState in EAX.
extern "C" void gauge_x87_give_back_flags();

// Forces a value through a 64-bit float in memory: beyond the double range an
// x87 register still holds a finite number, which the host would round its
// own way when it stores the result.
inline double as_double(double v) {
    asm("" : "+m"(v));
    return v;
}

// Truncation toward zero for code running under the module's control word
// (inside own_control_word only): rounding toward zero for one store. A NaN
// or a value beyond the 64-bit range is stored as 0x8000000000000000, whose
// low 32 bits are the 0 the conversion rule asks for; so is -2^63.
extern "C" const u16 gauge_module_truncating_control_word;
inline i32 truncate_in_own_mode(double v) {
    unsigned long long whole;
    asm("fldcw %2\n\tfistpll %0\n\tfldcw %3"
        : "=m"(whole)
        : "t"(v), "m"(gauge_module_truncating_control_word), "m"(gauge_module_control_word)
        : "st");
    return static_cast<i32>(static_cast<u32>(whole));
}

// Makes the compiler take v as changed here, so no load of it moves above.
template <class T>
inline void pin(T& v) {
    asm volatile("" : "+m"(v));
}

// Double arguments as they lie on the stack (value_conversions.hpp).
template <class T>
struct ArgSlot {
    using type = T;
};
template <>
struct ArgSlot<double> {
    using type = StackDouble;
};

// Wraps a callback body into a stdcall entry point that runs it under the
// module's control word, the host's going back on the way out. Even a body
// that only loads a 64-bit float to hand it back needs it: x87 hardware loads
// it exactly under any precision control, but an emulated FPU (QEMU's, under
// which pilots run the simulator too) rounds the load to the host's precision.
// With DropFlags, every flag the body raised is dropped and the host's pending
// ones set again; without, for bodies whose x87 work raises none (loads of
// numbers that are neither denormal nor NaN), the status word is left alone.
// The body (a static function, so inlined here) sees its arguments pinned
// after the entry: no load of them moves above it.
template <auto Body, bool DropFlags>
struct ModuleState;

template <class... Args, double (*Body)(Args...), bool DropFlags>
struct ModuleState<Body, DropFlags> {
    static double __stdcall entry(typename ArgSlot<Args>::type... args) {
        HostState host;
        if constexpr (DropFlags)
            asm volatile("fnstcw %0\n\tfnstsw %1\n\tfldcw %2"
                         : "=m"(host.control), "=m"(host.status)
                         : "m"(gauge_module_control_word)
                         : "memory");
        else
            asm volatile("fnstcw %0\n\tfldcw %1" : "=m"(host.control) : "m"(gauge_module_control_word) : "memory");
        (pin(args), ...);
        double result = Body(args...);
        if constexpr (!DropFlags) {
            asm volatile("fldcw %[control]" : "+t"(result) : [control] "m"(host.control) : "memory");
            return result;
        }
        // Ours are dropped with everything, the control word goes back; only a
        // host that had flags pending at entry (rare) gets its own set back.
        asm volatile("fnclex\n\tfldcw %[control]" : "+t"(result) : [control] "m"(host.control) : "memory");
        asm volatile(
            "testb $0x3F, %[status]\n\t"
            "jz 1f\n\t"
            "leal %[host], %%eax\n\t"
            "call _gauge_x87_give_back_flags\n"
            "1:"
            : "+t"(result)
            : [status] "m"(host.status), [host] "m"(host)
            : "eax", "ecx", "edx", "memory");
        return result;
    }
};

// The entry point of a callback body: under the module's control word, none
// of the module's flags left to the host.
template <auto Body>
inline constexpr auto own_control_word = &ModuleState<Body, true>::entry;

// The entry point of a callback body whose x87 work raises no flag: under the
// module's control word, the status word untouched.
template <auto Body>
inline constexpr auto own_control_word_raising_nothing = &ModuleState<Body, false>::entry;

}  // namespace gauge::x87
