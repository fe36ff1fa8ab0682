// Image files and diskette drives on Windows. A drive is opened as the device \\.\A:; before
// it is written, the volume on it is locked and dismounted, so that Windows' own file system
// neither holds stale sectors nor refuses the writes.
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>

#include "platform/disk_files.h"
#include "platform/windows_host.h"

namespace regen {

bool isDiskDevice(const std::string& hostPath) {
    return hostPath.size() >= 4 && (hostPath[0] == '\\' || hostPath[0] == '/') &&
           (hostPath[1] == '\\' || hostPath[1] == '/') && hostPath[2] == '.' &&
           (hostPath[3] == '\\' || hostPath[3] == '/');
}

int openDiskFile(const std::string& hostPath, DiskOpen how) {
    const bool device = isDiskDevice(hostPath);
    DWORD access = GENERIC_READ;
    if (how == DiskOpen::Write) {
        access |= GENERIC_WRITE;
    } else if (how == DiskOpen::Look) {
        access = FILE_READ_ATTRIBUTES;
    }
    HANDLE handle =
        ::CreateFileW(widePath(hostPath).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOfWindowsError(::GetLastError());
        return -1;
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        errno = EINVAL;
        return -1;
    }
    if (device && how == DiskOpen::Write) {
        DWORD returned = 0;
        if (!::DeviceIoControl(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                               nullptr)) {
            ::CloseHandle(handle);
            errno = EBUSY;  // in use: files open on it
            return -1;
        }
        (void)::DeviceIoControl(handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned,
                                nullptr);
    }
    return descriptorOfHandle(handle);
}

bool diskFileFacts(int fd, DiskFileFacts& facts) {
    HANDLE handle = handleOfDescriptor(fd);
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) {
        return false;
    }
    facts = DiskFileFacts{};
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                          &returned, nullptr)) {
        facts.device = true;
        facts.size = static_cast<std::uint64_t>(length.Length.QuadPart);
        facts.special = 1;
        facts.writeProtected = !::DeviceIoControl(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0,
                                                  nullptr, 0, &returned, nullptr) &&
                               ::GetLastError() == ERROR_WRITE_PROTECT;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    facts.volume = info.dwVolumeSerialNumber;
    facts.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    facts.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
    facts.modified.tv_sec = static_cast<std::time_t>(ticks / 10000000);
    facts.modified.tv_nsec = static_cast<long>(ticks % 10000000 * 100);
    facts.writeProtected = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

bool diskFilesMayStayOpen() {
    return false;  // an image held open could not be replaced at the path
}

bool diskPathFacts(const std::string& hostPath, DiskFileFacts& facts) {
    // Windows tells a file's identity only through an open handle: one opened just to look.
    const int fd = openDiskFile(hostPath, DiskOpen::Look);
    if (fd < 0) {
        return false;
    }
    const bool known = diskFileFacts(fd, facts);
    ::_close(fd);
    return known;
}

int flushDiskFile(int fd) {
    return ::FlushFileBuffers(handleOfDescriptor(fd)) ? 0 : errnoOfWindowsError(::GetLastError());
}

}  // namespace regen
