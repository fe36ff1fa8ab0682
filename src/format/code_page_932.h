// Code page 932 (Shift-JIS as DOS has it) to and from UTF-8, from the table in the tree, so that
// every host converts alike: code for code as glibc's iconv CP932 converts, strict both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace regen {

// The UTF-8 form of code page 932 bytes; nothing when they are not valid code page 932: a
// byte that is no character by itself (0x80, 0xA0, 0xFD to 0xFF), a lead byte at the end or
// before a byte that cannot follow it, or a double-byte code without a character; nothing,
// too, for a text longer than a third of what a string can hold.
[[nodiscard]] std::optional<std::string> codePage932ToUtf8(std::string_view codePage932);

// The code page 932 form of UTF-8 text; nothing when the UTF-8 is malformed (cut short,
// overlong, a surrogate, beyond U+10FFFF) or holds a character that has no code. The tag
// characters (U+E0000 to U+E007F) are left out, as glibc leaves them out.
[[nodiscard]] std::optional<std::string> utf8ToCodePage932(std::string_view utf8);

}  // namespace regen
