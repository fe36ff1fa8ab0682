// The Windows host: handles behind C runtime descriptors, paths for the wide API.
#include "host/windows/windows_host.h"

#include <fcntl.h>
#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/windows/windows_text.h"

namespace regen {

namespace {

// The attribute bits that travel in DOS's one-byte form. Their values are 0x01, 0x02, 0x04 and
// 0x20, so the narrowing to std::uint8_t in attributesOf loses nothing; the directory bit and the
// Windows-only bits are masked away.
constexpr DWORD kDosAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// Lets others read, write, rename or delete the file while a handle of ours is open on it, so that
// looking at a file or reading it does not get in their way.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Both separators count, as callers may pass either. A path that ends in a separator gives an
// empty name, and a colon does not split: "C:foo" comes back whole.
std::string_view lastNameOf(std::string_view path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::vector<std::string> splitWindowsPath(const std::wstring& full, std::string& root) {
    std::string path = utf8Text(full);
    std::vector<std::string> components;
    std::size_t start = 0;
    if (path.size() >= 2 && path[1] == ':') {
        root = path.substr(0, 2);
        start = 2;
    } else if (path.rfind("\\\\", 0) == 0) {
        // \\server\share is the root of a network path
        std::size_t share = path.find('\\', 2);
        // For \\srv\share\dir the search from 2 stops at 5, before "share", and the next one at
        // 11, so the root is \\srv\share and "dir" the first component. Without a further
        // backslash the whole path is the root.
        std::size_t end = share == std::string::npos ? path.size() : path.find('\\', share + 1);
        root = path.substr(0, end == std::string::npos ? path.size() : end);
        start = root.size();
    }
    while (start < path.size()) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        // Skips empty names: the separator right after the root, doubled ones, and one at the end.
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        // After the last name this is size + 1, which ends the loop.
        start = end + 1;
    }
    return components;
}

// Asks twice: with no buffer Windows answers the length including the closing null, with one the
// length without it, hence the final resize. The work is done on the text alone, so the path need
// not exist. An empty result means failure, with the reason still in the thread's last error for
// placeOfFull.
std::wstring fullPathOf(const std::wstring& path) {
    DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return {};
    }
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    full.resize(length);
    return full;
}

// Measured first and fetched second, as in fullPathOf; the final resize drops the closing null the
// first length counted.
std::wstring currentDirectory() {
    DWORD length = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring directory(length, L'\0');
    length = ::GetCurrentDirectoryW(length, directory.data());
    directory.resize(length);
    return directory;
}

// The drive a root stands for: its letter, or for a network share the last letter Windows
// does not use (the drive the working directory's share is given).
int driveOfRoot(const std::string& root) {
    // Either case of a letter gives the same number: 'c' and 'C' are both 2.
    if (root.size() == 2 && root[1] == ':') {
        const char letter = root[0];
        return letter >= 'a' ? letter - 'a' : letter - 'A';
    }
    const DWORD letters = ::GetLogicalDrives();
    // Searches down from Z (25). With Y and Z in use the answer is 23, X. The search stops at 2,
    // so A and B are not given to a share.
    int free = 25;
    while (free > 2 && (letters & (1u << free)) != 0) {
        --free;
    }
    return free;
}

// Takes an empty path as the failure of the Windows call that made it, so nothing that could
// change the last error may come between that call and this one.
HostResult<HostPlace> placeOfFull(const std::wstring& full) {
    if (full.empty()) {
        return hostFailed(lastErrno());
    }
    HostPlace place;
    place.components = splitWindowsPath(full, place.root);
    if (place.root.empty()) {
        return hostFailed(EINVAL);
    }
    place.drive = driveOfRoot(place.root);
    return place;
}

// Joins the halves Windows reports separately into 64-bit values. Volume and file index together
// tell whether two paths lead to the same file.
HostStatus statusOfInformation(const BY_HANDLE_FILE_INFORMATION& info) {
    HostStatus status;
    status.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? HostEntryType::Directory
                                                                          : HostEntryType::File;
    status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // A FILETIME counts steps of 100 nanoseconds, 10000000 to the second. The remainder times 100
    // is the part below a second in nanoseconds: 1234567 steps left over become 123456700.
    const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
    status.modified = HostTime{timeOfFileTime(info.ftLastWriteTime),
                               static_cast<std::uint32_t>(ticks % 10000000 * 100)};
    status.volume = info.dwVolumeSerialNumber;
    status.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    status.links = info.nNumberOfLinks;
    status.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    return status;
}

// The status of an open handle: a drive opened as a device, or a file or directory.
HostResult<HostStatus> statusOfHandle(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        return hostFailed(EBADF);
    }
    // Consoles, pipes and other character devices have no size, index or file times to ask for, so
    // they are answered before the disk queries.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        HostStatus status;
        status.type = HostEntryType::Character;
        return status;
    }
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    // This request succeeds for a drive or volume and fails for an ordinary file or directory, so
    // its success is itself the test for a device. It needs a handle with read access, which one
    // opened for HostOpen::Look does not have.
    if (::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                          &returned, nullptr)) {
        HostStatus status;
        status.type = HostEntryType::Device;
        status.size = static_cast<std::uint64_t>(length.Length.QuadPart);
        status.special = 1;
        // Only a definite write-protect answer makes the drive read-only; a failure for another
        // reason still counts as writable, and a later write will tell.
        status.writable = ::DeviceIoControl(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0,
                                            &returned, nullptr) ||
                          ::GetLastError() != ERROR_WRITE_PROTECT;
        return status;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        return hostFailed(lastErrno());
    }
    HostStatus status = statusOfInformation(info);
    // Overrides the File or Directory type set from the attributes, since a link carries the
    // attributes of its own entry.
    if (isLinkHandle(handle)) {
        status.type = HostEntryType::Link;
    }
    return status;
}

