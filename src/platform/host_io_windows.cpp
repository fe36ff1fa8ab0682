// Whole reads and writes over Windows handles, behind C runtime descriptors. Positioned
// transfers go through an OVERLAPPED offset; on a drive opened as a device, whose transfers
// must be whole sectors, a piece that is not is made through a sector-sized buffer.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/host_io.h"
#include "platform/windows_host.h"

namespace regen {

namespace {

// Splits the offset into the two 32-bit halves that the API takes: 0x100000200 becomes Offset
// 0x200 and OffsetHigh 1. On a handle opened for synchronous use the call still waits for the
// transfer.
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
    // The query fails on an ordinary file, which is how the callers tell a file from a device.
    if (::DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                          sizeof geometry, &returned, nullptr) &&
        geometry.BytesPerSector > 0) {
        return geometry.BytesPerSector;
    }
    return 0;
}

// ReadFile and WriteFile count in 32 bits, while `count` may be wider. A piece of 1 GiB fits, and
// is a whole number of sectors for any power-of-two sector size up to that, so cutting there keeps
// an aligned device transfer aligned.
constexpr DWORD kLargestPiece = 1u << 30;

// One transfer, which may be short: `got` tells how much arrived, and the callers loop for the
// rest. Reading at or past the end of a file this way fails with ERROR_HANDLE_EOF instead of
// giving zero bytes.
bool readAt(HANDLE handle, std::uint8_t* out, std::size_t count, std::uint64_t offset, DWORD& got) {
    OVERLAPPED place = at(offset);
    return ::ReadFile(handle, out, static_cast<DWORD>(std::min<std::size_t>(count, kLargestPiece)),
                      &got, &place) != FALSE;
}

// One write of at most kLargestPiece; the callers advance by `put`, not by what they asked for.
bool writeAt(HANDLE handle, const std::uint8_t* in, std::size_t count, std::uint64_t offset,
             DWORD& put) {
    OVERLAPPED place = at(offset);
    return ::WriteFile(handle, in, static_cast<DWORD>(std::min<std::size_t>(count, kLargestPiece)),
                       &put, &place) != FALSE;
}

