/*
 * Expands a format string in one pass, drawing an argument from next_arg only when a conversion
 * needs one, so the caller must hand them out in format order. Each conversion builds a sign or
 * prefix and a body apart from each other; precision then pads the body and width pads the whole
 * field. %s turns its argument into text through read_string.
 */
#include "host/wsprintf.hpp"

#include <cctype>

namespace rig {

std::string format_wsprintf(const std::string& format, const std::function<uint32_t()>& next_arg,
                            const std::function<std::string(uint32_t)>& read_string) {
    std::string out;
    // The length is tested between items only, so one long field can pass the limit; the resize
    // after the loop cuts it to 1023.
    for (size_t i = 0; i < format.size() && out.size() < kWsprintfLimit - 1; ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i >= format.size()) break;
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (;; ++i) {
            if (i >= format.size()) return out;
            const char f = format[i];
            if (f == '-')
                left = true;
            else if (f == '0')
                zero = true;
            else if (f == '+')
                plus = true;
            else if (f == ' ')
                space = true;
            else if (f == '#')
                alt = true;
            else
                break;
        }
        size_t width = 0, precision = 0;
        bool has_precision = false;
        // Clamping at each digit keeps a long run of digits from overflowing: 99999 goes 9, 99,
        // 999, 1024, 1024.
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
            width = std::min<size_t>(width * 10 + (format[i++] - '0'), kWsprintfLimit);
        if (i < format.size() && format[i] == '.') {
            has_precision = true;
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
                precision = std::min<size_t>(precision * 10 + (format[i++] - '0'), kWsprintfLimit);
        }
        while (i < format.size() && (format[i] == 'l' || format[i] == 'h')) ++i;
        if (i >= format.size()) break;
        const char conv = format[i];
        std::string body, sign;
        bool numeric = true;
        switch (conv) {
            case 'd':
            case 'i': {
                const int32_t v = static_cast<int32_t>(next_arg());
                // Widened to 64 bits because -2147483648 has no positive counterpart in 32.
                const int64_t wide = v;
                if (wide < 0)
                    sign = "-";
                else if (plus)
                    sign = "+";
                else if (space)
                    sign = " ";
                body = std::to_string(wide < 0 ? -wide : wide);
                break;
            }
            case 'u': body = std::to_string(next_arg()); break;
            case 'x':
            case 'X': {
                const uint32_t v = next_arg();
                static const char* lower = "0123456789abcdef";
                static const char* upper = "0123456789ABCDEF";
                const char* digits = conv == 'x' ? lower : upper;
                uint32_t n = v;
                // The lowest digit comes first and each next one goes in front; the body runs once
                // even for 0, giving "0".
                do {
                    body.insert(body.begin(), digits[n & 15]);
                    n >>= 4;
                } while (n);
                // Kept in sign so that zero padding lands behind the prefix: "%#06x" of 31 gives
                // "0x001f".
                if (alt && v) sign = conv == 'x' ? "0x" : "0X";
                break;
            }
            case 'c':
                numeric = false;
                body = std::string(1, static_cast<char>(next_arg() & 0xFF));
                break;
            case 's':
                numeric = false;
                body = read_string(next_arg());
                if (has_precision && body.size() > precision) body.resize(precision);
                break;
            // Takes no argument and skips the padding below.
            case '%': out += '%'; continue;
            default:  // unknown conversion: copied as it stands
                out += conv;
                continue;
        }
        // Pads the digits before the sign is joined, so "%.3d" of -7 gives "-007".
        if (numeric && has_precision && body.size() < precision) body.insert(0, precision - body.size(), '0');
        std::string field = sign + body;
        if (field.size() < width) {
            const size_t pad = width - field.size();
            if (left)
                field.append(pad, ' ');
            else if (zero && numeric && !has_precision)
                field.insert(sign.size(), pad, '0');
            else
                field.insert(0, pad, ' ');
        }
        out += field;
    }
    if (out.size() > kWsprintfLimit - 1) out.resize(kWsprintfLimit - 1);
    return out;
}

}  // namespace rig
