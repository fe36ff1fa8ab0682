// The Windows host's shared pieces: text and paths for the wide API, errors, descriptors over
// handles, whole transfers, file times.
#include "host/windows/windows_text.h"

#include <fcntl.h>
#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace regen {

// Converts in two calls, the first only measuring. The size is passed explicitly, so the text
// needs no terminator and none is counted. Bytes that are not valid UTF-8 become replacement
// characters, not an error.
std::wstring wideText(std::string_view utf8) {
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

// The same two calls the other way: the first gives the length in bytes, the second fills a string
// of exactly that length. One UTF-16 unit can take up to three bytes.
std::string utf8Text(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

namespace {

// The longest path CreateDirectoryW takes without the prefix (MAX_PATH less room for a 8.3
// name); files allow 259, and one limit for both keeps it simple.
constexpr std::size_t kLongestPlainPath = 247;

// True for C:\x and \\server\share. C:x and \x are not absolute here: they depend on a current
// directory or drive, which widePath has to fill in before it adds a prefix.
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
        // The first call gives the size with the terminator, the second the length without it. For
        // a full path of 300 characters that is 301, then 300, and the string is cut to 300.
        DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        std::wstring full(length, L'\0');
        length = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
        // The call failed, or the path no longer fits because the current directory changed
        // between the two calls: the path is used without a prefix.
        if (length == 0 || length >= full.size()) {
            return path;
        }
        full.resize(length);
        path = std::move(full);
    }
    // A network path loses its two backslashes to the UNC form: \\server\share\f becomes
    // \\?\UNC\server\share\f, while C:\f becomes \\?\C:\f.
    if (path.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + path.substr(2);  // \\server\share\...
    }
    return L"\\\\?\\" + path;
}

// Never gives 0, since a code not listed becomes EIO; writeAllTo and writeAllAt rely on that, as
// their 0 means success. Callers branch on these values: bios_diskette.cpp, for one, takes EACCES,
// EROFS and EBUSY as a refusal to write, so moving a code to another group changes behaviour
// there.
int errnoOfWindowsError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        // A file another program holds without sharing counts as refused access, like missing
        // permission.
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
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SUPPORTED:
            return ENOTSUP;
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

// The handle is given up in either case: closing the descriptor closes it, and on failure it is
// closed here. Callers must not call CloseHandle on it afterwards.
int descriptorOfHandle(HANDLE handle) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

// The handle still belongs to the descriptor and must not be closed by itself. Negative
// descriptors are answered here, as _get_osfhandle would pass them to the runtime's invalid
// parameter handler.
HANDLE handleOfDescriptor(int fd) {
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool isLinkAttributes(DWORD attributes, DWORD reparseTag) {
    // The tag means something only when the reparse attribute is set, so that is tested first.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(reparseTag);
}

bool isLinkHandle(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
        return false;
    }
    return isLinkAttributes(info.FileAttributes, info.ReparseTag);
}

// To be called right after the failed call, before a CloseHandle or another API call can replace
// the thread's last error.
int lastErrno() {
    return errnoOfWindowsError(::GetLastError());
}

bool isWindowsDeviceName(std::string_view name) {
    // Only what stands before the first dot counts: "nul.tar.gz" is cut to "nul", and "con .txt"
    // to "con ", whose space the loop below removes.
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) {
        base.pop_back();
    }
    // Only ASCII letters are raised, so the result does not depend on the locale.
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$" || base == "CLOCK$") {
        return true;
    }
    // Exactly one digit may follow: COM1 and LPT9 are devices, COM10 and COMX are ordinary names.
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

bool isDevicePath(std::string_view hostPath) {
    return hostPath.size() >= 4 && (hostPath[0] == '\\' || hostPath[0] == '/') &&
           (hostPath[1] == '\\' || hostPath[1] == '/') && hostPath[2] == '.' &&
           (hostPath[3] == '\\' || hostPath[3] == '/');
}

std::time_t timeOfFileTime(const FILETIME& time) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970 in 100 ns from 1601
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    // Times before 1970 become 0, as the unsigned subtraction would wrap round to a huge value.
    // Fractions of a second are dropped: 116444736015000000 gives 1.
    return ticks < kUnixEpoch ? 0 : static_cast<std::time_t>((ticks - kUnixEpoch) / 10000000);
}

FILETIME fileTimeOf(std::time_t when) {
    constexpr std::int64_t kUnixEpoch = 116444736000000000;
    // Computed signed, so times before 1970 work too: -1 gives 116444735990000000. Such a time
    // does not survive the way back, as timeOfFileTime makes it 0.
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(std::int64_t{when} * 10000000 + kUnixEpoch);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

namespace {

// The offset for one transfer, split in halves: 0x100000200 becomes Offset 0x200 and OffsetHigh 1.
// On a handle opened for synchronous use the call still waits until it is done, but it also moves
// the file position.
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return place;
}

// The transfer unit of a device; 0 for a file.
DWORD sectorSizeOf(HANDLE handle) {
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    if (::DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                          sizeof geometry, &returned, nullptr) &&
        geometry.BytesPerSector > 0) {
        return geometry.BytesPerSector;
    }
    return 0;
}

// ReadFile and WriteFile take a 32-bit count, to which a larger size_t would be cut: 4 GiB would
// become 0. As a power of two, 1 GiB also keeps the pieces of a large transfer on sector
// boundaries.
constexpr DWORD kLargestPiece = 1u << 30;

