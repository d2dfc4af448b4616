// The values a user hands the rig, parsed, limited and described once: the
// command line, scripts and the live panel all read settings (TOKEN=VALUE)
// and whole numbers (click coordinates, event masks, scales, ...) here, so a
// value means the same and is refused with the same words everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rig {
class Host;
}

namespace rig::values {

// A value the rig refuses; the message names the value, what it is for and what would do.
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A whole number and the range it must lie in. Text is decimal or 0x hex.
struct Range {
    std::string_view name;  // what the number is, in messages: "click coordinate"
    int64_t low, high;
    int64_t multiple = 1;                 // the number must be a multiple of this
    bool hex = false;                     // described in hex: bit sets, words, addresses
    std::string text() const;             // "-32768 to 32767", "0 to 0xFFFFFFFF"
    std::string number(int64_t v) const;  // a number of this range as messages write it
};

// One range for each kind of number, used by every command, script line and panel request.
inline constexpr Range kClickCoordinate{"click coordinate", -32768, 32767};  // a signed 16-bit screen coordinate
inline constexpr Range kEventMask{"event mask", 0, 0xFFFFFFFF, 1, true};
inline constexpr Range kSelectionCode{"selection code", 0, 0xFFFFFFFF, 1, true};
inline constexpr Range kToken{"token", 0, 0xFFFFFFFF};
inline constexpr Range kPackedWord{"packed word", 0, 0xFFFFFFFF, 1, true};
inline constexpr Range kScale{"scale", 1, 16};  // pixels per gauge pixel
// A panel configuration's X, Y, WIDTH and HEIGHT, in panel units (its window's background pixels).
inline constexpr Range kPanelCoordinate{"panel coordinate", -32768, 32767};
inline constexpr Range kPort{"port", 0, 65535};
inline constexpr Range kCalls{"calls", 1, INT64_MAX};
inline constexpr Range kSeed{"seed", 0, INT64_MAX};
inline constexpr Range kJobs{"jobs", 1, 1024};                  // runs side by side (the fuzzer)
inline constexpr Range kFrameCount{"frame count", 1, 1000000};  // a script's update COUNT, ramp FRAMES
// Load bases the rig can honour: 64 KiB steps between its own stack (below
// 0x01000000) and its own code (from 0x7FF00000). The host's memory for the
// module moves out of the image's way; an image too large to end below
// 0x7FF00000 at its base is refused when it loads.
inline constexpr Range kBase{"load base", 0x01000000, 0x7FEF0000, 0x10000, true};

// Parses `text` as a whole number within `range`; throws ValueError.
int64_t whole(std::string_view text, const Range& range);
// Checks a number already parsed (a JSON number); throws ValueError.
int64_t check(int64_t value, const Range& range);

// A variable's value: a 64-bit float, or for a token that holds a packed
// decimal word (23) the 32-bit word.
struct Setting {
    uint32_t token = 0;
    double value = 0.0;
    bool is_word = false;
    uint32_t word = 0;
};

// "TOKEN=VALUE". VALUE is a number (nan, inf, -0 and hex floats too); a
// number too large for a 64-bit float is refused rather than made infinite.
// For token 23, a frequency as the gauge shows it (123.45) or its packed
// word, decimal or 0x hex (0x2345). Throws ValueError.
Setting setting(std::string_view text);
Setting setting(uint32_t token, std::string_view value);
// A value given as a number (a JSON number): read as its shortest text, so it
// means what the same text means in a setting.
Setting setting(uint32_t token, double value);
Setting setting_of_integer(uint32_t token, int64_t value);

void apply(Host& host, const Setting& s);
void apply(Host& host, const std::vector<Setting>& settings);
// The token's value as the host holds it now: what carries it to another gauge's host.
Setting current(const Host& host, uint32_t token);

// The tokens the gauge has read so far: those of its embedded variable
// records and of the standalone records its routines handed to host_var_init.
// One rule for the unread-token warning and the live panel's variable list.
std::vector<uint32_t> tokens_read(Host& host);
// The same tokens, in the same order, each with what reads it: "needle #0",
// "string #2", "standalone record" (several joined by ", ").
struct TokenRead {
    uint32_t token;
    std::string read_by;
};
std::vector<TokenRead> token_readers(Host& host);
// A setting of a token the gauge reads nowhere is kept (the simulator has
// the variable) but changes nothing the gauge shows: the warning that says so,
// or nullopt when the gauge reads the token. `file` names the module.
std::optional<std::string> unread_warning(Host& host, uint32_t token, std::string_view file);
// The same for several gauges loaded side by side, each with its file: nullopt when any of them reads the token.
std::optional<std::string> unread_warning(const std::vector<std::pair<Host*, std::string_view>>& gauges,
                                          uint32_t token);

}  // namespace rig::values
