#include "cpu/cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "common/text.hpp"

namespace rig {

namespace {

// Trampolines in the host code page.
// Where a guest call returns: the f64 form pops ST0 into kF64Out and runs on
// into the other, which folds the registers the contract covers into ECX
// (see return_trampoline) and ends the run with hlt.
constexpr uint32_t kReturnF64 = Cpu::kHostCode + 0x120;
constexpr uint32_t kReturn = kReturnF64 + 6;
constexpr uint32_t kReturnEnd = kReturnF64 + 0x60;  // past its hlt; scasb ends a translated block, so it runs as two
constexpr uint32_t kX87Reset = Cpu::kHostCode + 0x50;    // fninit; fldcw [kCw]
constexpr uint32_t kX87ResetDone = kX87Reset + 8;
// Writing a register through the emulator costs far more than a guest load,
// so registers the host sets in numbers are loaded by trampolines from the
// host data page: the markers of a call (then jump to the callee), and what a
// suspended call gets back when its stub returns after nested calls.
constexpr uint32_t kEnter = Cpu::kHostCode + 0x80;      // load EBX, ESI, EDI, EBP, ESP; cld; jmp [callee]
constexpr uint32_t kResume = Cpu::kHostCode + 0xB0;     // load EBX, ESI, EDI, EBP, ESP, EAX; jmp [return]
constexpr uint32_t kResumeF64 = Cpu::kHostCode + 0xE0;  // load EBX, ESI, EDI, EBP, ESP; fld [kF64In]; jmp [return]
constexpr uint32_t kKeptLoads = 24;                     // the first four loads: a resume that keeps them skips them

// Result slots in the host data page.
constexpr uint32_t kF64Out = Cpu::kHostData + 0x00;
constexpr uint32_t kF64In = Cpu::kHostData + 0x08;
constexpr uint32_t kCw = Cpu::kHostData + 0x10;  // the host's x87 control word
// The running call, as run() writes it before every run: the markers of
// EBX, ESI, EDI and EBP, the callee, ESP at its first instruction and ESP on
// return. kEnter loads from it and the return trampoline compares with it.
constexpr uint32_t kCallSlots = Cpu::kHostData + 0x20;
constexpr uint32_t kResumeRegs = Cpu::kHostData + 0x40;  // EBX, ESI, EDI, EBP, ESP, EAX, return address
constexpr uint32_t kDfProbe = Cpu::kHostData + 0x80;     // a byte scasb reads: EDI moves by the direction flag

// The return trampoline: ECX becomes 0 exactly when EBX, ESI, EDI, EBP and
// ESP are as expected and the direction flag is clear, so that the host
// reads one register instead of six. Only loads (a guest store costs far
// more: Unicorn 2.0.1's store path); only ECX and EDX change, which no
// caller keeps.
std::vector<uint8_t> return_trampoline() {
  std::vector<uint8_t> code;
  auto op = [&](std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); };
  auto op32 = [&](std::initializer_list<uint8_t> bytes, uint32_t v) {
    op(bytes);
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  op32({0xDD, 0x1D}, kF64Out);     // kReturnF64: fstp qword [kF64Out]
  op({0x89, 0xD9});                // kReturn:    mov ecx, ebx
  op32({0x33, 0x0D}, kCallSlots); //             xor ecx, [ebx's marker]
  // mov edx, esi / edi / ebp / esp; xor edx, [its marker / ESP on return]; or ecx, edx
  const std::pair<uint8_t, uint32_t> to_edx[4] = {
      {0xF2, kCallSlots + 4}, {0xFA, kCallSlots + 8}, {0xEA, kCallSlots + 12}, {0xE2, kCallSlots + 24}};
  for (const auto& [modrm, expected] : to_edx) {
    op({0x89, modrm});
    op32({0x33, 0x15}, expected);
    op({0x09, 0xD1});
  }
  op({0x89, 0xFA});                 // mov edx, edi
  op32({0xBF}, kDfProbe);           // mov edi, kDfProbe
  op({0xAE});                       // scasb: edi + 1, or - 1 with the direction flag set
  op({0x87, 0xD7});                 // xchg edi, edx
  op32({0x81, 0xF2}, kDfProbe + 1); // xor edx, kDfProbe + 1
  op({0x09, 0xD1});                 // or ecx, edx
  op({0xF4});                       // hlt
  return code;
}

constexpr uint32_t kEflagsAtCall = 0x202;
// What a suspended guest call keeps across the nested calls its stub's
// handler makes: the registers a callee keeps, and its x87 state (the data
// registers only when it holds values in them).
constexpr int kSuspendedRegs[] = {UC_X86_REG_EBX,  UC_X86_REG_ESI,  UC_X86_REG_EDI,  UC_X86_REG_EBP,
                                  UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
constexpr int kCalleeKept[] = {UC_X86_REG_EBX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
constexpr int kX87Words[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
constexpr int kX87DataRegs[] = {UC_X86_REG_FP0, UC_X86_REG_FP1, UC_X86_REG_FP2, UC_X86_REG_FP3,
                                UC_X86_REG_FP4, UC_X86_REG_FP5, UC_X86_REG_FP6, UC_X86_REG_FP7};
constexpr uint32_t kNestedGap = 64;  // bytes left free below a suspended caller's ESP

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }


[[noreturn, gnu::noinline]] void fail(uc_err err, const char* what) {
  throw EmulationError(printf_string("%s: %s", what, uc_strerror(err)));
}

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) [[unlikely]] fail(err, what);
}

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

Arg Arg::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return {Kind::F64, bits};
}

// ---------------------------------------------------------------------------
// construction

Cpu::Cpu() {
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "cannot create the emulator");
  try {
    map_block(kStackBase, kStackBase + kStackSize, true, false);
    map_block(kHostCode, kHostCode + kPageSize, false, true);
    map_block(kHostData, kHostData + kPageSize, true, false);
    map_block(kScratch, kScratch + kScratchSize, true, false);
    map_block(kStubBase, kStubBase + kStubAreaSize, false, true);
    stack_ = page(kStackBase);
    host_data_ = page(kHostData);

    std::vector<uint8_t> code(kPageSize, 0xF4);  // hlt everywhere
    auto put = [&](uint32_t at, std::initializer_list<uint8_t> bytes) {
      std::copy(bytes.begin(), bytes.end(), code.begin() + (at - kHostCode));
    };
    put(kX87Reset, {0xDB, 0xE3, 0xD9, 0x2D, 0, 0, 0, 0});     // fninit; fldcw [kCw]
    put32(&code[kX87Reset - kHostCode + 4], kCw);
    const std::vector<uint8_t> ret = return_trampoline();
    if (kReturnF64 + ret.size() > kReturnEnd) throw std::logic_error("Cpu: the return trampoline outgrew its room");
    std::copy(ret.begin(), ret.end(), code.begin() + (kReturnF64 - kHostCode));
    // mov ebx/esi/edi/ebp, [slots], then what each trampoline adds.
    auto loader = [&](uint32_t at, uint32_t end, uint32_t slots,
                      std::initializer_list<std::pair<std::vector<uint8_t>, uint32_t>> more) {
      std::vector<std::pair<std::vector<uint8_t>, uint32_t>> ops = {
          {{0x8B, 0x1D}, slots}, {{0x8B, 0x35}, slots + 4}, {{0x8B, 0x3D}, slots + 8}, {{0x8B, 0x2D}, slots + 12}};
      ops.insert(ops.end(), more);
      for (const auto& [op, addr] : ops) {
        std::copy(op.begin(), op.end(), code.begin() + (at - kHostCode));
        at += static_cast<uint32_t>(op.size());
        if (addr) put32(&code[at - kHostCode], addr), at += 4;
      }
      if (at > end) throw std::logic_error("Cpu: a trampoline runs into the next one");
    };
    loader(kEnter, kResume, kCallSlots,  // mov esp; cld; jmp [callee]
           {{{0x8B, 0x25}, kCallSlots + 20}, {{0xFC}, 0}, {{0xFF, 0x25}, kCallSlots + 16}});
    loader(kResume, kResumeF64, kResumeRegs,                                                   // mov esp; mov eax; jmp [return]
           {{{0x8B, 0x25}, kResumeRegs + 16}, {{0xA1}, kResumeRegs + 20}, {{0xFF, 0x25}, kResumeRegs + 24}});
    loader(kResumeF64, kReturnF64, kResumeRegs,                                                // mov esp; fld; jmp [return]
           {{{0x8B, 0x25}, kResumeRegs + 16}, {{0xDD, 0x05}, kF64In}, {{0xFF, 0x25}, kResumeRegs + 24}});
    write(kHostCode, code);
    write(kStubBase, std::vector<uint8_t>(kStubAreaSize, 0xF4));

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0),
          "cannot add the block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::on_bad_memory), this, 1, 0),
          "cannot add the memory fault hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_interrupt), this, 1, 0),
          "cannot add the interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Cpu::on_invalid_insn), this, 1, 0),
          "cannot add the invalid instruction hook");
    set_x87_control_word(kWindowsFpuControlWord);
  } catch (...) {
    uc_close(uc_);
    for (const Block& b : blocks_) munmap(b.bytes, b.end - b.begin);
    throw;
  }
}

