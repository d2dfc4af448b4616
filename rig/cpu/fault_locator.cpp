// The fault locator: what stopped a run, said as an error that names the
// faulting instruction. At a data fault Unicorn leaves EIP at the start of
// the translated block, so the block's instructions are run again one by one
// from the state at the fault (see cpu.hpp).
#include <cinttypes>
#include <exception>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "cpu/host_page.hpp"

namespace rig {

namespace {

const char* exception_name(uint32_t intno) {
    switch (intno) {
        case 0: return "divide error";
        case 1: return "debug trap";
        case 3: return "breakpoint (int3)";
        case 4: return "overflow trap (into)";
        case 5: return "bound range exceeded";
        case 6: return "invalid opcode";
        case 7: return "x87 not available";
        case 8: return "double fault";
        case 10: return "invalid TSS";
        case 11: return "segment not present";
        case 12: return "stack segment fault";
        case 13: return "general protection fault";
        case 14: return "page fault";
        case 16: return "x87 floating-point error";
        case 17: return "alignment check";
        case 19: return "SIMD floating-point exception";
        default: return nullptr;
    }
}

}  // namespace

// What stopped the last run: a hook's exception, the runaway guard, a CPU
// exception or the emulator's error.
void Cpu::throw_fault(int uc_error) {
    switch (fault_) {
        case Fault::HookException: {
            std::exception_ptr e = std::exchange(hook_exception_, nullptr);
            std::rethrow_exception(e);
        }
        case Fault::Runaway:
            if (runaway_ == Runaway::WatchedWrites)
                throw EmulationError(
                    printf_string("runaway call: more than %d writes to watched memory in %s (the last at "
                                  "0x%08x): a write loop?",
                                  kMaxWatchedWrites, callee_name().c_str(), fault_addr_));
            throw EmulationError(printf_string("runaway call: more than %" PRIu64 " instructions in %s at %s", limit_,
                                               callee_name().c_str(), code_address(reg(UC_X86_REG_EIP)).c_str()));
        case Fault::Interrupt: {
            const char* name = exception_name(fault_intno_);
            std::string what = name ? std::string(name) : printf_string("interrupt 0x%02x", fault_intno_);
            throw EmulationError(printf_string("%s at eip %s in %s", what.c_str(), code_address(fault_eip_).c_str(),
                                               callee_name().c_str()));
        }
        default: break;
    }
    const uc_err err = static_cast<uc_err>(uc_error);
    const std::string name = callee_name();
    switch (err) {
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_PROT:
        case UC_ERR_FETCH_PROT: {
            if (fault_ != Fault::Memory) break;
            if (err == UC_ERR_FETCH_UNMAPPED)
                throw EmulationError(printf_string(
                    "unmapped fetch at 0x%08x in %s (jump or call to an unmapped address)", fault_addr_, name.c_str()));
            if (err == UC_ERR_FETCH_PROT)
                throw EmulationError(
                    printf_string("fetch from non-executable memory at 0x%08x in %s", fault_addr_, name.c_str()));
            const char* kind = err == UC_ERR_READ_UNMAPPED    ? "unmapped read"
                               : err == UC_ERR_WRITE_UNMAPPED ? "unmapped write"
                               : err == UC_ERR_READ_PROT      ? "read of unreadable memory"
                                                              : "write to read-only memory";
            const bool stack_overflow =
                err == UC_ERR_WRITE_UNMAPPED && fault_addr_ < kStackBase && fault_addr_ + 0x10000 >= kStackBase;
            // A write into memory with a name: the rig's own or the host's, out of the module's reach.
            const std::string owner = err == UC_ERR_WRITE_PROT ? memory_name(fault_addr_) : std::string();
            throw EmulationError(printf_string(
                "%s%s at 0x%08x (%u bytes, eip %s) in %s%s%s", stack_overflow ? "guest stack overflow: " : "", kind,
                fault_addr_, fault_size_, fault_eip_text().c_str(), name.c_str(), owner.empty() ? "" : ": ",
                owner.empty() ? "" : (owner + ", which module code may not write").c_str()));
        }
        case UC_ERR_INSN_INVALID: {
            uint8_t b[4] = {0, 0, 0, 0};
            uc_mem_read(uc_, fault_eip_, b, 4);
            throw EmulationError(printf_string("invalid instruction at %s (bytes %02x %02x %02x %02x) in %s",
                                               code_address(fault_eip_).c_str(), b[0], b[1], b[2], b[3], name.c_str()));
        }
        default: break;
    }
    throw EmulationError(printf_string("emulation failed: %s at eip %s in %s", uc_strerror(err),
                                       code_address(reg(UC_X86_REG_EIP)).c_str(), name.c_str()));
}

void Cpu::on_locate_code(uc_struct*, uint64_t, uint32_t size, void* self) {
    // One instruction per run: the next one, in the block, stops it before it runs.
    Cpu* cpu = static_cast<Cpu*>(self);
    if (cpu->locating_->insn_size)
        uc_emu_stop(cpu->uc_);
    else
        cpu->locating_->insn_size = size;
}

// Runs before the write lands: keeps the bytes it overwrites.
void Cpu::on_locate_write(uc_struct*, int, uint64_t addr, int size, int64_t, void* self) {
    Cpu* cpu = static_cast<Cpu*>(self);
    std::vector<uint8_t> old(static_cast<size_t>(size));
    if (addr + old.size() <= 0x100000000ull && cpu->copy(static_cast<uint32_t>(addr), old.size(), old.data(), nullptr))
        cpu->locating_->undo.emplace_back(static_cast<uint32_t>(addr), std::move(old));
}

std::vector<uint32_t> Cpu::faulting_instructions() {
    std::vector<uint32_t> found;
    if (block_size_ == 0) return found;
    // What the run stopped with, put back at the end.
    const Fault fault = fault_;
    const int type = fault_mem_type_;
    const uint32_t addr = fault_addr_, size = fault_size_;
    const uint32_t block = block_start_, block_end = block_start_ + block_size_;
    uc_context* state = nullptr;
    check(uc_context_alloc(uc_, &state), "cannot save the CPU state");
    Locating locating;
    uc_hook code_hook = 0, write_hook = 0;
    struct Cleanup {
        Cpu& cpu;
        uc_context* state;
        uc_hook& code_hook;
        uc_hook& write_hook;
        uint32_t block, block_end;
        ~Cleanup() {
            if (code_hook) uc_hook_del(cpu.uc_, code_hook);
            if (write_hook) uc_hook_del(cpu.uc_, write_hook);
            uc_context_restore(cpu.uc_, state);
            uc_context_free(state);
            cpu.locating_ = nullptr;
            // Hooks are compiled into translated code: translate the block again without them.
            try {
                cpu.flush_translations(block, block_end);
            } catch (...) {}
        }
    } cleanup{*this, state, code_hook, write_hook, block, block_end};
    check(uc_context_save(uc_, state), "cannot save the CPU state");
    locating_ = &locating;
    check(uc_hook_add(uc_, &code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_locate_code), this, block,
                      block_end - 1),
          "cannot add the locating hook");
    check(uc_hook_add(uc_, &write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::on_locate_write), this, 1, 0),
          "cannot add the locating hook");
    flush_translations(block, block_end);
    for (uint32_t at = block; at < block_end;) {
        check(uc_context_restore(uc_, state), "cannot restore the CPU state");
        fault_ = Fault::None;
        locating.insn_size = 0;
        locating.entered = false;
        locating.undo.clear();
        // Not by instruction count: Unicorn 2.0.1 drops all translated code at the
        // next run after one counted, which costs seconds and a gigabyte of
        // translation buffer touched; the hooks stop the run after one instruction.
        uc_emu_start(uc_, at, 0, 0, 0);
        for (auto it = locating.undo.rbegin(); it != locating.undo.rend(); ++it)
            copy(it->first, it->second.size(), nullptr, it->second.data());
        if (fault_ == Fault::Memory && fault_mem_type_ == type && fault_addr_ == addr) found.push_back(at);
        if (locating.insn_size == 0) break;
        at += locating.insn_size;
    }
    fault_ = fault;
    fault_mem_type_ = type;
    fault_addr_ = addr;
    fault_size_ = size;
    block_start_ = block;
    block_size_ = block_end - block;
    return found;
}

std::string Cpu::fault_eip_text() {
    std::vector<uint32_t> at = faulting_instructions();
    if (at.empty()) return code_address(block_start_);  // somewhere in the block that starts there
    std::string s;
    for (size_t i = 0; i < at.size(); ++i) s += (i ? " or " : "") + code_address(at[i]);
    return s;
}

std::string Cpu::code_address(uint32_t eip) const {
    if (eip - image_base_ >= image_size_) return printf_string("0x%08x", eip);
    return printf_string("0x%08x (RVA 0x%x)", eip, eip - image_base_);
}

}  // namespace rig
