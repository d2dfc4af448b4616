// The Cpu itself: the emulator made and closed, its hooks, registers, the
// runaway guard, measurement and the x87 state between calls.
#include "cpu/cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "common/checks.hpp"
#include "common/text.hpp"
#include "cpu/host_page.hpp"

namespace rig {

using namespace host_page;

namespace {

constexpr int kX87DataRegs[] = {UC_X86_REG_FP0, UC_X86_REG_FP1, UC_X86_REG_FP2, UC_X86_REG_FP3,
                                UC_X86_REG_FP4, UC_X86_REG_FP5, UC_X86_REG_FP6, UC_X86_REG_FP7};

}  // namespace

[[noreturn, gnu::noinline]] void fail(uc_err err, const char* what) {
    throw EmulationError(printf_string("%s: %s", what, uc_strerror(err)));
}

// The bit pattern is copied, not converted, so push_frame can lay it on the guest stack unchanged,
// low dword first.
Arg Arg::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return {Kind::F64, bits};
}

// ---------------------------------------------------------------------------
// construction

Cpu::Cpu() {
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "cannot create the emulator");
    // The destructor does not run when a constructor throws, so the catch block below repeats its
    // cleanup.
    try {
        map_block(kStackBase, kStackBase + kStackSize, true, false);
        map_block(kHostCode, kHostCode + kPageSize, false, true);
        // A measurement build without the result slot check stores the f64
        // result into the call slots' page, writable then.
        const bool result_slot = checks::on(checks::Check::ResultSlot);
        map_block(kHostData, kHostData + kPageSize, !result_slot, false);
        map_block(kStubBase, kStubBase + kStubAreaSize, false, true);
        stack_ = page(kStackBase);
        host_data_ = page(kHostData);
        const uint32_t f64_out = result_slot ? kF64Out : kHostData;
        f64_out_ = page(f64_out) + (f64_out & (kPageSize - 1));

        write(kHostCode, code_page(f64_out));
        // 0xF4 is hlt: a guest that reaches a stub address stops there, and run() works out from
        // the address which stub to service.
        write(kStubBase, std::vector<uint8_t>(kStubAreaSize, 0xF4));

        uc_hook h;
        // A range whose begin (1) lies above its end (0) tells Unicorn to hook every address.
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0),
              "cannot add the block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::on_bad_memory), this, 1, 0),
              "cannot add the memory fault hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_interrupt), this, 1, 0),
              "cannot add the interrupt hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Cpu::on_invalid_insn), this, 1, 0),
              "cannot add the invalid instruction hook");
        // Runs guest code through reset_x87, so the pages, trampolines and hooks must be in place
        // by now.
        set_x87_control_word(kWindowsFpuControlWord);
    } catch (...) {
        uc_close(uc_);
        for (const Block& b : blocks_) munmap(b.bytes, b.end - b.begin);
        throw;
    }
}

Cpu::~Cpu() {
    // The emulator is closed before the host memory behind the guest's blocks is unmapped.
    uc_close(uc_);
    for (const Block& b : blocks_) munmap(b.bytes, b.end - b.begin);
}

// ---------------------------------------------------------------------------
// x87 state

void Cpu::set_x87_control_word(uint16_t cw) {
    x87_control_word_ = cw;
    // Low byte first, as the guest reads a word: 0x027F is stored as 7F 02.
    const uint8_t bytes[2] = {static_cast<uint8_t>(cw & 0xFF), static_cast<uint8_t>(cw >> 8)};
    write(kCw, bytes);
    reset_x87();
}

// Runs the guest code from kX87Reset to kX87ResetDone. Besides set_x87_control_word, call() uses
// it before a top-level call when an earlier one failed and may have left values on the x87 stack.
void Cpu::reset_x87() {
    if (in_emulation_ || depth_ > 0) throw std::logic_error("Cpu: the x87 state is reset only between top-level calls");
    fault_ = Fault::None;
    // on_block charges this run too; what a runaway call left of the budget could be negative and
    // would stop the reset at once.
    budget_ = 4;
    known_ = {};
    check(uc_emu_start(uc_, kX87Reset, kX87ResetDone, 0, 0), "cannot set up the x87 state");
    // Cleared only after success, so a reset that throws stays due for the next top-level call.
    x87_reset_due_ = false;
}

