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
#include <cstdio>
#include <cstdlib>

namespace regen {

namespace {

constexpr const char* kAttributeXattr = "user.DOSATTRIB";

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

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

DirectoryListing* currentListing(DosFiles& files, const std::string& hostDir) {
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

// Records a name that this program has just created, so the listing stays usable.
void noteCreated(DosFiles& files, const std::string& hostPath) {
    std::size_t slash = hostPath.rfind('/');
    std::string dir = slash == 0 ? "/" : hostPath.substr(0, slash);
    auto found = files.listings.find(dir);
    if (found == files.listings.end()) {
        return;
    }
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) != 0) {
        files.listings.erase(found);
        return;
    }
    std::string name = hostPath.substr(slash + 1);
    found->second.byFoldedName.emplace(foldName(name, false), name);
    found->second.modified = dirStat.st_mtim;
}

bool hostEntryExists(const std::string& path) {
    struct stat entryStat {};
    return ::lstat(path.c_str(), &entryStat) == 0;
}

// The host name of DOS name `dosName` inside host directory `hostDir`: an entry that exists
// under the converted name, its own bytes, or either case-folded; else the converted name.
std::string lookupHostName(DosFiles& files, TextCodec& codec, const std::string& hostDir,
                           std::string_view dosName) {
    auto converted = shiftJisToUtf8(codec, dosName);
    std::string primary = converted ? *converted : std::string(dosName);
    std::string prefix = hostDir == "/" ? "/" : hostDir + "/";
    if (hostEntryExists(prefix + primary)) {
        return primary;
    }
    bool rawDiffers = converted && *converted != dosName;
    if (rawDiffers && hostEntryExists(prefix + std::string(dosName))) {
        return std::string(dosName);
    }
    if (DirectoryListing* listing = currentListing(files, hostDir)) {
        auto match = listing->byFoldedName.find(foldName(primary, !converted));
        if (match != listing->byFoldedName.end()) {
            return match->second;
        }
        if (rawDiffers) {
            match = listing->byFoldedName.find(foldName(dosName, true));
            if (match != listing->byFoldedName.end()) {
                return match->second;
            }
        }
    }
    return primary;
}

struct ResolvedPath {
    int drive = 0;
    std::vector<std::string> components;  // host names below the drive's root
    std::string lastDosName;              // the last component as written in the DOS path
};

std::optional<ResolvedPath> resolveComponents(DosFiles& files, TextCodec& codec,
                                              std::string_view dosPath) {
    ResolvedPath resolved;
    resolved.drive = dosPathDrive(files, dosPath);
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        dosPath.remove_prefix(2);
    }
    if (resolved.drive < 0 || resolved.drive >= kDosDriveCount ||
        !files.drives[resolved.drive].present) {
        return std::nullopt;
    }
    const DosDrive& drive = files.drives[resolved.drive];
    if (dosPath.empty() || !isDosSeparator(dosPath[0])) {
        resolved.components = drive.currentDir;
    }
    std::size_t start = 0;
    auto takeComponent = [&](std::size_t end) {
        std::string_view name = dosPath.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") {
            return;
        }
        if (name == "..") {
            if (!resolved.components.empty()) {
                resolved.components.pop_back();  // never above the drive's root
            }
            return;
        }
        std::string hostDir = joinHost(drive.hostRoot, resolved.components);
        resolved.components.push_back(lookupHostName(files, codec, hostDir, name));
        resolved.lastDosName = std::string(name);
    };
    for (std::size_t at = 0; at < dosPath.size();) {
        std::size_t length = shiftJisCharLength(dosPath, at);
        if (length == 1 && isDosSeparator(dosPath[at])) {
            takeComponent(at);
        }
        at += length;
    }
    takeComponent(dosPath.size());
    return resolved;
}

std::string hostPathOf(const DosFiles& files, const ResolvedPath& resolved) {
    return joinHost(files.drives[resolved.drive].hostRoot, resolved.components);
}

bool isNulDevice(std::string_view name) {
    std::size_t dot = name.find('.');
    std::string base = foldName(name.substr(0, dot), true);
    return base == "nul";
}

std::uint8_t parseAttributeText(const char* text, ssize_t length) {
    std::string value(text, static_cast<std::size_t>(length));
    if (value.size() < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) {
        return 0;
    }
    return static_cast<std::uint8_t>(std::strtoul(value.c_str() + 2, nullptr, 16) & 0xFF);
}

bool isFatFileSystem(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC;
}

bool isReadOnlyHostFile(const std::string& hostPath, const struct stat& fileStat) {
    if ((fileStat.st_mode & S_IWUSR) == 0) {
        return true;
    }
    return (hostFileAttributes(hostPath) & kAttributeReadOnly) != 0;
}

}  // namespace

