// The console on Windows: a console window is written as UTF-16 text and read as UTF-16
// characters; a file or pipe gets and gives bytes.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/console_host.h"
#include "platform/host_io.h"
#include "platform/windows_host.h"

namespace regen {

namespace {

bool isConsoleHandle(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != FALSE;
}

// Typed text in the encoding the program reads: UTF-8, or Shift-JIS for the DOS console
// (a character without a code page 932 form becomes '?'). CR LF ends a line as LF does.
std::string typedText(std::wstring_view wide, bool utf8) {
    std::wstring lines;
    for (std::size_t at = 0; at < wide.size(); ++at) {
        if (wide[at] == L'\r' && at + 1 < wide.size() && wide[at + 1] == L'\n') {
            continue;
        }
        lines += wide[at];
    }
    if (utf8) {
        return utf8Text(lines);
    }
    const int size = static_cast<int>(lines.size());
    int length = ::WideCharToMultiByte(932, 0, lines.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(932, 0, lines.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

}  // namespace

bool isConsoleTerminal(int fd) {
    return isConsoleHandle(handleOfDescriptor(fd));
}

void writeConsoleText(int fd, std::string_view text, bool utf8) {
    HANDLE handle = handleOfDescriptor(fd);
    if (utf8 && isConsoleHandle(handle)) {
        std::wstring wide = wideText(text);
        std::size_t at = 0;
        while (at < wide.size()) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 8192));
            if (!::WriteConsoleW(handle, wide.data() + at, piece, &written, nullptr) ||
                written == 0) {
                return;
            }
            at += written;
        }
        return;
    }
    (void)writeFully(fd, text.data(), text.size());
}

long readConsoleInput(int fd, char* buffer, std::size_t size, bool utf8) {
    HANDLE handle = handleOfDescriptor(fd);
    if (!isConsoleHandle(handle)) {
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, static_cast<DWORD>(size), &got, nullptr)) {
            DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
                return 0;
            }
            errno = error == ERROR_OPERATION_ABORTED ? EINTR : errnoOfWindowsError(error);
            return -1;
        }
        return static_cast<long>(got);
    }
    // A UTF-8 character takes up to three bytes for one UTF-16 unit, Shift-JIS two.
    wchar_t wide[1024];
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(sizeof wide / sizeof wide[0], size / 3));
    DWORD got = 0;
    if (!::ReadConsoleW(handle, wide, wanted, &got, nullptr) ||
        (got == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED)) {
        // Ctrl-C cuts the read short (its handler, on a thread of its own, cancels it).
        errno = EINTR;
        return -1;
    }
    std::string text = typedText(std::wstring_view(wide, got), utf8);
    if (got > 0 && text.empty()) {
        errno = EINTR;  // only a CR: read on
        return -1;
    }
    text.copy(buffer, std::min(text.size(), size));
    return static_cast<long>(std::min(text.size(), size));
}

}  // namespace regen
