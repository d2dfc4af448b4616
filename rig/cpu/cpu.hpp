// The rig's emulated CPU: a 32-bit x86 guest run by Unicorn, flat memory,
// host services ("stubs") that guest code can call, and guest calls made by
// the host under the stdcall contract.
//
// One file per seam: host_page.hpp and trampolines.cpp (the host code and data
// pages: entry, resume and return trampolines and the slots they use),
// calls.cpp (guest calls and stubs), contract.cpp (the calling contract),
// fault_locator.cpp (what stopped a run, said as an error), memory.cpp (guest
// memory and the write watch), cpu.cpp (the emulator, its hooks, the runaway
// guard, the x87 state between calls).
//
// Guest address space reserved by Cpu (everything else is free for map()):
//
//   0x00F00000 - 0x00FFFFFF  stack, 1 MiB, RW. A top-level guest call starts
//                            just below 0x01000000; nested calls (made by a
//                            stub handler) build their frame below the
//                            suspended caller's ESP. Above the first frame,
//                            at 0x00FFFFE0, the only slot a trampoline
//                            stores: a call's f64 result, after the callee
//                            returned (host_page.hpp says why there).
//   0x7FF00000 - 0x7FF00FFF  host code page, R+X: the trampolines.
//   0x7FF01000 - 0x7FF01FFF  host data page, R: what the trampolines load,
//                            the calling contract's check slots among it.
//   0x7FF04000 - 0x7FF07FFF  stub area, R+X, every byte is HLT. Stub i is at
//                            kStubBase + 4*i; reaching it stops the emulation,
//                            the handler runs outside it, and the guest
//                            resumes at the return address.
//
// How a guest call runs. The frame [return trampoline][args...] is written
// to the stack, and the emulation starts at an entry trampoline that loads
// ESP and marker values for EBX, ESI, EDI and EBP from the host data page,
// clears the direction flag and jumps to fn. fn returns into a trampoline
// (for call_f64 it first executes FSTP qword into the result slot) that
// folds ESP, EBX, ESI, EDI, EBP and the direction flag into one verdict in
// ECX and ends the run with HLT. Registers the host sets go through trampolines
// because a guest load costs a few host instructions and a register written
// through Unicorn's interface far more. Code bytes are never rewritten, so
// Unicorn's translation cache stays valid, and no code hook is installed
// except the opt-in instruction counter.
//
// The x87 state is carried from call to call, as in a real host: nothing
// resets it before a call. It starts as FNINIT and the host's control word
// (set_x87_control_word; default 0x027F, what a Windows thread starts with:
// 53-bit precision, round to nearest, all exceptions masked), and comes back
// to that after a call that failed.
//
// The calling contract, checked after every call: ESP exactly where the
// convention says (stdcall: the callee removed its arguments); EBX, ESI, EDI
// and EBP as they were; the direction flag clear; the x87 register stack as
// it was (TOP and tag word, after the FSTP for call_f64); the control word
// exactly as before; no exception flag pending that was not pending before.
// (Unicorn 2.0.1 sets no x87 exception flag for arithmetic: only flags a
// callee stores itself, with FLDENV or FRSTOR, show here.)
//
// Signalling NaNs: a real x87 quiets a signalling NaN when it loads one, so
// no f64 result read from ST0 is ever signalling; Unicorn 2.0.1 loads it
// unchanged. call_f64 gives the result the hardware would: quieted.
//
// Stub calls. Guest code reaches a stub with CALL (directly or through an
// import thunk JMP [iat]), so [ESP] is the return address and the arguments
// follow. The emulation stops; the handler runs on the host and may call
// guest functions (call_*), each a fresh emulation run whose CPU state is
// saved before and restored after. The stub then completes through a resume
// trampoline: EAX = result (or ST0 = result for add_stub_f64 stubs, pushed by
// an FLD in the guest's own x87 state), a stdcall stub pops its arguments,
// after nested calls the suspended call's EBX, ESI, EDI and EBP come back,
// and the suspended run resumes at the return address.
//
// No memory access hook is installed while guest code runs: any such hook
// sends every guest load and store down Unicorn 2.0.1's slow path. So:
//  - the write watch maps the writable pages it covers read-only for the
//    emulator; their writes reach the write-protection hook, which reports
//    them and lets them through (other writes run at full speed);
//  - at a data fault Unicorn leaves the registers as they were before the
//    faulting instruction but EIP at the start of its translated block. Fault
//    reports still name the instruction: only then, each instruction of that
//    block runs alone from the state at the fault (every write undone), and
//    those that fault the same way at the same address are named. Where two
//    would (a pointer chase, mov eax,[eax] twice), the report names both.
//
// The rig's own memory is out of the guest's reach: guest code can write
// only the stack and what map() maps writable. A guest
// write anywhere else is a fault; the report names the memory (the rig's
// own ranges, and what the host named with name_memory) and the rule.
//
// Errors are EmulationError exceptions, never crashes: guest faults, invalid
// instructions, CPU exceptions, runaway calls, stack or x87 imbalance, call
// depth overflow, a broken calling contract. After any error the Cpu is
// usable again: a top-level call always starts from a fresh stack (and, after
// an error, from the fresh x87 state above), and a nested call restores
// its caller's CPU state even when it fails. Exceptions thrown by stub
// handlers propagate out of the call_* that reached the stub, likewise.
//
// Single-threaded: one Cpu is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct uc_struct;

