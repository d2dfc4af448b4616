// The calling contract, checked after every guest call: the return
// trampoline's verdict on ESP, EBX, ESI, EDI, EBP and the direction flag, and
// the x87 state against what it was at the call.
#include <cinttypes>
#include <iterator>
#include <string>

#include "common/text.hpp"
#include "cpu/host_page.hpp"

namespace rig {

namespace {

const char* const kX87FlagNames[6] = {"invalid operation", "denormal operand", "division by zero",
                                      "overflow",          "underflow",        "precision"};

std::string x87_flag_list(uint32_t flags) {
    std::string s;
    for (int i = 0; i < 6; ++i)
        if (flags & (1u << i)) s += (s.empty() ? "" : ", ") + std::string(kX87FlagNames[i]);
    return s;
}

int x87_values(uint32_t tags) {
    int n = 0;
    for (int i = 0; i < 8; ++i) n += ((tags >> (2 * i)) & 3) != 3;
    return n;
}

}  // namespace

// before: the x87 control word, status word and tag word at the call.
uint32_t Cpu::check_contract(uint32_t esp0, uint32_t arg_bytes, Convention conv, bool f64_result, bool want_eax,
                             const uint32_t before[3]) {
    // ECX: the return trampoline's verdict on ESP, EBX, ESI, EDI, EBP and the
    // direction flag; only when it is not 0 are those read to say what is wrong.
    static constexpr int kAfter[] = {UC_X86_REG_ECX, UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG,
                                     UC_X86_REG_EAX};
    uint32_t after[std::size(kAfter)];
    read_regs(kAfter, after, want_eax ? 5 : 4);
    const uint32_t* x87 = after + 1;
    if (after[0] != 0) check_registers(esp0, arg_bytes, conv);

    const uint32_t top0 = (before[1] >> 11) & 7, top = (x87[1] >> 11) & 7;
    const uint32_t tags0 = before[2] & 0xFFFF, tags = x87[2] & 0xFFFF;
    if (top != top0 || tags != tags0) {
        const int left = x87_values(tags) - x87_values(tags0);
        std::string detail = left > 0 ? printf_string("%d value%s left on it", left, left == 1 ? "" : "s")
                             : left < 0 || top != top0
                                 ? std::string(f64_result ? "more values popped than pushed (no floating-point result?)"
                                                          : "more values popped than pushed")
                                 : std::string("registers tagged differently");
        throw EmulationError(
            printf_string("x87 stack not balanced after %s: %s (top %u, tag word 0x%04x; at the call "
                          "top %u, tag word 0x%04x)",
                          callee_name().c_str(), detail.c_str(), top, tags, top0, tags0));
    }
    if ((x87[0] & 0xFFFF) != (before[0] & 0xFFFF))
        throw EmulationError(printf_string("%s changed the x87 control word: 0x%04X on return, the host's is 0x%04X",
                                           callee_name().c_str(), x87[0] & 0xFFFF, before[0] & 0xFFFF));
    const uint32_t raised = x87[1] & ~before[1] & 0x3F;
    if (raised)
        throw EmulationError(
            printf_string("%s left x87 exception flags pending: %s (status word 0x%04X, 0x%04X at the call)",
                          callee_name().c_str(), x87_flag_list(raised).c_str(), x87[1] & 0xFFFF, before[1] & 0xFFFF));
    // Passed: until other guest code runs, the host knows these registers.
    known_.x87 = true;
    std::copy(x87, x87 + 3, known_.x87_words);
    return want_eax ? after[4] : 0;
}

// What the return trampoline found wrong: the registers read and named.
void Cpu::check_registers(uint32_t esp0, uint32_t arg_bytes, Convention conv) {
    static constexpr int kAfter[] = {UC_X86_REG_ESP, UC_X86_REG_EFLAGS, UC_X86_REG_EBX,
                                     UC_X86_REG_ESI, UC_X86_REG_EDI,    UC_X86_REG_EBP};
    uint32_t vals[std::size(kAfter)];
    read_regs(kAfter, vals);
    const uint32_t esp = vals[0];
    const uint32_t expected = esp0 + 8 + (conv == Convention::Stdcall ? arg_bytes : 0);
    if (esp != expected) {
        int64_t diff = int64_t{esp} - int64_t{expected};
        int64_t popped = int64_t{esp} - int64_t{esp0 + 8};
        throw EmulationError(printf_string("callee did not remove its arguments: esp off by %" PRId64 " in %s "
                                           "(it removed %" PRId64 " bytes, %s expects %u)",
                                           diff, callee_name().c_str(), popped,
                                           conv == Convention::Stdcall ? "stdcall" : "cdecl",
                                           conv == Convention::Stdcall ? arg_bytes : 0u));
    }
    static const char* const kSaved[4] = {"ebx", "esi", "edi", "ebp"};
    for (int i = 0; i < 4; ++i) {
        const uint32_t mark = marker(i);
        if (vals[2 + i] != mark)
            throw EmulationError(printf_string("%s did not preserve %s: 0x%08x at the call, 0x%08x on return",
                                               callee_name().c_str(), kSaved[i], mark, vals[2 + i]));
    }
    if (vals[1] & 0x400)
        throw EmulationError(printf_string("%s returned with the direction flag set", callee_name().c_str()));
    throw EmulationError(printf_string(
        "%s broke the calling contract (its registers were as expected on a second look)", callee_name().c_str()));
}

}  // namespace rig
