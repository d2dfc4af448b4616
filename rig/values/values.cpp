/*
 * Turns user text and numbers into range-checked settings, hands them to a Host, and reports which
 * tokens a gauge reads. Integers in text go through whole() and floats through strtod; refusals
 * leave as ValueError. Values that arrive as numbers are written out as text first, so they meet
 * the same rules. The reading side rests on visit_reads, which keeps the token list, the reader
 * names and the unread warning in agreement.
 */
#include "values/values.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/text.hpp"
#include "cpu/cpu.hpp"
#include "host/events.hpp"
#include "host/host.hpp"
#include "host/layout.hpp"

namespace rig::values {

// The documented load bases are exactly those the host can honour: its image
// lies above the rig's stack and ends below the rig's own code.
static_assert(kBase.low == Cpu::kStackBase + Cpu::kStackSize, "the lowest load base is the end of the rig's stack");
// 0x7FEF0000 + 0x10000 = 0x7FF00000: one more step up would put the image's start on the rig's
// code.
static_assert(kBase.high + kBase.multiple == Cpu::kHostBase,
              "the highest load base leaves 64 KiB below the rig's code");

namespace {

// Longer value texts are refused: no number the rig reads needs more.
constexpr size_t kMaxText = 64;

std::string quoted(std::string_view text) { return quote(text, '"', kMaxText); }

}  // namespace

// A negative number stays decimal even in a hex range, since the cast would show -1 as a huge
// unsigned value.
std::string Range::number(int64_t v) const {
    return hex && v >= 0 ? rig::hex(static_cast<uint64_t>(v)) : std::to_string(v);
}

std::string Range::text() const {
    std::string s = number(low) + " to " + number(high);
    if (multiple > 1) s += ", a multiple of " + number(multiple);
    return s;
}

int64_t check(int64_t value, const Range& range) {
    if (value < range.low || value > range.high || value % range.multiple != 0)
        throw ValueError(std::string(range.name) + " " + range.number(value) + " is out of range: " + range.text());
    return value;
}

int64_t whole(std::string_view text, const Range& range) {
    // strtoull needs a terminated string, which a string_view does not promise. Cutting the copy
    // bounds the work; the length test below still uses the full text.
    const std::string t(text.substr(0, kMaxText + 1));
    // The sign is taken off by hand because strtoull accepts a minus itself and wraps the result.
    const bool negative = !t.empty() && t[0] == '-';
    const char* digits = t.c_str() + (negative ? 1 : 0);
    const bool is_hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (is_hex) digits += 2;
    errno = 0;
    char* end = nullptr;
    // Unsigned parsing reaches the top of the 64-bit range; the sign is applied after.
    const unsigned long long magnitude = std::strtoull(digits, &end, is_hex ? 16 : 10);
    // The whole text, a NUL included: "5\0" + "0" is no number, not 5.
    const bool well_formed =
        std::isxdigit(static_cast<unsigned char>(*digits)) && end == t.c_str() + t.size() && text.size() <= kMaxText;
    // The isxdigit test stops an empty text, a leading space and a second sign, which strtoull
    // would otherwise skip or accept. The end test stops trailing characters, as in "12a".
    if (!well_formed)
        throw ValueError(std::string(range.name) + " " + quoted(text) + " is not a whole number (decimal or 0x hex)");
    // errno catches what exceeds 64 bits. A negative number may have a magnitude one larger, 2^63,
    // which is INT64_MIN.
    const bool fits = errno == 0 && (negative ? magnitude <= static_cast<unsigned long long>(INT64_MAX) + 1
                                              : magnitude <= static_cast<unsigned long long>(INT64_MAX));
    if (!fits) throw ValueError(std::string(range.name) + " " + t + " is out of range: " + range.text());
    // Negating while still unsigned avoids signed overflow for 2^63, which has no positive
    // int64_t.
    const int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    // The same test as check(), but the message repeats the text as typed. Load base 0x01008000
    // lies within the limits yet leaves 0x8000 over a multiple of 0x10000, so it is refused.
    if (v < range.low || v > range.high || v % range.multiple != 0)
        throw ValueError(std::string(range.name) + " " + t + " is out of range: " + range.text());
    return v;
}

uint16_t x87_control_word(std::string_view text) {
    std::string names;
    for (const X87Name& n : kX87Names) {
        // A name returns at once, so its word does not pass through the mask test below.
        if (text == n.name) return n.word;
        names += (names.empty() ? "" : ", ") + std::string(n.name);
    }
    int64_t word = 0;
    try {
        word = whole(text, kX87ControlWord);
    } catch (const ValueError&) {
        // Replaces whole()'s message, for bad syntax and for a number out of range alike, with one
        // that also lists the accepted names.
        throw ValueError(std::string(kX87ControlWord.name) + " " + quoted(text) + " is neither a 16-bit number nor one of " +
                         names);
    }
    // A decimal word is named in hex too: the six low bits are what counts.
    const bool decimal = !(text.size() > 1 && (text[1] == 'x' || text[1] == 'X'));
    // A set bit masks its exception, so all six must be set. 827 is 0x33B, whose low bits 0x3B
    // lack 0x04, and is refused; 0x37F passes.
    if ((word & 0x3F) != 0x3F)
        throw ValueError(std::string(kX87ControlWord.name) + " " + std::string(text) +
                         (decimal ? " (" + hex(static_cast<uint64_t>(word), 4) + ")" : "") +
                         " unmasks an exception: hosts call gauges with the six low bits set");
    return static_cast<uint16_t>(word);
}

Setting setting(uint32_t token, std::string_view value) {
    Setting s;
    s.token = token;
    const std::string what = "value " + quoted(value) + " of token " + std::to_string(token);
    if (value.size() > kMaxText) throw ValueError(what + " is longer than " + std::to_string(kMaxText) + " characters");
    if (layout::is_packed_word_token(token)) {
        s.is_word = true;
        // The frequency reading comes first, so a text that could be read both ways counts as a
        // frequency; whole() sees just what frequency_word turns down.
        if (const auto word = host_events::frequency_word(value)) {
            s.word = *word;
            return s;
        }
        try {
            s.word = static_cast<uint32_t>(whole(value, kPackedWord));
        } catch (const ValueError&) {
            throw ValueError(what +
                             " is neither a frequency such as 123.45 nor a packed word from 0 to 0xFFFFFFFF "
                             "such as 0x2345");
        }
        return s;
    }
    const std::string t(value);
    errno = 0;
    char* end = nullptr;
    s.value = std::strtod(t.c_str(), &end);
    // strtod skips leading spaces, hence the isspace test. Comparing end with the full size also
    // refuses an embedded NUL, where strtod stops early.
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])) || end != t.c_str() + t.size())
        throw ValueError(what + " is not a number");
    // Overflow sets ERANGE and gives an infinity, so 1e999 is refused. A typed inf leaves errno at
    // 0, and an underflow such as 1e-400 is finite, so both are kept.
    if (errno == ERANGE && std::isinf(s.value))
        throw ValueError(what +
                         " is too large for a 64-bit float (largest 1.7976931348623157e308; inf is an infinity)");
    return s;
}

