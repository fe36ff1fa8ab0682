// Text from outside (names in a package or on a diskette, file names on the host, what a user
// typed) as the program's own lines show it: printable, so that a name cannot break a line or
// drive the terminal it is shown on.
#pragma once

#include <string>
#include <string_view>

namespace regen {

// UTF-8 text with its control characters shown visibly: C0 controls (CR and LF among them) and
// DEL as ^A, ^M, ^J, ^[, ^?; the C1 controls as \u0080 to \u009F; bytes that are not UTF-8 as
// \xNN; the rest as it is.
std::string visibleText(std::string_view text);

}  // namespace regen