Cpu::~Cpu() {
  uc_close(uc_);
  for (const Block& b : blocks_) munmap(b.bytes, b.end - b.begin);
}

// ---------------------------------------------------------------------------
// memory

void Cpu::map(uint32_t addr, uint32_t size, bool writable, bool executable) {
  if (size == 0) throw EmulationError(printf_string("cannot map 0 bytes at 0x%08x", addr));
  uint64_t begin = addr & ~uint64_t{kPageSize - 1};
  uint64_t end = (uint64_t{addr} + size + kPageSize - 1) & ~uint64_t{kPageSize - 1};
  if (end > 0x100000000ull) throw EmulationError(printf_string("cannot map 0x%x bytes at 0x%08x: beyond 4 GiB", size, addr));
  if (begin < 0x10000) throw EmulationError(printf_string("cannot map 0x%08x: the first 64 KiB stay unmapped", addr));
  for (const Block& b : blocks_)
    if (begin < b.end && b.begin < end)
      throw EmulationError(printf_string("cannot map [0x%08" PRIx64 ", 0x%08" PRIx64 "): overlaps mapped memory", begin, end));
  map_block(begin, end, writable, executable);
}

void Cpu::map_block(uint64_t begin, uint64_t end, bool writable, bool executable) {
  void* bytes = mmap(nullptr, end - begin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED)
    throw EmulationError(printf_string("cannot map [0x%08" PRIx64 ", 0x%08" PRIx64 "): out of memory", begin, end));
  const Block block{begin, end, writable, executable, static_cast<uint8_t*>(bytes)};
  try {
    lend(block);
  } catch (...) {
    munmap(bytes, end - begin);
    throw;
  }
  for (uint64_t at = begin; at < end; at += kPageSize) {
    auto& table = pages_[at >> 22];
    if (!table) table = std::make_unique<std::array<uint8_t*, 1024>>();
    (*table)[(at >> 12) & 1023] = block.bytes + (at - begin);
  }
  blocks_.insert(std::upper_bound(blocks_.begin(), blocks_.end(), begin,
                                  [](uint64_t a, const Block& b) { return a < b.begin; }),
                 block);
}