bool initDosFiles(DosFiles& files, TextCodec& /*codec*/) {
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
    return hostPathOf(files, *resolved);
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

int dosOpenFile(DosFiles& files, TextCodec& codec, std::string_view dosPath, DosOpenMode mode) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return -1;
    }
    std::string hostPath = hostPathOf(files, *resolved);
    struct stat fileStat {};
    bool exists = ::stat(hostPath.c_str(), &fileStat) == 0;
    if (exists && S_ISDIR(fileStat.st_mode)) {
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
    if (mode != DosOpenMode::Read && exists && isReadOnlyHostFile(hostPath, fileStat)) {
        errno = EACCES;
        return -1;
    }
    int fd = ::open(hostPath.c_str(), flags, 0666);
    if (fd >= 0 && !exists) {
        noteCreated(files, hostPath);
    }
    return fd;
}

void dosCloseFile(int handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}

long dosReadFile(int handle, void* destination, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        ssize_t got = ::read(handle, out + total, count - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long>(total);
}

bool dosWriteFile(int handle, const void* source, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(source);
    while (count > 0) {
        ssize_t written = ::write(handle, in, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        in += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool dosSeekFile(int handle, std::uint64_t position) {
    return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                        std::string_view dosPath) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved) {
        return std::nullopt;
    }
    if (!resolved->components.empty() && isNulDevice(resolved->lastDosName)) {
        resolved->components.pop_back();
        struct stat dirStat {};
        std::string dir = hostPathOf(files, *resolved);
        if (::stat(dir.c_str(), &dirStat) == 0 && S_ISDIR(dirStat.st_mode)) {
            return DosFileInfo{};
        }
        return std::nullopt;
    }
    std::string hostPath = hostPathOf(files, *resolved);
    struct stat fileStat {};
    if (resolved->components.empty() || ::stat(hostPath.c_str(), &fileStat) != 0 ||
        S_ISDIR(fileStat.st_mode)) {
        return std::nullopt;
    }
    DosFileInfo info;
    info.size = static_cast<std::uint64_t>(fileStat.st_size);
    info.attributes = hostFileAttributes(hostPath);
    if ((fileStat.st_mode & S_IWUSR) == 0) {
        info.attributes |= kAttributeReadOnly;
    }
    return info;
}

bool dosMakeDirectory(DosFiles& files, TextCodec& codec, std::string_view dosPath) {
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return false;
    }
    std::string hostPath = hostPathOf(files, *resolved);
    if (::mkdir(hostPath.c_str(), 0777) != 0) {
        return false;
    }
    noteCreated(files, hostPath);
    return true;
}

std::time_t dosDateTimeToHost(std::uint16_t dosDate, std::uint16_t dosTime) {
    std::tm local{};
    local.tm_year = ((dosDate >> 9) & 0x7F) + 80;
    local.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
    local.tm_mday = dosDate & 0x1F;
    local.tm_hour = (dosTime >> 11) & 0x1F;
    local.tm_min = (dosTime >> 5) & 0x3F;
    local.tm_sec = (dosTime & 0x1F) * 2;
    // A stored month or day of 0 is taken as the first, as DOS directory listings show it.
    if (local.tm_mon < 0) {
        local.tm_mon = 0;
    }
    if (local.tm_mday == 0) {
        local.tm_mday = 1;
    }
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
    char text[32];
    ssize_t length = ::getxattr(hostPath.c_str(), kAttributeXattr, text, sizeof text);
    return length > 0 ? parseAttributeText(text, length) : 0;
}

bool dosSetAttributes(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                      std::uint8_t attributes) {
    auto hostPath = resolveDosPath(files, codec, dosPath);
    if (!hostPath) {
        return false;
    }
    int fd = ::open(hostPath->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat fileStat {};
    if (::fstat(fd, &fileStat) != 0) {
        ::close(fd);
        return false;
    }
    std::uint32_t fatAttributes = attributes;
    bool keptOnFat =
        isFatFileSystem(fd) && ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) == 0;
    if (!keptOnFat) {
        // Written while the file is still writable: afterwards only root could.
        char text[8];
        int length = std::snprintf(text, sizeof text, "0x%x", attributes);
        ::fsetxattr(fd, kAttributeXattr, text, static_cast<std::size_t>(length), 0);
        mode_t mode = fileStat.st_mode & 07777;
        mode_t wanted = (attributes & kAttributeReadOnly) != 0
                            ? mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)
                            : mode | S_IWUSR;
        if (wanted != mode) {
            ::fchmod(fd, wanted);
        }
    }
    ::close(fd);
    return true;
}

std::optional<std::string> dosFullPath(DosFiles& files, TextCodec& codec,
                                       std::string_view dosPath) {
    auto resolved = resolveComponents(files, codec, dosPath);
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
