// Tests of the emulated CPU layer with hand-assembled guest code.
#include "cpu/cpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using rig::Arg;
using rig::Cpu;
using rig::EmulationError;
using Bytes = std::vector<uint8_t>;
using Conv = Cpu::Convention;

// ---- a few x86 encodings, enough for the tests ----
namespace x86 {
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes op(Bytes prefix, uint32_t v) {  // opcode bytes followed by an imm32/abs32
    Bytes b = std::move(prefix);
    Bytes i = le32(v);
    b.insert(b.end(), i.begin(), i.end());
    return b;
}
Bytes ret(uint16_t n = 0) { return n ? Bytes{0xC2, uint8_t(n), uint8_t(n >> 8)} : Bytes{0xC3}; }
Bytes push_imm(uint32_t v) { return op({0x68}, v); }
Bytes push_arg(uint8_t esp_off) { return {0xFF, 0x74, 0x24, esp_off}; }  // push dword [esp+off]
Bytes call_ind(uint32_t slot) { return op({0xFF, 0x15}, slot); }         // call [slot]
Bytes mov_eax(uint32_t v) { return op({0xB8}, v); }
Bytes mov_ecx(uint32_t v) { return op({0xB9}, v); }
Bytes mov_esi(uint32_t v) { return op({0xBE}, v); }
Bytes mov_eax_arg(uint8_t esp_off) { return {0x8B, 0x44, 0x24, esp_off}; }  // mov eax, [esp+off]
Bytes add_eax_arg(uint8_t esp_off) { return {0x03, 0x44, 0x24, esp_off}; }  // add eax, [esp+off]
Bytes add_esp(uint8_t n) { return {0x83, 0xC4, n}; }
Bytes load_eax(uint32_t addr) { return op({0xA1}, addr); }   // mov eax, [addr]
Bytes store_eax(uint32_t addr) { return op({0xA3}, addr); }  // mov [addr], eax
Bytes store_byte(uint32_t addr, uint8_t v) {
    Bytes b = op({0xC6, 0x05}, addr);
    b.push_back(v);
    return b;
}
Bytes store_dword(uint32_t addr, uint32_t v) {
    Bytes b = op({0xC7, 0x05}, addr);
    Bytes i = le32(v);
    b.insert(b.end(), i.begin(), i.end());
    return b;
}
Bytes fld_arg(uint8_t esp_off) { return {0xDD, 0x44, 0x24, esp_off}; }   // fld qword [esp+off]
Bytes fadd_arg(uint8_t esp_off) { return {0xDC, 0x44, 0x24, esp_off}; }  // fadd qword [esp+off]
Bytes fild_arg(uint8_t esp_off) { return {0xDB, 0x44, 0x24, esp_off}; }  // fild dword [esp+off]
Bytes fsub_arg(uint8_t esp_off) { return {0xDC, 0x64, 0x24, esp_off}; }  // fsub qword [esp+off]
Bytes fistp_mem(uint32_t addr) { return op({0xDB, 0x1D}, addr); }        // fistp dword [addr]
Bytes add_eax_mem(uint32_t addr) { return op({0x03, 0x05}, addr); }      // add eax, [addr]
Bytes add_eax_imm(uint8_t v) { return {0x83, 0xC0, v}; }
Bytes fadd_mem(uint32_t addr) { return op({0xDC, 0x05}, addr); }  // fadd qword [addr]
Bytes fstp_mem(uint32_t addr) { return op({0xDD, 0x1D}, addr); }  // fstp qword [addr]
Bytes fnstcw(uint32_t addr) { return op({0xD9, 0x3D}, addr); }
Bytes fldcw(uint32_t addr) { return op({0xD9, 0x2D}, addr); }
Bytes fldenv(uint32_t addr) { return op({0xD9, 0x25}, addr); }
Bytes mov_ebx(uint32_t v) { return op({0xBB}, v); }
Bytes mov_edi(uint32_t v) { return op({0xBF}, v); }
Bytes mov_ebp(uint32_t v) { return op({0xBD}, v); }
const Bytes fld1{0xD9, 0xE8};
const Bytes faddp{0xDE, 0xC1};
const Bytes nop{0x90};
const Bytes push_esi{0x56};
const Bytes pop_esi{0x5E};
const Bytes add_eax_esi{0x01, 0xF0};
const Bytes call_eax{0xFF, 0xD0};
const Bytes jmp_self{0xEB, 0xFE};
const Bytes div_by_zero{0x31, 0xC9, 0xF7, 0xF1};  // xor ecx, ecx; div ecx
const Bytes ud2{0x0F, 0x0B};
const Bytes int3{0xCC};
const Bytes hlt{0xF4};
const Bytes std_{0xFD};
const Bytes fstp_st0{0xDD, 0xD8};
const Bytes fnclex{0xDB, 0xE2};
const Bytes fincstp{0xD9, 0xF7};
const Bytes count_down{0x49, 0x75, 0xFD};  // l: dec ecx; jnz l
}  // namespace x86