// The sectors around [offset, offset + count) of a device, read whole.
bool readSectorsAround(HANDLE handle, DWORD sector, std::uint64_t offset, std::size_t count,
                       std::vector<std::uint8_t>& sectors, std::uint64_t& start) {
    // Rounds the start down and the end up to sector bounds. With sectors of 512, offset 700 and
    // count 1000, `start` is 512 and `end` is 2211 / 512 * 512 = 2048, so three sectors are read.
    start = offset / sector * sector;
    const std::uint64_t end = (offset + count + sector - 1) / sector * sector;
    sectors.assign(static_cast<std::size_t>(end - start), 0);
    for (std::size_t done = 0; done < sectors.size();) {
        DWORD got = 0;
        // A read of nothing means that the device ends inside the range; it fails here, as the
        // loop would otherwise not advance.
        if (!readAt(handle, sectors.data() + done, sectors.size() - done, start + done, got) ||
            got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace

// Without an OVERLAPPED the write goes to the handle's own position and moves it on, as `write`
// does on POSIX hosts.
int writeFully(int fd, const void* bytes, std::size_t count) {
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

// Tries the plain write first and turns to whole sectors only when the system refuses the request,
// so files and aligned device writes need no extra buffer.
int writeFullyAt(int fd, const void* bytes, std::size_t count, std::uint64_t offset) {
    HANDLE handle = handleOfDescriptor(fd);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        DWORD put = 0;
        if (!writeAt(handle, in, count, offset, put)) {
            // Taken before sectorSizeOf, whose own call may replace the last error; for an
            // ordinary file this first error is the one returned.
            DWORD error = ::GetLastError();
            // ERROR_INVALID_PARAMETER is what a device gives for an offset or length that is not
            // whole sectors. Any other error skips the query and ends the write.
            DWORD sector = error == ERROR_INVALID_PARAMETER ? sectorSizeOf(handle) : 0;
            if (sector == 0) {
                return errnoOfWindowsError(error);
            }
            // A device: the sectors read, changed and written back whole.
            std::vector<std::uint8_t> sectors;
            std::uint64_t start = 0;
            // The first and last sectors may hold bytes outside the request. They have to be read
            // before the change, or writing the sectors back would overwrite those neighbours.
            if (!readSectorsAround(handle, sector, offset, count, sectors, start)) {
                return EIO;
            }
            // Lays the new bytes over the old at their place in the buffer: offset 700 with
            // `start` 512 begins at index 188.
            std::copy(in, in + count,
                      sectors.begin() + static_cast<std::ptrdiff_t>(offset - start));
            // The buffer begins and ends on sector bounds, so these writes meet the device's rule
            // that the caller's piece did not.
            for (std::size_t done = 0; done < sectors.size();) {
                if (!writeAt(handle, sectors.data() + done, sectors.size() - done, start + done,
                             put) ||
                    put == 0) {
                    return put == 0 ? EIO : errnoOfWindowsError(::GetLastError());
                }
                done += put;
            }
            // The buffer covered all that was left of `count`, so there is nothing for the outer
            // loop to go on with.
            return 0;
        }
        // A write that succeeds but takes nothing would leave the loop where it was; it ends as
        // EIO, as on POSIX hosts.
        if (put == 0) {
            return EIO;
        }
        in += put;
        count -= put;
        offset += put;
    }
    return 0;
}

// Reads from the handle's own position and moves it on. The result is short only when the input
// ends.
long readFully(int fd, void* destination, std::size_t count) {
    HANDLE handle = handleOfDescriptor(fd);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!::ReadFile(handle, out + total,
                        static_cast<DWORD>(std::min<std::size_t>(count - total, kLargestPiece)),
                        &got, nullptr)) {
            DWORD error = ::GetLastError();
            // ERROR_BROKEN_PIPE means that the writer has closed its end of a pipe: the normal end
            // of piped input, so what was read so far is returned.
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
                break;
            }
            // The Windows calls leave errno alone, so it is set here for callers that look at it
            // after -1.
            errno = errnoOfWindowsError(error);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return static_cast<long>(total);
}

bool readFullyAt(int fd, void* destination, std::size_t count, std::uint64_t offset) {
    HANDLE handle = handleOfDescriptor(fd);
    auto* out = static_cast<std::uint8_t*>(destination);
    while (count > 0) {
        DWORD got = 0;
        if (!readAt(handle, out, count, offset, got)) {
            // The last error is looked at before any other call can replace it. At the end of a
            // file it is ERROR_HANDLE_EOF, so `sector` stays 0 and the read returns false.
            DWORD sector = ::GetLastError() == ERROR_INVALID_PARAMETER ? sectorSizeOf(handle) : 0;
            std::vector<std::uint8_t> sectors;
            std::uint64_t start = 0;
            if (sector == 0 || !readSectorsAround(handle, sector, offset, count, sectors, start)) {
                return false;
            }
            // Skips the bytes before the request: with offset 700 and `start` 512, copying begins
            // at index 188 and takes `count` bytes, leaving out the tail of the last sector.
            auto from = sectors.begin() + static_cast<std::ptrdiff_t>(offset - start);
            std::copy(from, from + static_cast<std::ptrdiff_t>(count), out);
            return true;
        }
        if (got == 0) {
            return false;
        }
        out += got;
        count -= got;
        offset += got;
    }
    return true;
}

int openRegularFile(const std::string& hostPath, std::uint64_t& size) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all; without it a
    // directory would fail here with an access error and never be reported as EISDIR. The share
    // flags let others read, write, rename or delete the file meanwhile.
    HANDLE handle = ::CreateFileW(widePath(hostPath).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOfWindowsError(::GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    // The information is asked for only when the handle is a disk file, so pipes and consoles stop
    // at the first test.
    if (!disk || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // `info` stays zeroed when it was not asked for or could not be had, and that gives
        // EINVAL.
        const int error =
            disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EINVAL;
        ::CloseHandle(handle);
        errno = error;
        return -1;
    }
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // The descriptor now owns the handle. If none can be made, the handle is closed there and -1
    // comes back, with `size` already set.
    return descriptorOfHandle(handle);
}

// `_close` closes the handle under the descriptor too, so no CloseHandle may follow.
void closeHostFile(int fd) {
    ::_close(fd);
}

// The "b" keeps the stream from turning LF into CR LF.
std::FILE* openHostStream(int fd) {
    return ::_fdopen(fd, "wb");
}

void adviseSequentialReads(int) {}

// CREATE_NEW fails when the name exists, so check and creation are one step. While the file is
// open others may read it, but not write or delete it. The descriptor can also read, unlike the
// one made on POSIX hosts.
int createHostFile(const std::string& hostPath) {
    HANDLE handle =
        ::CreateFileW(widePath(hostPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOfWindowsError(::GetLastError());
        return -1;
    }
    return descriptorOfHandle(handle);
}

// Sets the end of the file directly, without moving the handle's position as SetEndOfFile would
// require.
int setHostFileSize(int fd, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handleOfDescriptor(fd), FileEndOfFileInfo, &end,
                                      sizeof end)) {
        return errnoOfWindowsError(::GetLastError());
    }
    return 0;
}

bool removeHostFile(const std::string& hostPath) {
    if (!::DeleteFileW(widePath(hostPath).c_str())) {
        errno = errnoOfWindowsError(::GetLastError());
        return false;
    }
    return true;
}

namespace {

std::time_t timeOfFileTime(const FILETIME& time) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970 in 100 ns from 1601
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    // Times before 1970 become 0, as the unsigned subtraction would wrap round. Otherwise ticks of
    // 100 ns become whole seconds: 25000000 ticks after the epoch give 2.
    return ticks < kUnixEpoch ? 0 : static_cast<std::time_t>((ticks - kUnixEpoch) / 10000000);
}

bool isDevicePath(const std::string& hostPath) {
    return hostPath.size() >= 4 && (hostPath[0] == '\\' || hostPath[0] == '/') &&
           (hostPath[1] == '\\' || hostPath[1] == '/') && hostPath[2] == '.' &&
           (hostPath[3] == '\\' || hostPath[3] == '/');
}

}  // namespace

HostEntry hostEntryAt(const std::string& hostPath, bool followLinks, bool withAttributes) {
    HostEntry entry;
    if (isDevicePath(hostPath)) {
        // An access of 0 asks only whether the device is there, without requesting the right to
        // read or write it.
        HANDLE handle =
            ::CreateFileW(widePath(hostPath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            entry.error = errnoOfWindowsError(::GetLastError());
            return entry;
        }
        ::CloseHandle(handle);
        // Size, time and `writable` keep their defaults for a device, and no attributes are given
        // even when asked for.
        entry.type = HostEntryType::Device;
        return entry;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring path = widePath(hostPath);
    // Describes the entry itself: for a link these are the link's own attributes, size and time.
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        entry.error = errnoOfWindowsError(::GetLastError());
        return entry;
    }
    DWORD attributes = data.dwFileAttributes;
    // A reparse point is not always a link. The tag that decides comes from FindFirstFileW, which
    // puts it in `dwReserved0`.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileW(path.c_str(), &found);
        const bool link = search != INVALID_HANDLE_VALUE &&
                          isLinkAttributes(found.dwFileAttributes, found.dwReserved0);
        if (search != INVALID_HANDLE_VALUE) {
            ::FindClose(search);
        }
        if (link && !followLinks) {
            entry.type = HostEntryType::Other;
            return entry;
        }
        // Opening without FILE_FLAG_OPEN_REPARSE_POINT arrives at the link's target, and the
        // backup flag allows that to be a directory. A link that leads nowhere fails here and is
        // reported as Missing.
        if (link) {
            // What the link leads to.
            HANDLE handle =
                ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            BY_HANDLE_FILE_INFORMATION info{};
            if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
                // Read before CloseHandle, which may replace the last error.
                entry.error = errnoOfWindowsError(::GetLastError());
                if (handle != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(handle);
                }
                return entry;
            }
            ::CloseHandle(handle);
            // The target's values replace the link's, so the code below serves both cases. A
            // reparse point that is no link keeps its own values.
            attributes = info.dwFileAttributes;
            data.nFileSizeHigh = info.nFileSizeHigh;
            data.nFileSizeLow = info.nFileSizeLow;
            data.ftLastWriteTime = info.ftLastWriteTime;
        }
    }
    entry.type = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? HostEntryType::Directory
                                                              : HostEntryType::File;
    entry.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    entry.modified = timeOfFileTime(data.ftLastWriteTime);
    entry.writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
    if (withAttributes) {
        // These four bits have the same values as in the DOS attribute byte, so masking is the
        // whole conversion: 0x2021 becomes 0x21, read-only and archive. The directory bit is left
        // out.
        constexpr DWORD kDosAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
        entry.attributes = static_cast<std::uint8_t>(attributes & kDosAttributes);
    }
    return entry;
}

}  // namespace regen