namespace rig {

struct EmulationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One argument of a guest call. Arguments are pushed right to left, so the
// first one is at the lowest address; an f64 occupies 8 bytes.
struct Arg {
    enum class Kind : uint8_t { U32, F64 };
    Kind kind = Kind::U32;
    uint64_t bits = 0;  // U32: low 32 bits; F64: the IEEE-754 bit pattern

    static Arg u32(uint32_t v) { return {Kind::U32, v}; }
    static Arg i32(int32_t v) { return {Kind::U32, static_cast<uint32_t>(v)}; }
    static Arg f64(double v);
    static Arg f64_bits(uint64_t bits) { return {Kind::F64, bits}; }
    uint32_t size() const { return kind == Kind::F64 ? 8 : 4; }
};

class Cpu {
public:
    // ---- layout (see the comment at the top) ----
    static constexpr uint32_t kStackBase = 0x00F00000;
    static constexpr uint32_t kStackSize = 0x00100000;
    static constexpr uint32_t kHostBase = 0x7FF00000;
    static constexpr uint32_t kHostCode = 0x7FF00000;
    static constexpr uint32_t kHostData = 0x7FF01000;
    static constexpr uint32_t kStubBase = 0x7FF04000;
    static constexpr uint32_t kStubAreaSize = 0x4000;
    static constexpr uint32_t kHostEnd = kStubBase + kStubAreaSize;
    static constexpr uint32_t kStubSpacing = 4;
    static constexpr uint32_t kMaxStubs = kStubAreaSize / kStubSpacing;

    static constexpr uint32_t kPageSize = 0x1000;
    static constexpr uint16_t kWindowsFpuControlWord = 0x027F;
    // Put in the registers a callee must keep before every call, checked after it.
    static constexpr uint32_t kCalleeSavedMarks[4] = {0xB0B0B0B0, 0x51515151, 0xD1D1D1D1, 0xB9B9B9B9};
    static constexpr int kMaxCallDepth = 64;
    static constexpr uint64_t kDefaultInstructionLimit = 10'000'000;

    enum class Convention { Stdcall, Cdecl };  // stdcall: callee pops its arguments; cdecl: caller does

    Cpu();
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // ---- memory ----
    // Maps [addr, addr+size) rounded out to whole pages, zero-filled, always
    // readable. Throws EmulationError if it overlaps anything mapped (including
    // the reserved ranges above) or if size is 0.
    void map(uint32_t addr, uint32_t size, bool writable = true, bool executable = true);
    bool is_mapped(uint32_t addr) const;
    struct Mapping {
        uint64_t begin, end;  // [begin, end), whole pages
        bool writable, executable;
    };
    std::vector<Mapping> mappings() const;  // everything mapped, in address order