uint16_t Cpu::x87_status_word() const { return static_cast<uint16_t>(reg(UC_X86_REG_FPSW)); }

void Cpu::raise_x87_flags(uint16_t flags) {
    // With the cached words still marked valid, x87_words_at_call would hand out the old status
    // word, and check_contract would blame the guest for flags raised here.
    known_.x87 = false;
    set_reg(UC_X86_REG_FPSW, x87_status_word() | (flags & 0x3F));
}

// ---------------------------------------------------------------------------
// limits, measurement, watch, names

void Cpu::set_instruction_limit(uint64_t n) {
    if (n == 0) throw std::invalid_argument("Cpu::set_instruction_limit: 0");
    limit_ = n;
}

void Cpu::name_memory(uint32_t begin, uint32_t end, std::string name) {
    if (end <= begin) throw std::invalid_argument("Cpu::name_memory: empty range");
    memory_names_.push_back({{begin, end}, std::move(name)});
}

std::string Cpu::memory_name(uint32_t addr) const {
    // Given names come before the built-in ones, and where ranges overlap the one added first
    // wins.
    for (const auto& [range, name] : memory_names_)
        if (addr >= range.first && addr < range.second) return name;
    if (addr >= kHostCode && addr < kHostCode + kPageSize) return "the rig's trampolines";
    if (addr >= kHostData && addr < kHostData + kPageSize)
        return "the rig's call slots (what the calling contract is checked against)";
    if (addr >= kStubBase && addr < kStubBase + kStubAreaSize) return "the rig's host stubs";
    return "";
}

// Drops the translated code of [begin, end), so that it is translated again
// with the current code hooks. (A whole-cache flush would cost far more.)
// Unicorn does this per mapped region (a range starting in a hole is ignored).
void Cpu::flush_translations(uint32_t begin, uint32_t end) {
    for (const Mapping& m : mappings()) {
        // Clips the range to each mapping: for 0x1000 to 0x5000 and a mapping from 0x3000 to
        // 0x8000, only 0x3000 to 0x5000 is dropped.
        const uint64_t from = std::max<uint64_t>(begin, m.begin), to = std::min<uint64_t>(end, m.end);
        if (from < to) check(uc_ctl_remove_cache(uc_, from, to), "cannot drop translated code");
    }
}

void Cpu::count_instructions_in(uint32_t begin, uint32_t end) {
    if (end <= begin) throw std::invalid_argument("Cpu::count_instructions_in: empty range");
    // One counting range at a time: the previous hook goes first. counted_ is not zeroed here.
    stop_counting();
    uc_hook h;
    // Unicorn takes the end of a hook's range as inclusive, hence end - 1.
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_code), this, begin, end - 1),
          "cannot add the counting hook");
    count_hook_ = h;
    count_begin_ = begin;
    count_end_ = end;
    flush_translations(begin, end);  // code hooks are compiled into translated blocks
}

void Cpu::stop_counting() {
    // A zero handle means no hook, so a repeated call does nothing.
    if (!count_hook_) return;
    uc_hook_del(uc_, count_hook_);
    count_hook_ = 0;
    // Blocks translated while the hook was set still contain calls to it, so they are dropped as
    // well.
    flush_translations(count_begin_, count_end_);
}

// ---------------------------------------------------------------------------
// registers and hooks

uint32_t Cpu::reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Cpu::set_reg(int id, uint32_t v) { check(uc_reg_write(uc_, id, &v), "cannot write a register"); }

// Moves all eight data registers in one batch: into regs when restore is false, from regs when it
// is true. An 80-bit register fits in each 16-byte slot.
void Cpu::x87_data(std::array<std::array<uint8_t, 16>, 8>& regs, bool restore) {
    void* ptrs[8];
    for (size_t i = 0; i < 8; ++i) ptrs[i] = regs[i].data();
    int ids[8];
    std::copy(std::begin(kX87DataRegs), std::end(kX87DataRegs), ids);
    check(restore ? uc_reg_write_batch(uc_, ids, ptrs, 8) : uc_reg_read_batch(uc_, ids, ptrs, 8),
          "cannot save or restore the x87 registers");
}

