// DOS text rules.
#include "format/dos_text.h"

#include <cctype>

namespace regen {

// Finds letters, separators, dots and control bytes in DOS text, and splits and compares names
// with them. The walks step by shiftJisCharLength and act only on one-byte characters, so the
// second half of a double-byte character is not taken for one of these. isDosDeviceName relies on
// upperCaseDosText for its case folding. Nothing here keeps state between calls.
void upperCaseDosText(std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = shiftJisCharLength(text, at);
        if (length == 1 && text[at] >= 'a' && text[at] <= 'z') {
            text[at] = static_cast<char>(text[at] - 'a' + 'A');
        }
        at += length;
    }
}

std::size_t lastCharPosition(std::string_view text) {
    std::size_t last = std::string_view::npos;
    // The walk has to start at the front, since a byte alone does not tell whether it is a second
    // half: for 0x95 0x5C the answer is 0, not 1.
    for (std::size_t at = 0; at < text.size(); at += shiftJisCharLength(text, at)) {
        last = at;
    }
    return last;
}

DosPathParts splitDosPath(std::string_view path) {
    DosPathParts parts;
    std::size_t start = 0;
    // A lead byte before ':' forms one character with it, so it is no drive letter.
    if (path.size() >= 2 && path[1] == ':' &&
        !isShiftJisLeadByte(static_cast<std::uint8_t>(path[0]))) {
        parts.drive = std::string(path.substr(0, 2));
        start = 2;
    }
    // One pass, per character: the end of the directory and the last dot behind it.
    std::size_t directoryEnd = start;
    std::size_t lastDot = std::string_view::npos;
    for (std::size_t at = start; at < path.size();) {
        std::size_t length = shiftJisCharLength(path, at);
        if (length == 1 && isDosSeparator(path[at])) {
            directoryEnd = at + 1;
            // A dot before a separator belongs to a directory: "A:B.C\D" has the directory "B.C\",
            // the name "D" and no extension.
            lastDot = std::string_view::npos;
        } else if (length == 1 && path[at] == '.') {
            lastDot = at;
        }
        at += length;
    }
    parts.directory = std::string(path.substr(start, directoryEnd - start));
    // Only the last dot cuts: "C.D.E" gives "C.D" and ".E", while ".TXT" gives an empty name and
    // the extension ".TXT".
    std::size_t nameEnd = lastDot == std::string_view::npos ? path.size() : lastDot;
    parts.baseName = std::string(path.substr(directoryEnd, nameEnd - directoryEnd));
    if (lastDot != std::string_view::npos) {
        parts.extension = std::string(path.substr(lastDot));
    }
    return parts;
}

std::string_view dosFileNamePart(std::string_view path) {
    std::size_t nameStart = 0;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t length = shiftJisCharLength(path, at);
        if (length == 1 && isDosSeparator(path[at])) {
            nameStart = at + 1;
        }
        at += length;
    }
    // A path that ends in a separator gives an empty view. The result points into the caller's
    // text and must not outlive it.
    return path.substr(nameStart);
}

std::string visibleControlBytes(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = shiftJisCharLength(text, at);
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (length == 1 && (byte < 0x20 || byte == 0x7F)) {
            shown += '^';
            // 0x1B becomes "^[" (0x1B + 0x40 = 0x5B); 0x7F lies outside that scheme and gets '?'.
            // A '^' already in the text stays as it is, so the result cannot be turned back.
            shown += byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
        } else {
            shown += text.substr(at, length);
        }
        at += length;
    }
    return shown;
}

bool sameLettersFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t at = 0; at < a.size(); ++at) {
        // std::tolower is undefined for negative values other than EOF, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[at])) !=
            std::tolower(static_cast<unsigned char>(b[at]))) {
            return false;
        }
    }
    return true;
}

bool isDosDeviceName(std::string_view component) {
    // Cuts at the first dot, so "NUL.TAR.GZ" is tested as NUL; without a dot, npos takes the whole
    // component.
    std::string base(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();  // DOS pads the name part of 8.3 with spaces: "CON .TXT" is CON
    }
    upperCaseDosText(base);
    if (base == "NUL" || base == "CON" || base == "AUX" || base == "PRN" || base == "CLOCK$") {
        return true;
    }
    // The exact length keeps "COM10" out, and the digit range "COM0".
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace regen
