/* Calls a module routine with the host's registers replaced by marker values and
 * records everything the calling contract promises to give back: ESP (the callee
 * removes its arguments), EBX, ESI, EDI, EBP, the direction flag, the x87 stack,
 * control word and exception flags. Reentrant: a host service called from the
 * module may call back into the module through here again.
 *
 *   void contract_call(uint32_t fn, const uint32_t* args, uint32_t nwords,
 *                      uint32_t float_result, struct CallReport* report);   (cdecl)
 *
 * CallReport (see real_host.cpp): eax 0, edx 4, st0 8, esp 16, frame 20, ebx 24, esi 28,
 * edi 32, ebp 36, eflags 40, env_before 44, env_after_call 72, env_after 100 (28 bytes
 * each, as FNSTENV writes them in 32-bit mode; FNSTENV masks every exception, so each
 * is followed by FLDENV to put the state back as it was).
 */
    .set R_EAX, 0
    .set R_EDX, 4
    .set R_ST0, 8
    .set R_ESP, 16
    .set R_FRAME, 20
    .set R_EBX, 24
    .set R_ESI, 28
    .set R_EDI, 32
    .set R_EBP, 36
    .set R_EFLAGS, 40
    .set R_ENV_BEFORE, 44
    .set R_ENV_AFTER_CALL, 72
    .set R_ENV_AFTER, 100

    .set MARK_EBX, 0xB0B0B0B1
    .set MARK_ESI, 0x51515152
    .set MARK_EDI, 0xD1D1D1D3
    .set MARK_EBP, 0xEBEBEB05

    .bss
    .align 4
frame:      .long 0   /* ESP of the innermost call in progress, below its saved registers */
left_eax:   .long 0
left_edx:   .long 0
left_esp:   .long 0
left_ebx:   .long 0
left_esi:   .long 0
left_edi:   .long 0
left_ebp:   .long 0
left_flags: .long 0

    .text
    .globl _contract_call
_contract_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl frame
    movl %esp, frame
    movl 24(%ebp), %edi
    movl %esp, R_FRAME(%edi)
    fnstenv R_ENV_BEFORE(%edi)
    fldenv R_ENV_BEFORE(%edi)
    /* the arguments, first at the lowest address */
    movl 16(%ebp), %ecx
    movl 12(%ebp), %esi
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    movl %esp, %edi
    cld
    rep movsl
    movl 8(%ebp), %eax
    movl $MARK_EBX, %ebx
    movl $MARK_ESI, %esi
    movl $MARK_EDI, %edi
    movl $MARK_EBP, %ebp
    call *%eax
    /* Keep what the callee left before anything changes it. */
    movl %eax, left_eax
    movl %edx, left_edx
    movl %esp, left_esp
    movl %ebx, left_ebx
    movl %esi, left_esi
    movl %edi, left_edi
    movl %ebp, left_ebp
    movl frame, %esp
    pushfl
    popl left_flags
    cld
    leal 16(%esp), %ebp
    movl 24(%ebp), %edi
    fnstenv R_ENV_AFTER_CALL(%edi)
    fldenv R_ENV_AFTER_CALL(%edi)
    cmpl $0, 20(%ebp)
    je 1f
    fstpl R_ST0(%edi)
1:  fnstenv R_ENV_AFTER(%edi)
    fldenv R_ENV_AFTER(%edi)
    movl left_eax, %eax
    movl %eax, R_EAX(%edi)
    movl left_edx, %eax
    movl %eax, R_EDX(%edi)
    movl left_esp, %eax
    movl %eax, R_ESP(%edi)
    movl left_ebx, %eax
    movl %eax, R_EBX(%edi)
    movl left_esi, %eax
    movl %eax, R_ESI(%edi)
    movl left_edi, %eax
    movl %eax, R_EDI(%edi)
    movl left_ebp, %eax
    movl %eax, R_EBP(%edi)
    movl left_flags, %eax
    movl %eax, R_EFLAGS(%edi)
    popl frame
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    /* Sets the x87 control word. void set_control_word(uint32_t cw); (cdecl) */
    .globl _set_control_word
_set_control_word:
    fldcw 4(%esp)
    ret
