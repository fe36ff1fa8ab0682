// DOS file services over host directories.
#include "platform/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "format/dos_text.h"
#include "platform/host_io.h"

namespace regen {

namespace {

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int driveIndexOf(char letter) {
    return (letter >= 'a' ? letter - 'a' : letter - 'A');
}

std::string joinHost(const std::string& root, const std::vector<std::string>& components) {
    std::string path = root;
    for (const auto& component : components) {
        path += '/';
        path += component;
    }
    return path.empty() ? "/" : path;
}

std::vector<std::string> splitHostPath(std::string_view path) {
    std::vector<std::string> components;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > at) {
            components.emplace_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return components;
}

// Case-folds ASCII letters for lookup. Names that are not UTF-8 are taken as Shift-JIS, whose
// second bytes are never letters.
std::string foldName(std::string_view name, bool shiftJis) {
    std::string folded(name);
    for (std::size_t at = 0; at < folded.size();) {
        std::size_t length = shiftJis ? shiftJisCharLength(folded, at) : 1;
        if (length == 1 && folded[at] >= 'A' && folded[at] <= 'Z') {
            folded[at] = static_cast<char>(folded[at] - 'A' + 'a');
        }
        at += length;
    }
    return folded;
}

DirectoryListing* currentListing(DosFiles& files, const std::string& hostDir) {
    auto made = files.listings.find(hostDir);
    if (made != files.listings.end() && made->second.madeHere) {
        return &made->second;  // every name in it came from this program
    }
    struct stat dirStat {};
    if (::stat(hostDir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
        files.listings.erase(hostDir);
        return nullptr;
    }
    auto found = files.listings.find(hostDir);
    if (found != files.listings.end() && found->second.device == dirStat.st_dev &&
        found->second.inode == dirStat.st_ino &&
        sameTime(found->second.modified, dirStat.st_mtim)) {
        return &found->second;
    }
    DIR* dir = ::opendir(hostDir.c_str());
    if (dir == nullptr) {
        return nullptr;
    }
    DirectoryListing listing;
    listing.device = dirStat.st_dev;
    listing.inode = dirStat.st_ino;
    listing.modified = dirStat.st_mtim;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The first name wins when two differ only in case.
        listing.byFoldedName.emplace(foldName(name, false), std::string(name));
    }
    ::closedir(dir);
    return &(files.listings[hostDir] = std::move(listing));
}

// Records a name that this program has just created, so the listing stays usable. A
// directory it has made starts a listing of its own, complete from the start.
void noteCreated(DosFiles& files, const std::string& hostPath, bool directory = false) {
    std::size_t slash = hostPath.rfind('/');
    std::string dir = slash == 0 ? "/" : hostPath.substr(0, slash);
    if (directory) {
        DirectoryListing& listing = files.listings[hostPath];
        listing = DirectoryListing{};
        listing.madeHere = true;
    }
    auto found = files.listings.find(dir);
    if (found == files.listings.end()) {
        return;
    }
    std::string created = hostPath.substr(slash + 1);
    if (found->second.madeHere) {
        found->second.byFoldedName.emplace(foldName(created, false), created);
        return;
    }
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) != 0) {
        files.listings.erase(found);
        return;
    }
    found->second.byFoldedName.emplace(foldName(created, false), created);
    found->second.modified = dirStat.st_mtim;
}

// The host name of DOS name `dosName` inside host directory `hostDir`: an entry that exists
// under the converted name, its own bytes, or either case-folded; else the converted name.
// `entry` receives the entry's lstat when it exists.
std::string lookupHostName(DosFiles& files, TextCodec& codec, const std::string& hostDir,
                           std::string_view dosName, std::optional<struct stat>& entry) {
    entry.reset();
    auto converted = shiftJisToUtf8(codec, dosName);
    std::string primary = converted ? *converted : std::string(dosName);
    std::string prefix = hostDir == "/" ? "/" : hostDir + "/";
    struct stat found {};
    if (::lstat((prefix + primary).c_str(), &found) == 0) {
        entry = found;
        return primary;
    }
    bool rawDiffers = converted && *converted != dosName;
    if (rawDiffers && ::lstat((prefix + std::string(dosName)).c_str(), &found) == 0) {
        entry = found;
        return std::string(dosName);
    }
    if (DirectoryListing* listing = currentListing(files, hostDir)) {
        auto match = listing->byFoldedName.find(foldName(primary, !converted));
        if (match == listing->byFoldedName.end() && rawDiffers) {
            match = listing->byFoldedName.find(foldName(dosName, true));
        }
        if (match != listing->byFoldedName.end() &&
            ::lstat((prefix + match->second).c_str(), &found) == 0) {
            entry = found;
            return match->second;
        }
    }
    return primary;
}

