// The DOS file services over Windows directories. DOS drive letters are Windows' own (C:\TOOLS
// is C:\TOOLS), the current drive and directory the process's; --mount X:=DIR makes a folder
// a drive. The file system finds names without regard to letter case, so a DOS name is looked
// for as its UTF-16 form (through code page 932) and the name found is the one used.
//
// Below the fence no reparse point that stands for another name (a symbolic link, a junction,
// a mount point) is followed: each directory below it is opened as itself and checked, and the
// directory that files are written into is kept open without sharing its deletion, so that it
// cannot be renamed or replaced while they are. A new file is written under a temporary name
// and takes its own with MoveFileExW when complete.
#include <windows.h>

#include <io.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "format/dos_text.h"
#include "platform/dos_files.h"
#include "platform/dos_files_internal.h"
#include "platform/host_io.h"
#include "platform/windows_host.h"

namespace regen {

namespace {

// Bounds the retries in dosCreateNewFile when a random temporary name is already taken. Other
// errors end the attempt at once, so this count is spent on collisions alone.
constexpr int kTemporaryAttempts = 16;
// The attribute bits exchanged with DOS in both directions: read by hostFileAttributes and set by
// dosFinishNewFile. The four bits lie within the low byte, so narrowing a masked value to eight
// bits loses nothing, and the directory bit and the Windows-specific ones are dropped.
constexpr DWORD kDosAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Sorts errno values into the faults DOS callers tell apart. Errors from Windows calls arrive here
// through lastFailure and those of writeFully directly, so both kinds are judged by one table. A
// value not listed becomes Failed, while the failure built from it still carries the number.
DosFault faultOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return DosFault::Missing;
        case EACCES:
        case EPERM:
        case EROFS:
            return DosFault::ReadOnly;
        case EISDIR:
            return DosFault::IsDirectory;
        case ELOOP:
            return DosFault::LinkInTarget;
        case ENOSPC:
            return DosFault::NoSpace;
        case EEXIST:
            return DosFault::Exists;
        default:
            return DosFault::Failed;
    }
}

// Must be called before any other Windows call that may set the last error, CloseHandle and
// lookups included, or the failure would describe the wrong call.
DosFileError lastFailure(const std::string& hostPath) {
    const int error = errnoOfWindowsError(::GetLastError());
    return hostFailure(faultOf(error), error, hostPath);
}