bool readAt(HANDLE handle, std::uint8_t* out, std::size_t count, std::uint64_t offset, DWORD& got) {
    OVERLAPPED place = at(offset);
    return ::ReadFile(handle, out, static_cast<DWORD>(std::min<std::size_t>(count, kLargestPiece)),
                      &got, &place) != FALSE;
}

bool writeAt(HANDLE handle, const std::uint8_t* in, std::size_t count, std::uint64_t offset,
             DWORD& put) {
    OVERLAPPED place = at(offset);
    return ::WriteFile(handle, in, static_cast<DWORD>(std::min<std::size_t>(count, kLargestPiece)),
                       &put, &place) != FALSE;
}

// The sectors around [offset, offset + count) of a device, read whole.
bool readSectorsAround(HANDLE handle, DWORD sector, std::uint64_t offset, std::size_t count,
                       std::vector<std::uint8_t>& sectors, std::uint64_t& start) {
    // Rounded down here, and the end rounded up: with 512-byte sectors, offset 700 and count 1000
    // give start 512 and end 2048, three sectors.
    start = offset / sector * sector;
    const std::uint64_t end = (offset + count + sector - 1) / sector * sector;
    sectors.assign(static_cast<std::size_t>(end - start), 0);
    for (std::size_t done = 0; done < sectors.size();) {
        DWORD got = 0;
        // Reading nothing means the device ends inside the range; without this test the loop would
        // not end.
        if (!readAt(handle, sectors.data() + done, sectors.size() - done, start + done, got) ||
            got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace

// Writes from the descriptor's current position and moves it on. The error is returned, not put in
// errno, and what was written before a failure stays written.
int writeAllTo(int fd, const void* bytes, std::size_t count) {
    HANDLE handle = handleOfDescriptor(fd);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        DWORD put = 0;
        if (!::WriteFile(handle, in,
                         static_cast<DWORD>(std::min<std::size_t>(count, kLargestPiece)), &put,
                         nullptr)) {
            return errnoOfWindowsError(::GetLastError());
        }
        in += put;
        count -= put;
    }
    return 0;
}

int writeAllAt(int fd, const void* bytes, std::size_t count, std::uint64_t offset) {
    HANDLE handle = handleOfDescriptor(fd);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        DWORD put = 0;
        if (!writeAt(handle, in, count, offset, put)) {
            DWORD error = ::GetLastError();
            // The plain write is tried first. Only a transfer refused as invalid leads to the
            // question whether this is a device; a file gives 0 here and keeps its own error.
            DWORD sector = error == ERROR_INVALID_PARAMETER ? sectorSizeOf(handle) : 0;
            if (sector == 0) {
                return errnoOfWindowsError(error);
            }
            // A device: the sectors read, changed and written back whole.
            std::vector<std::uint8_t> sectors;
            std::uint64_t start = 0;
            if (!readSectorsAround(handle, sector, offset, count, sectors, start)) {
                return EIO;
            }
            // Only the caller's bytes are replaced; those before and after them in the first and
            // last sector keep what was just read. With offset 700 and start 512 the copy begins
            // at byte 188.
            std::copy(in, in + count,
                      sectors.begin() + static_cast<std::ptrdiff_t>(offset - start));
            for (std::size_t done = 0; done < sectors.size();) {
                if (!writeAt(handle, sectors.data() + done, sectors.size() - done, start + done,
                             put) ||
                    put == 0) {
                    return put == 0 ? EIO : errnoOfWindowsError(::GetLastError());
                }
                done += put;
            }
            // The sectors covered all that was left after any earlier pieces, so the outer loop
            // has nothing more to do.
            return 0;
        }
        // A write that succeeds without moving anything would repeat forever.
        if (put == 0) {
            return EIO;
        }
        in += put;
        count -= put;
        offset += put;
    }
    return 0;
}

long readAllFrom(int fd, void* destination, std::size_t count) {
    HANDLE handle = handleOfDescriptor(fd);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!::ReadFile(handle, out + total,
                        static_cast<DWORD>(std::min<std::size_t>(count - total, kLargestPiece)),
                        &got, nullptr)) {
            DWORD error = ::GetLastError();
            // A pipe whose writer has closed is at its end, not failed: what was read so far is
            // returned.
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
                break;
            }
            errno = errnoOfWindowsError(error);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    // long has 32 bits on Windows, so `count` must not exceed 2147483647.
    return static_cast<long>(total);
}

long readAllAt(int fd, void* destination, std::size_t count, std::uint64_t offset) {
    HANDLE handle = handleOfDescriptor(fd);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!readAt(handle, out + total, count - total, offset + total, got)) {
            const DWORD error = ::GetLastError();
            // With an offset given, reading at the end of a file fails with this error instead of
            // succeeding with 0 bytes, so it ends the loop as a short count.
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            DWORD sector = error == ERROR_INVALID_PARAMETER ? sectorSizeOf(handle) : 0;
            std::vector<std::uint8_t> sectors;
            std::uint64_t start = 0;
            // The sectors must be there in full: a device that ends inside the range gives -1 with
            // EIO, where a file would give a short count.
            if (sector == 0 ||
                !readSectorsAround(handle, sector, offset + total, count - total, sectors, start)) {
                errno = sector == 0 ? errnoOfWindowsError(error) : EIO;
                return -1;
            }
            // `total` counts the pieces already read directly, so both the place in the sectors
            // and the place in the destination start after them.
            auto from = sectors.begin() + static_cast<std::ptrdiff_t>(offset + total - start);
            std::copy(from, from + static_cast<std::ptrdiff_t>(count - total), out + total);
            return static_cast<long>(count);
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return static_cast<long>(total);
}

}  // namespace regen
