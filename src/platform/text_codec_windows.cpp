// The code page 932 converter over Windows' own tables: Shift-JIS to UTF-16 and on to UTF-8,
// whatever the system's code page is.
#include <windows.h>

#include <cstdint>

#include "format/dos_text.h"
#include "platform/text_codec.h"
#include "platform/windows_host.h"

namespace regen {

namespace {

constexpr UINT kCodePage932 = 932;

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Bytes that Windows' table gives a character of the private use area or a C1 control for,
// though they begin none in code page 932: 0x80, 0xA0 and 0xFD to 0xFF standing alone.
bool holdsStrayByte(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (isShiftJisLeadByte(byte) && at + 1 < text.size()) {
            ++at;
        } else if (byte == 0x80 || byte == 0xA0 || byte >= 0xFD) {
            return true;
        }
    }
    return false;
}

// Strict both ways, as the converter of the POSIX hosts is: bytes that are no code page 932
// text, and characters without a form in it (which Windows would replace by a near one or
// '?'), give nothing.
std::optional<std::wstring> shiftJisToWide(std::string_view text) {
    if (text.empty()) {
        return std::wstring();
    }
    if (holdsStrayByte(text)) {
        return std::nullopt;
    }
    const int size = static_cast<int>(text.size());
    int length =
        ::MultiByteToWideChar(kCodePage932, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(kCodePage932, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                          length);
    return wide;
}

std::optional<std::wstring> utf8ToWide(std::string_view text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::optional<std::string> wideToShiftJis(const std::wstring& wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(wide.size());
    BOOL lossy = FALSE;
    int length = ::WideCharToMultiByte(kCodePage932, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                       nullptr, 0, nullptr, &lossy);
    if (length <= 0 || lossy) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(kCodePage932, WC_NO_BEST_FIT_CHARS, wide.data(), size, text.data(),
                          length, nullptr, &lossy);
    if (lossy) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

TextCodec::TextCodec() : ready(::IsValidCodePage(kCodePage932) != FALSE) {}

TextCodec::~TextCodec() = default;

bool textCodecReady(const TextCodec& codec) {
    return codec.ready;
}

std::optional<std::string> shiftJisToUtf8(TextCodec& codec, std::string_view text) {
    if (!codec.ready) {
        return std::nullopt;
    }
    if (isAscii(text)) {
        return std::string(text);
    }
    auto wide = shiftJisToWide(text);
    if (!wide) {
        return std::nullopt;
    }
    return utf8Text(*wide);
}

std::optional<std::string> utf8ToShiftJis(TextCodec& codec, std::string_view text) {
    if (!codec.ready) {
        return std::nullopt;
    }
    if (isAscii(text)) {
        return std::string(text);
    }
    auto wide = utf8ToWide(text);
    if (!wide) {
        return std::nullopt;
    }
    return wideToShiftJis(*wide);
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