// A directory opened as itself (a link is not followed) or through links, held so that it is
// neither renamed nor removed while it is held.
HANDLE openDirectoryHandle(const std::string& hostPath, bool asItself) {
    // Windows opens a directory through CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS. The same
    // call opens a plain file just as well, so success does not yet mean a directory: callers
    // check with isDirectoryHandle.
    return ::CreateFileW(widePath(hostPath).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (asItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                         nullptr);
}

// A failed query also answers false. A link opened as itself is judged by its own entry, so a link
// to a directory can pass here and has to be tested for separately.
bool isDirectoryHandle(HANDLE handle) {
    FILE_BASIC_INFO info{};
    return ::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) &&
           (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Walks from `base` down `relative`, each component opened as itself: a link on the way ends
// the walk (ELOOP). The one before is held until the next is open, so that the walk stays on
// its path. The directory reached, held.
HostResult<HANDLE> walkAsItself(const std::string& base, std::string_view relative) {
    // With base "D:\out" and relative "a/b" this opens D:\out\a, then D:\out\a\b.
    // INVALID_HANDLE_VALUE means that no component has been opened yet.
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path = base;
    std::size_t at = 0;
    // `at` may equal the size, so an empty `relative` runs once without opening a thing and falls
    // through to the opening of `base` below.
    while (at <= relative.size()) {
        std::size_t end = relative.find_first_of("\\/", at);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        if (end > at) {
            path += '\\';
            path += relative.substr(at, end - at);
            HANDLE next = openDirectoryHandle(path, true);
            // Taken before the previous handle is closed, as closing it may change the last error.
            const int error = next == INVALID_HANDLE_VALUE ? lastErrno() : 0;
            if (handle != INVALID_HANDLE_VALUE) {
                ::CloseHandle(handle);
            }
            handle = next;
            if (handle == INVALID_HANDLE_VALUE) {
                return hostFailed(error);
            }
            if (isLinkHandle(handle) || !isDirectoryHandle(handle)) {
                // Asked again while the handle is still open, because the answer picks the error
                // after it is closed. A link reports ELOOP even where it leads to a directory.
                const bool link = isLinkHandle(handle);
                ::CloseHandle(handle);
                return hostFailed(link ? ELOOP : ENOTDIR);
            }
        }
        at = end + 1;
    }
    // No name in `relative`, so the base itself is the result. It is opened through links: the
    // rule against links covers the components below it.
    if (handle == INVALID_HANDLE_VALUE) {
        handle = openDirectoryHandle(base, false);
        if (handle == INVALID_HANDLE_VALUE) {
            return hostFailed(lastErrno());
        }
    }
    return handle;
}

// Puts a C runtime descriptor over a fresh handle, so that the caller keeps one number and closes
// it through closeFile. Pass the result of CreateFileW directly: for an invalid handle the reason
// is read from the last error.
HostResult<HostFile> descriptorFor(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        return hostFailed(lastErrno());
    }
    const int fd = descriptorOfHandle(handle);
    if (fd < 0) {
        return hostFailed(EMFILE);
    }
    return HostFile{fd};
}

// Opens an image file or a drive; a drive to be written is locked and dismounted first, so
// that Windows' own file system neither holds stale sectors nor refuses the writes.
HostResult<HostFile> openImage(const std::string& path, HostOpen how) {
    // Three modes share this path: Image reads, ImageWrite reads and writes, and Look asks for
    // attributes only, enough to learn that the path can be opened.
    const bool device = isDevicePath(path);
    DWORD access = GENERIC_READ;
    if (how == HostOpen::ImageWrite) {
        access |= GENERIC_WRITE;
    } else if (how == HostOpen::Look) {
        access = FILE_READ_ATTRIBUTES;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that the check below can refuse it
    // as EISDIR instead of leaving Windows to report a denied access.
    HANDLE handle =
        ::CreateFileW(widePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return hostFailed(lastErrno());
    }
    // Look may open a directory. A device path that answers as a disk is not asked whether it is a
    // directory.
    if (how != HostOpen::Look && (::GetFileType(handle) != FILE_TYPE_DISK || !device) &&
        isDirectoryHandle(handle)) {
        ::CloseHandle(handle);
        return hostFailed(EISDIR);
    }
    // The lock belongs to this handle and lasts until it is closed, so closing the descriptor
    // gives the volume back to Windows. The lock must come first, as it is what shows that no one
    // else has files open there.
    if (device && how == HostOpen::ImageWrite) {
        DWORD returned = 0;
        if (!::DeviceIoControl(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                               nullptr)) {
            ::CloseHandle(handle);
            return hostFailed(EBUSY);  // in use: files open on it
        }
        (void)::DeviceIoControl(handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned,
                                nullptr);
    }
    return descriptorFor(handle);
}

// A regular file for reading, or one to append to (never through a link), refusing a
// directory (EISDIR) and anything else that is no file on a disk (EINVAL).
HostResult<HostFile> openRegular(const std::string& path, bool append) {
    // Checked before opening, because Windows takes names such as NUL or CON to a device in
    // whatever folder they are given.
    if (isWindowsDeviceName(lastNameOf(path))) {
        return hostFailed(EINVAL);
    }
    // Append creates a missing file and asks for FILE_APPEND_DATA without FILE_WRITE_DATA, so
    // every write lands at the end wherever the file pointer stands. It opens a link as itself so
    // that the check below can see it. Reading follows links and needs an existing file.
    HANDLE handle =
        append
            ? ::CreateFileW(widePath(path).c_str(),
                            FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
            : ::CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return hostFailed(lastErrno());
    }
    // The checks run on the open handle and not on the path, so they judge the very object that
    // will be read or written.
    int refusal = 0;
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        refusal = EINVAL;
    } else if (append && isLinkHandle(handle)) {
        refusal = ELOOP;
    } else if (isDirectoryHandle(handle)) {
        refusal = EISDIR;
    }
    if (refusal != 0) {
        ::CloseHandle(handle);
        return hostFailed(refusal);
    }
    return descriptorFor(handle);
}

// MoveFileExW, replacing what stands at the new name: a read-only file loses its read-only
// attribute first, as Windows replaces none that has it.
bool moveReplacing(const std::wstring& from, const std::wstring& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    // Kept because the calls below overwrite the last error. It is put back on failure, so the
    // caller reports why the first move failed and not how the retry went.
    const DWORD error = ::GetLastError();
    const DWORD standing = ::GetFileAttributesW(to.c_str());
    // The conditions run in order and each guards the next: only a refused access with a read-only
    // file standing at the target gets that attribute cleared and the move tried once more.
    if (error != ERROR_ACCESS_DENIED || standing == INVALID_FILE_ATTRIBUTES ||
        (standing & FILE_ATTRIBUTE_READONLY) == 0 ||
        !::SetFileAttributesW(to.c_str(), standing & ~FILE_ATTRIBUTE_READONLY) ||
        !::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ::SetLastError(error);
        return false;
    }
    return true;
}

// GetConsoleMode succeeds for consoles alone, so input or output redirected to a file or pipe
// gives false.
bool isConsoleHandle(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != FALSE;
}

// Typed text in the encoding the program reads: UTF-8, or Shift-JIS for the DOS console
// (a character without a code page 932 form becomes '?'). CR LF ends a line as LF does.
std::string typedText(std::wstring_view wide, bool utf8) {
    std::wstring lines;
    for (std::size_t at = 0; at < wide.size(); ++at) {
        // Drops a CR only where an LF follows: "dir\r\n" becomes "dir\n". A CR before another
        // character, or as the last one here, stays.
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
    // The first call only measures. It answers 0 for empty text or on failure, and the lower bound
    // of 0 keeps the cast from ever turning a negative length into a huge one.
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(932, 0, lines.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// The console's control handler runs on a thread of its own while the run goes on: what it
// shares with the run can only be globals.
volatile LONG interruptArrived = 0;
HANDLE watchedThread = nullptr;  // the thread whose waiting read is cancelled

// Sets the flag first and then cancels the waiting input, so a read that comes back cut short
// already finds interruptRequested() true. Cancelling is needed because a thread blocked in a
// console or pipe read would not look at the flag until something is typed.
BOOL WINAPI noteInterrupt(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::InterlockedExchange(&interruptArrived, 1);
            ::CancelIoEx(::GetStdHandle(STD_INPUT_HANDLE), nullptr);
            if (watchedThread != nullptr) {
                ::CancelSynchronousIo(watchedThread);
            }
            return TRUE;  // handled: the run ends at its next safe point
        // Passes an unknown event on to the next handler in the process.
        default:
            return FALSE;
    }
}

}  // namespace

// Borrows the stream descriptors; the destructor leaves them open.
WindowsHost::WindowsHost(SystemStreams streams) : streams_(streams) {}

// Closes the directories still held. Slots emptied by closeDirectory are passed over, and
// descriptors handed out as HostFile are not tracked here: whoever opened them closes them with
// closeFile.
WindowsHost::~WindowsHost() {
    for (OpenDirectory& open : directories_) {
        if (open.handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(open.handle);
        }
    }
}

HostTraits WindowsHost::traits() const {
    HostTraits traits;
    traits.separator = '\\';
    traits.namesFoldCase = true;
    traits.imagesMayStayOpen = false;  // an image held open could not be replaced at the path
    traits.backgroundWrites = false;   // every file is written at once, by the program
    // Goes with openFile, which refuses HostOpen::Unnamed, and linkFile, which refuses to give
    // such a file a name. Change the three together.
    traits.unnamedFiles = false;
    traits.deviceNames = true;
    traits.readOnlyIsAttribute = true;
    return traits;
}

// Builds the path as text: a directory opened as "D:\out" and "a/b" give "D:\out\a\b", and an
// empty `path` gives the directory's own path with no separator added. For the working directory,
// or an id outside the table, `path` stands alone.
std::string WindowsHost::pathBelow(HostDirectory at, std::string_view path) const {
    std::string below;
    if (at != kWorkingDirectory && at.id >= 0 &&
        static_cast<std::size_t>(at.id) < directories_.size()) {
        below = directories_[at.id].path;
        if (!path.empty()) {
            below += '\\';
        }
    }
    for (char c : path) {
        below += c == '/' ? '\\' : c;
    }
    return below;
}

std::vector<HostDrive> WindowsHost::drives() {
    std::vector<HostDrive> found;
    const DWORD letters = ::GetLogicalDrives();
    for (int drive = 0; drive < 26; ++drive) {
        // Bit 0 is A, bit 1 is B and so on: a mask of 0b1100 gives drives 2 and 3, "C:" and "D:".
        if ((letters & (1u << drive)) != 0) {
            found.push_back(HostDrive{drive, std::string(1, static_cast<char>('A' + drive)) + ":"});
        }
    }
    return found;
}

HostResult<HostPlace> WindowsHost::workingDirectory() {
    return placeOfFull(currentDirectory());
}

// An empty path means the current directory. The second argument is ignored: the place is worked
// out from the text, without resolving links.
HostResult<HostPlace> WindowsHost::placeOf(std::string_view hostPath, bool) {
    return placeOfFull(fullPathOf(widePath(hostPath.empty() ? "." : hostPath)));
}

HostResult<HostDirectory> WindowsHost::openDirectory(HostDirectory at, std::string_view path,
                                                     HostWalk walk) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string opened = pathBelow(at, path);
    if (walk == HostWalk::NoLinks) {
        // The directory `at` is the base, and only the names in `path` are checked for links.
        auto walked = walkAsItself(pathBelow(at, {}), path);
        if (!walked) {
            return failed(walked.error());
        }
        handle = *walked;
    } else {
        handle = openDirectoryHandle(opened, false);
        if (handle == INVALID_HANDLE_VALUE) {
            return hostFailed(lastErrno());
        }
        if (!isDirectoryHandle(handle)) {
            ::CloseHandle(handle);
            return hostFailed(ENOTDIR);
        }
    }
    // An id is an index into the table, so closed slots are filled again before it grows. An id
    // kept after closeDirectory may therefore come to mean another directory. Later calls work
    // from the stored path; the handle is there to be held.
    for (std::size_t id = 0; id < directories_.size(); ++id) {
        if (directories_[id].handle == INVALID_HANDLE_VALUE) {
            directories_[id] = OpenDirectory{handle, std::move(opened)};
            return HostDirectory{static_cast<int>(id)};
        }
    }
    directories_.push_back(OpenDirectory{handle, std::move(opened)});
    return HostDirectory{static_cast<int>(directories_.size() - 1)};
}

// An id outside the table is ignored. The slot is reset and not erased, since erasing it would
// shift the ids of the directories after it.
void WindowsHost::closeDirectory(HostDirectory directory) {
    if (directory.id >= 0 && static_cast<std::size_t>(directory.id) < directories_.size()) {
        OpenDirectory& open = directories_[directory.id];
        if (open.handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(open.handle);
        }
        open = OpenDirectory{};
    }
}

HostResult<HostStatus> WindowsHost::status(HostDirectory at, std::string_view path,
                                           bool followLast) {
    const std::string full = pathBelow(at, path);
    // A drive is only opened and closed to show that it is there, and just the type is filled in.
    // Its size comes from fileStatus on a descriptor opened for reading.
    if (isDevicePath(full)) {
        auto file = openImage(full, HostOpen::Look);
        if (!file) {
            return failed(file.error());
        }
        HostStatus status;
        status.type = HostEntryType::Device;
        closeFile(*file);
        return status;
    }
    // Answered by name alone, without opening the device.
    if (isWindowsDeviceName(lastNameOf(full))) {
        HostStatus status;
        status.type = HostEntryType::Character;
        return status;
    }
    if (lastNameOf(full).find_first_of("*?") != std::string_view::npos) {
        return hostFailed(ENOENT);  // no such name can stand in a directory
    }
    // With `followLast` false the link itself is opened, which is how statusOfHandle comes to see
    // a link at all.
    HANDLE handle = ::CreateFileW(
        widePath(full).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (followLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return hostFailed(lastErrno());
    }
    auto status = statusOfHandle(handle);
    ::CloseHandle(handle);
    if (!status) {
        return status;
    }
    // The name as the directory spells it: Windows finds it whatever its case.
    WIN32_FIND_DATAW found{};
    // A failed search is no error: the status stands and storedName is left as it was. That is the
    // case for a root such as C:\, which has no entry in a parent directory.
    HANDLE search = ::FindFirstFileW(widePath(full).c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        ::FindClose(search);
        status->storedName = utf8Text(found.cFileName);
    }
    return status;
}

HostResult<std::vector<std::string>> WindowsHost::listDirectory(HostDirectory at,
                                                                std::string_view path) {
    const std::string full = pathBelow(at, path);
    WIN32_FIND_DATAW found{};
    // The star asks for every entry; without it the search would find the directory itself instead
    // of what is in it.
    HANDLE search = ::FindFirstFileW(widePath(full + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return hostFailed(lastErrno());
    }
    std::vector<std::string> names;
    // The first entry came with FindFirstFileW, so the body runs before the next is fetched. Names
    // come in the order the file system gives them, unsorted.
    do {
        std::string name = utf8Text(found.cFileName);
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

HostResult<> WindowsHost::makeDirectory(HostDirectory at, std::string_view path) {
    const std::string full = pathBelow(at, path);
    // Refuses reserved names up front, as openFile and rename do for the names they would create.
    if (isWindowsDeviceName(lastNameOf(full))) {
        return hostFailed(EINVAL);
    }
    if (!::CreateDirectoryW(widePath(full).c_str(), nullptr)) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

// RemoveDirectoryW removes empty directories only, so the contents have to go first.
HostResult<> WindowsHost::removeDirectory(HostDirectory at, std::string_view path) {
    if (!::RemoveDirectoryW(widePath(pathBelow(at, path)).c_str())) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

HostResult<> WindowsHost::removeFile(HostDirectory at, std::string_view path) {
    // DeleteFileW refuses a read-only file, so the attributes are reset before it. The result of
    // that is ignored: if the file is missing or out of reach, DeleteFileW fails too and gives the
    // error to report.
    const std::wstring full = widePath(pathBelow(at, path));
    (void)::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only one too
    if (!::DeleteFileW(full.c_str())) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

// Replaces a file standing at the target, a read-only one included. Only the new name is checked
// against the device names, since that is the one being created.
HostResult<> WindowsHost::rename(HostDirectory from, std::string_view fromPath, HostDirectory to,
                                 std::string_view toPath) {
    const std::string target = pathBelow(to, toPath);
    if (isWindowsDeviceName(lastNameOf(target))) {
        return hostFailed(EINVAL);
    }
    if (!moveReplacing(widePath(pathBelow(from, fromPath)), widePath(target))) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

AttributeKeeping WindowsHost::attributeKeeping(HostDirectory) {
    return AttributeKeeping::FileSystem;
}

// Sends plain files to openRegular and the three image modes to openImage. Every success is a
// descriptor the caller must give to closeFile.
HostResult<HostFile> WindowsHost::openFile(HostDirectory at, std::string_view path, HostOpen how) {
    const std::string full = pathBelow(at, path);
    switch (how) {
        case HostOpen::Read:
        case HostOpen::Append:
            return openRegular(full, how == HostOpen::Append);
        case HostOpen::CreateNew: {
            if (isWindowsDeviceName(lastNameOf(full))) {
                return hostFailed(EINVAL);
            }
            // CREATE_NEW fails if the name is taken, so an existing file is never overwritten. A
            // share mode of 0 keeps everyone else from opening the new file until it is closed.
            return descriptorFor(::CreateFileW(
                widePath(full).c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0,
                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        }
        case HostOpen::Unnamed:
            return hostFailed(ENOTSUP);
        case HostOpen::Image:
        case HostOpen::ImageWrite:
        case HostOpen::Look:
            break;
    }
    return openImage(full, how);
}

// _close also closes the Windows handle under the descriptor, so the handle must not be closed
// separately. A negative id, meaning no file, is ignored.
void WindowsHost::closeFile(HostFile file) {
    if (file.id >= 0) {
        ::_close(file.id);
    }
}

// Works from the descriptor without a path, so storedName is not filled in. The read access of an
// image descriptor lets a drive report its size here.
HostResult<HostStatus> WindowsHost::fileStatus(HostFile file) {
    return statusOfHandle(handleOfDescriptor(file.id));
}

HostResult<std::size_t> WindowsHost::read(HostFile file, void* destination, std::size_t count) {
    // A negative count marks failure with the reason in errno, which has to be read before another
    // runtime call changes it.
    const long got = readAllFrom(file.id, destination, count);
    if (got < 0) {
        return hostFailed(errno);
    }
    return static_cast<std::size_t>(got);
}

HostResult<std::size_t> WindowsHost::readAt(HostFile file, void* destination, std::size_t count,
                                            std::uint64_t offset) {
    const long got = readAllAt(file.id, destination, count, offset);
    if (got < 0) {
        return hostFailed(errno);
    }
    return static_cast<std::size_t>(got);
}

HostResult<> WindowsHost::write(HostFile file, const void* source, std::size_t count) {
    // Unlike the reading helpers, the writing ones return the error number itself, with 0 for
    // success, so errno is not consulted.
    if (int error = writeAllTo(file.id, source, count); error != 0) {
        return hostFailed(error);
    }
    return kDone;
}

HostResult<> WindowsHost::writeAt(HostFile file, const void* source, std::size_t count,
                                  std::uint64_t offset) {
    if (int error = writeAllAt(file.id, source, count, offset); error != 0) {
        return hostFailed(error);
    }
    return kDone;
}

// Counts from the start of the file. A position past the end is accepted and does not grow the
// file until something is written there.
HostResult<> WindowsHost::seek(HostFile file, std::uint64_t position) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(position);
    if (!::SetFilePointerEx(handleOfDescriptor(file.id), to, nullptr, FILE_BEGIN)) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

// Cuts or extends the file to `size` without using or moving the file pointer, so a sequence of
// writes can go on where it was.
HostResult<> WindowsHost::setSize(HostFile file, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handleOfDescriptor(file.id), FileEndOfFileInfo, &end,
                                      sizeof end)) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

// Changes nothing and says so; the caller has to go on without reserved space.
HostResult<> WindowsHost::reserveSpace(HostFile, std::uint64_t) {
    return hostFailed(EOPNOTSUPP);
}

// FlushFileBuffers needs a handle with write access, so a descriptor opened only for reading fails
// here.
HostResult<> WindowsHost::sync(HostFile file) {
    if (!::FlushFileBuffers(handleOfDescriptor(file.id))) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

HostResult<> WindowsHost::setModified(HostFile file, std::time_t when) {
    const FILETIME time = fileTimeOf(when);
    // The null leaves the creation time alone; last access and last write both get the given time.
    if (!::SetFileTime(handleOfDescriptor(file.id), nullptr, &time, &time)) {
        return hostFailed(lastErrno());
    }
    return kDone;
}

HostResult<> WindowsHost::keepAttributes(HostFile file, std::uint8_t attributes, AttributeKeeping) {
    // The whole attribute byte for real; where the file system refuses it the run goes on.
    FILE_BASIC_INFO info{};
    const DWORD wanted = attributes & kDosAttributeMask;
    // Windows takes 0 in this field as "leave unchanged", so clearing all attributes has to be
    // asked for as FILE_ATTRIBUTE_NORMAL. The times left at 0 mean the same, so a time set by
    // setModified survives. For example 0x21 is set as it is, while 0x10 is masked to 0 and
    // becomes normal.
    info.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
    (void)::SetFileInformationByHandle(handleOfDescriptor(file.id), FileBasicInfo, &info,
                                       sizeof info);
    return kDone;
}

// Masked as in keepAttributes, so a file marked only FILE_ATTRIBUTE_NORMAL (0x80) gives 0. No
// value means the attributes could not be read, which differs from having none.
std::optional<std::uint8_t> WindowsHost::attributesOf(HostFile file) {
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(handleOfDescriptor(file.id), FileBasicInfo, &info,
                                        sizeof info)) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(info.FileAttributes & kDosAttributeMask);
}

HostResult<> WindowsHost::linkFile(HostFile, HostDirectory, std::string_view) {
    return hostFailed(ENOTSUP);
}

// Nothing to do on an open file: Windows takes this hint at opening, and openFile gives it for
// HostOpen::Read and HostOpen::CreateNew.
void WindowsHost::adviseSequential(HostFile) {}

HostResult<std::string> WindowsHost::temporaryDirectory() {
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
    // A length above MAX_PATH is the size Windows would have needed, not the length of a path in
    // the buffer.
    if (length == 0 || length > MAX_PATH) {
        return hostFailed(ENOENT);
    }
    std::wstring path(directory, length);
    // The limit of 3 keeps the separator of a root: "C:\" must not become "C:", which means the
    // current directory on that drive.
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();  // C:\...\Temp\ as a folder's own name
    }
    return utf8Text(path);
}

HostResult<HostFile> WindowsHost::openScratchFile() {
    wchar_t directory[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH) {
        return hostFailed(ENOENT);
    }
    wchar_t name[MAX_PATH + 1];
    // With 0 as its number GetTempFileNameW picks a free name and creates an empty file under it,
    // which reserves the name. That is why the open below uses CREATE_ALWAYS and not CREATE_NEW.
    if (::GetTempFileNameW(directory, L"rgn", 0, name) == 0) {
        return hostFailed(lastErrno());
    }
    // Gone when the last handle closes, and kept in memory where the system can.
    HANDLE handle =
        ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The error is taken before the delete can change it. The reserved file has to be removed
        // by hand here, as no handle exists that would delete it on closing.
        const int error = lastErrno();
        ::DeleteFileW(name);
        return hostFailed(error);
    }
    return descriptorFor(handle);
}

bool WindowsHost::isTerminal(HostStream stream) {
    return isConsoleHandle(handleOfDescriptor(streams_.of(stream)));
}

HostResult<> WindowsHost::writeStream(HostStream stream, std::string_view text, bool utf8) {
    const int fd = streams_.of(stream);
    HANDLE handle = handleOfDescriptor(fd);
    // Text for a console goes out as UTF-16, so it shows correctly whatever the console's code
    // page. Redirected output, and text that is not UTF-8, is written byte for byte below.
    if (utf8 && isConsoleHandle(handle)) {
        std::wstring wide = wideText(text);
        std::size_t at = 0;
        while (at < wide.size()) {
            DWORD written = 0;
            // Written in pieces of at most 8192 units: 20000 units go out as 8192, 8192 and 3616
            // if each piece is taken whole. The loop advances by what was really written, and
            // treating 0 as a failure keeps it from running forever.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 8192));
            if (!::WriteConsoleW(handle, wide.data() + at, piece, &written, nullptr) ||
                written == 0) {
                return hostFailed(lastErrno());
            }
            at += written;
        }
        return kDone;
    }
    if (int error = writeAllTo(fd, text.data(), text.size()); error != 0) {
        return hostFailed(error);
    }
    return kDone;
}

HostResult<std::size_t> WindowsHost::readInput(char* buffer, std::size_t size, bool utf8) {
    HANDLE handle = handleOfDescriptor(streams_.input);
    // Redirected input is passed on as bytes, without conversion or change of line ends.
    if (!isConsoleHandle(handle)) {
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, static_cast<DWORD>(size), &got, nullptr)) {
            DWORD error = ::GetLastError();
            // A pipe whose writer has closed it is the end of the input, given as 0 bytes and not
            // as an error.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
                return std::size_t{0};
            }
            // An aborted operation is what noteInterrupt's cancelling looks like from here; EINTR
            // lets the caller tell it from a real failure.
            return hostFailed(error == ERROR_OPERATION_ABORTED ? EINTR
                                                               : errnoOfWindowsError(error));
        }
        return static_cast<std::size_t>(got);
    }
    // A UTF-8 character takes up to three bytes for one UTF-16 unit, Shift-JIS two.
    wchar_t wide[1024];
    // A third of the buffer, so the converted text always fits: 300 bytes allow 100 units, which
    // need at most 300. From 3072 bytes on, the 1024 units of `wide` are the limit.
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(sizeof wide / sizeof wide[0], size / 3));
    DWORD got = 0;
    // A cancelled read may also return success with nothing read, so the last error is checked in
    // that case as well.
    if (!::ReadConsoleW(handle, wide, wanted, &got, nullptr) ||
        (got == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED)) {
        // Ctrl-C cuts the read short (its handler, on a thread of its own, cancels it).
        return hostFailed(EINTR);
    }
    std::string text = typedText(std::wstring_view(wide, got), utf8);
    if (got > 0 && text.empty()) {
        return hostFailed(EINTR);  // only a CR: read on
    }
    // Copies the bytes without a closing null; the returned count is all that marks the end.
    text.copy(buffer, std::min(text.size(), size));
    return std::min(text.size(), size);
}

DosDateTime WindowsHost::localNow() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return DosDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::tm WindowsHost::localTime(std::time_t when) {
    const FILETIME universal = fileTimeOf(when);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    std::tm result{};
    // The null stands for the current time zone. If either conversion fails, the result is a tm
    // with every field 0.
    if (!::FileTimeToSystemTime(&universal, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return result;
    }
    // A tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. The weekday
    // needs no change, as both count from Sunday as 0. tm_yday and tm_isdst stay 0.
    result.tm_year = local.wYear - 1900;
    result.tm_mon = local.wMonth - 1;
    result.tm_mday = local.wDay;
    result.tm_hour = local.wHour;
    result.tm_min = local.wMinute;
    result.tm_sec = local.wSecond;
    result.tm_wday = local.wDayOfWeek;
    return result;
}

std::optional<std::time_t> WindowsHost::timeOfLocal(const std::tm& fields) {
    // The fields counted on from the first of the month as mktime does, then taken from local
    // time by the rules of the zone at that date.
    const int month = fields.tm_mon;
    // Brings a month outside 0 to 11 into range and carries the years. Month 14 adds a year and
    // becomes March; month -1 gives (-1 - 11) / 12 = -1, the year before, and below (-1 + 12) % 12
    // + 1 = 12, December.
    const int year = fields.tm_year + 1900 + (month < 0 ? (month - 11) / 12 : month / 12);
    SYSTEMTIME monthStart{};
    monthStart.wYear = static_cast<WORD>(year);
    monthStart.wMonth = static_cast<WORD>((month % 12 + 12) % 12 + 1);
    monthStart.wDay = 1;
    FILETIME start{};
    if (!::SystemTimeToFileTime(&monthStart, &start)) {
        return std::nullopt;
    }
    std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{start.dwHighDateTime} << 32) |
                                                   start.dwLowDateTime);
    // Days, hours, minutes and seconds may lie outside their usual ranges and simply carry over:
    // day 0 of March counts -86400 seconds from the 1st and lands on the last day of February. The
    // 64-bit factors keep the products from overflowing an int.
    ticks += (std::int64_t{fields.tm_mday - 1} * 86400 + std::int64_t{fields.tm_hour} * 3600 +
              std::int64_t{fields.tm_min} * 60 + fields.tm_sec) *
             10000000;
    FILETIME localTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME local{};
    SYSTEMTIME universal{};
    FILETIME result{};
    // The sum is still local time; it is split into fields because the zone conversion works on
    // those. tm_isdst is not consulted: the zone's rules decide whether summer time holds.
    if (!::FileTimeToSystemTime(&localTime, &local) ||
        !::TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) ||
        !::SystemTimeToFileTime(&universal, &result)) {
        return std::nullopt;
    }
    return timeOfFileTime(result);
}

void WindowsHost::watchInterrupts() {
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so the handler,
    // on its own thread, would cancel itself. The duplicate names this thread for good. Call this
    // from the thread that reads the input; it is set before the handler is registered, and later
    // calls keep the first thread.
    if (watchedThread == nullptr) {
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &watchedThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    ::SetConsoleCtrlHandler(&noteInterrupt, TRUE);
}

bool WindowsHost::interruptRequested() {
    // Exchanging 0 for 0 changes nothing and is used as an atomic read. The flag stays set until
    // forgetInterrupts clears it.
    return ::InterlockedCompareExchange(&interruptArrived, 0, 0) != 0;
}

void WindowsHost::forgetInterrupts() {
    ::InterlockedExchange(&interruptArrived, 0);
}

// Nothing to block, as the handler never runs on one of the program's own threads.
void WindowsHost::blockInterruptsInThisThread() {}

unsigned WindowsHost::processorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // Counts the processors this process may use, not those the machine has: a mask of 0b1111
    // gives 4. Windows can report an empty mask for a process spread over several processor
    // groups, and then the system's count is used, at least 1.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(__builtin_popcountll(process));
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

unsigned long WindowsHost::processId() {
    return ::GetCurrentProcessId();
}

// An id that belongs to no process fails to open with an error other than a denied access, and so
// counts as not running.
bool WindowsHost::processRunning(unsigned long id) {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look into
    }
    DWORD code = 0;
    // Opening alone proves little: an ended process can still be opened while someone holds a
    // handle to it. The exit code tells whether it is still active.
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace regen