bool isDirectoryEntry(const std::string& path, const struct stat& entry) {
    if (S_ISDIR(entry.st_mode)) {
        return true;
    }
    struct stat target {};
    return S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

struct ResolvedPath {
    int drive = 0;
    std::vector<std::string> components;  // host names below the drive's root
    std::string hostPath;                 // the host path they make
    std::string lastDosName;              // the last component as written in the DOS path
    std::optional<struct stat> last;      // the last component's lstat, when it exists
    bool directoryKnown = false;          // its directory was found before, with every component
};

std::string childPath(const std::string& hostDir, std::string_view name) {
    std::string path = hostDir == "/" ? "" : hostDir;
    path += '/';
    path += name;
    return path;
}

// The directory part of a path (everything up to its last separator), resolved component by
// component. A run walks the same few directories for every file it reads or writes, so a
// directory whose components all exist is kept by its DOS text.
ResolvedDirectory resolveDirectoryPart(DosFiles& files, TextCodec& codec, int driveIndex,
                                       std::string_view directory, bool& known) {
    std::string key(1, static_cast<char>('A' + driveIndex));
    key += directory;
    auto found = files.resolvedDirectories.find(key);
    known = found != files.resolvedDirectories.end();
    if (known) {
        return found->second;
    }
    const DosDrive& drive = files.drives[driveIndex];
    ResolvedDirectory resolved;
    if (directory.empty() || !isDosSeparator(directory[0])) {
        resolved.components = drive.currentDir;
    }
    resolved.hostPath = joinHost(drive.hostRoot, resolved.components);
    bool allExist = true;
    std::size_t start = 0;
    for (std::size_t at = 0; at < directory.size();) {
        std::size_t length = shiftJisCharLength(directory, at);
        if (length == 1 && isDosSeparator(directory[at])) {
            std::string_view name = directory.substr(start, at - start);
            start = at + 1;
            if (name == "..") {
                if (!resolved.components.empty()) {
                    resolved.components.pop_back();  // never above the drive's root
                }
                resolved.hostPath = joinHost(drive.hostRoot, resolved.components);
            } else if (!name.empty() && name != ".") {
                std::optional<struct stat> entry;
                std::string hostName = lookupHostName(files, codec, resolved.hostPath, name, entry);
                resolved.hostPath = childPath(resolved.hostPath, hostName);
                allExist = allExist && entry && isDirectoryEntry(resolved.hostPath, *entry);
                resolved.components.push_back(std::move(hostName));
            }
        }
        at += length;
    }
    if (allExist) {
        files.resolvedDirectories.emplace(std::move(key), resolved);
    }
    return resolved;
}

bool isNulDevice(std::string_view name);

// Resolves every component of a DOS path to its host name. The last one is looked up in its
// directory unless `lookUpLast` is false (its converted name then stands as it is).
std::optional<ResolvedPath> resolveComponents(DosFiles& files, TextCodec& codec,
                                              std::string_view dosPath, bool lookUpLast = true) {
    ResolvedPath resolved;
    resolved.drive = dosPathDrive(files, dosPath);
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        dosPath.remove_prefix(2);
    }
    if (resolved.drive < 0 || resolved.drive >= kDosDriveCount ||
        !files.drives[resolved.drive].present) {
        return std::nullopt;
    }
    const std::size_t nameStart = dosPath.size() - dosFileNamePart(dosPath).size();
    ResolvedDirectory directory = resolveDirectoryPart(
        files, codec, resolved.drive, dosPath.substr(0, nameStart), resolved.directoryKnown);
    resolved.components = std::move(directory.components);
    resolved.hostPath = std::move(directory.hostPath);
    std::string_view name = dosPath.substr(nameStart);
    if (name.empty() || name == "." || name == "..") {
        // The path names a directory itself.
        if (name == ".." && !resolved.components.empty()) {
            resolved.components.pop_back();
            resolved.hostPath =
                joinHost(files.drives[resolved.drive].hostRoot, resolved.components);
        }
        struct stat entry {};
        if (!resolved.components.empty() && ::lstat(resolved.hostPath.c_str(), &entry) == 0) {
            resolved.last = entry;
        }
        return resolved;
    }
    std::string hostName;
    if (lookUpLast && !isNulDevice(name)) {
        hostName = lookupHostName(files, codec, resolved.hostPath, name, resolved.last);
    } else {
        hostName = dosNameToHost(codec, name);  // the NUL probe needs only its directory
    }
    resolved.hostPath = childPath(resolved.hostPath, hostName);
    resolved.components.push_back(std::move(hostName));
    resolved.lastDosName = std::string(name);
    return resolved;
}

bool isNulDevice(std::string_view name) {
    std::size_t dot = name.find('.');
    std::string base = foldName(name.substr(0, dot), true);
    return base == "nul";
}

