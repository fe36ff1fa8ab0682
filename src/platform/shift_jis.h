// Shift-JIS (code page 932) text: character boundaries, DOS path splitting, upper-casing, and
// conversion to and from the host's UTF-8.
//
// Some double-byte characters have '\' (0x5C) or an ASCII letter as their second byte (表 is
// 0x95 0x5C), so separators, dots and letters are found per character, never per byte.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace regen {

constexpr bool isShiftJisLeadByte(std::uint8_t byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

constexpr bool isShiftJisTrailByte(std::uint8_t byte) {
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
}

// Length in bytes of the character that starts at text[at]: 2 for a lead byte with a byte
// behind it, else 1.
inline std::size_t shiftJisCharLength(std::string_view text, std::size_t at) {
    return (isShiftJisLeadByte(static_cast<std::uint8_t>(text[at])) && at + 1 < text.size()) ? 2
                                                                                             : 1;
}

inline bool isDosSeparator(char c) {
    return c == '\\' || c == '/';
}

// Upper-cases ASCII a to z, leaving the second byte of every double-byte character alone.
void upperCaseDosText(std::string& text);

// Position of the last character of `text` (npos for an empty text).
std::size_t lastCharPosition(std::string_view text);

// A DOS path split into its parts; joined in order they give the path back.
struct DosPathParts {
    std::string drive;      // "A:" with the letter as typed, or empty
    std::string directory;  // up to and including the last separator, or empty
    std::string baseName;   // file name without extension
    std::string extension;  // from the last dot of the file name on, or empty
};

DosPathParts splitDosPath(std::string_view path);

// The part of a path after its last backslash or slash; the whole path when it has none.
std::string_view dosFileNamePart(std::string_view path);

// Converter between code page 932 and UTF-8. Holds two iconv descriptors for its lifetime.
struct TextCodec {
    iconv_t toUtf8 = reinterpret_cast<iconv_t>(-1);
    iconv_t fromUtf8 = reinterpret_cast<iconv_t>(-1);

    TextCodec();
    ~TextCodec();
    TextCodec(const TextCodec&) = delete;
    TextCodec& operator=(const TextCodec&) = delete;
};

bool textCodecReady(const TextCodec& codec);

// Converts Shift-JIS bytes to UTF-8; nothing when they are not valid code page 932.
std::optional<std::string> shiftJisToUtf8(TextCodec& codec, std::string_view text);

// Converts UTF-8 to Shift-JIS; nothing when a character has no code page 932 form.
std::optional<std::string> utf8ToShiftJis(TextCodec& codec, std::string_view text);

// Converts a DOS name for the host: its UTF-8 form, or its own bytes when it is not valid
// code page 932.
std::string dosNameToHost(TextCodec& codec, std::string_view name);

// Converts a host name for DOS: its Shift-JIS form, or its own bytes when it has none.
std::string hostNameToDos(TextCodec& codec, std::string_view name);

}  // namespace regen