// Up to three runs over the block's memory: before, inside and after the
// watched pages. Pages under the watch are lent without the write right, so
// that their writes reach the write-protection hook. (Unicorn 2.0.1 loses a
// write let through on memory whose rights uc_mem_protect changed, so the
// rights are given by mapping, never changed in place.)
void Cpu::lend(const Block& b) {
  const uint32_t exec = b.executable ? UC_PROT_EXEC : 0;
  const uint64_t cuts[4] = {b.begin, std::clamp(watch_pages_begin_, b.begin, b.end),
                            std::clamp(watch_pages_end_, b.begin, b.end), b.end};
  for (int i = 0; i < 3; ++i) {
    if (cuts[i] >= cuts[i + 1]) continue;
    const bool write = b.writable && i != 1;
    const uc_err err = uc_mem_map_ptr(uc_, cuts[i], cuts[i + 1] - cuts[i], UC_PROT_READ | exec | (write ? UC_PROT_WRITE : 0),
                                      b.bytes + (cuts[i] - b.begin));
    if (err != UC_ERR_OK) {
      if (i > 0 && cuts[0] < cuts[i]) uc_mem_unmap(uc_, cuts[0], cuts[i] - cuts[0]);
      throw EmulationError(printf_string("cannot map [0x%08" PRIx64 ", 0x%08" PRIx64 "): %s", b.begin, b.end, uc_strerror(err)));
    }
  }
}

void Cpu::unlend(const Block& b) { check(uc_mem_unmap(uc_, b.begin, b.end - b.begin), "cannot unmap guest memory"); }

const Cpu::Block* Cpu::block_of(uint64_t addr) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), addr, [](uint64_t a, const Block& b) { return a < b.begin; });
  if (it == blocks_.begin()) return nullptr;
  --it;
  return addr < it->end ? &*it : nullptr;
}

bool Cpu::all_mapped(uint64_t addr, size_t n) const {
  const uint64_t end = addr + n;
  while (addr < end) {
    const Block* b = block_of(addr);
    if (!b) return false;
    addr = b->end;
  }
  return true;
}

