// The case table both hosts run (the Win32 host under Wine and the rig), and
// the pieces of the observation lines they print. Header-only and free of
// floating-point arithmetic, so that it builds for both sides and gives the
// same words whatever x87 state it runs under.
//
// Case table: plain text, `#` starts a comment, words separated by blanks.
//
//   case NAME MODULE            a new case: MODULE (file name) is loaded afresh
//   set TOKEN=VALUE ...         values for the host's variable store
//   query [RESULT]              what host_elements_query answers (default 0), then the routine
//   install [VALUE] | initialize | update | generate [VALUE] | draw | kill
//   frame                       install 0, initialize, update
//   init | deinit               the module's init and deinit routines from Linkage
//   entry REASON                the library entry, called again with REASON
//   callback ELEMENT VALUE      a string element's callback with VALUE as argument
//   click X Y [EVENT]           a click at gauge pixel (X, Y); EVENT defaults to 0x20000000
//   click-regions [EVENT]       a click at the centre of every clickable region, in list order
//   resources                   the bitmaps and the version resource as the loader sees them
//
// VALUE: a decimal or hex-float number, nan, inf, -inf, -0; `bits:` and 16 hex digits for
// the exact 8 bytes (a signalling NaN, say); for token 23 a 32-bit word (0x2345).
//
// Before the cases each host prints one line about its CPU ("cpu #0 probe: ..."): what FLD makes
// of a 64-bit float under the control word. x87 hardware loads it exactly whatever the precision
// control says; QEMU's emulated FPU rounds it under 24-bit precision. The modules load under their
// own control word, so they give the same answers on both; the line is information and is not
// compared (docs/real-loader.md).
//
// Observation line: "NAME #STEP VERB: TEXT". A line whose TEXT begins with "FAULT" is a
// broken rule (calling contract, text buffer, a crash, a callback step naming no string
// element with a callback); it is the last line of its case: the step that broke the
// rule prints neither its service calls nor the elements it updated nor the flags.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cases {

struct Step {
    int line = 0;
    std::string verb;
    std::vector<std::string> words;  // after the verb
    std::string text() const {
        std::string t = verb;
        for (const auto& w : words) t += " " + w;
        return t;
    }
};

struct Case {
    int line = 0;
    std::string name, module;
    std::vector<Step> steps;
};

inline constexpr uint32_t kDefaultClickEvent = 0x20000000;

inline std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) words.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

inline bool parse_u32(std::string_view s, uint32_t& out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

inline bool parse_i32(std::string_view s, int32_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The 8 bytes a variable holds, as the host stores them (little-endian).
// Decimal numbers go through std::from_chars, which rounds correctly by
// itself; the caller must run it under a 53-bit x87 precision all the same.
inline bool parse_value(uint32_t token, std::string_view s, uint64_t& bits) {
    if (token == 23) {
        uint32_t word;
        if (!parse_u32(s, word)) return false;
        bits = word;
        return true;
    }
    if (s.rfind("bits:", 0) == 0) {
        s.remove_prefix(5);
        if (s.size() != 16) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), bits, 16);
        return ec == std::errc() && p == s.data() + s.size();
    }
    const bool negative = !s.empty() && s[0] == '-';
    std::string_view body = negative ? s.substr(1) : s;
    uint64_t magnitude;
    if (body == "nan") {
        magnitude = 0x7FF8000000000000ull;
    } else if (body == "inf") {
        magnitude = 0x7FF0000000000000ull;
    } else {
        double d;
        auto fmt = std::chars_format::general;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
            body.remove_prefix(2);
            fmt = std::chars_format::hex;
        }
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d, fmt);
        if (ec != std::errc() || p != body.data() + body.size() || body.empty() || body[0] == '-') return false;
        std::memcpy(&magnitude, &d, 8);
    }
    bits = magnitude | (negative ? 0x8000000000000000ull : 0);
    return true;
}

inline std::string hex(uint64_t v, int digits = 0) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    std::string s(buf, p);
    if (static_cast<int>(s.size()) < digits) s.insert(0, digits - s.size(), '0');
    return "0x" + s;
}