// Compares code unit by code unit with case ignored and no locale rules, so the answer does not
// change with the user's language: "Src" equals "SRC", while "SRC" and "SRC1" differ.
bool sameNameFolded(const std::string& a, const std::string& b) {
    std::wstring wideA = wideText(a);
    std::wstring wideB = wideText(b);
    return ::CompareStringOrdinal(wideA.data(), static_cast<int>(wideA.size()), wideB.data(),
                                  static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

// A name Windows opens a device by, in any directory: CON, NUL, COM1, ... with or without an
// extension, trailing dots and spaces left out as Windows leaves them out.
bool isWindowsDeviceName(std::string_view name) {
    // The cut is at the first dot: "nul.tar.gz" gives "nul", and "CON .log" gives "CON " and then
    // "CON" once the space is dropped. A name without a dot is taken whole.
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) {
        base.pop_back();
    }
    // Raised to capitals by hand for a to z alone, which is enough for the names compared below
    // and does not depend on the C locale.
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$" || base == "CLOCK$") {
        return true;
    }
    // The port names need exactly one digit after the three letters: "COM1" and "LPT9" match,
    // "COM" and "COM10" are ordinary names.
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

// Recognises the DOS idiom of asking for DIR\NUL to learn whether DIR exists. The extension is
// ignored and case does not matter. dosFindFirst answers such a name from the directory before its
// general refusal of device names.
bool isNulProbe(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    return base.size() == 3 && (base[0] == 'N' || base[0] == 'n') &&
           (base[1] == 'U' || base[1] == 'u') && (base[2] == 'L' || base[2] == 'l');
}

// An entry of a directory, looked up by name.
struct FoundEntry {
    std::string name;  // as the directory holds it
    DWORD attributes = 0;
    // The entry itself is a reparse point that stands for another name; attributes then describe
    // the link and not what it leads to.
    bool link = false;
};

// Looks a name up by search instead of opening it, so a link is reported as itself and the stored
// spelling comes back: asking for README.TXT may yield "Readme.txt". Any failure of the search,
// not just an absent name, returns nullopt.
std::optional<FoundEntry> findEntry(const std::string& hostDir, const std::string& name) {
    // FindFirstFileW would treat these characters as a pattern and return some other file that
    // happens to match.
    if (name.find_first_of("*?") != std::string::npos) {
        return std::nullopt;  // no such name can stand in a directory
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(widePath(childPath(hostDir, name)).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    ::FindClose(search);
    FoundEntry entry;
    entry.name = utf8Text(found.cFileName);
    entry.attributes = found.dwFileAttributes;
    // For a reparse point dwReserved0 holds its tag, which is needed to tell links from the other
    // kinds of reparse point.
    entry.link = isLinkAttributes(found.dwFileAttributes, found.dwReserved0);
    return entry;
}

// A link to a directory carries the directory bit too, so callers that must tell the two apart
// test link as well.
bool isDirectoryEntry(const FoundEntry& entry) {
    return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Splits an absolute path into a root without a trailing separator and the names below it:
// "C:\TOOLS\BIN" gives "C:" with TOOLS and BIN. For a path of neither known form root is left as
// the caller passed it, which is why callers start with an empty one and can test for that.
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
        // In \\srv\pub\a the search from index 2 finds the separator at 5 and the next one at 9,
        // so the root is the first nine characters, \\srv\pub, and the only component is a. A path
        // that stops at the server or the share is all root.
        std::size_t end = share == std::string::npos ? path.size() : path.find('\\', share + 1);
        root = path.substr(0, end == std::string::npos ? path.size() : end);
        start = root.size();
    }
    while (start < path.size()) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        // Empty pieces are skipped, so the separator after the root, a doubled one or a trailing
        // one adds no component; "C:\" gives none.
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

// Makes a path absolute against the process's current directory. The sizing call counts the
// terminating zero and the filling call does not, so the final resize trims it. An empty result
// means failure, and mountDosDrive tests for it.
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

// Sized and trimmed in the same two steps as fullPathOf. If Windows reports no directory the
// result is empty, and initDosFiles then finds no root and gives up.
std::wstring currentDirectory() {
    DWORD length = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring directory(length, L'\0');
    length = ::GetCurrentDirectoryW(length, directory.data());
    directory.resize(length);
    return directory;
}

// A DOS directory resolved to its host form, component by component from the drive's root or
// its current directory, and kept by its DOS text when every component exists.
ResolvedDirectory resolveDirectoryPart(DosFiles& files, TextCodec& codec, int driveIndex,
                                       std::string_view directory, bool& known) {
    // known is set on a cache hit and tells the caller that every component existed as a directory
    // when the entry was stored, so that dosDirectoryExists can often answer without going to the
    // disk. A fresh walk leaves it false even when everything was found.
    std::string key = resolvedDirectoryKey(driveIndex, directory);
    auto found = files.resolvedDirectories.find(key);
    known = found != files.resolvedDirectories.end();
    if (known) {
        return found->second;
    }
    const DosDrive& drive = files.drives[driveIndex];
    ResolvedDirectory resolved;
    // A relative directory starts from the drive's current one, a path that begins with a
    // separator from the root. With current directory TOOLS, "..\SRC" pops TOOLS and ends at SRC
    // below the root.
    if (directory.empty() || !isDosSeparator(directory[0])) {
        resolved.components = drive.currentDir;
    }
    resolved.hostPath = joinHost(drive.hostRoot, resolved.components);
    bool allExist = true;
    forEachDosComponent(directory, [&](std::string_view name) {
        if (name == "..") {
            if (!resolved.components.empty()) {
                resolved.components.pop_back();  // never above the drive's root
            }
            // firstLink is an index into components. Once the link itself has been popped the path
            // no longer goes through it: with {A, LNK} and firstLink 1, ".." leaves one component
            // and the index is cleared. A link further up keeps its index.
            if (resolved.firstLink >= resolved.components.size()) {
                resolved.firstLink = SIZE_MAX;
            }
            resolved.hostPath = joinHost(drive.hostRoot, resolved.components);
        } else if (name != ".") {
            std::string hostName = dosNameToHost(codec, name);
            // Each name is looked up inside the host directory found so far, so the stored
            // spelling of one level is used to reach the next. When nothing is found the converted
            // DOS name stands in for it and the walk goes on, since callers still want the full
            // path for their messages.
            auto entry = findEntry(resolved.hostPath, hostName);
            if (entry) {
                hostName = entry->name;
                if (entry->link && resolved.firstLink == SIZE_MAX) {
                    // Taken before the push below, so the size is the index this component is
                    // about to get.
                    resolved.firstLink = resolved.components.size();
                }
            }
            // Both flags remember a bad component even if a later ".." removes it, so a path that
            // passes through a directory that does not exist is not cached and is still reported
            // as missing.
            allExist = allExist && entry && isDirectoryEntry(*entry);
            resolved.missing = resolved.missing || !entry;
            resolved.hostPath = childPath(resolved.hostPath, hostName);
            resolved.components.push_back(std::move(hostName));
        }
    });
    if (allExist) {
        (void)cacheResolvedDirectory(files, std::move(key), resolved);
    }
    return resolved;
}

// A resolved path as the Windows services use it.
struct WindowsPath {
    int drive = 0;
    std::vector<std::string> components;  // host names below the drive's root
    std::string hostPath;
    // As the caller wrote it, for recognising the NUL probe. It stays empty when the path ends in
    // a separator, "." or "..".
    std::string lastDosName;
    // Also empty when the caller asked for no lookup or the name is a device, so an empty value
    // alone does not prove that the name is free.
    std::optional<FoundEntry> last;  // the last component, when it exists
    // The directory part came from the cache of resolved directories.
    bool directoryKnown = false;
    // Index of the first link met while walking the directory part, or SIZE_MAX for none. A link
    // at the last component shows in last instead.
    std::size_t firstLink = SIZE_MAX;
    bool directoryMissing = false;
    bool device = false;  // a component is a name Windows opens a device by
};

// Turns a DOS path into its host form and notes what was learnt on the way. nullopt means that the
// drive is absent or is a diskette; a missing file or directory still resolves, because new
// entries are placed through here too.
std::optional<WindowsPath> resolveWindowsPath(DosFiles& files, TextCodec& codec,
                                              std::string_view dosPath, bool lookUpLast = true) {
    WindowsPath resolved;
    resolved.drive = dosPathDrive(files, dosPath);
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        dosPath.remove_prefix(2);
    }
    if (resolved.drive < 0 || resolved.drive >= kDosDriveCount ||
        !files.drives[resolved.drive].present || files.drives[resolved.drive].diskette >= 0) {
        return std::nullopt;
    }
    // Splits what is left after the drive letter: "\SRC\A.C" has eight characters and its name
    // three, so nameStart is 5, the directory part is "\SRC\" and the name "A.C".
    const std::size_t nameStart = dosPath.size() - dosFileNamePart(dosPath).size();
    ResolvedDirectory directory = resolveDirectoryPart(
        files, codec, resolved.drive, dosPath.substr(0, nameStart), resolved.directoryKnown);
    resolved.components = std::move(directory.components);
    resolved.hostPath = std::move(directory.hostPath);
    resolved.firstLink = directory.firstLink;
    resolved.directoryMissing = directory.missing;
    // A device name higher up spoils the path as well, and this includes components that came from
    // the drive's current directory.
    for (const std::string& component : resolved.components) {
        resolved.device = resolved.device || isWindowsDeviceName(component);
    }
    std::string_view name = dosPath.substr(nameStart);
    // The path names a directory and no entry in it, so there is nothing to look up. The final
    // ".." has to be applied here because the walk above saw just the part before it, and like
    // that walk it stops at the root.
    if (name.empty() || name == "." || name == "..") {
        if (name == ".." && !resolved.components.empty()) {
            resolved.components.pop_back();
            resolved.hostPath =
                joinHost(files.drives[resolved.drive].hostRoot, resolved.components);
        }
        return resolved;
    }
    std::string hostName = dosNameToHost(codec, name);
    // Stored before the device test, since dosFindFirst needs the name precisely when it is NUL.
    resolved.lastDosName = std::string(name);
    // A device name is no file (the probe DIR\NUL among them, which needs only its directory).
    if (isWindowsDeviceName(hostName)) {
        resolved.device = true;
    } else if (lookUpLast) {
        // An existing file lends its stored spelling to the host path, so replacing it keeps the
        // name it had. A new one gets the converted DOS name.
        resolved.last = findEntry(resolved.hostPath, hostName);
        if (resolved.last) {
            hostName = resolved.last->name;
        }
    }
    resolved.hostPath = childPath(resolved.hostPath, hostName);
    resolved.components.push_back(std::move(hostName));
    return resolved;
}

// --- Writes: the fence and the directories kept open ---

std::optional<std::size_t> fenceDepth(const DosFiles& files, int drive,
                                      const std::vector<std::string>& components) {
    // Gives the number of fence components when the path is the fenced directory or lies below it,
    // else nullopt. With the fence at {SRC}, {src, LIB} gives 1 and {SRCOLD} gives nothing, since
    // whole names are compared. A fence at a drive's root has no components, so any path on that
    // drive gives 0.
    const WriteFence& fence = files.fence;
    if (!fence.active || fence.drive != drive || components.size() < fence.components.size()) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at < fence.components.size(); ++at) {
        if (!sameNameFolded(components[at], fence.components[at])) {
            return std::nullopt;
        }
    }
    return fence.components.size();
}

// A directory opened as itself (a link is not followed), held so that it is neither renamed
// nor removed while it is held.
HANDLE openDirectoryHandle(const std::string& hostPath, bool asItself) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. With asItself a link is
    // opened instead of its target, which is what lets isLinkHandle recognise it afterwards;
    // without it the target is opened.
    return ::CreateFileW(widePath(hostPath).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (asItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                         nullptr);
}

// Asks the open handle and not the path, so the answer is about the very file that will be
// written. A failed query counts as not read-only.
bool isReadOnlyHandle(HANDLE handle) {
    FILE_BASIC_INFO info{};
    return ::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) &&
           (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A failed query counts as no directory, so openDirectoryOf refuses whatever it cannot identify.
bool isDirectoryHandle(HANDLE handle) {
    FILE_BASIC_INFO info{};
    return ::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) &&
           (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

OpenDirectory& keepDirectory(DosFiles& files, const std::string& hostPath, int fd) {
    // Takes over fd and makes room first by closing the least recently used directory. Entries
    // pinned by a new file in progress are passed over; if every one is pinned nothing is closed
    // and the list grows past the limit for a while.
    if (files.openDirectories.size() >= kOpenDirectoryLimit) {
        auto oldest = files.openDirectories.end();
        for (auto at = files.openDirectories.begin(); at != files.openDirectories.end(); ++at) {
            if (at->pins == 0 &&
                (oldest == files.openDirectories.end() || at->lastUsed < oldest->lastUsed)) {
                oldest = at;
            }
        }
        if (oldest != files.openDirectories.end()) {
            ::_close(oldest->fd);
            files.openDirectories.erase(oldest);
        }
    }
    // The use counter rises with each directory kept and serves as its time stamp, so a smaller
    // lastUsed means an older use.
    files.openDirectories.push_back(OpenDirectory{hostPath, fd, false, ++files.uses});
    return files.openDirectories.back();
}

// The directory of components [0, count), kept open. Below the fence every component from the
// fence down is opened as itself, and one that is a link ends the walk; above it, links are
// the user's choice.
DosResult<OpenDirectory*> openDirectoryOf(DosFiles& files, int drive,
                                          const std::vector<std::string>& components,
                                          std::size_t count) {
    // Returns a pointer into files.openDirectories, which the list continues to own. It is not
    // pinned here: a caller that needs it beyond the next call that may open a directory has to
    // raise pins itself, as dosCreateNewFile does.
    std::vector<std::string> directory(components.begin(), components.begin() + count);
    const std::string& root = files.drives[drive].hostRoot;
    const std::string hostPath = joinHost(root, directory);
    // A kept directory passed the checks below when it was opened and is not walked again. This is
    // why dosSetWriteFence empties the list when the fence moves.
    if (OpenDirectory* open = keptDirectory(files, hostPath)) {
        return open;
    }
    // From the fenced directory (itself followed) down, or the directory alone.
    auto depth = fenceDepth(files, drive, directory);
    // With the fence at {SRC} and the directory {SRC, LIB}, start is 1 and asItselfFrom is 2:
    // C:\SRC is opened following links, then C:\SRC\LIB as itself. Outside the fence start equals
    // count, so the loop runs once and follows links. The depth cannot exceed count, so at least
    // one handle is opened.
    const std::size_t start = depth ? *depth : count;
    const std::size_t asItselfFrom = depth ? *depth + 1 : SIZE_MAX;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (std::size_t at = start; at <= count; ++at) {
        std::vector<std::string> prefix(components.begin(), components.begin() + at);
        const std::string path = joinHost(root, prefix);
        HANDLE next = openDirectoryHandle(path, at >= asItselfFrom);
        if (next == INVALID_HANDLE_VALUE) {
            // The error is read before the previous handle is closed, as closing could overwrite
            // it.
            DosFileError failure = lastFailure(path);
            if (handle != INVALID_HANDLE_VALUE) {
                ::CloseHandle(handle);
            }
            return failed(std::move(failure));
        }
        // The one before is held until this one is open, so that the walk stays on its path.
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
        handle = next;
        // Tested before the directory check because a link to a directory would pass that one.
        if (at >= asItselfFrom && isLinkHandle(handle)) {
            ::CloseHandle(handle);
            return failed(hostFailure(DosFault::LinkInTarget, ELOOP, path));
        }
        if (!isDirectoryHandle(handle)) {
            ::CloseHandle(handle);
            return failed(hostFailure(DosFault::Missing, ENOTDIR, path));
        }
    }
    int fd = descriptorOfHandle(handle);
    if (fd < 0) {
        return failed(hostFailure(DosFault::Failed, EMFILE, hostPath));
    }
    return &keepDirectory(files, hostPath, fd);
}

// Cuts off the last name. For "C:\A.C" it leaves "C:" without a separator, so the result is meant
// for childPath, which puts one back, and not for use as a path alone.
std::string parentOf(const std::string& hostPath) {
    std::size_t slash = hostPath.rfind('\\');
    return slash == std::string::npos ? hostPath : hostPath.substr(0, slash);
}

// What stands at the new file's name: a directory is never replaced, a read-only file only
// when asked; a link or any other file is replaced by the new file.
DosResult<> checkReplaced(const FoundEntry& entry, const std::string& hostPath,
                          bool replaceReadOnly) {
    // Called before any temporary file exists, so a refusal leaves nothing to clean up. The
    // directory and read-only bits of a link are disregarded because they belong to the link.
    if (isDirectoryEntry(entry) && !entry.link) {
        return failed(hostFailure(DosFault::IsDirectory, EISDIR, hostPath));
    }
    if (!entry.link && !replaceReadOnly && (entry.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return failed(hostFailure(DosFault::ReadOnly, EACCES, hostPath));
    }
    return kDone;
}

// Releases the descriptor and the pin but leaves the temporary file alone, which its callers
// rename or delete themselves. file.files must not be null here. Clearing it at the end marks the
// file as done, so a later dosDiscardNewFile returns at once.
void closeNewFile(DosNewFile& file) {
    if (file.fd >= 0) {
        ::_close(file.fd);
    }
    for (OpenDirectory& open : file.files->openDirectories) {
        // The directory is found again by its descriptor and not by a kept pointer, since the list
        // may have changed while the file was being written.
        if (open.fd == file.directoryFd && open.pins > 0) {
            --open.pins;
        }
    }
    file.fd = -1;
    file.directoryFd = -1;
    file.files = nullptr;
}

// DOS local time as a Windows file time: the fields counted on from the first of the month as
// mktime does (a day 0 or month 0 is taken as the first), then taken from local time by the
// rules of the zone at that date.
std::optional<FILETIME> fileTimeOfDos(std::uint16_t dosDate, std::uint16_t dosTime) {
    DosDateTime when = unpackDosDateTime(dosDate, dosTime);
    // Months are counted from zero so that too large a value carries into the year: month 13
    // becomes 12, which gives the next year and January.
    const int month = when.month == 0 ? 0 : when.month - 1;
    SYSTEMTIME monthStart{};
    monthStart.wYear = static_cast<WORD>(when.year + month / 12);
    monthStart.wMonth = static_cast<WORD>(month % 12 + 1);
    monthStart.wDay = 1;
    FILETIME start{};
    if (!::SystemTimeToFileTime(&monthStart, &start)) {
        return std::nullopt;
    }
    // Day 0 is raised to 1 because day - 1 is multiplied as an unsigned number below and would
    // wrap round to a huge one.
    const int day = when.day == 0 ? 1 : when.day;
    // A FILETIME counts units of 100 nanoseconds, ten million to the second. Adding to the count
    // lets days and hours carry by themselves: 31 February in a common year is 1 February plus 30
    // days, so 3 March.
    std::uint64_t ticks = (std::uint64_t{start.dwHighDateTime} << 32) | start.dwLowDateTime;
    ticks += (std::uint64_t(day - 1) * 86400 + std::uint64_t(when.hour) * 3600 +
              std::uint64_t(when.minute) * 60 + std::uint64_t(when.second)) *
             10000000;
    FILETIME localTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME local{};
    SYSTEMTIME universal{};
    FILETIME result{};
    if (!::FileTimeToSystemTime(&localTime, &local) ||
        !::TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) ||
        !::SystemTimeToFileTime(&universal, &result)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

// --- What dos_diskettes.cpp and the shared declarations need ---

std::string joinHost(const std::string& root, const std::vector<std::string>& components) {
    // Root is expected without a trailing separator: "C:" and {TOOLS} give "C:\TOOLS", and a
    // share's root is joined the same way.
    std::string path = root;
    for (const auto& component : components) {
        path += '\\';
        path += component;
    }
    if (path.size() == 2 && path[1] == ':') {
        path += '\\';  // "C:" alone is the current directory of C:, not its root
    }
    return path;
}

std::string childPath(const std::string& hostDir, std::string_view name) {
    std::string path = hostDir;
    // joinHost returns a bare drive root as "C:\", so the separator is added only where it is
    // lacking; "C:\" and "C:\SRC" both take a name correctly.
    if (path.empty() || path.back() != '\\') {
        path += '\\';
    }
    path += name;
    return path;
}

// Closes pinned and unpinned entries alike and leaves the list empty, so pointers obtained from
// openDirectoryOf are dead afterwards.
void closeOpenDirectories(DosFiles& files) {
    for (const OpenDirectory& open : files.openDirectories) {
        ::_close(open.fd);
    }
    files.openDirectories.clear();
}

// A negative descriptor marks a slot with no host file to close. A DosNewFile points back to this
// object and goes through its directory list when closed, so it has to be finished or discarded
// before this runs.
DosFiles::~DosFiles() {
    for (OpenDosFile& file : handles) {
        if (file.fd >= 0) {
            ::_close(file.fd);
        }
    }
    closeOpenDirectories(*this);
}

// Forgets the resolved paths alone. The directories kept open stay open.
void dropDosCaches(DosFiles& files) {
    forgetResolvedDirectories(files);
}

// --- Drives and paths ---

bool initDosFiles(DosFiles& files) {
    // Bit 0 stands for A:, bit 1 for B: and so on; a mask of 4 makes drive 2 present with the root
    // "C:". Roots are stored without a backslash, which joinHost adds where it is needed.
    const DWORD letters = ::GetLogicalDrives();
    for (int drive = 0; drive < kDosDriveCount; ++drive) {
        if ((letters & (1u << drive)) != 0) {
            files.drives[drive].present = true;
            files.drives[drive].hostRoot = std::string(1, static_cast<char>('A' + drive)) + ":";
        }
    }
    std::string root;
    std::vector<std::string> components = splitWindowsPath(currentDirectory(), root);
    if (root.size() == 2 && isDriveLetter(root[0])) {
        files.currentDrive = driveIndexOf(root[0]);
    } else if (!root.empty()) {
        // A network folder: the share is given the last free letter as its drive.
        int free = kDosDriveCount - 1;
        // The search goes down from the last letter and stops at C: at the latest, so A: and B:
        // are not taken for a share.
        while (free > kDriveC && files.drives[free].present) {
            --free;
        }
        files.currentDrive = free;
    } else {
        return false;
    }
    // For a share hostRoot becomes \\server\share and the current directory the names below it, so
    // DOS paths on the chosen letter work like those on a real drive.
    DosDrive& current = files.drives[files.currentDrive];
    current.present = true;
    current.hostRoot = root;
    current.currentDir = std::move(components);
    return true;
}

bool mountDosDrive(DosFiles& files, int drive, const std::string& hostDir) {
    if (drive < 0 || drive >= kDosDriveCount) {
        return false;
    }
    // Made absolute now, so that the mount does not depend on the process's current directory
    // later on. The folder is checked before the drive is touched, and a failed mount leaves the
    // letter as it was.
    std::wstring full = fullPathOf(widePath(hostDir));
    if (full.empty()) {
        return false;
    }
    DWORD attributes = ::GetFileAttributesW(widePath(utf8Text(full)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return false;
    }
    std::string root;
    std::vector<std::string> components = splitWindowsPath(full, root);
    DosDrive& mounted = files.drives[drive];
    // Drops everything the letter stood for before, its current directory included. The whole
    // folder becomes the root, so ".." in a DOS path cannot climb out of it.
    mounted = DosDrive{};
    mounted.present = true;
    mounted.hostRoot = root;
    for (const auto& component : components) {
        // Joined by hand because joinHost would turn a mounted "C:\" into a root with a trailing
        // backslash, and later joins would then double it.
        mounted.hostRoot += '\\';
        mounted.hostRoot += component;
    }
    // Cached directories for this letter still lead to the folder it stood for before.
    forgetResolvedDirectories(files);
    return true;
}

std::optional<std::string> resolveDosPath(DosFiles& files, TextCodec& codec,
                                          std::string_view dosPath) {
    // For a diskette the answer is the host path recorded for that drive, whatever file on it was
    // named, or an empty string when there are no diskettes.
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return files.diskettes != nullptr ? files.diskettes->drives[diskette].hostPath
                                          : std::string();
    }
    auto resolved = resolveWindowsPath(files, codec, dosPath);
    if (!resolved) {
        return std::nullopt;
    }
    return resolved->hostPath;
}

std::string hostPathToDos(TextCodec& codec, std::string_view hostPath) {
    // Works from the Windows path alone, without the table of drives, so a mounted folder is shown
    // under its real letter. An empty path means the current directory. A share has no letter, so
    // C: is put in its place: \\srv\pub\A becomes C:\A.
    std::wstring full = fullPathOf(wideText(hostPath.empty() ? "." : hostPath));
    std::string root;
    std::vector<std::string> components = splitWindowsPath(full, root);
    std::string dosPath = root.size() == 2 ? root : "C:";
    for (const auto& component : components) {
        dosPath += '\\';
        dosPath += hostNameToDos(codec, component);
    }
    // A drive's root needs its backslash, because "C:" by itself means the current directory of
    // that drive.
    if (components.empty()) {
        dosPath += '\\';
    }
    return dosPath;
}

std::optional<std::string> dosFullPath(DosFiles& files, TextCodec& codec,
                                       std::string_view dosPath) {
    if (disketteDriveOf(files, dosPath) >= 0) {
        return disketteFullPath(files, dosPath);
    }
    // The last name is not looked up, so it keeps the spelling the caller gave it and need not
    // exist. The directories before it still take the names found on disk.
    auto resolved = resolveWindowsPath(files, codec, dosPath, false);
    if (!resolved) {
        return std::nullopt;
    }
    return dosPathOfComponents(codec, resolved->drive, resolved->components);
}

// --- Reading, appending, finding ---

DosResult<DosHandle> dosOpenFile(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                                 DosOpenMode mode) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteOpenFile(files, diskette, dosPath, mode);
    }
    auto resolved = resolveWindowsPath(files, codec, dosPath);
    if (!resolved) {
        return failed(hostFailure(DosFault::NoDrive, ENOENT, std::string(dosPath)));
    }
    const std::string& hostPath = resolved->hostPath;
    // No components means the drive's root. A directory link is let through here, and what comes
    // of it is settled by opening it.
    if (resolved->components.empty() ||
        (resolved->last && isDirectoryEntry(*resolved->last) && !resolved->last->link)) {
        return failed(hostFailure(DosFault::IsDirectory, EISDIR, hostPath));
    }
    if (resolved->device) {
        return failed(hostFailure(DosFault::NotRegular, 0, hostPath));
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (mode == DosOpenMode::Read) {
        // Reading follows links and shares the file fully, so other programs may write, rename or
        // delete it meanwhile.
        handle = ::CreateFileW(widePath(hostPath).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    } else {
        // The log: never written through a link.
        handle = ::CreateFileW(widePath(hostPath).c_str(),
                               FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return failed(lastFailure(hostPath));
    }
    DosFault refusal = DosFault::Failed;
    bool refused = false;
    // These checks are made on the open handle and so concern the object actually reached. They
    // catch a device or pipe whose name did not give it away.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        refused = true;
        refusal = DosFault::NotRegular;
    } else if (mode == DosOpenMode::Append && isLinkHandle(handle)) {
        refused = true;
        refusal = DosFault::LinkInTarget;
    } else if (mode == DosOpenMode::Append && isReadOnlyHandle(handle)) {
        // Whoever runs the program: a file system that maps the attribute onto permissions
        // may let an administrator write it.
        refused = true;
        refusal = DosFault::ReadOnly;
    }
    if (refused) {
        ::CloseHandle(handle);
        // The host error is 0 because the refusal is decided here and no Windows call failed.
        return failed(hostFailure(refusal, 0, hostPath));
    }
    int fd = descriptorOfHandle(handle);
    if (fd < 0) {
        return failed(hostFailure(DosFault::Failed, EMFILE, hostPath));
    }
    OpenDosFile file;
    file.fd = fd;
    return addOpenFile(files, file);
}

void dosCloseFile(DosFiles& files, DosHandle handle) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return;
    }
    if (file->diskette >= 0) {
        disketteCloseFile(files, *file);
    } else {
        ::_close(file->fd);
    }
    // Empties the slot so that the handle stops referring to a file and the destructor does not
    // close the same descriptor a second time.
    files.handles[handle] = OpenDosFile{};
}

bool dosWriteFile(DosFiles& files, DosHandle handle, const void* source, std::size_t count) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return false;
    }
    return file->diskette >= 0 ? disketteWriteFile(files, *file, source, count)
                               : writeFully(file->fd, source, count) == 0;
}

bool dosSeekFile(DosFiles& files, DosHandle handle, std::uint64_t position) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return false;
    }
    if (file->diskette >= 0) {
        return disketteSeekFile(files, *file, position);
    }
    // Moves the pointer of the handle beneath the descriptor, counted from the start of the file.
    // A place past the end is accepted, while a position too large for a signed 64-bit number
    // turns negative and the call fails.
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(position);
    return ::SetFilePointerEx(handleOfDescriptor(file->fd), to, nullptr, FILE_BEGIN) != FALSE;
}

