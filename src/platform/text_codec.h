// Conversion between DOS text (Shift-JIS, code page 932) and the host's UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace regen {

// Converter between code page 932 and UTF-8. Every host converts alike, by the table of
// format/code_page_932.h, so the converter holds no state.
struct TextCodec {
    TextCodec() = default;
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
