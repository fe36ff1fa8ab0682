// The console on POSIX hosts: bytes both ways.
#include <unistd.h>

#include "platform/console_host.h"
#include "platform/host_io.h"

namespace regen {

bool isConsoleTerminal(int fd) {
    return ::isatty(fd) != 0;
}

void writeConsoleText(int fd, std::string_view text, bool) {
    (void)writeFully(fd, text.data(), text.size());
}

long readConsoleInput(int fd, char* buffer, std::size_t size, bool) {
    return static_cast<long>(::read(fd, buffer, size));
}

}  // namespace regen