bool dosDirectoryExists(DosFiles& files, int drive, const std::vector<std::string>& components,
                        bool known, std::size_t firstLink) {
    auto depth = fenceDepth(files, drive, components);
    // Strictly below the fence a cached answer is enough only if the path met no link or met it
    // within the fence's own components. With the fence at {SRC} the depth is 1: firstLink 0 is
    // SRC itself and is allowed, firstLink 1 lies below it. Otherwise openDirectoryOf walks the
    // path, refusing links, and keeps the directory open for later writes.
    if (depth && *depth < components.size()) {
        if (known && (firstLink == SIZE_MAX || firstLink < *depth)) {
            return true;
        }
        return openDirectoryOf(files, drive, components, components.size()).ok();
    }
    // At the fence or outside it links are permitted, so a cached directory needs no further
    // check.
    if (known) {
        return true;
    }
    const std::string path = joinHost(files.drives[drive].hostRoot, components);
    HostEntry entry = hostEntryAt(path);
    return entry.type == HostEntryType::Directory;
}

std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                        std::string_view dosPath) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteFindFirst(files, diskette, dosPath);
    }
    auto resolved = resolveWindowsPath(files, codec, dosPath);
    // A drive's root has no entry of its own to be found.
    if (!resolved || resolved->components.empty()) {
        return std::nullopt;
    }
    // C:\SRC\NUL is found exactly when C:\SRC is a directory. The answer is an empty DosFileInfo,
    // as there is no file to describe.
    if (isNulProbe(resolved->lastDosName)) {
        if (resolved->directoryMissing) {
            return std::nullopt;
        }
        // The last component is NUL itself and is left off to get the directory in question.
        std::vector<std::string> directory(resolved->components.begin(),
                                           resolved->components.end() - 1);
        return dosDirectoryExists(files, resolved->drive, directory, resolved->directoryKnown,
                                  resolved->firstLink)
                   ? std::optional<DosFileInfo>(DosFileInfo{})
                   : std::nullopt;
    }
    // A name with * or ? ends here too, since findEntry returns nothing for it; this function
    // matches single names and no patterns.
    if (!resolved->last || resolved->device) {
        return std::nullopt;
    }
    HostEntry entry = hostEntryAt(resolved->hostPath);
    if (entry.type != HostEntryType::File) {
        return std::nullopt;
    }
    return DosFileInfo{entry.size};
}