bool Cpu::copy(uint32_t addr, size_t n, uint8_t* out, const uint8_t* in) const {
  const uint32_t offset = addr & (kPageSize - 1);
  if (offset + n <= kPageSize) {  // the usual case: one page
    uint8_t* p = page(addr);
    if (!p) return false;
    out ? std::memcpy(out, p + offset, n) : std::memcpy(p + offset, in, n);
    return true;
  }
  if (!all_mapped(addr, n)) return false;
  const Block* b;
  for (uint64_t at = addr, end = uint64_t{addr} + n; at < end;) {
    b = block_of(at);
    const size_t take = static_cast<size_t>(std::min(end, b->end) - at);
    uint8_t* p = b->bytes + (at - b->begin);
    if (out) std::memcpy(out, p, take), out += take;
    else std::memcpy(p, in, take), in += take;
    at += take;
  }
  return true;
}

bool Cpu::is_mapped(uint32_t addr) const { return page(addr) != nullptr; }

std::vector<Cpu::Mapping> Cpu::mappings() const {
  std::vector<Mapping> out;
  for (const Block& b : blocks_) out.push_back({b.begin, b.end, b.writable, b.executable});
  return out;
}

void Cpu::write(uint32_t addr, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!copy(addr, bytes.size(), nullptr, bytes.data()))
    throw EmulationError(printf_string("host write of %zu bytes to unmapped memory at 0x%08x", bytes.size(), addr));
}

void Cpu::read_into(uint32_t addr, std::span<uint8_t> out) const {
  if (out.empty()) return;
  if (!copy(addr, out.size(), out.data(), nullptr))
    throw EmulationError(printf_string("host read of %zu bytes from unmapped memory at 0x%08x", out.size(), addr));
}

std::vector<uint8_t> Cpu::read(uint32_t addr, size_t n) const {
  std::vector<uint8_t> v(n);
  read_into(addr, v);
  return v;
}

std::string Cpu::read_cstring(uint32_t addr, size_t max) const {
  std::string s;
  uint64_t at = addr;
  while (true) {
    // read up to the end of the page, never more than needed
    uint64_t page_end = (at | (kPageSize - 1)) + 1;
    size_t want = static_cast<size_t>(std::min<uint64_t>(page_end - at, max + 1 - s.size()));
    char buf[kPageSize];
    if (at >= 0x100000000ull || !copy(static_cast<uint32_t>(at), want, reinterpret_cast<uint8_t*>(buf), nullptr))
      throw EmulationError(printf_string("unterminated string at 0x%08x: unmapped memory at 0x%08" PRIx64, addr, at));
    const char* nul = static_cast<const char*>(std::memchr(buf, 0, want));
    if (nul) {
      s.append(buf, static_cast<size_t>(nul - buf));
      return s;
    }
    s.append(buf, want);
    if (s.size() > max)
      throw EmulationError(printf_string("string at 0x%08x is longer than %zu characters (no terminating NUL)", addr, max));
    at += want;
  }
}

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