constexpr uint32_t kCode = 0x10000000;
constexpr uint32_t kData = 0x20000000;
constexpr uint32_t kReadOnly = 0x21000000;
constexpr uint32_t kNowhere = 0x30000000;

class CpuTest : public ::testing::Test {
protected:
    CpuTest() {
        cpu.map(kCode, 0x10000, /*writable=*/false, /*executable=*/true);
        cpu.map(kData, 0x10000, true, false);
        cpu.map(kReadOnly, 0x1000, false, false);
    }

    // Writes a function made of the given pieces and returns its address.
    uint32_t fn(std::initializer_list<Bytes> pieces) {
        Bytes code;
        for (const Bytes& p : pieces) code.insert(code.end(), p.begin(), p.end());
        uint32_t at = next_code_;
        cpu.write(at, code);
        next_code_ += (code.size() + 15) & ~size_t{15};
        return at;
    }
    // A dword in data memory holding `value` (e.g. an import slot).
    uint32_t slot(uint32_t value) {
        uint32_t at = next_data_;
        cpu.write_u32(at, value);
        next_data_ += 4;
        return at;
    }
    uint32_t string(const std::string& s) {
        uint32_t at = next_data_;
        cpu.write(at, Bytes(s.begin(), s.end() + 1));
        next_data_ += (s.size() + 4) & ~size_t{3};
        return at;
    }
    // A function that certainly works: stdcall, two arguments, returns their sum.
    uint32_t adder() {
        if (!adder_) adder_ = fn({x86::mov_eax_arg(4), x86::add_eax_arg(8), x86::ret(8)});
        return adder_;
    }
    void expect_usable() {
        EXPECT_EQ(cpu.call_u32(adder(), {Arg::u32(40), Arg::u32(2)}, "adder"), 42u);
        EXPECT_EQ(cpu.call_depth(), 0);
    }