std::string hostEntryKind(const std::string& hostPath) {
    std::string_view name = hostPath;
    // Without a separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole text is
    // taken as the name.
    name = name.substr(name.find_last_of("\\/") + 1);
    if (isWindowsDeviceName(name)) {
        return "a device";
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(widePath(hostPath).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return "nothing";
    }
    ::FindClose(search);
    // Tested before the directory bit, because a link to a directory has both. The search reports
    // the link and does not follow it.
    if (isLinkAttributes(found.dwFileAttributes, found.dwReserved0)) {
        return "a symbolic link";
    }
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "a directory";
    }
    return "a file";
}

std::uint8_t hostFileAttributes(const std::string& hostPath) {
    DWORD attributes = ::GetFileAttributesW(widePath(hostPath).c_str());
    // A missing file gives the same 0 as one without any of these attributes, so the result cannot
    // be used to test for existence.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    return static_cast<std::uint8_t>(attributes & kDosAttributeMask);
}

// --- Directories and new files ---

void dosSetWriteFence(DosFiles& files, TextCodec& codec, std::string_view dosDirectory) {
    // Directories kept so far may have been opened through links that the new fence forbids, so
    // they are closed and have to be walked again. walkOnly is carried over because it is a
    // setting apart from the fence's place; the rest starts afresh as inactive.
    closeOpenDirectories(files);
    const bool walkOnly = files.fence.walkOnly;
    files.fence = WriteFence{};
    files.fence.walkOnly = walkOnly;
    if (disketteDriveOf(files, dosDirectory) >= 0) {
        return;
    }
    std::string path(dosDirectory);
    // Ending in "." makes the whole text the directory part: "C:\OUT" becomes "C:\OUT\." and
    // resolves to {OUT}. After a bare "C:" just the dot is added, giving the current directory of
    // C:, where "C:\." would mean the root.
    if (path.empty() || path.back() == ':' || path.back() == '\\' || path.back() == '/') {
        path += '.';
    } else {
        path += "\\.";
    }
    auto resolved = resolveWindowsPath(files, codec, path);
    if (!resolved) {
        return;
    }
    // Set once the path has resolved; until then fenceDepth gives nullopt for every path. The
    // components carry the spelling found on disk, though fenceDepth compares them without regard
    // to case.
    files.fence.active = true;
    files.fence.drive = resolved->drive;
    files.fence.components = std::move(resolved->components);
}