uint32_t Cpu::add_stub_impl(std::string name, Convention conv, uint32_t arg_bytes, StubHandler h,
                            StubHandlerF64 hf) {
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
  budget_ += 1;  // the trampoline's block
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

void Cpu::call(uint32_t fn, std::span<const Arg> args, std::string_view what, Convention conv, bool f64_result,
               uint32_t* eax_out, double* st0_out) {
  if (in_emulation_) throw std::logic_error("Cpu: guest call made from inside the emulation (a write-watch callback)");
  if (depth_ >= kMaxCallDepth) {
    std::string name = what.empty() ? printf_string("guest function 0x%08x", fn) : std::string(what);
    throw EmulationError(printf_string("call depth limit of %d exceeded calling %s (runaway recursion between guest code and host stubs?)",
                                kMaxCallDepth, name.c_str()));
  }

  uint32_t arg_bytes = 0;
  for (const Arg& a : args) arg_bytes += a.size();
  const uint32_t frame_bytes = 4 + arg_bytes;  // [return trampoline][args]

  const bool nested = depth_ > 0;
  // A nested call builds its frame below the stack pointer of the stub that makes it.
  const uint32_t top = nested ? (suspended_ ? suspended_->esp : reg(UC_X86_REG_ESP)) - kNestedGap
                              : kStackBase + kStackSize - kNestedGap;
  if (top < kStackBase + frame_bytes + 0x4000 || top > kStackBase + kStackSize) {
    std::string name = what.empty() ? printf_string("guest function 0x%08x", fn) : std::string(what);
    throw EmulationError(printf_string("guest stack exhausted calling %s (esp 0x%08x)", name.c_str(), top + kNestedGap));
  }
  // The arguments start 16-byte aligned; esp0 + 4 is the stack pointer at
  // the callee's first instruction (esp0 is where a CALL would have started).
  const uint32_t esp0 = ((top - arg_bytes) & ~15u) - 8;

  // The frame goes straight into the stack, one block of host memory.
  uint8_t* frame = stack_ + (esp0 + 4 - kStackBase);
  put32(frame, f64_result ? kReturnF64 : kReturn);
  uint32_t off = 4;
  for (const Arg& a : args) {
    std::memcpy(frame + off, &a.bits, a.size());  // little-endian: low dword first
    off += a.size();
  }

  // A nested call suspends a guest call inside a stub: its registers are
  // marked over and its x87 stack may be in use, so the first nested call of
  // a stub saves what the suspended code keeps (put back when the stub
  // completes, or at once if the call fails). A whole uc_context save and
  // restore would cost more than the call.
  Suspended* suspended = nested ? suspended_ : nullptr;
  if (suspended && !suspended->saved) {
    read_regs(kSuspendedRegs, suspended->values);
    suspended->saved = true;
    suspended->x87_data = (suspended->values[6] & 0xFFFF) != 0xFFFF;
    if (suspended->x87_data) x87_data(suspended->x87, false);
    known_.x87 = true;
    std::copy(suspended->values + 4, suspended->values + 7, known_.x87_words);
  } else if (!nested && x87_reset_due_) {
    reset_x87();
  }

  // Everything below is undone when this call ends, normally or not.
  struct Scope {
    Cpu& cpu;
    const Suspended* suspended;
    uint32_t fn;
    std::string_view what;
    int64_t budget;
    bool done = false;
    ~Scope() {
      --cpu.depth_;
      cpu.cur_fn_ = fn;
      cpu.cur_what_ = what;
      cpu.budget_ = budget;
      if (done) return;
      cpu.known_ = {};
      cpu.x87_reset_due_ = true;
      if (suspended) cpu.restore(*suspended);
    }
  } scope{*this, suspended, cur_fn_, cur_what_, budget_};
  ++depth_;
  ++guest_calls_;
  cur_fn_ = fn;
  cur_what_ = what;
  budget_ = static_cast<int64_t>(std::min<uint64_t>(limit_, INT64_MAX / 2)) + 2;  // + the return trampoline's two blocks

  {
    // The run starts at the kEnter trampoline: it loads the stack pointer
    // and markers in EBX, ESI, EDI and EBP that differ with the depth (so
    // that a nested callee cannot pass by leaving its caller's values),
    // clears the direction flag and jumps to fn. The control word is set
    // here when the host chooses one per call.
    const CallSlots slots{{marker(0), marker(1), marker(2), marker(3)},
                          fn,
                          esp0 + 4,
                          esp0 + 8 + (conv == Convention::Stdcall ? arg_bytes : 0)};
    budget_ += 1;  // the trampoline's block
    const uint32_t chosen = x87_chooser_ ? x87_chooser_() : 0;
    if (x87_chooser_) {
      known_.x87 = false;
      set_reg(UC_X86_REG_FPCW, chosen);
    }
    // The x87 control, status and tag words at the call.
    uint32_t before[3];
    if (known_.x87) std::copy(known_.x87_words, known_.x87_words + 3, before);
    else read_regs(kX87Words, before);
    if (x87_chooser_) before[0] = chosen;

    run(slots);
    const uint32_t eax = check_contract(esp0, arg_bytes, conv, f64_result, eax_out != nullptr, before);
    if (eax_out) *eax_out = eax;
  }
  // One step per result: xor, then multiply by an odd number, a bijection
  // of the digest, so that a single differing result always shows.
  auto digest = [this](uint64_t v) { results_digest_ = (results_digest_ ^ v) * 0x100000001B3ull; };
  if (eax_out) digest(*eax_out);
  if (st0_out) {
    uint64_t b;
    std::memcpy(&b, host_data_ + (kF64Out - kHostData), 8);
    // The x87 never hands back a signalling NaN: it quiets one as it loads it.
    const bool nan = (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0;
    if (nan) b |= 0x0008000000000000ull;
    std::memcpy(st0_out, &b, 8);
    digest(b);
  }
  scope.done = true;
}

namespace {

const char* const kX87FlagNames[6] = {"invalid operation", "denormal operand", "division by zero",
                                      "overflow", "underflow", "precision"};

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
  static constexpr int kAfter[] = {UC_X86_REG_ECX, UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_EAX};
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
    throw EmulationError(printf_string("x87 stack not balanced after %s: %s (top %u, tag word 0x%04x; at the call "
                                       "top %u, tag word 0x%04x)",
                                       callee_name().c_str(), detail.c_str(), top, tags, top0, tags0));
  }
  if ((x87[0] & 0xFFFF) != (before[0] & 0xFFFF))
    throw EmulationError(printf_string("%s changed the x87 control word: 0x%04X on return, the host's is 0x%04X",
                                       callee_name().c_str(), x87[0] & 0xFFFF, before[0] & 0xFFFF));
  const uint32_t raised = x87[1] & ~before[1] & 0x3F;
  if (raised)
    throw EmulationError(printf_string("%s left x87 exception flags pending: %s (status word 0x%04X, 0x%04X at the call)",
                                       callee_name().c_str(), x87_flag_list(raised).c_str(), x87[1] & 0xFFFF,
                                       before[1] & 0xFFFF));
  // Passed: until other guest code runs, the host knows these registers.
  known_.x87 = true;
  std::copy(x87, x87 + 3, known_.x87_words);
  return want_eax ? after[4] : 0;
}

// What the return trampoline found wrong: the registers read and named.
void Cpu::check_registers(uint32_t esp0, uint32_t arg_bytes, Convention conv) {
  static constexpr int kAfter[] = {UC_X86_REG_ESP, UC_X86_REG_EFLAGS, UC_X86_REG_EBX, UC_X86_REG_ESI,
                                   UC_X86_REG_EDI, UC_X86_REG_EBP};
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
      throw EmulationError(printf_string("%s did not preserve %s: 0x%08x at the call, 0x%08x on return", callee_name().c_str(),
                                         kSaved[i], mark, vals[2 + i]));
  }
  if (vals[1] & 0x400) throw EmulationError(printf_string("%s returned with the direction flag set", callee_name().c_str()));
  throw EmulationError(printf_string("%s broke the calling contract (its registers were as expected on a second look)",
                                     callee_name().c_str()));
}