    // Host accesses ignore page protections and are never reported to the
    // write watch. They throw EmulationError on unmapped memory. Guest memory is
    // the rig's own, lent to Unicorn (uc_mem_map_ptr), so the host reads and
    // writes it directly rather than through the emulator's slow paths; host
    // writes therefore never drop translated code (the rig never rewrites code).
    void write(uint32_t addr, std::span<const uint8_t> bytes);
    std::vector<uint8_t> read(uint32_t addr, size_t n) const;
    void read_into(uint32_t addr, std::span<uint8_t> out) const;
    // The word-sized accesses take a shortcut when the bytes lie in one page.
    uint32_t read_u32(uint32_t addr) const { return read_scalar<uint32_t>(addr); }
    void write_u32(uint32_t addr, uint32_t v) { write_scalar(addr, v); }
    double read_f64(uint32_t addr) const { return read_scalar<double>(addr); }
    void write_f64(uint32_t addr, double v) { write_scalar(addr, v); }
    // Reads a NUL-terminated string of at most max characters (excluding the
    // NUL). Throws if no NUL is found within max+1 bytes or memory is unmapped.
    std::string read_cstring(uint32_t addr, size_t max) const;

    // ---- host stubs ----
    struct StubCall {
        Cpu& cpu;
        const std::string& name;
        uint32_t args_addr;       // address of the first argument (ESP+4 at the stub)
        uint32_t return_address;  // where the guest resumes

        uint32_t arg(int i) const { return cpu.read_u32(args_addr + 4u * static_cast<uint32_t>(i)); }
        int32_t arg_i32(int i) const { return static_cast<int32_t>(arg(i)); }
    };
    using StubHandler = std::function<uint32_t(StubCall&)>;
    using StubHandlerF64 = std::function<double(StubCall&)>;

    // Returns the guest address of a new stub. For Stdcall the stub removes
    // arg_bytes of arguments on return; for Cdecl it removes none (variadic
    // stubs are Cdecl, arg_bytes is then only informative). The handler's
    // result goes to EAX (add_stub) or ST0 (add_stub_f64).
    uint32_t add_stub(std::string name, Convention conv, uint32_t arg_bytes, StubHandler handler);
    uint32_t add_stub_f64(std::string name, Convention conv, uint32_t arg_bytes, StubHandlerF64 handler);
    bool is_stub(uint32_t addr) const {
        if (addr < kStubBase || addr >= kStubBase + kStubAreaSize) return false;
        const uint32_t off = addr - kStubBase;
        return off % kStubSpacing == 0 && off / kStubSpacing < stubs_.size();
    }
    const std::string& stub_name(uint32_t addr) const;  // throws std::out_of_range if not a stub

    // ---- guest calls ----
    // Calls fn with args. `what` names the callee in error messages (default:
    // its address). conv is the callee's convention: Stdcall (the default) means
    // it must remove exactly its arguments. May be called from a stub handler
    // (nested call), not from a write-watch callback.
    uint32_t call_u32(uint32_t fn, std::span<const Arg> args, std::string_view what = {},
                      Convention conv = Convention::Stdcall);
    double call_f64(uint32_t fn, std::span<const Arg> args, std::string_view what = {},
                    Convention conv = Convention::Stdcall);
    void call_void(uint32_t fn, std::span<const Arg> args, std::string_view what = {},
                   Convention conv = Convention::Stdcall);
    uint32_t call_u32(uint32_t fn, std::initializer_list<Arg> args, std::string_view what = {},
                      Convention conv = Convention::Stdcall) {
        return call_u32(fn, std::span<const Arg>(args.begin(), args.size()), what, conv);
    }
    double call_f64(uint32_t fn, std::initializer_list<Arg> args, std::string_view what = {},
                    Convention conv = Convention::Stdcall) {
        return call_f64(fn, std::span<const Arg>(args.begin(), args.size()), what, conv);
    }
    void call_void(uint32_t fn, std::initializer_list<Arg> args, std::string_view what = {},
                   Convention conv = Convention::Stdcall) {
        call_void(fn, std::span<const Arg>(args.begin(), args.size()), what, conv);
    }

    // Runaway guard, per call from the host: the call and the nested calls
    // its stubs make share one budget, so that it bounds the host's time in the
    // call. Instructions are charged per translated basic block, at least one
    // and never more than the block holds (1 + its bytes / 16, since an
    // instruction takes at most 15): a call that runs at most n instructions
    // is never stopped, and one stopped has run more than n. Stub calls and
    // guest writes to pages under the write watch cost far more than an
    // instruction, so each has a budget of its own; these also bound what the
    // host logs in one call.
    void set_instruction_limit(uint64_t n);
    uint64_t instruction_limit() const { return limit_; }
    static constexpr int32_t kMaxStubCalls = 1024;       // per call from the host
    static constexpr int32_t kMaxWatchedWrites = 65536;  // per call from the host