namespace {

// Where a new directory or file goes: its resolved path and its parent directory, kept open.
struct NewEntryPlace {
    WindowsPath path;
    // Borrowed from files.openDirectories and not yet pinned, so it is to be used before another
    // directory is opened.
    OpenDirectory* directory = nullptr;
};

DosResult<NewEntryPlace> placeNewEntry(DosFiles& files, TextCodec& codec,
                                       std::string_view dosPath) {
    auto resolved = resolveWindowsPath(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return failed(hostFailure(DosFault::NoDrive, ENOENT, std::string(dosPath)));
    }
    if (resolved->device) {
        return failed(hostFailure(DosFault::NotRegular, 0, resolved->hostPath));
    }
    const std::vector<std::string>& components = resolved->components;
    // The last component is the new entry itself, so the directory has one fewer. It has to exist
    // already: missing levels are not created, and the failure to open them is passed on.
    auto directory = openDirectoryOf(files, resolved->drive, components, components.size() - 1);
    if (!directory) {
        return failed(std::move(directory.error()));
    }
    return NewEntryPlace{std::move(*resolved), *directory};
}

}  // namespace

DosResult<> dosMakeDirectory(DosFiles& files, TextCodec& codec, std::string_view dosPath) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteMakeDirectory(files, diskette, dosPath);
    }
    auto place = placeNewEntry(files, codec, dosPath);
    if (!place) {
        return failed(std::move(place.error()));
    }
    const WindowsPath& resolved = place->path;
    OpenDirectory* directory = place->directory;
    const std::vector<std::string>& components = resolved.components;
    if (!::CreateDirectoryW(widePath(resolved.hostPath).c_str(), nullptr)) {
        // The failure is taken before the lookup below, whose Windows calls would replace the last
        // error.
        DosFileError failure = lastFailure(resolved.hostPath);
        auto entry = findEntry(directory->hostPath, components.back());
        // A link already standing at the name would otherwise be reported as Exists, and a caller
        // could take it for a directory that is ready to use. Outside the fence it remains Exists.
        if (failure.fault == DosFault::Exists && entry && entry->link &&
            fenceDepth(files, resolved.drive, components)) {
            failure.fault = DosFault::LinkInTarget;
        }
        return failed(std::move(failure));
    }
    // Recorded under the DOS path just given, with missing set to false because the directory
    // exists from this point on.
    keepMadeDirectory(files, resolved.drive, dosPath,
                      ResolvedDirectory{components, resolved.hostPath, resolved.firstLink, false});
    return kDone;
}