// ---------------------------------------------------------------------------
// x87 state

void Cpu::set_x87_control_word(uint16_t cw) {
  x87_control_word_ = cw;
  const uint8_t bytes[2] = {static_cast<uint8_t>(cw & 0xFF), static_cast<uint8_t>(cw >> 8)};
  write(kCw, bytes);
  reset_x87();
}

void Cpu::reset_x87() {
  if (in_emulation_ || depth_ > 0) throw std::logic_error("Cpu: the x87 state is reset only between top-level calls");
  fault_ = Fault::None;
  budget_ = 4;
  known_ = {};
  check(uc_emu_start(uc_, kX87Reset, kX87ResetDone, 0, 0), "cannot set up the x87 state");
  x87_reset_due_ = false;
}

uint16_t Cpu::x87_status_word() const { return static_cast<uint16_t>(reg(UC_X86_REG_FPSW)); }

void Cpu::raise_x87_flags(uint16_t flags) {
  known_.x87 = false;
  set_reg(UC_X86_REG_FPSW, x87_status_word() | (flags & 0x3F));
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

    switch (fault_) {
      case Fault::HookException: {
        std::exception_ptr e = std::exchange(hook_exception_, nullptr);
        std::rethrow_exception(e);
      }
      case Fault::Runaway:
        throw EmulationError(printf_string("runaway call: more than %" PRIu64 " instructions in %s at 0x%08x", limit_,
                                    callee_name().c_str(), reg(UC_X86_REG_EIP)));
      case Fault::Interrupt: {
        const char* name = exception_name(fault_intno_);
        std::string what = name ? std::string(name) : printf_string("interrupt 0x%02x", fault_intno_);
        throw EmulationError(printf_string("%s at eip 0x%08x in %s", what.c_str(), fault_eip_, callee_name().c_str()));
      }
      default:
        break;
    }
    if (err != UC_ERR_OK) throw_fault(err);

    if (block_start_ >= kReturnF64 && block_start_ < kReturnEnd) return;
    const bool stub_area = block_start_ >= kStubBase && block_start_ < kStubBase + kStubAreaSize;
    const uint32_t at = stub_area ? block_start_ : reg(UC_X86_REG_EIP) - 1;  // the hlt that stopped the run
    if (at >= kStubBase && at < kStubBase + kStubAreaSize) {
      if (!is_stub(at))
        throw EmulationError(printf_string("jump into the host stub area at 0x%08x, which is no stub, in %s", at,
                                    callee_name().c_str()));
      begin = service_stub((at - kStubBase) / kStubSpacing);
      continue;
    }
    throw EmulationError(printf_string("guest executed hlt at 0x%08x in %s", at, callee_name().c_str()));
  }
}

