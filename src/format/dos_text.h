// DOS text: Shift-JIS (code page 932) character boundaries, DOS path splitting and
// upper-casing.
//
// Some double-byte characters have '\' (0x5C) or an ASCII letter as their second byte (表 is
// 0x95 0x5C), so separators, dots and letters are found per character, never per byte.
#pragma once

#include <cstddef>
#include <cstdint>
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

// DOS text with every control byte (0x00 to 0x1F and 0x7F, never the second byte of a
// double-byte character) shown as ^X, so that a name from a package cannot drive a terminal
// or forge a line.
std::string visibleControlBytes(std::string_view text);

// True when `a` and `b` are the same but for the letter case of ASCII letters, as DOS and the
// FAT file system compare names.
bool sameLettersFolded(std::string_view a, std::string_view b);

// True for a DOS device name (NUL, CON, AUX, PRN, CLOCK$, COM1 to COM9, LPT1 to LPT9), with or
// without an extension, spaces before it and in any letter case: DOS opens the device, never a
// file, by it.
bool isDosDeviceName(std::string_view component);

// The components of a path (without its drive), cut per character at both separators; empty
// components are left out.
template <typename Visit>
void forEachDosComponent(std::string_view path, Visit&& visit) {
    std::size_t start = 0;
    for (std::size_t at = 0; at <= path.size();) {
        bool end = at == path.size();
        std::size_t length = end ? 1 : shiftJisCharLength(path, at);
        if (end || (length == 1 && isDosSeparator(path[at]))) {
            if (at > start) {
                visit(path.substr(start, at - start));
            }
            start = at + 1;
        }
        at += length;
    }
}

}  // namespace regen