DosResult<DosNewFile> dosCreateNewFile(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                                       bool replaceReadOnly) {
    // The new file goes through a fixed order: created here, filled by dosWriteNewFile, then given
    // its name by dosFinishNewFile or removed by dosDiscardNewFile. Until the finish, whatever
    // stands at the target name is untouched.
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteCreateNewFile(files, diskette, dosPath, replaceReadOnly);
    }
    auto place = placeNewEntry(files, codec, dosPath);
    if (!place) {
        return failed(std::move(place.error()));
    }
    const WindowsPath& resolved = place->path;
    OpenDirectory* directory = place->directory;
    const std::vector<std::string>& components = resolved.components;
    DosNewFile file;
    file.directoryFd = directory->fd;
    file.name = components.back();
    file.hostPath = resolved.hostPath;
    if (resolved.last) {
        if (auto checked = checkReplaced(*resolved.last, file.hostPath, replaceReadOnly);
            !checked) {
            return failed(std::move(checked.error()));
        }
    }
    const std::string& directoryPath = directory->hostPath;
    // The temporary file is made in the target's own directory, so that the final move is a rename
    // and not a copy from elsewhere. Another name is tried when the random one is taken.
    for (int attempt = 0;; ++attempt) {
        file.temporaryName = temporaryName(files.random);
        HANDLE handle =
            ::CreateFileW(widePath(childPath(directoryPath, file.temporaryName)).c_str(),
                          GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.fd = descriptorOfHandle(handle);
            if (file.fd < 0) {
                ::DeleteFileW(widePath(childPath(directoryPath, file.temporaryName)).c_str());
                return failed(hostFailure(DosFault::Failed, EMFILE, file.hostPath));
            }
            break;
        }
        DWORD error = ::GetLastError();
        // The sixteenth collision is the last: attempt is then 15, and 15 + 1 reaches the limit.
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
            attempt + 1 >= kTemporaryAttempts) {
            file.temporaryName.clear();
            return failed(lastFailure(file.hostPath));
        }
    }
    // Set after everything has succeeded, since a non-null files marks a file in progress. The pin
    // keeps keepDirectory from closing the directory until closeNewFile lowers it again.
    file.files = &files;
    ++directory->pins;
    return file;
}