void Cpu::throw_fault(int uc_error) {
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
        throw EmulationError(printf_string("unmapped fetch at 0x%08x in %s (jump or call to an unmapped address)",
                                           fault_addr_, name.c_str()));
      if (err == UC_ERR_FETCH_PROT)
        throw EmulationError(printf_string("fetch from non-executable memory at 0x%08x in %s", fault_addr_, name.c_str()));
      const char* kind = err == UC_ERR_READ_UNMAPPED    ? "unmapped read"
                         : err == UC_ERR_WRITE_UNMAPPED ? "unmapped write"
                         : err == UC_ERR_READ_PROT      ? "read of unreadable memory"
                                                        : "write to read-only memory";
      const bool stack_overflow = err == UC_ERR_WRITE_UNMAPPED && fault_addr_ < kStackBase &&
                                  fault_addr_ + 0x10000 >= kStackBase;
      throw EmulationError(printf_string("%s%s at 0x%08x (%u bytes, eip %s) in %s",
                                  stack_overflow ? "guest stack overflow: " : "", kind, fault_addr_, fault_size_,
                                  fault_eip_text().c_str(), name.c_str()));
    }
    case UC_ERR_INSN_INVALID: {
      uint8_t b[4] = {0, 0, 0, 0};
      uc_mem_read(uc_, fault_eip_, b, 4);
      throw EmulationError(printf_string("invalid instruction at 0x%08x (bytes %02x %02x %02x %02x) in %s", fault_eip_, b[0],
                                  b[1], b[2], b[3], name.c_str()));
    }
    default:
      break;
  }
  throw EmulationError(printf_string("emulation failed: %s at eip 0x%08x in %s", uc_strerror(err), reg(UC_X86_REG_EIP),
                              name.c_str()));
}

std::string Cpu::callee_name() const {
  if (!cur_what_.empty()) return std::string(cur_what_);
  return printf_string("guest function 0x%08x", cur_fn_);
}

// ---------------------------------------------------------------------------
// limits, measurement, watch

void Cpu::set_instruction_limit(uint64_t n) {
  if (n == 0) throw std::invalid_argument("Cpu::set_instruction_limit: 0");
  limit_ = n;
}

// Drops the translated code of [begin, end), so that it is translated again
// with the current code hooks. (A whole-cache flush would cost far more.)
// Unicorn does this per mapped region (a range starting in a hole is ignored).
void Cpu::flush_translations(uint32_t begin, uint32_t end) {
  for (const Mapping& m : mappings()) {
    const uint64_t from = std::max<uint64_t>(begin, m.begin), to = std::min<uint64_t>(end, m.end);
    if (from < to) check(uc_ctl_remove_cache(uc_, from, to), "cannot drop translated code");
  }
}

void Cpu::count_instructions_in(uint32_t begin, uint32_t end) {
  if (end <= begin) throw std::invalid_argument("Cpu::count_instructions_in: empty range");
  stop_counting();
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_code), this, begin, end - 1),
        "cannot add the counting hook");
  count_hook_ = h;
  count_begin_ = begin;
  count_end_ = end;
  flush_translations(begin, end);  // code hooks are compiled into translated blocks
}

void Cpu::stop_counting() {
  if (!count_hook_) return;
  uc_hook_del(uc_, count_hook_);
  count_hook_ = 0;
  flush_translations(count_begin_, count_end_);
}

// The pages of [begin, end) that guest code may write are lent to the
// emulator read-only (see lend); moving the watch lends the blocks involved
// again. Clearing it only drops the callback: the pages stay as they are and
// their writes pass unreported.
void Cpu::set_write_watch(uint32_t begin, uint32_t end, std::function<void(uint32_t, uint32_t)> cb) {
  if (end <= begin) throw std::invalid_argument("Cpu::set_write_watch: empty range");
  if (!cb) throw std::invalid_argument("Cpu::set_write_watch: empty callback");
  if (in_emulation_) throw std::logic_error("Cpu: the write watch moves only between guest calls");
  watch_cb_ = nullptr;
  const uint64_t pages_begin = begin & ~uint64_t{kPageSize - 1};
  const uint64_t pages_end = (uint64_t{end} + kPageSize - 1) & ~uint64_t{kPageSize - 1};
  if (pages_begin != watch_pages_begin_ || pages_end != watch_pages_end_) {
    // The writable blocks under the old watch or the new one.
    std::vector<const Block*> moved;
    for (const Block& b : blocks_)
      if (b.writable && ((b.begin < watch_pages_end_ && watch_pages_begin_ < b.end) ||
                         (b.begin < pages_end && pages_begin < b.end)))
        moved.push_back(&b);
    for (const Block* b : moved) unlend(*b);
    watch_pages_begin_ = pages_begin;
    watch_pages_end_ = pages_end;
    for (const Block* b : moved) lend(*b);
  }
  watch_begin_ = begin;
  watch_end_ = end;
  watch_cb_ = std::move(cb);
}

