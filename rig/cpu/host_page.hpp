// Inside the Cpu room only: where the trampolines and the slots they load and
// store lie in the host code and data pages (see cpu.hpp for how a call runs
// through them), and the helpers the Cpu's files share.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/cpu.hpp"

namespace rig::host_page {

// Trampolines in the host code page.
// Where a guest call returns: the f64 form pops ST0 into kF64Out and runs on
// into the other, which folds the registers the contract covers into ECX
// (see return_trampoline) and ends the run with hlt.
constexpr uint32_t kReturnF64 = Cpu::kHostCode + 0x120;
constexpr uint32_t kReturn = kReturnF64 + 6;
constexpr uint32_t kReturnEnd = kReturnF64 + 0x60;     // past its hlt; scasb ends a translated block, so it runs as two
constexpr uint32_t kX87Reset = Cpu::kHostCode + 0x50;  // fninit; fldcw [kCw]
constexpr uint32_t kX87ResetDone = kX87Reset + 8;
// Writing a register through the emulator costs far more than a guest load,
// so registers the host sets in numbers are loaded by trampolines from the
// host data page: the markers of a call (then jump to the callee), and what a
// suspended call gets back when its stub returns after nested calls.
constexpr uint32_t kEnter = Cpu::kHostCode + 0x80;      // load EBX, ESI, EDI, EBP, ESP; cld; jmp [callee]
constexpr uint32_t kResume = Cpu::kHostCode + 0xB0;     // load EBX, ESI, EDI, EBP, ESP, EAX; jmp [return]
constexpr uint32_t kResumeF64 = Cpu::kHostCode + 0xE0;  // load EBX, ESI, EDI, EBP, ESP; fld [kF64In]; jmp [return]
constexpr uint32_t kKeptLoads = 24;                     // the first four loads: a resume that keeps them skips them

// The one slot a trampoline stores: a call's f64 result, in the stack's top
// page, in the room above the first frame that no frame uses (calls.cpp:
// kNestedGap). Every call's frame lies in that page, so it is in Unicorn's
// page cache already; a page of its own shared a cache slot with a module's
// data page and was loaded again at nearly every f64 call. Not the page's
// last 8 bytes: a store ending at a page's end makes Unicorn look up the page
// after it too. Nothing the host relies on lies there: the host reads the slot
// right after the trampoline stored it, before any guest code runs again.
constexpr uint32_t kF64Out = Cpu::kStackBase + Cpu::kStackSize - 32;

// Slots in the host data page, read-only for guest code.
constexpr uint32_t kF64In = Cpu::kHostData + 0x08;
constexpr uint32_t kCw = Cpu::kHostData + 0x10;  // the host's x87 control word
// The running call, as run() writes it before every run: the markers of
// EBX, ESI, EDI and EBP, the callee, ESP at its first instruction and ESP on
// return. kEnter loads from it and the return trampoline compares with it.
constexpr uint32_t kCallSlots = Cpu::kHostData + 0x20;
constexpr uint32_t kResumeRegs = Cpu::kHostData + 0x40;  // EBX, ESI, EDI, EBP, ESP, EAX, return address
constexpr uint32_t kDfProbe = Cpu::kHostData + 0x80;     // a byte scasb reads: EDI moves by the direction flag

// The host code page: every trampoline at its address, hlt everywhere else;
// the f64 return stores its result at f64_out (kF64Out but in a measurement build).
std::vector<uint8_t> code_page(uint32_t f64_out);

// What the runaway guard charges for one trampoline block at most (1 + bytes / 16,
// and no trampoline block is longer than the return trampoline's room): credited to
// the call, so that only the guest's own instructions count.
constexpr int64_t kMaxTrampolineCharge = 1 + (kReturnEnd - kReturnF64) / 16;

inline bool returned(uint32_t block_start) { return block_start >= kReturnF64 && block_start < kReturnEnd; }

}  // namespace rig::host_page

namespace rig {

inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

[[noreturn]] void fail(uc_err err, const char* what);

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) [[unlikely]]
        fail(err, what);
}

// Reads the first n of the registers (all by default).
template <size_t N>
void Cpu::read_regs(const int (&ids)[N], uint32_t (&values)[N], size_t n) const {
    void* ptrs[N];
    for (size_t i = 0; i < N; ++i) ptrs[i] = &values[i], values[i] = 0;
    check(uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, static_cast<int>(n)), "cannot read registers");
}

template <size_t N>
void Cpu::write_regs(const int (&ids)[N], const uint32_t (&values)[N]) {
    const void* ptrs[N];
    for (size_t i = 0; i < N; ++i) ptrs[i] = &values[i];
    check(uc_reg_write_batch(uc_, const_cast<int*>(ids), const_cast<void* const*>(ptrs), N), "cannot write registers");
}

}  // namespace rig