    // Names [begin, end) in fault reports ("the host's service table"); the
    // rig's own ranges are named already.
    void name_memory(uint32_t begin, uint32_t end, std::string name);
    // Whether guest code may write every byte of [addr, addr + n).
    bool guest_writable(uint32_t addr, uint32_t n) const;

    // The module's image: a fault's EIP inside it is reported also as its offset
    // from the base (RVA), which does not change with the load base.
    void set_module_image(uint32_t base, uint32_t size) { image_base_ = base, image_size_ = size; }
    std::string code_address(uint32_t eip) const;  // "0x20001234 (RVA 0x1234)"

    // Measurement, off by default: counts instructions executed with EIP in
    // [begin, end), across all calls, until stop_counting(). Slows the code in
    // that range down considerably; use it only when measuring.
    void count_instructions_in(uint32_t begin, uint32_t end);
    void stop_counting();
    uint64_t instructions_counted() const { return counted_; }
    void reset_count() { counted_ = 0; }

    // While set, every guest write that touches [begin, end) is passed to cb
    // (address, size in bytes) as it happens, i.e. from inside the emulation:
    // cb may record or throw (the exception ends the current guest call and
    // propagates out of call_*), but must not call call_*. Host writes are not
    // reported. A write that crosses a page boundary is reported as the single
    // bytes that land in watched pages (the emulator splits it). A new watch
    // replaces the previous one; the writable pages of [begin, end) cost a hook
    // call per guest write while they are watched, the rest runs at full speed.
    void set_write_watch(uint32_t begin, uint32_t end, std::function<void(uint32_t addr, uint32_t size)> cb);
    void clear_write_watch();

    // ---- x87 state ----
    // The control word the host keeps while it calls the guest: FNINIT, then
    // this word, now and after any failed call. Every call must give it back.
    void set_x87_control_word(uint16_t cw);
    uint16_t x87_control_word() const { return x87_control_word_; }
    // The x87 status word and tag word as the guest left them (flags, TOP).
    uint16_t x87_status_word() const;
    // A host that changes its control word between calls: when set, every call
    // (a nested one too: a host service may switch for the callbacks it makes)
    // starts under the word the chooser returns, and must give that one back.
    // An empty function goes back to the one word of set_x87_control_word.
    void choose_x87_control_word_per_call(std::function<uint16_t()> chooser) { x87_chooser_ = std::move(chooser); }
    // Makes flags pending as a host may have them when it calls: ORs `flags`
    // (bits 0-5 of the status word) into the status word.
    void raise_x87_flags(uint16_t flags);

    uint64_t guest_calls() const { return guest_calls_; }  // call_* made, nested ones included
    // A running digest of every result the guest returned (EAX of call_u32, the
    // bits of call_f64's ST0), for comparing two runs that should agree.
    uint64_t results_digest() const { return results_digest_; }
    int call_depth() const { return depth_; }  // guest calls in progress

private:
    struct Stub {
        std::string name;
        Convention conv;
        uint32_t arg_bytes;
        StubHandler handler;
        StubHandlerF64 handler_f64;
    };
    enum class Fault : uint8_t { None, Memory, Interrupt, InvalidInsn, Runaway, HookException };