// The attribute byte kept in the extended attribute, or 0.
std::uint8_t keptAttributes(const std::string& hostPath) {
    char text[32];
    ssize_t length = ::getxattr(hostPath.c_str(), kDosAttributeXattr, text, sizeof text);
    if (length <= 0) {
        return 0;
    }
    return parseDosAttributeText(std::string_view(text, static_cast<std::size_t>(length)))
        .value_or(0);
}

bool isFatFileSystem(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC;
}

// Read-only: no write permission for the owner, or the read-only bit in the kept attributes.
// (On FAT the file system shows its read-only bit as missing write permission.)
bool isReadOnlyHostFile(const std::string& hostPath, const struct stat& fileStat) {
    if ((fileStat.st_mode & S_IWUSR) == 0) {
        return true;
    }
    return (keptAttributes(hostPath) & kAttributeReadOnly) != 0;
}

// The entry's own stat when it is no link, else what the link points to.
std::optional<struct stat> followed(const std::string& path,
                                    const std::optional<struct stat>& entry) {
    if (!entry || !S_ISLNK(entry->st_mode)) {
        return entry;
    }
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        return std::nullopt;
    }
    return target;
}

}  // namespace

bool initDosFiles(DosFiles& files) {
    files.drives[kDriveC].present = true;
    files.drives[kDriveC].hostRoot = "";
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return false;
    }
    files.drives[kDriveC].currentDir = splitHostPath(cwd);
    files.currentDrive = kDriveC;
    return true;
}

bool mountDosDrive(DosFiles& files, int drive, const std::string& hostDir) {
    if (drive < 0 || drive >= kDosDriveCount) {
        return false;
    }
    char real[PATH_MAX];
    struct stat dirStat {};
    if (::realpath(hostDir.c_str(), real) == nullptr || ::stat(real, &dirStat) != 0 ||
        !S_ISDIR(dirStat.st_mode)) {
        return false;
    }
    DosDrive& mounted = files.drives[drive];
    mounted.present = true;
    mounted.hostRoot = std::string(real) == "/" ? "" : std::string(real);
    mounted.currentDir.clear();
    return true;
}

int dosPathDrive(const DosFiles& files, std::string_view dosPath) {
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        return driveIndexOf(dosPath[0]);
    }
    return files.currentDrive;
}

std::optional<std::string> resolveDosPath(DosFiles& files, TextCodec& codec,
                                          std::string_view dosPath) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved) {
        return std::nullopt;
    }
    return resolved->hostPath;
}

std::string hostPathToDos(TextCodec& codec, std::string_view hostPath) {
    std::vector<std::string> components;
    if (hostPath.empty() || hostPath[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) {
            components = splitHostPath(cwd);
        }
    }
    for (auto& component : splitHostPath(hostPath)) {
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
            continue;
        }
        components.push_back(std::move(component));
    }
    std::string dosPath = "C:";
    for (const auto& component : components) {
        dosPath += '\\';
        dosPath += hostNameToDos(codec, component);
    }
    if (components.empty()) {
        dosPath += '\\';
    }
    return dosPath;
}

namespace {

int openResolved(DosFiles& files, TextCodec& codec, std::string_view dosPath, DosOpenMode mode) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string hostPath = resolved->hostPath;
    std::optional<struct stat> fileStat = followed(hostPath, resolved->last);
    if (fileStat && S_ISDIR(fileStat->st_mode)) {
        errno = EISDIR;
        return -1;
    }
    int flags = O_CLOEXEC;
    switch (mode) {
        case DosOpenMode::Read:
            flags |= O_RDONLY;
            break;
        case DosOpenMode::ReadWrite:
            flags |= O_RDWR;
            break;
        case DosOpenMode::CreateTruncate:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case DosOpenMode::Append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
    }
    if (mode != DosOpenMode::Read && fileStat && isReadOnlyHostFile(hostPath, *fileStat)) {
        errno = EACCES;
        return -1;
    }
    int fd = ::open(hostPath.c_str(), flags, 0666);
    if (fd >= 0 && !fileStat) {
        noteCreated(files, hostPath);
    }
    return fd;
}

}  // namespace

int dosOpenFile(DosFiles& files, TextCodec& codec, std::string_view dosPath, DosOpenMode mode) {
    int fd = openResolved(files, codec, dosPath, mode);
    if (fd < 0 && errno == ENOENT && !files.resolvedDirectories.empty()) {
        // A directory found earlier may have been moved since: look the path up afresh.
        files.resolvedDirectories.clear();
        fd = openResolved(files, codec, dosPath, mode);
    }
    return fd;
}

void dosCloseFile(int handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}

long dosReadFile(int handle, void* destination, std::size_t count) {
    return readFully(handle, destination, count);
}

bool dosWriteFile(int handle, const void* source, std::size_t count) {
    return writeFully(handle, source, count) == 0;
}

