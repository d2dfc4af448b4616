// The module's control word and the rare way back to a host that had
// exception flags pending when it called (see x87_state.hpp).
#include "x87_state.hpp"

extern "C" const gauge::x87::u16 gauge_module_control_word = gauge::x87::kModuleControlWord;
// The same with rounding toward zero (bits 10 and 11).
extern "C" const gauge::x87::u16 gauge_module_truncating_control_word = gauge::x87::kModuleControlWord | 0x0C00;

// EAX = &HostState. The environment image keeps the control word and the
// register stack (TOP in the status word, the tag word) and takes the host's
// flags, error summary and busy bits: bits 0-7 and 15 of the status word.
asm(".section .text$x87_give_back, \"x\"\n"
    ".globl _gauge_x87_give_back_flags\n"
    "_gauge_x87_give_back_flags:\n\t"
    "subl $28, %esp\n\t"
    "fnstenv (%esp)\n\t"
    "movw 4(%esp), %cx\n\t"
    "andw $0x7F00, %cx\n\t"
    "movw 2(%eax), %dx\n\t"
    "andw $0x80FF, %dx\n\t"
    "orw %dx, %cx\n\t"
    "movw %cx, 4(%esp)\n\t"
    "fldenv (%esp)\n\t"
    "addl $28, %esp\n\t"
    "ret\n\t"
    ".text");