    uint32_t add_stub_impl(std::string name, Convention conv, uint32_t arg_bytes, StubHandler h, StubHandlerF64 hf);
    void call(uint32_t fn, std::span<const Arg> args, std::string_view what, Convention conv, bool f64_result,
              uint32_t* eax, double* st0);
    // The steps of a call.
    uint32_t push_frame(uint32_t fn, std::string_view what, std::span<const Arg> args, uint32_t arg_bytes,
                        bool f64_result);
    struct Suspended;
    void save_suspended(Suspended& s);
    void x87_words_at_call(uint32_t (&words)[3]);
    double f64_result_bits();
    // One step per result: xor, then multiply by an odd number, a bijection
    // of the digest, so that a single differing result always shows.
    void digest(uint64_t v) { results_digest_ = (results_digest_ ^ v) * 0x100000001B3ull; }
    static std::string name_of(uint32_t fn, std::string_view what);
    // The running call as the trampolines see it in the host data page.
    struct CallSlots {
        uint32_t markers[4];  // EBX, ESI, EDI, EBP
        uint32_t callee;
        uint32_t esp_at_entry, esp_on_return;
    };
    static_assert(sizeof(CallSlots) == 28);
    void run(const CallSlots& slots);
    // The value EBX (0), ESI, EDI or EBP (3) holds while a call at this depth runs.
    uint32_t marker(int i) const { return kCalleeSavedMarks[i] ^ static_cast<uint32_t>(depth_); }
    uint32_t service_stub(uint32_t index);
    [[noreturn]] void throw_fault(int uc_err);
    std::string callee_name() const;
    void flush_translations(uint32_t begin, uint32_t end);
    void reset_x87();
    // Checks the calling contract after a call; returns EAX.
    uint32_t check_contract(uint32_t esp0, uint32_t arg_bytes, Convention conv, bool f64_result, bool want_eax,
                            const uint32_t before[3]);
    [[noreturn]] void check_registers(uint32_t esp0, uint32_t arg_bytes, Convention conv);
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t v);
    template <size_t N>
    void read_regs(const int (&ids)[N], uint32_t (&values)[N], size_t n = N) const;
    template <size_t N>
    void write_regs(const int (&ids)[N], const uint32_t (&values)[N]);
    void x87_data(std::array<std::array<uint8_t, 16>, 8>& regs, bool restore);  // save (false) or restore (true)
    // What a suspended guest call keeps (EBX, ESI, EDI, EBP, x87 control,
    // status and tag words; the x87 data registers if any holds a value),
    // saved at the first nested call its stub's handler makes.
    struct Suspended {
        uint32_t esp = 0;  // at the stub: nested calls build their frames below it
        bool saved = false;
        uint32_t values[7] = {};
        bool x87_data = false;
        std::array<std::array<uint8_t, 16>, 8> x87{};
    };
    void restore(const Suspended& s);
    uint32_t complete_stub(const Suspended& s, uint32_t esp, uint32_t ret, const uint32_t* eax);

    static void on_block(uc_struct*, uint64_t, uint32_t, void*);
    static void on_code(uc_struct*, uint64_t, uint32_t, void*);
    static bool on_bad_memory(uc_struct*, int type, uint64_t addr, int size, int64_t value, void*);
    static void on_interrupt(uc_struct*, uint32_t intno, void*);
    static bool on_invalid_insn(uc_struct*, void*);
    bool on_watched_write(uint64_t addr, int size);
    static void on_locate_code(uc_struct*, uint64_t addr, uint32_t size, void*);
    static void on_locate_write(uc_struct*, int type, uint64_t addr, int size, int64_t value, void*);
    // The instructions of the block that was running that fault as the last run
    // did, from the state it stopped in (see the comment at the top).
    std::vector<uint32_t> faulting_instructions();
    std::string fault_eip_text();

    // One block of guest memory per map(), in address order.
    struct Block {
        uint64_t begin, end;
        bool writable, executable;
        uint8_t* bytes;  // mmap'ed, zero-filled
    };
    void map_block(uint64_t begin, uint64_t end, bool writable, bool executable);
    // Lends a block to the emulator with its access rights, its pages under
    // the write watch read-only; (un)mapped again when the watch moves.
    void lend(const Block& b);
    void unlend(const Block& b);
    bool watched_page(uint64_t addr) const { return addr >= watch_pages_begin_ && addr < watch_pages_end_; }
    // Whether addr lies in a page lent read-only for the watch though guest code may write it: marked once
    // as the page is lent, so that a watched write is told by one look, not a search of the blocks.
    bool watched_writable(uint64_t addr) const {
        return watched_page(addr) && watched_writable_[(addr - watch_pages_begin_) / kPageSize];
    }
    const Block* block_of(uint64_t addr) const;
    // Whether every byte of [addr, addr + n) lies in a block (a writable one, with `writable`).
    bool all_mapped(uint64_t addr, size_t n, bool writable = false) const;
    // Copies between [addr, addr + n) and `out` (a read) or `in` (a write); false if any of it is unmapped.
    bool copy(uint32_t addr, size_t n, uint8_t* out, const uint8_t* in) const;

