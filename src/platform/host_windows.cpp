// The Windows host: text and path conversions for the wide API, errors, descriptors over
// handles, the command line, the processors, scratch files.
#include <windows.h>
// Needs what windows.h declares.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/host_family.h"
#include "platform/host_process.h"
#include "platform/windows_host.h"

namespace regen {

// Converts in two calls, the first to measure and the second to fill. Bytes that are not valid
// UTF-8 become U+FFFD instead of failing.
std::wstring wideText(std::string_view utf8) {
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    // The length is given, so no terminating zero is needed in the input or counted in the result:
    // the two bytes of "é" give a length of 1.
    int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string utf8Text(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    // The last two arguments must be null for CP_UTF8, or the call fails. A lone surrogate comes
    // out as U+FFFD, so such a name does not convert back to itself.
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

namespace {

// The longest path CreateDirectoryW takes without the prefix (MAX_PATH less room for a 8.3
// name); files allow 259, and one limit for both keeps it simple.
constexpr std::size_t kLongestPlainPath = 247;

// Paths such as "C:name" or "\name" are not absolute by this test, as they depend on the current
// directory or drive; widePath completes them first.
bool isAbsoluteWide(const std::wstring& path) {
    return (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') ||
           (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

}  // namespace

std::wstring widePath(std::string_view hostPath) {
    std::wstring path = wideText(hostPath);
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (path.size() <= kLongestPlainPath || path.rfind(L"\\\\?\\", 0) == 0 ||
        path.rfind(L"\\\\.\\", 0) == 0) {
        return path;
    }
    if (!isAbsoluteWide(path)) {
        // The first call returns the room needed with the terminating zero, the second the length
        // without it. For a full path of 300 characters that is 301, then 300, which is below
        // `full.size()`.
        DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        std::wstring full(length, L'\0');
        length = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
        // A second result that does not fit means that the full path grew between the calls, or
        // that the first one failed; the path is then returned without a prefix.
        if (length == 0 || length >= full.size()) {
            return path;
        }
        // Cuts off the terminating zero, which would otherwise stand inside the path.
        full.resize(length);
        path = std::move(full);
    }
    if (path.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + path.substr(2);  // \\server\share\...
    }
    // A drive path needs the bare prefix: C:\data\... becomes \\?\C:\data\...
    return L"\\\\?\\" + path;
}

// Gives callers the same errno values on Windows as on POSIX hosts. Several Windows codes fall
// together, so code that must tell them apart, as writeFullyAt does, looks at the Windows error
// before converting it.
int errnoOfWindowsError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        // A file that another process holds open or locked looks the same to callers as one
        // without permission.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_NOT_READY:
            return ENXIO;
        case ERROR_BUSY:
        case ERROR_DRIVE_LOCKED:
            return EBUSY;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EIO;
    }
}

// Takes over the handle in both outcomes: it belongs to the descriptor on success and is closed on
// failure, so the caller must not close it after the call.
int descriptorOfHandle(HANDLE handle) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

HANDLE handleOfDescriptor(int fd) {
    // Answered here, as the C runtime treats a negative descriptor as an invalid parameter, which
    // may end the program.
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    // The descriptor still owns the handle, so callers must not close it.
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The name surrogate bit marks tags that stand for another place, such as symbolic links and
// junctions. Other reparse points, deduplicated files for one, hold their own data and are no
// links.
bool isLinkAttributes(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(reparseTag);
}

bool isLinkHandle(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    // Sees a link only if the handle was opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise it
    // describes the target. A failed query counts as no link.
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
        return false;
    }
    return isLinkAttributes(info.FileAttributes, info.ReparseTag);
}

std::vector<std::string> hostArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Only when the command line cannot be split is `argv` used, in whatever code page it came.
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int at = 0; at < count; ++at) {
        // Copied before the LocalFree below, which releases the array and its strings as one
        // block.
        arguments.push_back(utf8Text(wide[at]));
    }
    ::LocalFree(wide);
    return arguments;
}

namespace {

// The console's output code page before the program set it: restored at exit. A global, as
// what an exit handler reads can only be.
UINT consoleCodePageBefore = 0;

void restoreConsoleCodePage() {
    if (consoleCodePageBefore != 0) {
        ::SetConsoleOutputCP(consoleCodePageBefore);
    }
}

}  // namespace

void prepareHostStreams() {
    // Text already buffered goes out under the old mode before the switch to binary.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // The value is not used. The call succeeds only on a console, so when both streams go to files
    // or pipes the code page is left alone.
    DWORD mode = 0;
    if ((::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
         ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode)) &&
        ::GetConsoleOutputCP() != CP_UTF8 && consoleCodePageBefore == 0) {
        // Kept before the change, and only while still 0, so a second call neither loses the first
        // value nor registers the exit handler twice.
        consoleCodePageBefore = ::GetConsoleOutputCP();
        if (::SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(&restoreConsoleCodePage);
        } else {
            // Nothing was changed, so nothing may be restored; a later call can try again.
            consoleCodePageBefore = 0;
        }
    }
}

unsigned long hostProcessId() {
    return ::GetCurrentProcessId();
}

unsigned hostProcessorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // Each set bit is one allowed processor: a mask of 1011 in binary gives 3. Windows may report
    // a mask of 0 for a process that spans processor groups, and the system's count is used then.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(__builtin_popcountll(process));
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

bool unnamedFilesLinkable() {
    return false;
}

int openScratchFile() {
    wchar_t directory[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
    // A result above MAX_PATH is the room needed, not a length, and the buffer then holds no path.
    if (length == 0 || length > MAX_PATH) {
        errno = ENOENT;
        return -1;
    }
    wchar_t name[MAX_PATH + 1];
    // With a unique number of 0 the call also creates an empty file to claim the name. So
    // CREATE_ALWAYS below opens a file that exists, and a failure there has to delete it.
    if (::GetTempFileNameW(directory, L"rgn", 0, name) == 0) {
        errno = errnoOfWindowsError(::GetLastError());
        return -1;
    }
    // Gone when the last handle closes, and kept in memory where the system can.
    HANDLE handle =
        ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Taken before DeleteFileW, which may replace the last error.
        errno = errnoOfWindowsError(::GetLastError());
        ::DeleteFileW(name);
        return -1;
    }
    // If no descriptor can be made, the handle is closed there, and the delete-on-close flag
    // removes the file with it.
    return descriptorOfHandle(handle);
}

}  // namespace regen