// An f64 as its exact bits and, for people, its shortest round-trip form.
inline std::string f64(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    char buf[64];
    std::string readable;
    if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull)) {
        readable = (bits & 0x0008000000000000ull) ? "nan" : "snan";
    } else {
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
        readable.assign(buf, p);
    }
    return hex(bits, 16) + " (" + readable + ")";
}

// Text as printed: in quotes, with anything but printable ASCII escaped.
inline std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            const char* digits = "0123456789abcdef";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out + "\"";
}

// FNV-1a over bytes, for resources too large to print.
inline uint32_t fnv1a(const void* data, size_t n, uint32_t h = 2166136261u) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The version strings printed, where the module has them, in this order.
inline constexpr const char* kVersionKeys[] = {"CompanyName",    "FileDescription",  "FileVersion", "InternalName",
                                               "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};

// The probe's value: 1 + 2^-52, which 24-bit precision would round to 1.
inline constexpr uint64_t kProbeBits = 0x3FF0000000000001ull;
inline constexpr std::string_view kProbePrefix = "cpu #0 probe: ";
// Says nothing of the control word itself, so that runs under different ones read alike.
inline std::string probe_line(uint64_t loaded) {
    return std::string(kProbePrefix) + "FLD of " + hex(kProbeBits, 16) + " under the case control word loads " +
           hex(loaded, 16) + (loaded == kProbeBits ? " (exact)" : " (rounded)");
}

inline const char* const kVerbs[] = {"set",      "query", "install",       "initialize", "update", "generate",
                                     "draw",     "kill",  "frame",         "init",       "deinit", "entry",
                                     "callback", "click", "click-regions", "resources"};

// Reads a case table. On a bad line returns false with `error` naming the line.
inline bool parse(std::string_view text, std::vector<Case>& out, std::string& error) {
    int line_no = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto words = split(line);
        if (words.empty()) continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        };
        if (words[0] == "case") {
            if (words.size() != 3) return fail("case needs a name and a module");
            for (const Case& c : out)
                if (c.name == words[1]) return fail("case " + words[1] + " appears twice");
            out.push_back({line_no, words[1], words[2], {}});
            continue;
        }
        if (out.empty()) return fail("a step before the first case");
        bool known = false;
        for (const char* v : kVerbs) known = known || words[0] == v;
        if (!known) return fail("unknown step '" + words[0] + "'");
        Step step{line_no, words[0], std::vector<std::string>(words.begin() + 1, words.end())};
        const auto& w = step.words;
        uint32_t u;
        int32_t i;
        uint64_t bits;
        if (step.verb == "set") {
            if (w.empty()) return fail("set needs TOKEN=VALUE");
            for (const auto& pair : w) {
                const size_t eq = pair.find('=');
                if (eq == std::string::npos || !parse_u32(pair.substr(0, eq), u) ||
                    !parse_value(u, std::string_view(pair).substr(eq + 1), bits))
                    return fail("bad variable '" + pair + "'");
            }
        } else if (step.verb == "query" || step.verb == "install" || step.verb == "generate") {
            if (w.size() > 1 || (w.size() == 1 && !parse_u32(w[0], u))) return fail(step.verb + " takes one word");
        } else if (step.verb == "entry") {
            if (w.size() != 1 || !parse_u32(w[0], u)) return fail("entry takes the reason code");
        } else if (step.verb == "callback") {
            if (w.size() != 2 || !parse_u32(w[0], u) || !parse_value(0, w[1], bits))
                return fail("callback takes an element number and a value");
        } else if (step.verb == "click") {
            if (w.size() < 2 || w.size() > 3 || !parse_i32(w[0], i) || !parse_i32(w[1], i) ||
                (w.size() == 3 && !parse_u32(w[2], u)))
                return fail("click takes X Y [EVENT]");
        } else if (step.verb == "click-regions") {
            if (w.size() > 1 || (w.size() == 1 && !parse_u32(w[0], u))) return fail("click-regions takes [EVENT]");
        } else if (!w.empty()) {
            return fail(step.verb + " takes nothing");
        }
        out.back().steps.push_back(std::move(step));
    }
    return true;
}

}  // namespace cases
