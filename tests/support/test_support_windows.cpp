// The fixtures that start processes, on Windows: CreateProcessW with the standard streams on
// scratch files. A binary named by a Unix path (as the build names it) is taken through the
// full path of the file system the tests run on.
#include <windows.h>

#include <io.h>

#include <stdexcept>

#include <winioctl.h>

#include <cwchar>

#include "format/dos_time.h"
#include "host/host_paths.h"
#include "host/windows/windows_text.h"
#include "test_support.h"

namespace regen::test {

namespace {

// One argument as CommandLineToArgvW reads it back.
std::wstring quotedArgument(const std::wstring& argument) {
    // An empty argument must still become "" or the program would not see it at all. Backslashes
    // alone need no quotes, so C:\a passes unchanged.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    // Backslashes are counted rather than copied at once, because their meaning depends on what
    // follows: before a quote they have to be doubled, with one more to escape the quote; before
    // other characters they stand for themselves. The argument a\"b, with one backslash before the
    // quote, gets three there.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring fullPath(const std::string& path) {
    std::wstring wide = wideText(path);
    wchar_t full[MAX_PATH * 4];
    DWORD length = ::GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed instead. Both that case and 0 fall back to the path as given.
    return length == 0 || length >= MAX_PATH * 4 ? wide : std::wstring(full, length);
}

// CreateProcessW hands down just the handles marked inheritable. The descriptor keeps owning the
// handle, so runBinary closes the descriptor and not this.
HANDLE inheritable(int fd) {
    HANDLE handle = handleOfDescriptor(fd);
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

}  // namespace

std::string hostText(const fs::path& path) {
    std::string text = hostPathText(path);
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    return text;
}

// With slashes, as the POSIX tests give theirs: the program's directory creation takes at
// most ten entries cut at backslashes, as DOS did, and the temporary folder alone holds five.
std::string dosTarget(const fs::path& directory) {
    std::string text = hostPathText(directory);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

std::optional<std::uint8_t> keptAttributes(const fs::path& path) {
    DWORD attributes = ::GetFileAttributesW(widePath(hostText(path)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    // The four flags are 0x01, 0x02, 0x04 and 0x20, so the cast to a byte loses nothing. Other
    // bits, such as the directory's, are dropped, and a file with none of the four gives 0, not
    // nullopt.
    return static_cast<std::uint8_t>(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

void keepAttributes(const fs::path& path, std::uint8_t attributes) {
    const DWORD wanted = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (!::SetFileAttributesW(widePath(hostText(path)).c_str(),
                              wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
        throw std::runtime_error("SetFileAttributesW failed on " + hostText(path));
    }
}

std::string attributeText(const fs::path& path) {
    auto attributes = keptAttributes(path);
    return attributes ? dosAttributeText(*attributes) : "";
}

void forgetAttributes(const fs::path& path) {
    keepAttributes(path, 0);
}

namespace {

constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970 in 100 ns steps from 1601

// Backup semantics let a directory be opened as well as a file, and the reparse flag opens a link
// itself instead of its target.
HANDLE openForTimes(const fs::path& path, DWORD access) {
    return ::CreateFileW(widePath(hostText(path)).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
}

}  // namespace

void setModifiedTime(const fs::path& path, std::time_t when) {
    // Seconds become 100 ns steps and move to the 1601 epoch: 1 gives 10000000 +
    // 116444736000000000 = 116444736010000000.
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(std::int64_t{when} * 10000000 + kUnixEpoch);
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    HANDLE handle = openForTimes(path, FILE_WRITE_ATTRIBUTES);
    // The null leaves the creation time alone; last access and last write both get the new time.
    const bool set = handle != INVALID_HANDLE_VALUE && ::SetFileTime(handle, nullptr, &time, &time);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    if (!set) {
        throw std::runtime_error("SetFileTime failed on " + hostText(path));
    }
}

std::time_t modifiedTime(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(widePath(hostText(path)).c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    // Reverses setModifiedTime, dropping part seconds: 15000000 steps after the epoch give 1. An
    // unreadable path gives 0, the same as 1970 itself.
    return static_cast<std::time_t>((static_cast<std::int64_t>(ticks) - kUnixEpoch) / 10000000);
}

bool isReadOnlyOnHost(const fs::path& path) {
    return (keptAttributes(path).value_or(0) & FILE_ATTRIBUTE_READONLY) != 0;
}

void makeReadOnlyOnHost(const fs::path& path) {
    // The kept attributes are read first so that they survive: archive alone, 0x20, becomes 0x21.
    // For a missing path the 0 just leads keepAttributes to throw.
    keepAttributes(path, keptAttributes(path).value_or(0) | FILE_ATTRIBUTE_READONLY);
}

std::tm modifiedLocalTime(const fs::path& path) {
    std::tm local{};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    SYSTEMTIME universal{};
    SYSTEMTIME time{};
    // Each call feeds the next, and a failure in any leaves the all-zero tm, whose day 0 no real
    // date has. The null zone means the current one, with daylight saving judged by the file's
    // date.
    if (::GetFileAttributesExW(widePath(hostText(path)).c_str(), GetFileExInfoStandard, &data) &&
        ::FileTimeToSystemTime(&data.ftLastWriteTime, &universal) &&
        ::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &time)) {
        // tm counts years from 1900 and months from 0, so March 1996 is 96 and 2.
        local.tm_year = time.wYear - 1900;
        local.tm_mon = time.wMonth - 1;
        local.tm_mday = time.wDay;
        local.tm_hour = time.wHour;
        local.tm_min = time.wMinute;
        local.tm_sec = time.wSecond;
    }
    return local;
}

bool runsUnderWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A junction: a mount point reparse point, as mklink /J makes one (no privilege needed).
bool makeDirectoryLink(const fs::path& target, const fs::path& link) {
    fs::create_directory(link);
    HANDLE handle =
        ::CreateFileW(widePath(hostText(link)).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::wstring substitute = L"\\??\\" + wideText(hostText(fs::absolute(target)));
    struct {
        DWORD tag;
        WORD length;
        WORD reserved;
        WORD substituteOffset;
        WORD substituteLength;
        WORD printOffset;
        WORD printLength;
        WCHAR names[1024];
    } buffer{};
    const std::size_t characters = std::min<std::size_t>(substitute.size(), 1000);
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    // Offsets and lengths are in bytes. Ten characters give substituteLength 20, printOffset 22
    // (past the terminator) and length 8 + 24 = 32, for the four name fields, the name and two
    // terminators. The print name is empty, so printLength stays 0.
    buffer.substituteLength = static_cast<WORD>(characters * sizeof(WCHAR));
    buffer.printOffset = static_cast<WORD>(buffer.substituteLength + sizeof(WCHAR));
    std::wmemcpy(buffer.names, substitute.data(), characters);
    buffer.length = static_cast<WORD>(8 + (characters + 2) * sizeof(WCHAR));
    DWORD returned = 0;
    const BOOL made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.length,
                                        nullptr, 0, &returned, nullptr);
    ::CloseHandle(handle);
    if (!made) {
        // Otherwise an ordinary empty directory would be left where the caller asked for a link.
        fs::remove(link);
    }
    return made != FALSE;
}

// The standard streams are scratch files and not pipes, so the program can write without a reader
// and cannot block on a full pipe; its output is read after it has ended. A failed start is
// reported in the result, not thrown.
RunOutput runBinary(const std::string& binary, const std::vector<std::string>& arguments,
                    std::string_view input, const fs::path& workingDir, int timeoutSeconds) {
    int inputFd = temporaryFile(input);
    int outputFd = temporaryFile({});
    int errorFd = temporaryFile({});
    const std::wstring program = fullPath(binary);
    std::wstring commandLine = quotedArgument(program);
    for (const auto& argument : arguments) {
        commandLine += L' ';
        commandLine += quotedArgument(wideText(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(inputFd);
    startup.hStdOutput = inheritable(outputFd);
    startup.hStdError = inheritable(errorFd);
    PROCESS_INFORMATION process{};
    // An empty directory becomes a null below, which makes the program inherit the test's own
    // current directory.
    const std::wstring directory = workingDir.empty() ? std::wstring() : workingDir.wstring();
    RunOutput result;
    // Wine, loaded, now and then fails to start a process that starts the next time: the
    // program has not run then, so it is started again.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, directory.empty() ? nullptr : directory.c_str(),
                                   &startup, &process);
        startError = started ? 0 : ::GetLastError();
    }
    if (started) {
        // Zero or a negative timeout waits without limit; 2 waits 2000 ms.
        DWORD waited = ::WaitForSingleObject(
            process.hProcess, timeoutSeconds > 0 ? DWORD(timeoutSeconds) * 1000 : INFINITE);
        DWORD code = 0;
        if (waited == WAIT_TIMEOUT) {
            ::TerminateProcess(process.hProcess, 1);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            // Termination is asynchronous, so the second wait makes sure the program has stopped
            // writing before its files are read. Then -1 marks the timeout.
            result.exitCode = -1;
        } else if (::GetExitCodeProcess(process.hProcess, &code)) {
            result.exitCode = static_cast<int>(code);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    } else {
        result.exitCode = 127;  // as a shell says of a program it cannot start
    }
    result.out = readAll(outputFd);
    result.err = readAll(errorFd);
    if (!started) {
        // An exit code of 127 could also come from the program itself; this line tells the two
        // apart.
        result.err += "test: CreateProcessW failed with error " + std::to_string(startError) + "\n";
    }
    ::_close(inputFd);
    ::_close(outputFd);
    ::_close(errorFd);
    return result;
}

// The throw means no object comes from this constructor, so the members below have nothing to act
// on and give empty results.
RunningBinary::RunningBinary(const std::string&, const std::vector<std::string>&) {
    throw std::runtime_error("a binary running beside the test is not made on Windows");
}

RunningBinary::~RunningBinary() = default;

bool RunningBinary::waitForOutput(const std::string&, int) {
    return false;
}

void RunningBinary::signal(int) {}

RunOutput RunningBinary::finish(int) {
    return {};
}

std::optional<RunOutput> runOnSmallFileSystem(const fs::path&, int, const std::string&,
                                              const std::vector<std::string>&, const std::string&,
                                              const std::string&) {
    return std::nullopt;  // no private tmpfs on Windows: the caller skips
}

}  // namespace regen::test
