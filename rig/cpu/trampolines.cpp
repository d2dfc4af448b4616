// The host code page: the entry, resume and return trampolines and the x87
// reset, assembled once when a Cpu is made.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "cpu/host_page.hpp"

namespace rig::host_page {

namespace {

// The return trampoline: ECX becomes 0 exactly when EBX, ESI, EDI, EBP and
// ESP are as expected and the direction flag is clear, so that the host
// reads one register instead of six. Only loads (a guest store costs far
// more: Unicorn 2.0.1's store path); only ECX and EDX change, which no
// caller keeps.
std::vector<uint8_t> return_trampoline(uint32_t f64_out) {
    std::vector<uint8_t> code;
    auto op = [&](std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); };
    auto op32 = [&](std::initializer_list<uint8_t> bytes, uint32_t v) {
        op(bytes);
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    op32({0xDD, 0x1D}, f64_out);     // kReturnF64: fstp qword [f64_out]
    op({0x89, 0xD9});                // kReturn:    mov ecx, ebx
    op32({0x33, 0x0D}, kCallSlots);  //             xor ecx, [ebx's marker]
    // mov edx, esi / edi / ebp / esp; xor edx, [its marker / ESP on return]; or ecx, edx
    const std::pair<uint8_t, uint32_t> to_edx[4] = {
        {0xF2, kCallSlots + 4}, {0xFA, kCallSlots + 8}, {0xEA, kCallSlots + 12}, {0xE2, kCallSlots + 24}};
    for (const auto& [modrm, expected] : to_edx) {
        op({0x89, modrm});
        op32({0x33, 0x15}, expected);
        op({0x09, 0xD1});
    }
    op({0x89, 0xFA});                  // mov edx, edi
    op32({0xBF}, kDfProbe);            // mov edi, kDfProbe
    op({0xAE});                        // scasb: edi + 1, or - 1 with the direction flag set
    op({0x87, 0xD7});                  // xchg edi, edx
    op32({0x81, 0xF2}, kDfProbe + 1);  // xor edx, kDfProbe + 1
    op({0x09, 0xD1});                  // or ecx, edx
    op({0xF4});                        // hlt
    return code;
}

}  // namespace

std::vector<uint8_t> code_page(uint32_t f64_out) {
    std::vector<uint8_t> code(Cpu::kPageSize, 0xF4);  // hlt everywhere
    auto put = [&](uint32_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), code.begin() + (at - Cpu::kHostCode));
    };
    put(kX87Reset, {0xDB, 0xE3, 0xD9, 0x2D, 0, 0, 0, 0});  // fninit; fldcw [kCw]
    put32(&code[kX87Reset - Cpu::kHostCode + 4], kCw);
    const std::vector<uint8_t> ret = return_trampoline(f64_out);
    if (kReturnF64 + ret.size() > kReturnEnd) throw std::logic_error("Cpu: the return trampoline outgrew its room");
    std::copy(ret.begin(), ret.end(), code.begin() + (kReturnF64 - Cpu::kHostCode));
    // mov ebx/esi/edi/ebp, [slots], then what each trampoline adds.
    auto loader = [&](uint32_t at, uint32_t end, uint32_t slots,
                      std::initializer_list<std::pair<std::vector<uint8_t>, uint32_t>> more) {
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> ops = {
            {{0x8B, 0x1D}, slots}, {{0x8B, 0x35}, slots + 4}, {{0x8B, 0x3D}, slots + 8}, {{0x8B, 0x2D}, slots + 12}};
        ops.insert(ops.end(), more);
        for (const auto& [op, addr] : ops) {
            std::copy(op.begin(), op.end(), code.begin() + (at - Cpu::kHostCode));
            at += static_cast<uint32_t>(op.size());
            if (addr) put32(&code[at - Cpu::kHostCode], addr), at += 4;
        }
        if (at > end) throw std::logic_error("Cpu: a trampoline runs into the next one");
    };
    loader(kEnter, kResume, kCallSlots,  // mov esp; cld; jmp [callee]
           {{{0x8B, 0x25}, kCallSlots + 20}, {{0xFC}, 0}, {{0xFF, 0x25}, kCallSlots + 16}});
    loader(kResume, kResumeF64, kResumeRegs,  // mov esp; mov eax; jmp [return]
           {{{0x8B, 0x25}, kResumeRegs + 16}, {{0xA1}, kResumeRegs + 20}, {{0xFF, 0x25}, kResumeRegs + 24}});
    loader(kResumeF64, kReturnF64, kResumeRegs,  // mov esp; fld; jmp [return]
           {{{0x8B, 0x25}, kResumeRegs + 16}, {{0xDD, 0x05}, kF64In}, {{0xFF, 0x25}, kResumeRegs + 24}});
    return code;
}

}  // namespace rig::host_page