    // The host's bytes of the page holding addr, found through a two-level
    // table ([addr >> 22][(addr >> 12) & 1023]); nullptr if it is not mapped.
    uint8_t* page(uint32_t addr) const {
        const auto& table = pages_[addr >> 22];
        return table ? (*table)[(addr >> 12) & 1023] : nullptr;
    }
    template <class T>
    T read_scalar(uint32_t addr) const {
        T v;
        const uint8_t* p = (addr & (kPageSize - 1)) <= kPageSize - sizeof(T) ? page(addr) : nullptr;
        if (p)
            std::memcpy(&v, p + (addr & (kPageSize - 1)), sizeof(T));
        else
            read_into(addr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof(T)));
        return v;
    }
    template <class T>
    void write_scalar(uint32_t addr, T v) {
        uint8_t* p = (addr & (kPageSize - 1)) <= kPageSize - sizeof(T) ? page(addr) : nullptr;
        if (p)
            std::memcpy(p + (addr & (kPageSize - 1)), &v, sizeof(T));
        else
            write(addr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), sizeof(T)));
    }

    uc_struct* uc_ = nullptr;
    std::vector<Block> blocks_;
    std::array<std::unique_ptr<std::array<uint8_t*, 1024>>, 1024> pages_;
    std::deque<Stub> stubs_;        // stable addresses: a handler may add stubs
    uint8_t* stack_ = nullptr;      // the host's bytes of the stack, one block
    uint8_t* host_data_ = nullptr;  // and of the host data page
    uint8_t* f64_out_ = nullptr;  // the host's bytes of the slot the f64 return stores

    // state of the innermost guest call
    int depth_ = 0;
    bool in_emulation_ = false;
    uint32_t cur_fn_ = 0;
    std::string_view cur_what_;
    // What the current call from the host may still spend (see set_instruction_limit).
    int64_t budget_ = 0;  // instructions, charged per block
    int32_t stub_calls_left_ = 0;
    int32_t watched_writes_left_ = 0;
    enum class Runaway : uint8_t { Instructions, WatchedWrites } runaway_ = Runaway::Instructions;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> memory_names_;
    std::string memory_name(uint32_t addr) const;
    uint64_t limit_ = kDefaultInstructionLimit;
    uint32_t image_base_ = 0, image_size_ = 0;
    uint64_t guest_calls_ = 0;
    uint16_t x87_control_word_ = kWindowsFpuControlWord;
    bool x87_reset_due_ = false;  // a call failed: the next top-level call starts afresh
    std::function<uint16_t()> x87_chooser_;
    uint64_t results_digest_ = 0;
    Suspended* suspended_ = nullptr;  // the innermost stub being serviced
    // Registers the host knows without reading them: the x87 words the last
    // contract check saw, until other guest code runs. Saves reads between
    // calls in a row (a frame's callbacks, frames in a row).
    struct Known {
        bool x87 = false;
        uint32_t x87_words[3] = {};  // control, status, tag
    } known_;

    // what stopped the last run
    Fault fault_ = Fault::None;
    int fault_mem_type_ = 0;
    uint32_t fault_addr_ = 0;
    uint32_t fault_size_ = 0;
    uint32_t fault_eip_ = 0;  // Interrupt, InvalidInsn: exact; Memory: see faulting_instructions
    // The translated block running (its start and size in bytes): a fault lies in it.
    uint32_t block_start_ = 0, block_size_ = 0;
    // While a fault is located: the instruction size the code hook saw, the writes to undo.
    struct Locating {
        uint32_t insn_size = 0;
        bool entered = false;  // a block: the next one stops the run
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> undo;
    };
    Locating* locating_ = nullptr;
    uint32_t fault_intno_ = 0;
    std::exception_ptr hook_exception_;

    // opt-in hooks
    size_t count_hook_ = 0;
    uint32_t count_begin_ = 0, count_end_ = 0;
    uint64_t counted_ = 0;
    uint32_t watch_begin_ = 0, watch_end_ = 0;
    uint64_t watch_pages_begin_ = 0, watch_pages_end_ = 0;  // whole pages, lent read-only if writable
    std::vector<bool> watched_writable_;                    // per page of them: lent read-only, writable
    std::function<void(uint32_t, uint32_t)> watch_cb_;
};

}  // namespace rig
