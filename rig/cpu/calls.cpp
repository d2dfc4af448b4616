// Guest calls and host stubs: a call's frame and markers, the run from the
// entry trampoline to the return trampoline, the stubs serviced on the way and
// what a suspended call gets back after the nested calls its stub makes.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "cpu/host_page.hpp"

namespace rig {

using namespace host_page;

namespace {

constexpr uint32_t kEflagsAtCall = 0x202;
// What a suspended guest call keeps across the nested calls its stub's
// handler makes: the registers a callee keeps, and its x87 state (the data
// registers only when it holds values in them).
constexpr int kSuspendedRegs[] = {UC_X86_REG_EBX,  UC_X86_REG_ESI,  UC_X86_REG_EDI,  UC_X86_REG_EBP,
                                  UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
constexpr int kCalleeKept[] = {UC_X86_REG_EBX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
constexpr int kX87Words[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
constexpr uint32_t kNestedGap = 64;  // bytes left free below a suspended caller's ESP, and above the first frame
static_assert(kF64Out >= Cpu::kStackBase + Cpu::kStackSize - kNestedGap && kF64Out % 8 == 0 &&
                  kF64Out + 8 < Cpu::kStackBase + Cpu::kStackSize,
              "the f64 result slot lies above the first frame, inside the stack's top page, not at its end");

}  // namespace

// ---------------------------------------------------------------------------
// stubs

uint32_t Cpu::add_stub(std::string name, Convention conv, uint32_t arg_bytes, StubHandler handler) {
    if (!handler) throw std::invalid_argument("Cpu::add_stub: empty handler for " + name);
    return add_stub_impl(std::move(name), conv, arg_bytes, std::move(handler), nullptr);
}

uint32_t Cpu::add_stub_f64(std::string name, Convention conv, uint32_t arg_bytes, StubHandlerF64 handler) {
    if (!handler) throw std::invalid_argument("Cpu::add_stub_f64: empty handler for " + name);
    return add_stub_impl(std::move(name), conv, arg_bytes, nullptr, std::move(handler));
}

uint32_t Cpu::add_stub_impl(std::string name, Convention conv, uint32_t arg_bytes, StubHandler h, StubHandlerF64 hf) {
    if (stubs_.size() >= kMaxStubs) throw EmulationError(printf_string("too many host stubs (limit %u)", kMaxStubs));
    if (arg_bytes % 4 != 0 || arg_bytes > 0xFFFC)
        throw std::invalid_argument(printf_string("Cpu::add_stub: bad argument size %u for ", arg_bytes) + name);
    stubs_.push_back(Stub{std::move(name), conv, arg_bytes, std::move(h), std::move(hf)});
    return kStubBase + static_cast<uint32_t>(stubs_.size() - 1) * kStubSpacing;
}

const std::string& Cpu::stub_name(uint32_t addr) const {
    if (!is_stub(addr)) throw std::out_of_range(printf_string("0x%08x is not a host stub", addr));
    return stubs_[(addr - kStubBase) / kStubSpacing].name;
}

// Runs the service of stub `index`, reached by the guest; returns where the
// suspended guest run continues.
uint32_t Cpu::service_stub(uint32_t index) {
    Stub& s = stubs_[index];
    if (--stub_calls_left_ < 0)
        throw EmulationError(printf_string("runaway call: more than %d host service calls in %s (the last to %s)",
                                           kMaxStubCalls, callee_name().c_str(), s.name.c_str()));
    const uint32_t esp = reg(UC_X86_REG_ESP);
    const uint32_t ret = read_u32(esp);
    StubCall call{*this, s.name, esp + 4, ret};
    // Stdcall: the stub removes its arguments (the callee owns that memory).
    const uint32_t pop = s.conv == Convention::Stdcall ? s.arg_bytes : 0;
    // The handler may call guest functions: the first such nested call saves
    // what the suspended caller keeps, and it is put back here, once.
    Suspended suspended;
    suspended.esp = esp;
    struct Current {
        Cpu& cpu;
        Suspended* outer;
        ~Current() { cpu.suspended_ = outer; }
    } current{*this, std::exchange(suspended_, &suspended)};
    if (s.handler_f64) {
        write_f64(kF64In, s.handler_f64(call));
        return complete_stub(suspended, esp + 4 + pop, ret, nullptr);
    }
    const uint32_t result = s.handler(call);
    return complete_stub(suspended, esp + 4 + pop, ret, &result);
}

// Completes a stub: ESP above its arguments, the result in EAX (or, for an
// f64 stub, ST0 = kF64In, loaded by a trampoline in the guest's own x87
// state), and, after nested calls, what they changed of the suspended call:
// EBX, ESI, EDI and EBP (they held markers) and the control word if the host
// chose another one for them. Returns where the guest resumes.
uint32_t Cpu::complete_stub(const Suspended& s, uint32_t esp, uint32_t ret, const uint32_t* eax) {
    if (s.saved && (!known_.x87 || known_.x87_words[0] != s.values[4])) {
        known_.x87 = false;
        set_reg(UC_X86_REG_FPCW, s.values[4]);
    }
    const uint32_t slots[7] = {s.values[0], s.values[1], s.values[2], s.values[3], esp, eax ? *eax : 0, ret};
    std::memcpy(host_data_ + (kResumeRegs - kHostData), slots, sizeof slots);
    budget_ += kMaxTrampolineCharge;  // the resume trampoline's block
    return (eax ? kResume : kResumeF64) + (s.saved ? 0 : kKeptLoads);
}

// Puts back what a suspended call keeps after a nested call failed: EBX,
// ESI, EDI, EBP, the flags and the x87 state.
void Cpu::restore(const Suspended& s) {
    known_ = {};
    const uint32_t kept[4] = {s.values[0], s.values[1], s.values[2], s.values[3]};
    write_regs(kCalleeKept, kept);
    if (s.x87_data) x87_data(const_cast<Suspended&>(s).x87, true);
    const uint32_t words[3] = {s.values[4], s.values[5], s.values[6]};
    write_regs(kX87Words, words);
    set_reg(UC_X86_REG_EFLAGS, kEflagsAtCall);
}

// ---------------------------------------------------------------------------
// guest calls

uint32_t Cpu::call_u32(uint32_t fn, std::span<const Arg> args, std::string_view what, Convention conv) {
    uint32_t eax = 0;
    call(fn, args, what, conv, false, &eax, nullptr);
    return eax;
}

double Cpu::call_f64(uint32_t fn, std::span<const Arg> args, std::string_view what, Convention conv) {
    double st0 = 0;
    call(fn, args, what, conv, true, nullptr, &st0);
    return st0;
}

void Cpu::call_void(uint32_t fn, std::span<const Arg> args, std::string_view what, Convention conv) {
    call(fn, args, what, conv, false, nullptr, nullptr);
}

// A guest call, step by step: its frame on the stack, the suspended caller
// saved (a nested call) or the x87 state made fresh (after a failed call),
// the run from the entry trampoline, the contract check, the results.
void Cpu::call(uint32_t fn, std::span<const Arg> args, std::string_view what, Convention conv, bool f64_result,
               uint32_t* eax_out, double* st0_out) {
    if (in_emulation_)
        throw std::logic_error("Cpu: guest call made from inside the emulation (a write-watch callback)");
    if (depth_ >= kMaxCallDepth)
        throw EmulationError(
            printf_string("call depth limit of %d exceeded calling %s (runaway recursion between guest "
                          "code and host stubs?)",
                          kMaxCallDepth, name_of(fn, what).c_str()));
    uint32_t arg_bytes = 0;
    for (const Arg& a : args) arg_bytes += a.size();
    const uint32_t esp0 = push_frame(fn, what, args, arg_bytes, f64_result);
    Suspended* suspended = depth_ > 0 ? suspended_ : nullptr;
    if (suspended)
        save_suspended(*suspended);
    else if (x87_reset_due_)
        reset_x87();

    // Everything below is undone when this call ends, normally or not.
    struct Scope {
        Cpu& cpu;
        const Suspended* suspended;
        uint32_t fn;
        std::string_view what;
        bool done = false;
        ~Scope() {
            --cpu.depth_;
            cpu.cur_fn_ = fn;
            cpu.cur_what_ = what;
            if (done) return;
            cpu.known_ = {};
            cpu.x87_reset_due_ = true;
            if (suspended) cpu.restore(*suspended);
        }
    } scope{*this, suspended, cur_fn_, cur_what_};
    // A call from the host gets the runaway guard's budgets; its nested calls
    // spend from them. The trampolines' blocks (the entry's, the return's two)
    // are not the guest's.
    if (depth_ == 0) {
        budget_ = static_cast<int64_t>(std::min<uint64_t>(limit_, INT64_MAX / 2));
        stub_calls_left_ = kMaxStubCalls;
        watched_writes_left_ = kMaxWatchedWrites;
    }
    budget_ += 3 * kMaxTrampolineCharge;
    ++depth_;
    ++guest_calls_;
    cur_fn_ = fn;
    cur_what_ = what;

    // The kEnter trampoline loads the stack pointer and markers in EBX, ESI,
    // EDI and EBP that differ with the depth (so that a nested callee cannot
    // pass by leaving its caller's values), clears the direction flag and
    // jumps to fn.
    const CallSlots slots{{marker(0), marker(1), marker(2), marker(3)},
                          fn,
                          esp0 + 4,
                          esp0 + 8 + (conv == Convention::Stdcall ? arg_bytes : 0)};
    uint32_t before[3];
    x87_words_at_call(before);
    run(slots);
    const uint32_t eax = check_contract(esp0, arg_bytes, conv, f64_result, eax_out != nullptr, before);
    if (eax_out) *eax_out = eax, digest(eax);
    if (st0_out) *st0_out = f64_result_bits();
    scope.done = true;
}

std::string Cpu::name_of(uint32_t fn, std::string_view what) {
    return what.empty() ? printf_string("guest function 0x%08x", fn) : std::string(what);
}

// Writes [return trampoline][args] to the stack and returns esp0, where a
// CALL would have started: esp0 + 4 is the stack pointer at the callee's
// first instruction, and the arguments start 16-byte aligned. A nested call
// builds its frame below the stack pointer of the stub that makes it.
uint32_t Cpu::push_frame(uint32_t fn, std::string_view what, std::span<const Arg> args, uint32_t arg_bytes,
                         bool f64_result) {
    const uint32_t top = depth_ > 0 ? (suspended_ ? suspended_->esp : reg(UC_X86_REG_ESP)) - kNestedGap
                                    : kStackBase + kStackSize - kNestedGap;
    if (top < kStackBase + 4 + arg_bytes + 0x4000 || top > kStackBase + kStackSize)
        throw EmulationError(printf_string("guest stack exhausted calling %s (esp 0x%08x)", name_of(fn, what).c_str(),
                                           top + kNestedGap));
    const uint32_t esp0 = ((top - arg_bytes) & ~15u) - 8;
    // Straight into the stack, one block of host memory.
    uint8_t* frame = stack_ + (esp0 + 4 - kStackBase);
    put32(frame, f64_result ? kReturnF64 : kReturn);
    uint32_t off = 4;
    for (const Arg& a : args) {
        std::memcpy(frame + off, &a.bits, a.size());  // little-endian: low dword first
        off += a.size();
    }
    return esp0;
}

// A nested call suspends a guest call inside a stub: its registers are
// marked over and its x87 stack may be in use, so the first nested call of
// a stub saves what the suspended code keeps (put back when the stub
// completes, or at once if the call fails). A whole uc_context save and
// restore would cost more than the call.
void Cpu::save_suspended(Suspended& s) {
    if (s.saved) return;
    read_regs(kSuspendedRegs, s.values);
    s.saved = true;
    s.x87_data = (s.values[6] & 0xFFFF) != 0xFFFF;
    if (s.x87_data) x87_data(s.x87, false);
    known_.x87 = true;
    std::copy(s.values + 4, s.values + 7, known_.x87_words);
}

// The x87 control, status and tag words the call starts with, for the
// contract check; the control word is set here when the host chooses one
// per call.
void Cpu::x87_words_at_call(uint32_t (&words)[3]) {
    const uint32_t chosen = x87_chooser_ ? x87_chooser_() : 0;
    if (x87_chooser_) {
        known_.x87 = false;
        set_reg(UC_X86_REG_FPCW, chosen);
    }
    if (known_.x87)
        std::copy(known_.x87_words, known_.x87_words + 3, words);
    else
        read_regs(kX87Words, words);
    if (x87_chooser_) words[0] = chosen;
}

// The f64 result the return trampoline stored: quieted, as the x87 never
// hands back a signalling NaN (it quiets one as it loads it).
double Cpu::f64_result_bits() {
    uint64_t b;
    std::memcpy(&b, f64_out_, 8);
    const bool nan = (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0;
    if (nan) b |= 0x0008000000000000ull;
    digest(b);
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

// Runs the call `slots` describes, from the kEnter trampoline until it
// reaches the return trampoline, servicing the stubs it calls on the way. The block hook saw where the
// last block started: a stop at the trampoline or a stub needs no EIP read.
void Cpu::run(const CallSlots& slots) {
    uint32_t begin = kEnter;
    for (;;) {
        // Written again before every run: a nested call in between writes its own.
        std::memcpy(host_data_ + (kCallSlots - kHostData), &slots, sizeof slots);
        fault_ = Fault::None;
        in_emulation_ = true;
        known_ = {};  // guest code runs
        uc_err err = uc_emu_start(uc_, begin, 0, 0, 0);
        in_emulation_ = false;

        if (fault_ != Fault::None || err != UC_ERR_OK) [[unlikely]]
            throw_fault(err);

        if (returned(block_start_)) return;
        const bool stub_area = block_start_ >= kStubBase && block_start_ < kStubBase + kStubAreaSize;
        const uint32_t at = stub_area ? block_start_ : reg(UC_X86_REG_EIP) - 1;  // the hlt that stopped the run
        if (at >= kStubBase && at < kStubBase + kStubAreaSize) {
            if (!is_stub(at))
                throw EmulationError(printf_string("jump into the host stub area at 0x%08x, which is no stub, in %s",
                                                   at, callee_name().c_str()));
            begin = service_stub((at - kStubBase) / kStubSpacing);
            continue;
        }
        throw EmulationError(
            printf_string("guest executed hlt at %s in %s", code_address(at).c_str(), callee_name().c_str()));
    }
}

std::string Cpu::callee_name() const { return name_of(cur_fn_, cur_what_); }

}  // namespace rig