// Called before each translated block runs. The start address noted here is how run() recognises
// the return trampoline or a stub after a stop, without reading EIP.
void Cpu::on_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self) {
    Cpu* cpu = static_cast<Cpu*>(self);
    if (cpu->locating_) {  // one instruction: a second block stops the run before it runs
        // exchange returns the old value, so the first block sets entered and runs, and the second
        // finds it set and stops. Returning here leaves block_start_ and the budget untouched.
        if (std::exchange(cpu->locating_->entered, true)) uc_emu_stop(uc);
        return;
    }
    cpu->block_start_ = static_cast<uint32_t>(addr);
    cpu->block_size_ = size;
    if (!checks::on(checks::Check::RunawayGuard)) return;
    // An estimate from the block's bytes, not an exact instruction count: a block of 40 bytes
    // costs 1 + 2 = 3.
    cpu->budget_ -= 1 + (size >> 4);
    // The first fault is kept; later ones in the same run must not overwrite its details.
    if (cpu->budget_ < 0 && cpu->fault_ == Fault::None) {
        cpu->fault_ = Fault::Runaway;
        cpu->runaway_ = Runaway::Instructions;
        uc_emu_stop(uc);
    }
}

void Cpu::on_code(uc_struct*, uint64_t, uint32_t, void* self) { ++static_cast<Cpu*>(self)->counted_; }

bool Cpu::on_bad_memory(uc_struct*, int type, uint64_t addr, int size, int64_t, void* self) {
    Cpu* cpu = static_cast<Cpu*>(self);
    // A write refused only because its page is under the watch is no fault: on_watched_write
    // decides whether it goes through.
    if (type == UC_MEM_WRITE_PROT && cpu->watched_writable(addr)) return cpu->on_watched_write(addr, size);
    if (cpu->fault_ == Fault::None) {
        cpu->fault_ = Fault::Memory;
        cpu->fault_mem_type_ = type;
        cpu->fault_addr_ = static_cast<uint32_t>(addr);
        cpu->fault_size_ = static_cast<uint32_t>(size);  // where: faulting_instructions, only when reported
    }
    // Returning false leaves the access unresolved, so Unicorn ends the run with an error and
    // run() goes on to throw_fault.
    return false;
}

void Cpu::on_interrupt(uc_struct* uc, uint32_t intno, void* self) {
    Cpu* cpu = static_cast<Cpu*>(self);
    if (cpu->fault_ == Fault::None) {
        cpu->fault_ = Fault::Interrupt;
        cpu->fault_intno_ = intno;
        cpu->fault_eip_ = cpu->reg(UC_X86_REG_EIP);
    }
    // This kind of hook has no return value to refuse with, so the run must be stopped explicitly.
    uc_emu_stop(uc);
}

bool Cpu::on_invalid_insn(uc_struct*, void* self) {
    Cpu* cpu = static_cast<Cpu*>(self);
    if (cpu->fault_ == Fault::None) {
        cpu->fault_ = Fault::InvalidInsn;
        cpu->fault_eip_ = cpu->reg(UC_X86_REG_EIP);
    }
    return false;
}

// A guest write to a page under the write watch: reported when it touches
// the watched range, then let through. A callback that throws stops the call
// before the write lands, and so does the runaway guard.
bool Cpu::on_watched_write(uint64_t addr, int size) {
    // While locating_ is set, a write passes without being charged or reported to the callback.
    if (locating_) return true;
    // Charged for any write that arrives here, even one outside the watched range.
    if (--watched_writes_left_ < 0 && fault_ == Fault::None) {
        fault_ = Fault::Runaway;
        runaway_ = Runaway::WatchedWrites;
        fault_addr_ = static_cast<uint32_t>(addr);
        uc_emu_stop(uc_);
        return false;
    }
    if (fault_ != Fault::None || !watch_cb_) return true;
    // Both ranges are half-open: with a watch from 0x1004 to 0x1008, a 4-byte write at 0x1000 ends
    // at 0x1004 and is not reported, while one at 0x1002 is. The 64-bit sum cannot wrap at the top
    // of the guest's address space.
    if (addr >= watch_end_ || addr + static_cast<uint64_t>(size) <= watch_begin_) return true;
    try {
        watch_cb_(static_cast<uint32_t>(addr), static_cast<uint32_t>(size));
        return true;
    } catch (...) {
        // An exception must not unwind through the emulator's C frames, so it is stored and the
        // run ends with a fault instead.
        hook_exception_ = std::current_exception();
        fault_ = Fault::HookException;
        uc_emu_stop(uc_);
        return false;
    }
}

}  // namespace rig
