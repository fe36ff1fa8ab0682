// Visible text: a byte-wise walk over UTF-8, every sequence checked before it is passed on.
#include "format/visible_text.h"

#include <cstdint>
#include <cstdio>

namespace regen {

namespace {

// False at or past the end of the text, so a sequence that the end cuts short fails this test
// without a read beyond it.
bool isContinuation(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate, nothing
// beyond U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2; they fall
    // through to the 0 below, as stray continuation bytes and F5 to FF do.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte under A0 would be overlong, after ED one above 9F a surrogate.
        secondLow = lead == 0xE0 ? 0xA0 : 0x80;
        secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        secondLow = lead == 0xF0 ? 0x90 : 0x80;
        secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + 1 >= text.size()) {
        return 0;
    }
    const auto second = static_cast<std::uint8_t>(text[at + 1]);
    if (second < secondLow || second > secondHigh) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (!isContinuation(text, at + k)) {
            return 0;
        }
    }
    return length;
}

void appendHex(std::string& out, const char* form, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

}  // namespace

std::string visibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (byte < 0x20 || byte == 0x7F) {
            out += '^';
            // Adding 0x40 turns 0x0D into 'M', which gives ^M; DEL needs its own case, since the
            // sum 0xBF is not ASCII.
            out += byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
            ++at;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++at;
        } else if (const std::size_t length = sequenceLength(text, at); length == 0) {
            appendHex(out, "\\x%02X", byte);
            // One byte only is passed over, so E3 41 gives \xE3 and then a plain A.
            ++at;
        } else if (byte == 0xC2 && static_cast<std::uint8_t>(text[at + 1]) < 0xA0) {
            // U+0080 to U+009F are coded as C2 and the code itself: C2 85 is U+0085.
            appendHex(out, "\\u%04X", static_cast<std::uint8_t>(text[at + 1]));
            at += 2;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace regen