DosResult<> dosWriteNewFile(DosNewFile& file, const void* source, std::size_t count) {
    if (file.diskette >= 0) {
        return disketteWriteNewFile(file, source, count);
    }
    // A failed write, a full disk for example, leaves the file open under its temporary name until
    // it is discarded.
    if (int error = writeFully(file.fd, source, count); error != 0) {
        return failed(hostFailure(faultOf(error), error, file.hostPath));
    }
    return kDone;
}

DosResult<> dosFinishNewFile(DosNewFile& file, std::uint16_t dosDate, std::uint16_t dosTime,
                             std::uint8_t attributes) {
    if (file.diskette >= 0) {
        return disketteFinishNewFile(file, dosDate, dosTime, attributes);
    }
    // The order matters: the time is set through the handle, the handle closed, the attributes set
    // by path, and the rename comes last, so the final name appears with everything in place. A
    // failure on the way keeps temporaryName, by which dosDiscardNewFile can still remove the
    // file.
    auto when = fileTimeOfDos(dosDate, dosTime);
    // The last access and last write times are set; the null leaves the creation time alone.
    if (!when || !::SetFileTime(handleOfDescriptor(file.fd), nullptr, &*when, &*when)) {
        return failed(hostFailure(DosFault::Failed, EINVAL, file.hostPath));
    }
    ::_close(file.fd);
    // The file was opened with no sharing, so it has to be closed before the rename. The -1 keeps
    // closeNewFile and dosDiscardNewFile from closing the descriptor again.
    file.fd = -1;
    const std::string directoryPath = parentOf(file.hostPath);
    const std::wstring temporary = widePath(childPath(directoryPath, file.temporaryName));
    const std::wstring target = widePath(file.hostPath);
    const DWORD wanted = attributes & kDosAttributeMask;
    // The whole attribute byte for real; where the file system refuses it the run goes on.
    (void)::SetFileAttributesW(temporary.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted);
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD error = ::GetLastError();
        // A read-only file that may be replaced (the check let it pass) loses its read-only
        // attribute first: Windows replaces none that has it.
        DWORD standing = ::GetFileAttributesW(target.c_str());
        // The second attempt is made only when access was denied and the standing file is
        // read-only. Otherwise the first error is put back, since the calls in between may have
        // changed it, and that one is reported.
        if (error != ERROR_ACCESS_DENIED || standing == INVALID_FILE_ATTRIBUTES ||
            (standing & FILE_ATTRIBUTE_READONLY) == 0 ||
            !::SetFileAttributesW(target.c_str(), standing & ~FILE_ATTRIBUTE_READONLY) ||
            !::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            ::SetLastError(error);
            return failed(lastFailure(file.hostPath));
        }
    }
    // The temporary name no longer exists after the move, so nothing is left for a discard to
    // delete.
    file.temporaryName.clear();
    closeNewFile(file);
    return kDone;
}

