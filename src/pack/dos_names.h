// The names DOS can hold: what the package builder checks every component of a tree's paths
// against, in its Shift-JIS (code page 932) form, before it writes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace regen {

// Why `name` (one path component, Shift-JIS) cannot be a DOS file or directory name: not an
// 8.3 name (a base of 1 to 8 bytes, at most one dot, then an extension of 1 to 3 bytes), a
// control character or one of "*+,/:;<=>?[\]|, or a device name (NUL, CON, AUX, PRN, COM1 to
// COM9, LPT1 to LPT9, CLOCK$, with any extension, in any letter case). Nothing when it can.
std::optional<std::string> dosNameProblem(std::string_view name);

// The name as DOS compares names: ASCII letters upper-cased, double-byte characters as they are.
std::string dosNameKey(std::string_view name);

}  // namespace regen
