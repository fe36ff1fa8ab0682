// Shift-JIS text helpers and the code page 932 converter.
#include "platform/shift_jis.h"

#include <cerrno>

namespace regen {

// Walks Shift-JIS text character by character to change case, find the last character and split
// DOS paths, and converts whole strings between code page 932 and UTF-8. The walks step by
// shiftJisCharLength and compare only one-byte characters with letters, dots or separators, so a
// text has to start on a character boundary. Conversions run through convert with one of the
// codec's two descriptors, while ASCII text is copied as it is; the two name functions fall back
// on the input bytes when a conversion gives nothing.
void upperCaseDosText(std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = shiftJisCharLength(text, at);
        if (length == 1 && text[at] >= 'a' && text[at] <= 'z') {
            text[at] = static_cast<char>(text[at] - 'a' + 'A');
        }
        at += length;
    }
}

// Scans from the front because a byte alone does not tell whether it is a character or the second
// half of one: for 0x41 0x95 0x5C the result is 1, not 2.
std::size_t lastCharPosition(std::string_view text) {
    std::size_t last = std::string_view::npos;
    for (std::size_t at = 0; at < text.size(); at += shiftJisCharLength(text, at)) {
        last = at;
    }
    return last;
}

DosPathParts splitDosPath(std::string_view path) {
    DosPathParts parts;
    std::size_t start = 0;
    // A lead byte in front of ':' would be counted with it as one two-byte character, so that pair
    // is not taken for a drive.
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
            // A dot seen so far belongs to a directory name: "A:\D.X\F" gives "A:", "\D.X\", "F"
            // and no extension.
            lastDot = std::string_view::npos;
        } else if (length == 1 && path[at] == '.') {
            lastDot = at;
        }
        at += length;
    }
    parts.directory = std::string(path.substr(start, directoryEnd - start));
    // Only the last dot splits the name: "A.B.C" gives "A.B" and ".C", and ".C" alone gives an
    // empty base name.
    std::size_t nameEnd = lastDot == std::string_view::npos ? path.size() : lastDot;
    parts.baseName = std::string(path.substr(directoryEnd, nameEnd - directoryEnd));
    if (lastDot != std::string_view::npos) {
        parts.extension = std::string(path.substr(lastDot));
    }
    return parts;
}

// The result is a view into the caller's path, empty when the path ends in a separator. A drive is
// not split off: "A:F" comes back whole.
std::string_view dosFileNamePart(std::string_view path) {
    std::size_t nameStart = 0;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t length = shiftJisCharLength(path, at);
        if (length == 1 && isDosSeparator(path[at])) {
            nameStart = at + 1;
        }
        at += length;
    }
    return path.substr(nameStart);
}

TextCodec::TextCodec()
    : toUtf8(iconv_open("UTF-8", "CP932")), fromUtf8(iconv_open("CP932", "UTF-8")) {}

TextCodec::~TextCodec() {
    // Either open can fail without the other, so each descriptor is checked on its own.
    if (toUtf8 != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(toUtf8);
    }
    if (fromUtf8 != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(fromUtf8);
    }
}

bool textCodecReady(const TextCodec& codec) {
    return codec.toUtf8 != reinterpret_cast<iconv_t>(-1) &&
           codec.fromUtf8 != reinterpret_cast<iconv_t>(-1);
}

namespace {

std::optional<std::string> convert(iconv_t descriptor, std::string_view text) {
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    // Puts the descriptor, which is reused for every call, back in its initial state.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    // A first guess, not a bound: 20 half-width katakana bytes get 56 bytes but need 60 in UTF-8,
    // so the loop doubles the buffer to 112.
    std::string out(text.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    std::size_t produced = 0;
    while (inLeft > 0) {
        // Computed anew each round, since resize may move the buffer.
        char* outPos = out.data() + produced;
        std::size_t outLeft = out.size() - produced;
        std::size_t result = iconv(descriptor, &in, &inLeft, &outPos, &outLeft);
        produced = out.size() - outLeft;
        if (result != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno != E2BIG) {
            return std::nullopt;  // EILSEQ or EINVAL: not a valid text in the source encoding
        }
        out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
}

// ASCII is the same in both encodings (code page 932 keeps 0x5C and 0x7E as ASCII), and it is
// most of what passes here: it needs no converter.
bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> shiftJisToUtf8(TextCodec& codec, std::string_view text) {
    // Without a descriptor even ASCII goes to convert, which then returns nothing.
    if (isAscii(text) && codec.toUtf8 != reinterpret_cast<iconv_t>(-1)) {
        return std::string(text);
    }
    return convert(codec.toUtf8, text);
}

std::optional<std::string> utf8ToShiftJis(TextCodec& codec, std::string_view text) {
    if (isAscii(text) && codec.fromUtf8 != reinterpret_cast<iconv_t>(-1)) {
        return std::string(text);
    }
    return convert(codec.fromUtf8, text);
}

std::string dosNameToHost(TextCodec& codec, std::string_view name) {
    auto converted = shiftJisToUtf8(codec, name);
    return converted ? *converted : std::string(name);
}

std::string hostNameToDos(TextCodec& codec, std::string_view name) {
    auto converted = utf8ToShiftJis(codec, name);
    return converted ? *converted : std::string(name);
}

}  // namespace regen
