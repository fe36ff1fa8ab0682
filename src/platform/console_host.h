// The console's side on the host: whether a descriptor is a terminal, writing text to it, and
// reading input from it. One implementation per host family.
#pragma once

#include <cstddef>
#include <string_view>

namespace regen {

// Whether console text written to `fd` reaches a terminal (or a console window).
bool isConsoleTerminal(int fd);

// Writes console text; `utf8` says the text is UTF-8, which a Windows console is given as the
// characters they are. A console that cannot be written to is not the run's failure.
void writeConsoleText(int fd, std::string_view text, bool utf8);

// Reads what input there is, up to `size` bytes: the count, 0 at its end, -1 with errno (EINTR
// when an interrupt cut the wait short). Typed lines arrive with a line feed at their end,
// in UTF-8 or, with `utf8` false, in Shift-JIS.
long readConsoleInput(int fd, char* buffer, std::size_t size, bool utf8);

}  // namespace regen