void dosDiscardNewFile(DosNewFile& file) {
    // Covers a file that was never fully created and one already finished or discarded, so calling
    // this twice does no harm.
    if (file.files == nullptr) {
        return;
    }
    if (file.diskette >= 0) {
        disketteDiscardNewFile(file);
        return;
    }
    // Closed first because a file opened without sharing cannot be deleted while it is open. After
    // a failed finish it may be closed already.
    if (file.fd >= 0) {
        ::_close(file.fd);
        file.fd = -1;
    }
    if (!file.temporaryName.empty()) {
        const std::wstring temporary =
            widePath(childPath(parentOf(file.hostPath), file.temporaryName));
        (void)::SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(temporary.c_str());
    }
    closeNewFile(file);
}

// --- Time ---

std::time_t dosDateTimeToHost(std::uint16_t dosDate, std::uint16_t dosTime) {
    // The start of Unix time, 1 January 1970, as a FILETIME count, which begins in 1601.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    auto when = fileTimeOfDos(dosDate, dosTime);
    if (!when) {
        return static_cast<std::time_t>(-1);
    }
    const std::uint64_t ticks = (std::uint64_t{when->dwHighDateTime} << 32) | when->dwLowDateTime;
    // Subtracted as signed numbers and then brought from 100-nanosecond units to seconds. A date
    // that cannot be converted has already returned -1, as mktime does.
    return static_cast<std::time_t>(
        (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpoch)) / 10000000);
}

// The zone rules come from Windows, so the DOS file state is not needed and both overloads give
// the same result.
std::time_t dosDateTimeToHost(DosFiles&, std::uint16_t dosDate, std::uint16_t dosTime) {
    return dosDateTimeToHost(dosDate, dosTime);
}

std::tm hostLocalTime(std::time_t when) {
    constexpr std::int64_t kUnixEpoch = 116444736000000000;
    // The reverse of dosDateTimeToHost: seconds become 100-nanosecond units counted from 1601, and
    // Windows then applies the local zone.
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(std::int64_t{when} * 10000000 + kUnixEpoch);
    FILETIME universal{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    std::tm result{};
    // If either conversion fails the result is all zeros, which a caller can tell by tm_mday being
    // 0, a day no real date has.
    if (!::FileTimeToSystemTime(&universal, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return result;
    }
    // std::tm counts years from 1900 and months from 0, so April 1995 becomes 95 and 3. tm_yday
    // and tm_isdst are not filled in and stay 0.
    result.tm_year = local.wYear - 1900;
    result.tm_mon = local.wMonth - 1;
    result.tm_mday = local.wDay;
    result.tm_hour = local.wHour;
    result.tm_min = local.wMinute;
    result.tm_sec = local.wSecond;
    result.tm_wday = local.wDayOfWeek;
    return result;
}

DosDateTime dosLocalDateTime() {
    // Date and time come from a single call, so they belong to the same instant even around
    // midnight. Unlike std::tm, the year is given in full and the month counts from 1.
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return DosDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace regen
