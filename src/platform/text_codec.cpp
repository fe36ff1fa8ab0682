// The code page 932 converter, over iconv.
#include "platform/text_codec.h"

#include <cerrno>

namespace regen {

// Opens one iconv descriptor per direction, keeps both for the codec's lifetime and converts whole
// strings with them. Non-ASCII text passes through convert, which gives either the complete result
// or nothing; the name functions turn nothing into the unchanged input bytes. The descriptors
// carry conversion state, so two threads must not convert in the same direction with one codec at
// once.
TextCodec::TextCodec()
    : toUtf8(iconv_open("UTF-8", "CP932")), fromUtf8(iconv_open("CP932", "UTF-8")) {}

TextCodec::~TextCodec() {
    if (toUtf8 != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(toUtf8);
    }
    if (fromUtf8 != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(fromUtf8);
    }
}

// Needs both directions; a codec with just one open descriptor still converts that way but counts
// as not ready.
bool textCodecReady(const TextCodec& codec) {
    return codec.toUtf8 != reinterpret_cast<iconv_t>(-1) &&
           codec.fromUtf8 != reinterpret_cast<iconv_t>(-1);
}

namespace {

std::optional<std::string> convert(iconv_t descriptor, std::string_view text) {
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    std::string out(text.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    std::size_t produced = 0;
    // Empty text skips the loop and gives an empty string, which is a success, unlike nullopt.
    while (inLeft > 0) {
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
        // After E2BIG, iconv has moved in and inLeft past what it converted, so the next round
        // continues behind the produced bytes.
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

// Never fails, so the caller cannot tell a converted name from one passed on as it was.
std::string dosNameToHost(TextCodec& codec, std::string_view name) {
    auto converted = shiftJisToUtf8(codec, name);
    return converted ? *converted : std::string(name);
}

std::string hostNameToDos(TextCodec& codec, std::string_view name) {
    auto converted = utf8ToShiftJis(codec, name);
    return converted ? *converted : std::string(name);
}

}  // namespace regen