Setting setting(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) throw ValueError("setting " + quoted(text) + " is not TOKEN=VALUE");
    // The split is at the first '=', and a second one stays in the value. The cast loses nothing,
    // as kToken ends at 0xFFFFFFFF.
    const auto token = static_cast<uint32_t>(whole(text.substr(0, eq), kToken));
    return setting(token, text.substr(eq + 1));
}

Setting setting(uint32_t token, double value) { return setting(token, shortest(value)); }

// Plain digits with no fraction or exponent are a form whole() can read, so 9029 can serve as
// packed word 0x2345.
Setting setting_of_integer(uint32_t token, int64_t value) { return setting(token, std::to_string(value)); }

void apply(Host& host, const Setting& s) {
    if (s.is_word)
        host.set_word(s.token, s.word);
    else
        host.set(s.token, s.value);
}

void apply(Host& host, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) apply(host, s);
}

// Chooses between word and float by the same token test as setting(), so the result can go
// straight to apply().
Setting current(const Host& host, uint32_t token) {
    if (layout::is_packed_word_token(token)) return {token, 0.0, true, host.get_word(token)};
    return {token, host.get(token), false, 0};
}

namespace {

// The one rule for what a gauge reads: each embedded record's token (element
// index n), then each standalone record's (n = -1), zero tokens left out.
template <typename Visit>
void visit_reads(Host& host, Visit visit) {
    int n = 0;
    for (const ElementState& e : host.elements()) {
        for (const auto& [record, token] : e.bound)
            if (token) visit(token, layout::kind_name(e.kind), n);
        // Counts elements that read nothing too, so the number is the element's position in
        // host.elements().
        ++n;
    }
    // The token is read from the module's memory at the time of the call, not remembered from when
    // the record was set up.
    for (const uint32_t record : host.standalone_records())
        if (const uint32_t token = host.cpu().read_u32(record + layout::kVarToken)) visit(token, "standalone", -1);
}

}  // namespace

// A vector with linear search keeps the order of first reading, which a sorted map would lose.
std::vector<TokenRead> token_readers(Host& host) {
    std::vector<std::pair<uint32_t, std::vector<std::string>>> found;
    visit_reads(host, [&](uint32_t token, std::string_view kind, int n) {
        const std::string reader = n < 0 ? "standalone record" : std::string(kind) + " #" + std::to_string(n);
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == token; });
        if (it == found.end()) it = found.insert(found.end(), {token, {}});
        // An element that binds a token twice is named once, and all standalone records reading it
        // share one entry.
        if (std::find(it->second.begin(), it->second.end(), reader) == it->second.end()) it->second.push_back(reader);
    });
    std::vector<TokenRead> read;
    for (const auto& [token, readers] : found) {
        std::string text;
        for (const std::string& r : readers) text += (text.empty() ? "" : ", ") + r;
        read.push_back({token, std::move(text)});
    }
    return read;
}

std::vector<uint32_t> tokens_read(Host& host) {
    std::vector<uint32_t> tokens;
    visit_reads(host, [&](uint32_t token, std::string_view, int) {
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
    });
    return tokens;
}

std::optional<std::string> unread_warning(const std::vector<std::pair<Host*, std::string_view>>& gauges,
                                          uint32_t token) {
    std::string files;
    for (const auto& [host, file] : gauges) {
        const auto read = tokens_read(*host);
        // One gauge that reads the token is enough to drop the warning for the whole group.
        if (std::find(read.begin(), read.end(), token) != read.end()) return std::nullopt;
        files += (files.empty() ? "" : " and ") + std::string(file);
    }
    // With no gauges the loop finds no reader either, but there is no file to name, so there is no
    // warning.
    if (gauges.empty()) return std::nullopt;
    return files + (gauges.size() == 1 ? " reads" : " read") + " no variable " + std::to_string(token) +
           ": the value is kept, but changes nothing " +
           (gauges.size() == 1 ? "this gauge shows" : "these gauges show");
}

std::optional<std::string> unread_warning(Host& host, uint32_t token, std::string_view file) {
    return unread_warning({{&host, file}}, token);
}

}  // namespace rig::values