void Cpu::clear_write_watch() { watch_cb_ = nullptr; }

// ---------------------------------------------------------------------------
// registers and hooks

uint32_t Cpu::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Cpu::set_reg(int id, uint32_t v) { check(uc_reg_write(uc_, id, &v), "cannot write a register"); }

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

void Cpu::x87_data(std::array<std::array<uint8_t, 16>, 8>& regs, bool restore) {
  void* ptrs[8];
  for (size_t i = 0; i < 8; ++i) ptrs[i] = regs[i].data();
  int ids[8];
  std::copy(std::begin(kX87DataRegs), std::end(kX87DataRegs), ids);
  check(restore ? uc_reg_write_batch(uc_, ids, ptrs, 8) : uc_reg_read_batch(uc_, ids, ptrs, 8),
        "cannot save or restore the x87 registers");
}

void Cpu::on_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self) {
  Cpu* cpu = static_cast<Cpu*>(self);
  cpu->block_start_ = static_cast<uint32_t>(addr);
  cpu->block_size_ = size;
  if (--cpu->budget_ < 0 && cpu->fault_ == Fault::None) {
    cpu->fault_ = Fault::Runaway;
    uc_emu_stop(uc);
  }
}

void Cpu::on_code(uc_struct*, uint64_t, uint32_t, void* self) { ++static_cast<Cpu*>(self)->counted_; }

bool Cpu::on_bad_memory(uc_struct*, int type, uint64_t addr, int size, int64_t, void* self) {
  Cpu* cpu = static_cast<Cpu*>(self);
  if (type == UC_MEM_WRITE_PROT && cpu->watched_page(addr)) {
    const Block* b = cpu->block_of(addr);
    if (b && b->writable) return cpu->on_watched_write(addr, size);
  }
  if (cpu->fault_ == Fault::None) {
    cpu->fault_ = Fault::Memory;
    cpu->fault_mem_type_ = type;
    cpu->fault_addr_ = static_cast<uint32_t>(addr);
    cpu->fault_size_ = static_cast<uint32_t>(size);  // where: faulting_instructions, only when reported
  }
  return false;
}

void Cpu::on_interrupt(uc_struct* uc, uint32_t intno, void* self) {
  Cpu* cpu = static_cast<Cpu*>(self);
  if (cpu->fault_ == Fault::None) {
    cpu->fault_ = Fault::Interrupt;
    cpu->fault_intno_ = intno;
    cpu->fault_eip_ = cpu->reg(UC_X86_REG_EIP);
  }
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
// before the write lands.
bool Cpu::on_watched_write(uint64_t addr, int size) {
  if (locating_ || fault_ != Fault::None || !watch_cb_) return true;
  if (addr >= watch_end_ || addr + static_cast<uint64_t>(size) <= watch_begin_) return true;
  try {
    watch_cb_(static_cast<uint32_t>(addr), static_cast<uint32_t>(size));
    return true;
  } catch (...) {
    hook_exception_ = std::current_exception();
    fault_ = Fault::HookException;
    uc_emu_stop(uc_);
    return false;
  }
}

// ---------------------------------------------------------------------------
// locating a data fault

void Cpu::on_locate_code(uc_struct*, uint64_t, uint32_t size, void* self) {
  static_cast<Cpu*>(self)->locating_->insn_size = size;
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
  const int64_t budget = budget_;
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
      } catch (...) {
      }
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
    locating.undo.clear();
    budget_ = 4;
    uc_emu_start(uc_, at, 0, 0, 1);
    for (auto it = locating.undo.rbegin(); it != locating.undo.rend(); ++it) copy(it->first, it->second.size(), nullptr, it->second.data());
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
  budget_ = budget;
  return found;
}

std::string Cpu::fault_eip_text() {
  std::vector<uint32_t> at = faulting_instructions();
  if (at.empty()) return printf_string("0x%08x", block_start_);  // somewhere in the block that starts there
  std::string s;
  for (size_t i = 0; i < at.size(); ++i) s += (i ? " or " : "") + printf_string("0x%08x", at[i]);
  return s;
}

}  // namespace rig