    Cpu cpu;
    uint32_t next_code_ = kCode;
    uint32_t next_data_ = kData + 0x8000;
    uint32_t adder_ = 0;
};

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Runs f, expects an EmulationError whose message contains every fragment.
template <class F>
void expect_error(F&& f, std::initializer_list<std::string> fragments) {
    try {
        f();
        ADD_FAILURE() << "no error; expected: " << *fragments.begin();
    } catch (const EmulationError& e) {
        for (const std::string& frag : fragments)
            EXPECT_NE(std::string(e.what()).find(frag), std::string::npos)
                << "message: " << e.what() << "\nmissing: " << frag;
    }
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// ---------------------------------------------------------------------------

TEST_F(CpuTest, StdcallArgumentsAndResults) {
    EXPECT_EQ(cpu.call_u32(adder(), {Arg::u32(0xFFFFFFFF), Arg::u32(3)}), 2u);

    // f64 arguments take 8 bytes, the first argument at the lowest address.
    uint32_t sum = fn({x86::fld_arg(4), x86::fadd_arg(12), x86::ret(16)});
    EXPECT_EQ(cpu.call_f64(sum, {Arg::f64(1.5), Arg::f64(2.25)}), 3.75);
    uint32_t last_u32 = fn({x86::mov_eax_arg(16), x86::ret(16)});  // (u32, f64, u32) -> the last one
    EXPECT_EQ(cpu.call_u32(last_u32, {Arg::u32(1), Arg::f64(2.0), Arg::u32(77)}), 77u);

    // A double passes through the guest's x87 bit for bit.
    uint32_t second = fn({x86::fld_arg(8), x86::ret(12)});  // (u32, f64) -> the f64
    for (uint64_t b : std::initializer_list<uint64_t>{
             bits(1.0), bits(-0.0), bits(INFINITY), bits(-1e300), 0x0000000000000001 /* denormal */,
             0x7FF80000DEADBEEF /* quiet NaN with payload */, 0xFFF8000000000123 /* negative quiet NaN */}) {
        double r = cpu.call_f64(second, {Arg::u32(9), Arg::f64_bits(b)});
        EXPECT_EQ(bits(r), b) << std::hex << b;
    }
    EXPECT_EQ(cpu.guest_calls(), 10u);
}

TEST_F(CpuTest, TheX87StateIsTheHostsAndFlowsFromCallToCall) {
    const uint32_t seen = kData;
    uint32_t record = fn({x86::fnstcw(seen), x86::ret()});
    // (1 + 2^-60) - 1: 0 at 53-bit precision, exact at 64-bit precision.
    uint32_t rest = fn({x86::fld_arg(4), x86::fadd_arg(12), x86::fsub_arg(4), x86::ret(16)});
    const double tiny = std::ldexp(1.0, -60);

    EXPECT_EQ(cpu.x87_control_word(), Cpu::kWindowsFpuControlWord);
    cpu.call_void(record, {});
    EXPECT_EQ(cpu.read(seen, 2), (Bytes{0x7F, 0x02}));
    EXPECT_EQ(cpu.call_f64(rest, {Arg::f64(1.0), Arg::f64(tiny)}), 0.0);

    // The host's choice holds for every call until it chooses again.
    cpu.set_x87_control_word(0x037F);
    for (int i = 0; i < 2; ++i) {
        cpu.call_void(record, {});
        EXPECT_EQ(cpu.read(seen, 2), (Bytes{0x7F, 0x03}));
        EXPECT_EQ(cpu.call_f64(rest, {Arg::f64(1.0), Arg::f64(tiny)}), tiny);
    }

    // Nothing resets the state between calls: flags the host has pending stay
    // pending across a call that leaves them alone.
    cpu.raise_x87_flags(0x21);
    cpu.call_u32(adder(), {Arg::u32(1), Arg::u32(2)});
    EXPECT_EQ(cpu.x87_status_word() & 0x3F, 0x21);

    // After a failed call the next one starts from the host's own state again.
    const uint32_t other = kData + 8;
    cpu.write(other, Bytes{0x7F, 0x0C});
    uint32_t leaks = fn({x86::fldcw(other), x86::fld1, x86::ret()});
    expect_error([&] { cpu.call_void(leaks, {}, "Leaks"); }, {"x87 stack not balanced after Leaks"});
    cpu.call_void(record, {});
    EXPECT_EQ(cpu.read(seen, 2), (Bytes{0x7F, 0x03}));
    EXPECT_EQ(cpu.x87_status_word(), 0);
}

// One rule of the calling contract broken per row; the call that breaks it
// fails, naming the callee and the rule, and the Cpu stays usable.
TEST_F(CpuTest, EveryRuleOfTheCallingContractIsChecked) {
    const uint32_t cw = kData + 0x10;
    cpu.write(cw, Bytes{0x7F, 0x03});
    // Per exception flag (bit 0 invalid operation to bit 5 precision), an x87
    // environment with that flag pending and nothing else.
    auto env = [&](int flag) { return kData + 0x40 + 0x20 * static_cast<uint32_t>(flag); };
    for (int flag = 0; flag < 6; ++flag) {
        Bytes image(28, 0);
        image[0] = 0x7F, image[1] = 0x02, image[4] = static_cast<uint8_t>(1 << flag), image[8] = 0xFF, image[9] = 0xFF;
        cpu.write(env(flag), image);
    }

    struct Case {
        const char* rule;
        std::initializer_list<Bytes> code;
        bool f64;
        std::string message;
    } cases[] = {
        {"esp", {x86::ret(4)}, false, "callee did not remove its arguments: esp off by -4 in F"},
        {"ebx", {x86::mov_ebx(0), x86::ret(8)}, false, "F did not preserve ebx"},
        {"esi", {x86::mov_esi(1), x86::ret(8)}, false, "F did not preserve esi"},
        {"edi", {x86::mov_edi(2), x86::ret(8)}, false, "F did not preserve edi"},
        {"ebp", {x86::mov_ebp(3), x86::ret(8)}, false, "F did not preserve ebp"},
        {"direction flag", {x86::std_, x86::ret(8)}, false, "F returned with the direction flag set"},
        {"value left", {x86::fld1, x86::ret(8)}, false, "x87 stack not balanced after F: 1 value left"},
        {"no result", {x86::ret(8)}, true, "x87 stack not balanced after F: more values popped than pushed"},
        {"popped", {x86::fstp_st0, x86::ret(8)}, false, "x87 stack not balanced after F: more values popped"},
        {"top moved", {x86::fincstp, x86::ret(8)}, false, "x87 stack not balanced after F"},
        {"control word",
         {x86::fldcw(cw), x86::ret(8)},
         false,
         "F changed the x87 control word: 0x037F on return, the host's is 0x027F"},
        {"invalid operation",
         {x86::fldenv(env(0)), x86::ret(8)},
         false,
         "F left x87 exception flags pending: invalid operation ("},
        {"denormal operand",
         {x86::fldenv(env(1)), x86::ret(8)},
         false,
         "F left x87 exception flags pending: denormal operand ("},
        {"division by zero",
         {x86::fldenv(env(2)), x86::ret(8)},
         false,
         "F left x87 exception flags pending: division by zero ("},
        {"overflow", {x86::fldenv(env(3)), x86::ret(8)}, false, "F left x87 exception flags pending: overflow ("},
        {"underflow", {x86::fldenv(env(4)), x86::ret(8)}, false, "F left x87 exception flags pending: underflow ("},
        {"precision", {x86::fldenv(env(5)), x86::ret(8)}, false, "F left x87 exception flags pending: precision ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        uint32_t f = fn(c.code);
        expect_error(
            [&] {
                if (c.f64)
                    cpu.call_f64(f, {Arg::u32(1), Arg::u32(2)}, "F");
                else
                    cpu.call_u32(f, {Arg::u32(1), Arg::u32(2)}, "F");
            },
            {c.message});
        expect_usable();

        // The same callee called back from inside a host service.
        uint32_t s = cpu.add_stub(std::string("S") + c.rule, Conv::Stdcall, 0, [&](Cpu::StubCall& call) {
            if (c.f64)
                call.cpu.call_f64(f, {Arg::u32(1), Arg::u32(2)}, "F");
            else
                call.cpu.call_u32(f, {Arg::u32(1), Arg::u32(2)}, "F");
            return 0u;
        });
        uint32_t outer = fn({x86::call_ind(slot(s)), x86::ret()});
        expect_error([&] { cpu.call_void(outer, {}, "Outer"); }, {c.message});
        expect_usable();
    }
    // A flag the host already had pending is not the callee's.
    for (int flag = 0; flag < 6; ++flag) {
        uint32_t f = fn({x86::fldenv(env(flag)), x86::ret(8)});
        cpu.raise_x87_flags(1u << flag);
        EXPECT_NO_THROW(cpu.call_u32(f, {Arg::u32(1), Arg::u32(2)}, "F")) << flag;
        cpu.call_void(fn({x86::fnclex, x86::ret()}), {});
    }
}

// A real x87 quiets a signalling NaN as it loads it; Unicorn does not.
TEST_F(CpuTest, NoSignallingNaNComesBackFromST0) {
    uint32_t second = fn({x86::fld_arg(8), x86::ret(12)});  // (u32, f64) -> the f64
    struct Case {
        uint64_t in, out;
    } cases[] = {
        {0x7FF0000000000001, 0x7FF8000000000001}, {0xFFF00000DEADBEEF, 0xFFF80000DEADBEEF},
        {0x7FF7FFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF}, {0x7FF8000000000001, 0x7FF8000000000001},  // quiet already
        {0x7FF0000000000000, 0x7FF0000000000000},                                            // infinity
    };
    for (const Case& c : cases)
        EXPECT_EQ(bits(cpu.call_f64(second, {Arg::u32(0), Arg::f64_bits(c.in)})), c.out) << std::hex << c.in;
}

TEST_F(CpuTest, StubResultsReachTheGuest) {
    std::vector<uint32_t> seen;
    uint32_t mul = cpu.add_stub("Mul", Conv::Stdcall, 8, [&](Cpu::StubCall& c) {
        seen = {c.arg(0), c.arg(1)};
        return c.arg(0) * c.arg(1);
    });
    uint32_t half = cpu.add_stub_f64("Half", Conv::Stdcall, 4, [](Cpu::StubCall& c) { return c.arg_i32(0) / 2.0; });
    EXPECT_EQ(cpu.stub_name(mul), "Mul");
    EXPECT_TRUE(cpu.is_stub(half));
    EXPECT_FALSE(cpu.is_stub(half + 1));

    // g(a, b) = Mul(a, b) + 1, through an import slot; the stub must pop its 8 bytes
    // or g's "ret 8" would return to the wrong place.
    uint32_t g = fn({x86::push_arg(8), x86::push_arg(8), x86::call_ind(slot(mul)), x86::add_eax_imm(1), x86::ret(8)});
    EXPECT_EQ(cpu.call_u32(g, {Arg::u32(6), Arg::u32(7)}), 43u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{6, 7}));

    // h(x) = Half(x) + 1.0, the stub's result arriving in ST0.
    uint32_t one = kData + 0x100;
    cpu.write_f64(one, 1.0);
    uint32_t h = fn({x86::push_arg(4), x86::call_ind(slot(half)), x86::fadd_mem(one), x86::ret(4)});
    EXPECT_EQ(cpu.call_f64(h, {Arg::i32(-5)}), -1.5);

    // The host may call a stub itself.
    EXPECT_EQ(cpu.call_u32(mul, {Arg::u32(3), Arg::u32(5)}), 15u);
}

// A calls stub S; S's handler calls guest B, which calls the variadic cdecl stub
// Format; then A resumes with its registers and x87 stack intact and returns.
TEST_F(CpuTest, NestedStubCallbackResumesTheSuspendedCall) {
    const uint32_t buf = kData + 0x200, half = kData + 0x300;
    cpu.write_f64(half, 0.5);
    const uint32_t fmt = string("%d+%d");

    std::vector<int> depths;
    uint32_t format = cpu.add_stub("Format", Conv::Cdecl, 0, [&](Cpu::StubCall& c) {
        depths.push_back(c.cpu.call_depth());
        std::string f = c.cpu.read_cstring(c.arg(1), 64);
        EXPECT_EQ(f, "%d+%d");
        std::string out = std::to_string(c.arg_i32(2)) + "+" + std::to_string(c.arg_i32(3));
        c.cpu.write(c.arg(0), Bytes(out.begin(), out.end() + 1));
        return static_cast<uint32_t>(out.size());
    });
    // B(x): Format(buf, "%d+%d", x, x) then return x + 0.5
    uint32_t b =
        fn({x86::push_arg(4), x86::push_arg(8), x86::push_imm(fmt), x86::push_imm(buf), x86::call_ind(slot(format)),
            x86::add_esp(16), x86::fild_arg(4), x86::fadd_mem(half), x86::ret(4)});
    uint32_t s = cpu.add_stub("S", Conv::Stdcall, 4, [&](Cpu::StubCall& c) {
        depths.push_back(c.cpu.call_depth());
        double r = c.cpu.call_f64(b, {Arg::u32(c.arg(0))}, "B");
        return static_cast<uint32_t>(r * 10);
    });
    // A(x): esi = 0x1000 and ST0 = 1.0 must survive S; returns S(x) + esi + (int)(ST0 + 1.0)
    const uint32_t tmp = kData + 0x400;
    uint32_t a =
        fn({x86::push_esi, x86::mov_esi(0x1000), x86::fld1, x86::push_arg(8), x86::call_ind(slot(s)), x86::add_eax_esi,
            x86::fld1, x86::faddp, x86::fistp_mem(tmp), x86::add_eax_mem(tmp), x86::pop_esi, x86::ret(4)});

    EXPECT_EQ(cpu.call_u32(a, {Arg::u32(7)}, "A"), 75u + 0x1000 + 2);
    EXPECT_EQ(cpu.read_cstring(buf, 16), "7+7");
    EXPECT_EQ(depths, (std::vector<int>{1, 2}));
    EXPECT_EQ(cpu.guest_calls(), 2u);
    EXPECT_EQ(cpu.call_depth(), 0);

    // Again, to be sure nothing was left behind.
    EXPECT_EQ(cpu.call_u32(a, {Arg::u32(-3)}, "A"), uint32_t(-25) + 0x1000 + 2);
    EXPECT_EQ(cpu.read_cstring(buf, 16), "-3+-3");
}

TEST_F(CpuTest, WrongArgumentRemovalIsDetected) {
    struct Case {
        Bytes ret;
        Conv conv;
        const char* fragment;
    } cases[] = {
        {x86::ret(), Conv::Stdcall, "esp off by -8"},
        {x86::ret(4), Conv::Stdcall, "esp off by -4"},
        {x86::ret(12), Conv::Stdcall, "esp off by 4"},
        {x86::ret(8), Conv::Cdecl, "esp off by 8"},
    };
    for (const Case& c : cases) {
        uint32_t f = fn({x86::mov_eax(1), c.ret});
        expect_error(
            [&] {
                cpu.call_u32(f, {Arg::u32(1), Arg::u32(2)}, "Sloppy", c.conv);
            },
            {"callee did not remove its arguments", c.fragment, "in Sloppy"});
        expect_usable();
    }
    uint32_t cdecl_ok = fn({x86::mov_eax(5), x86::ret()});
    EXPECT_EQ(cpu.call_u32(cdecl_ok, {Arg::u32(1), Arg::u32(2)}, "C", Conv::Cdecl), 5u);
}

TEST_F(CpuTest, RunawayCallsAreStopped) {
    cpu.set_instruction_limit(10000);
    uint32_t spin = fn({x86::nop, x86::jmp_self});
    expect_error([&] { cpu.call_void(spin, {}, "Spin"); },
                 {"runaway call: more than 10000 instructions in Spin at " + hex(spin + 1)});
    expect_usable();

    // A runaway inside a nested callback ends the whole call; the Cpu stays usable.
    uint32_t s =
        cpu.add_stub("S", Conv::Stdcall, 0, [&](Cpu::StubCall& c) { return c.cpu.call_u32(spin, {}, "Inner"); });
    uint32_t outer = fn({x86::call_ind(slot(s)), x86::ret()});
    expect_error([&] { cpu.call_void(outer, {}, "Outer"); }, {"more than 10000 instructions in Inner"});
    expect_usable();

    // The limit never stops a call that stays within it: 1 + 2*100 + 1 instructions.
    uint32_t loop = fn({x86::mov_ecx(100), x86::count_down, x86::ret()});
    cpu.set_instruction_limit(202);
    EXPECT_NO_THROW(cpu.call_void(loop, {}));
    // Nested calls spend from their caller's budget: 20 of them at 202 each are a runaway.
    uint32_t twenty = cpu.add_stub("Twenty", Conv::Stdcall, 0, [&](Cpu::StubCall& c) {
        for (int i = 0; i < 20; ++i) c.cpu.call_void(loop, {}, "Loop");
        return 0u;
    });
    cpu.set_instruction_limit(1000);
    expect_error(
        [&] {
            cpu.call_void(fn({x86::call_ind(slot(twenty)), x86::ret()}), {}, "Outer");
        },
        {"runaway call: more than 1000 instructions in Loop"});
    expect_usable();
}

// Stub calls and watched writes cost far more than an instruction: a loop of
// them is stopped by a budget of its own, long before the instruction limit.
TEST_F(CpuTest, LoopsOfStubCallsOrWatchedWritesAreStopped) {
    int served = 0;
    uint32_t event = cpu.add_stub("Event", Conv::Stdcall, 0, [&](Cpu::StubCall&) { return uint32_t(++served); });
    uint32_t calls = fn({x86::call_ind(slot(event)), Bytes{0xEB, 0xF8}});  // l: call [event]; jmp l
    expect_error([&] { cpu.call_void(calls, {}, "Caller"); },
                 {"runaway call: more than 1024 host service calls in Caller (the last to Event)"});
    EXPECT_EQ(served, Cpu::kMaxStubCalls);
    expect_usable();

    const uint32_t watched = kData + 0x2000;
    uint64_t reported = 0;
    cpu.set_write_watch(watched, watched + 0x10, [&](uint32_t, uint32_t) { ++reported; });
    uint32_t writes = fn({x86::store_eax(watched), Bytes{0xEB, 0xF9}});  // l: mov [watched], eax; jmp l
    expect_error(
        [&] { cpu.call_void(writes, {}, "Writer"); },
        {"runaway call: more than 65536 writes to watched memory in Writer (the last at " + hex(watched) + ")"});
    EXPECT_EQ(reported, uint64_t(Cpu::kMaxWatchedWrites));
    cpu.clear_write_watch();
    expect_usable();
}

// Guest code writes only the stack and what was mapped writable: the rig's
// own pages fault, and the report names them and the rule.
TEST_F(CpuTest, TheRigsOwnMemoryIsOutOfTheGuestsReach) {
    const uint32_t named = kReadOnly + 0x10;
    cpu.name_memory(named, named + 4, "the test's table");
    struct Row {
        uint32_t addr;
        std::string name;
    } rows[] = {
        {Cpu::kHostData + 0x20, "the rig's call slots"},
        {Cpu::kHostCode + 0x80, "the rig's trampolines"},
        {Cpu::kStubBase, "the rig's host stubs"},
        {named, "the test's table"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(cpu.guest_writable(row.addr, 4));
        uint32_t f = fn({x86::store_eax(row.addr), x86::ret()});
        expect_error([&] { cpu.call_void(f, {}, "F"); }, {"write to read-only memory at " + hex(row.addr) +
                                                              " (4 bytes, eip " + hex(f) + ") in F: " + row.name,
                                                          ", which module code may not write"});
        expect_usable();
    }
    EXPECT_TRUE(cpu.guest_writable(kData, 0x10000));
    EXPECT_FALSE(cpu.guest_writable(kData + 0xFFFC, 8));  // runs past the mapping
    EXPECT_TRUE(cpu.guest_writable(Cpu::kStackBase, 16));
}

TEST_F(CpuTest, GuestFaultsBecomeErrors) {
    uint32_t rd = fn({x86::nop, x86::load_eax(kNowhere), x86::ret()});
    uint32_t wr = fn({x86::nop, x86::store_eax(kNowhere + 8), x86::ret()});
    uint32_t ro = fn({x86::nop, x86::store_byte(kReadOnly + 1, 1), x86::ret()});
    uint32_t fetch = fn({x86::mov_eax(kNowhere + 0x40), x86::call_eax, x86::ret()});
    uint32_t nx = fn({x86::mov_eax(kData), x86::call_eax, x86::ret()});
    uint32_t bad = fn({x86::nop, x86::ud2});
    uint32_t div0 = fn({x86::nop, x86::div_by_zero, x86::ret()});
    uint32_t brk = fn({x86::int3, x86::ret()});
    uint32_t recurse = fn({x86::op({0xE8}, uint32_t(-5))});  // call $ (forever)
    uint32_t halt = fn({x86::nop, x86::hlt});
    uint32_t not_stub = fn({x86::mov_eax(Cpu::kStubBase + 2), x86::call_eax, x86::ret()});
    uint32_t x87_left = fn({x86::fld1, x86::ret()});
    uint32_t x87_none = fn({x86::ret()});
    uint32_t x87_full = fn({x86::fld1, x86::fld1, x86::fld1, x86::fld1, x86::fld1, x86::fld1, x86::fld1, x86::fld1,
                            x86::ret()});  // the top of stack wraps around to where it started

    struct Case {
        uint32_t f;
        bool f64;
        std::vector<std::string> fragments;
    } cases[] = {
        {rd, false, {"unmapped read at " + hex(kNowhere), "eip " + hex(rd + 1), "in F"}},
        {wr, false, {"unmapped write at " + hex(kNowhere + 8), "4 bytes", "eip " + hex(wr + 1)}},
        {ro, false, {"write to read-only memory at " + hex(kReadOnly + 1), "eip " + hex(ro + 1)}},
        {fetch, false, {"unmapped fetch at " + hex(kNowhere + 0x40), "in F"}},
        {nx, false, {"fetch from non-executable memory at " + hex(kData)}},
        {bad, false, {"invalid instruction at " + hex(bad + 1), "0f 0b"}},
        {div0, false, {"divide error at eip " + hex(div0 + 3)}},
        {brk, false, {"breakpoint (int3)"}},
        {recurse, false, {"guest stack overflow: unmapped write at " + hex(Cpu::kStackBase - 4)}},
        {halt, false, {"guest executed hlt at " + hex(halt + 1)}},
        {not_stub, false, {"host stub area at " + hex(Cpu::kStubBase + 2)}},
        {x87_left, false, {"x87 stack not balanced after F: 1 value left"}},
        {x87_full, false, {"x87 stack not balanced after F: 8 values left"}},
        {x87_none, true, {"x87 stack not balanced after F: more values popped than pushed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragments.front());
        try {
            if (c.f64)
                cpu.call_f64(c.f, {}, "F");
            else
                cpu.call_u32(c.f, {}, "F");
            ADD_FAILURE() << "no error";
        } catch (const EmulationError& e) {
            for (const std::string& frag : c.fragments)
                EXPECT_NE(std::string(e.what()).find(frag), std::string::npos) << e.what();
        }
        expect_usable();
    }
    // Without a name the callee is named by its address.
    expect_error([&] { cpu.call_u32(rd, {}); }, {"in guest function " + hex(rd)});
}

// A data fault names its instruction even where earlier instructions of the
// same block ran first and moved the pointer, also in a nested call.
TEST_F(CpuTest, FaultReportsNameTheFaultingInstruction) {
    const Bytes add_esi_4{0x83, 0xC6, 0x04}, load_eax_esi{0x8B, 0x06}, load_eax_eax{0x8B, 0x00};
    const uint32_t walk = fn({x86::mov_esi(kNowhere - 8), add_esi_4, add_esi_4, load_eax_esi, x86::ret()});
    const uint32_t faulting = walk + 5 + 3 + 3;
    expect_error([&] { cpu.call_u32(walk, {}, "Walk"); },
                 {"unmapped read at " + hex(kNowhere) + " (4 bytes, eip " + hex(faulting) + ") in Walk"});
    expect_usable();

    // The same fault in a callback that a stub's handler makes while its caller waits.
    uint32_t s =
        cpu.add_stub("S", Conv::Stdcall, 0, [&](Cpu::StubCall& c) { return c.cpu.call_u32(walk, {}, "Inner"); });
    uint32_t outer = fn({x86::mov_esi(kData), x86::call_ind(slot(s)), load_eax_esi, x86::ret()});
    expect_error([&] { cpu.call_void(outer, {}, "Outer"); }, {"(4 bytes, eip " + hex(faulting) + ") in Inner"});
    expect_usable();

    // A pointer chase: from the state at the fault both loads would fault
    // alike, so the report names both rather than guess.
    const uint32_t pointer = slot(kNowhere);
    const uint32_t chase = fn({x86::mov_eax(pointer), load_eax_eax, load_eax_eax, x86::ret()});
    expect_error([&] { cpu.call_u32(chase, {}, "Chase"); }, {"unmapped read at " + hex(kNowhere) + " (4 bytes, eip " +
                                                             hex(chase + 5) + " or " + hex(chase + 7) + ")"});
    expect_usable();
    // Locating a fault leaves nothing behind: the writes it tried are undone.
    const uint32_t target = slot(7);
    const uint32_t store_then_fault = fn({x86::store_dword(target, 99), x86::load_eax(kNowhere), x86::ret()});
    expect_error([&] { cpu.call_u32(store_then_fault, {}, "Store"); }, {"eip " + hex(store_then_fault + 10) + ")"});
    EXPECT_EQ(cpu.read_u32(target), 99u);  // the store ran once, before the fault
}

TEST_F(CpuTest, HandlerExceptionsPropagateAndLeaveACleanState) {
    uint32_t fail = cpu.add_stub("Fail", Conv::Stdcall, 4,
                                 [](Cpu::StubCall&) -> uint32_t { throw std::runtime_error("host service failed"); });
    uint32_t calls_fail = fn({x86::push_imm(1), x86::call_ind(slot(fail)), x86::ret()});
    try {
        cpu.call_u32(calls_fail, {}, "G");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "host service failed");
    }
    expect_usable();

    // A handler may catch a failing nested call and carry on: the suspended
    // caller then continues as if nothing happened.
    uint32_t catcher = cpu.add_stub("Catch", Conv::Stdcall, 0, [&](Cpu::StubCall& c) -> uint32_t {
        try {
            c.cpu.call_u32(calls_fail, {}, "G");
        } catch (const std::runtime_error&) {
            return 5;
        }
        return 0;
    });
    uint32_t outer = fn(
        {x86::push_esi, x86::mov_esi(100), x86::call_ind(slot(catcher)), x86::add_eax_esi, x86::pop_esi, x86::ret()});
    EXPECT_EQ(cpu.call_u32(outer, {}), 105u);
    expect_usable();
}

TEST_F(CpuTest, RecursionThroughStubsHitsTheDepthLimit) {
    int entries = 0;
    uint32_t self_slot = slot(0);
    uint32_t s = cpu.add_stub("Again", Conv::Stdcall, 0, [&](Cpu::StubCall& c) {
        ++entries;
        return c.cpu.call_u32(c.cpu.read_u32(self_slot), {}, "R");
    });
    uint32_t r = fn({x86::call_ind(slot(s)), x86::ret()});
    cpu.write_u32(self_slot, r);
    expect_error([&] { cpu.call_u32(r, {}, "R"); }, {"call depth limit of 64 exceeded calling R"});
    EXPECT_EQ(entries, Cpu::kMaxCallDepth);
    expect_usable();
}

TEST_F(CpuTest, WriteWatchReportsGuestWritesInRangeOnly) {
    const uint32_t lo = kData + 0x1000, hi = lo + 0x10;
    uint32_t f = fn({x86::store_dword(lo - 8, 1),           // below: not reported
                     x86::store_dword(lo - 2, 0x04030201),  // straddles the start
                     x86::store_byte(lo + 4, 3),            // inside
                     x86::fld1, x86::fstp_mem(lo + 8),      // inside, 8 bytes
                     x86::store_dword(hi, 4),               // just past the end
                     x86::ret()});
    cpu.call_void(f, {});  // translated before the watch exists

    std::vector<std::pair<uint32_t, uint32_t>> seen;
    cpu.set_write_watch(lo, hi, [&](uint32_t addr, uint32_t size) { seen.emplace_back(addr, size); });
    cpu.write_u32(lo, 0);  // host writes are not reported
    cpu.call_void(f, {});
    // The straddling store is reported as the two bytes that land in the range.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{lo, 1}, {lo + 1, 1}, {lo + 4, 1}, {lo + 8, 8}}));
    // Reported writes land.
    EXPECT_EQ(cpu.read_u32(lo - 4), 0x02010000u);
    EXPECT_EQ(cpu.read_u32(lo), 0x00000403u);
    EXPECT_EQ(cpu.read(lo + 4, 1)[0], 3);
    EXPECT_EQ(cpu.read_f64(lo + 8), 1.0);

    // The callback may refuse a write; the call fails with its exception.
    cpu.set_write_watch(lo, hi, [](uint32_t, uint32_t) { throw std::logic_error("forbidden write"); });
    EXPECT_THROW(cpu.call_void(f, {}), std::logic_error);
    expect_usable();

    cpu.clear_write_watch();
    seen.clear();
    cpu.call_void(f, {});
    EXPECT_TRUE(seen.empty());
}

TEST_F(CpuTest, InstructionCountingCoversOnlyTheRange) {
    uint32_t loop = fn({x86::mov_ecx(10), x86::count_down, x86::ret()});  // 1 + 2*10 + 1 instructions
    uint32_t end = next_code_;
    // Code outside the range is not counted, even when it calls into the range.
    uint32_t via = fn({x86::mov_eax(loop), x86::mov_ecx(50), x86::count_down, x86::call_eax, x86::ret()});
    cpu.call_void(loop, {});  // already translated when counting starts
    cpu.call_void(via, {});
    EXPECT_EQ(cpu.instructions_counted(), 0u);

    cpu.count_instructions_in(kCode - 0x10000, end);  // may start in unmapped memory
    cpu.call_void(loop, {});
    EXPECT_EQ(cpu.instructions_counted(), 22u);
    cpu.reset_count();
    EXPECT_EQ(cpu.instructions_counted(), 0u);
    cpu.call_void(via, {});
    EXPECT_EQ(cpu.instructions_counted(), 22u);

    cpu.stop_counting();
    cpu.call_void(loop, {});
    EXPECT_EQ(cpu.instructions_counted(), 22u);
}

TEST_F(CpuTest, MemoryAccessRules) {
    const uint32_t s = string("hello");
    EXPECT_EQ(cpu.read_cstring(s, 5), "hello");
    expect_error([&] { cpu.read_cstring(s, 4); }, {"longer than 4 characters"});
    // A string running into unmapped memory.
    const uint32_t edge = kData + 0x10000 - 3;
    cpu.write(edge, Bytes{'a', 'b', 'c'});
    expect_error([&] { cpu.read_cstring(edge, 100); }, {"unmapped memory at " + hex(kData + 0x10000)});
    expect_error([&] { cpu.read_u32(kNowhere); }, {"unmapped memory at " + hex(kNowhere)});

    // Host writes ignore page protection; mapping respects what exists.
    cpu.write_u32(kReadOnly, 0xABCD);
    EXPECT_EQ(cpu.read_u32(kReadOnly), 0xABCDu);
    expect_error([&] { cpu.map(Cpu::kStackBase + 0x1000, 0x1000); }, {"overlaps"});
    expect_error([&] { cpu.map(Cpu::kHostBase, 0x1000); }, {"overlaps"});
    expect_error([&] { cpu.map(0x1000, 0x1000); }, {"first 64 KiB"});
    cpu.map(0x40000123, 0x1000);  // rounded out to two pages
    EXPECT_TRUE(cpu.is_mapped(0x40000000));
    EXPECT_TRUE(cpu.is_mapped(0x40001FFF));
    EXPECT_FALSE(cpu.is_mapped(0x40002000));
}

}  // namespace