bool dosSeekFile(int handle, std::uint64_t position) {
    return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                        std::string_view dosPath) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return std::nullopt;
    }
    if (isNulDevice(resolved->lastDosName)) {
        if (resolved->directoryKnown) {
            return DosFileInfo{};  // a directory this run has found already
        }
        const std::string& probe = resolved->hostPath;
        std::size_t slash = probe.rfind('/');
        std::string dir = slash == 0 ? "/" : probe.substr(0, slash);
        struct stat dirStat {};
        if (::stat(dir.c_str(), &dirStat) == 0 && S_ISDIR(dirStat.st_mode)) {
            return DosFileInfo{};
        }
        return std::nullopt;
    }
    std::string hostPath = resolved->hostPath;
    std::optional<struct stat> fileStat = followed(hostPath, resolved->last);
    if (!fileStat || S_ISDIR(fileStat->st_mode)) {
        return std::nullopt;
    }
    DosFileInfo info;
    info.size = static_cast<std::uint64_t>(fileStat->st_size);
    return info;
}

bool dosMakeDirectory(DosFiles& files, TextCodec& codec, std::string_view dosPath) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto resolved = resolveComponents(files, codec, dosPath);
        if (!resolved || resolved->components.empty()) {
            return false;
        }
        std::string hostPath = resolved->hostPath;
        if (::mkdir(hostPath.c_str(), 0777) == 0) {
            noteCreated(files, hostPath, true);
            return true;
        }
        if (errno != ENOENT || files.resolvedDirectories.empty()) {
            return false;
        }
        files.resolvedDirectories.clear();  // a directory found earlier may have moved: afresh
    }
    return false;
}

std::time_t dosDateTimeToHost(std::uint16_t dosDate, std::uint16_t dosTime) {
    DosDateTime when = unpackDosDateTime(dosDate, dosTime);
    std::tm local{};
    local.tm_year = when.year - 1900;
    // A stored month or day of 0 is taken as the first, as DOS directory listings show it.
    local.tm_mon = when.month == 0 ? 0 : when.month - 1;
    local.tm_mday = when.day == 0 ? 1 : when.day;
    local.tm_hour = when.hour;
    local.tm_min = when.minute;
    local.tm_sec = when.second;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

bool dosSetFileDateTime(int handle, std::uint16_t dosDate, std::uint16_t dosTime) {
    std::time_t when = dosDateTimeToHost(dosDate, dosTime);
    if (when == static_cast<std::time_t>(-1)) {
        return false;
    }
    timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::futimens(handle, times) == 0;
}

std::uint8_t hostFileAttributes(const std::string& hostPath) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        std::uint32_t fatAttributes = 0;
        bool onFat =
            isFatFileSystem(fd) && ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fatAttributes) == 0;
        ::close(fd);
        if (onFat) {
            return static_cast<std::uint8_t>(fatAttributes);
        }
    }
    return keptAttributes(hostPath);
}

bool dosSetAttributes(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                      std::uint8_t attributes) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return false;
    }
    std::string hostPath = resolved->hostPath;
    std::optional<struct stat> fileStat = followed(hostPath, resolved->last);
    if (!fileStat) {
        return false;
    }
    auto fat = files.fatDevices.find(fileStat->st_dev);
    if (fat == files.fatDevices.end()) {
        struct statfs info {};
        bool onFat = ::statfs(hostPath.c_str(), &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC;
        fat = files.fatDevices.emplace(fileStat->st_dev, onFat).first;
    }
    if (fat->second) {
        int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
        std::uint32_t fatAttributes = attributes;
        bool kept = fd >= 0 && ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) == 0;
        dosCloseFile(fd);
        if (kept) {
            return true;
        }
    }
    // Written while the file is still writable: afterwards only root could.
    std::string text = dosAttributeText(attributes);
    ::setxattr(hostPath.c_str(), kDosAttributeXattr, text.data(), text.size(), 0);
    mode_t mode = fileStat->st_mode & 07777;
    mode_t wanted = (attributes & kAttributeReadOnly) != 0
                        ? mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)
                        : mode | S_IWUSR;
    if (wanted != mode) {
        ::chmod(hostPath.c_str(), wanted);
    }
    return true;
}

std::optional<std::string> dosFullPath(DosFiles& files, TextCodec& codec,
                                       std::string_view dosPath) {
    auto resolved = resolveComponents(files, codec, dosPath, false);
    if (!resolved) {
        return std::nullopt;
    }
    std::string full;
    full += static_cast<char>('A' + resolved->drive);
    full += ':';
    for (const auto& component : resolved->components) {
        full += '\\';
        full += hostNameToDos(codec, component);
    }
    if (resolved->components.empty()) {
        full += '\\';
    }
    return full;
}

DosDateTime dosLocalDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return DosDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace regen
