// Code page 932 conversion by table lookup: runs of ASCII are copied as they are, every other
// character is one lookup each way.
#include "format/code_page_932.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format/dos_text.h"

namespace regen {

namespace {

// A character from U+0080 on and its code: a single byte, or lead byte * 256 + trail byte.
struct CharacterCode {
    std::uint16_t character;
    std::uint16_t code;
};

#include "format/code_page_932_table.inc"

// Where the run of ASCII bytes that starts at `at` ends.
std::size_t asciiRunEnd(std::string_view text, std::size_t at) {
    while (at < text.size() && static_cast<std::uint8_t>(text[at]) < 0x80) {
        ++at;
    }
    return at;
}

// The text converted: its runs of ASCII as they are (both encodings keep ASCII, 0x5C and 0x7E
// included), every other character by convertCharacter(text, at, out), which writes its form at
// `out`, moves `out` past it and gives the number of bytes it took, 0 when the character has no
// form. `growth` bounds the output: it is at most `growth` times as long as the text.
template <typename ConvertCharacter>
std::optional<std::string> convertBeyondAscii(std::string_view text, std::size_t growth,
                                              ConvertCharacter convertCharacter) {
    std::size_t at = asciiRunEnd(text, 0);
    if (at == text.size()) {
        return std::string(text);
    }
    std::string converted;
    if (text.size() > converted.max_size() / growth) {
        return std::nullopt;  // its bound cannot be counted, so it could not be held converted
    }
    converted.resize(text.size() * growth);
    char* out = std::copy_n(text.data(), at, converted.data());
    while (at < text.size()) {
        const std::size_t taken = convertCharacter(text, at, out);
        if (taken == 0) {
            return std::nullopt;
        }
        at += taken;
        const std::size_t runEnd = asciiRunEnd(text, at);
        out = std::copy(text.data() + at, text.data() + runEnd, out);
        at = runEnd;
    }
    converted.resize(static_cast<std::size_t>(out - converted.data()));
    return converted;
}

// The row of a lead byte in kDoubleByteCharacters.
std::size_t leadRow(std::uint8_t lead) {
    return lead <= 0x9F ? lead - 0x81u : lead - 0xE0u + (0x9Fu - 0x81u + 1);
}

// The column of a trail byte in a row of kDoubleByteCharacters (0x7F is none).
std::size_t trailColumn(std::uint8_t trail) {
    return trail <= 0x7E ? trail - 0x40u : trail - 0x41u;
}

// Writes the UTF-8 form of a character from U+0080 to U+FFFF.
void writeUtf8(char*& out, char32_t character) {
    if (character < 0x800) {
        *out++ = static_cast<char>(0xC0 | (character >> 6));
    } else {
        *out++ = static_cast<char>(0xE0 | (character >> 12));
        *out++ = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | (character & 0x3F));
}

// Writes the UTF-8 form of the code that starts at text[at] (not ASCII); gives the code's
// length, 0 when it is no code. A code of one or two bytes becomes three bytes at most.
std::size_t convertCode(std::string_view text, std::size_t at, char*& out) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (!isShiftJisLeadByte(byte)) {
        const char32_t character = kSingleByteCharacters[byte - 0x80];
        if (character == 0) {
            return 0;
        }
        writeUtf8(out, character);
        return 1;
    }
    if (at + 1 == text.size()) {
        return 0;
    }
    const auto trail = static_cast<std::uint8_t>(text[at + 1]);
    if (!isShiftJisTrailByte(trail)) {
        return 0;
    }
    const char32_t character = kDoubleByteCharacters[leadRow(byte)][trailColumn(trail)];
    if (character == 0) {
        return 0;
    }
    writeUtf8(out, character);
    return 2;
}

// The length of the UTF-8 form that a byte begins; 0 for a byte that begins none.
std::size_t utf8FormLength(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// The smallest scalar value whose form takes a length of bytes.
constexpr char32_t kSmallestOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};

// A scalar value and the length of its UTF-8 form.
struct Scalar {
    char32_t value;
    std::size_t length;
};

// The scalar value whose UTF-8 form starts at text[at]; length 0 when the bytes there are
// malformed. A scalar value has one form, its shortest, so surrogates, overlong forms and
// values beyond U+10FFFF are malformed.
Scalar scalarAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    const std::size_t length = utf8FormLength(lead);
    if (length == 0 || text.size() - at < length) {
        return {0, 0};
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<std::uint8_t>(text[at + next]);
        if ((byte & 0xC0) != 0x80) {
            return {0, 0};
        }
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < kSmallestOfLength[length] || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return {0, 0};
    }
    return {value, length};
}

// The reverse of kCharacterCodes for direct lookup, built from it at compile time: a row of
// 256 codes (0 for none) for every block of 256 characters that holds one with a code, and the
// row of each block by the characters' high byte (0 for a block without one: row 0 is empty).
constexpr std::size_t kCodeRowCount = [] {
    std::size_t rows = 1;
    for (std::size_t at = 0; at < std::size(kCharacterCodes); ++at) {
        if (at == 0 ||
            kCharacterCodes[at].character >> 8 != kCharacterCodes[at - 1].character >> 8) {
            ++rows;
        }
    }
    return rows;
}();

static_assert(kCodeRowCount <= 256, "a row number must fit a byte");

struct CodeRows {
    std::array<std::uint8_t, 256> rowOfBlock;
    std::array<std::array<std::uint16_t, 256>, kCodeRowCount> codes;
};

constexpr CodeRows kCodeRows = [] {
    CodeRows rows{};
    std::size_t used = 1;
    for (const CharacterCode& entry : kCharacterCodes) {
        const std::size_t block = entry.character >> 8;
        if (rows.rowOfBlock[block] == 0) {
            rows.rowOfBlock[block] = static_cast<std::uint8_t>(used++);
        }
        rows.codes[rows.rowOfBlock[block]][entry.character & 0xFF] = entry.code;
    }
    return rows;
}();

// The code of a character from U+0080 on, 0 when it has none.
std::uint16_t codeOf(char32_t character) {
    if (character > 0xFFFF) {
        return 0;
    }
    return kCodeRows.codes[kCodeRows.rowOfBlock[character >> 8]][character & 0xFF];
}

// Writes the code of the character whose UTF-8 form starts at text[at] (not ASCII); gives the
// form's length, 0 when it is malformed or the character has no code. The form takes two
// bytes or more, its code two bytes or fewer.
std::size_t convertCharacter(std::string_view text, std::size_t at, char*& out) {
    const Scalar scalar = scalarAt(text, at);
    if (scalar.length == 0) {
        return 0;
    }
    if (scalar.value >= kDroppedFirst && scalar.value <= kDroppedLast) {
        return scalar.length;  // left out, as glibc leaves it out
    }
    const std::uint16_t code = codeOf(scalar.value);
    if (code == 0) {
        return 0;
    }
    if (code > 0xFF) {
        *out++ = static_cast<char>(code >> 8);
    }
    *out++ = static_cast<char>(code & 0xFF);
    return scalar.length;
}

}  // namespace

std::optional<std::string> codePage932ToUtf8(std::string_view codePage932) {
    return convertBeyondAscii(codePage932, 3,
                              [](std::string_view text, std::size_t at, char*& out) {
                                  return convertCode(text, at, out);
                              });
}

std::optional<std::string> utf8ToCodePage932(std::string_view utf8) {
    return convertBeyondAscii(utf8, 1, [](std::string_view text, std::size_t at, char*& out) {
        return convertCharacter(text, at, out);
    });
}

}  // namespace regen
