// DOS file services over host directories: drives, resolution of DOS names to host names,
// lookups and their caches, reading and appending, find-first.
#include "platform/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "format/dos_text.h"
#include "platform/dos_files_internal.h"
#include "platform/host_family.h"
#include "platform/host_io.h"

namespace regen {

namespace {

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

std::uint64_t nameHash(std::string_view folded) {
    std::uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a
    for (char c : folded) {
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001B3u;
    }
    return hash == 0 ? 1 : hash;
}

bool setHolds(const FoldedNameSet& set, std::uint64_t hash) {
    if (set.slots.empty()) {
        return false;
    }
    const std::size_t mask = set.slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        if (set.slots[at] == hash) {
            return true;
        }
        if (set.slots[at] == 0) {
            return false;
        }
    }
}

void insertSlot(std::vector<std::uint64_t>& slots, std::uint64_t hash) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at] != 0 && slots[at] != hash) {
        at = (at + 1) & mask;
    }
    slots[at] = hash;
}

// Adds a name; the slots double at three quarters full. Gives the bytes the set grew by.
std::size_t setInsert(FoldedNameSet& set, std::uint64_t hash) {
    std::size_t grown = 0;
    if ((set.count + 1) * 4 > set.slots.size() * 3) {
        std::vector<std::uint64_t> larger(set.slots.empty() ? 16 : set.slots.size() * 2, 0);
        for (std::uint64_t old : set.slots) {
            if (old != 0) {
                insertSlot(larger, old);
            }
        }
        grown = (larger.size() - set.slots.size()) * sizeof(std::uint64_t);
        set.slots = std::move(larger);
    }
    if (!setHolds(set, hash)) {
        insertSlot(set.slots, hash);
        ++set.count;
    }
    return grown;
}

void forgetListing(DosFiles& files,
                   std::unordered_map<std::string, DirectoryListing>::iterator at) {
    files.listingBytes -= at->second.cost;
    releaseCacheBudget(files, at->second.cost);
    files.listings.erase(at);
}

// Drops the listing looked at longest ago; false when there is none (or only `keep`).
bool evictOneListing(DosFiles& files, const std::string* keep) {
    auto oldest = files.listings.end();
    for (auto at = files.listings.begin(); at != files.listings.end(); ++at) {
        if ((keep == nullptr || at->first != *keep) &&
            (oldest == files.listings.end() || at->second.lastUsed < oldest->second.lastUsed)) {
            oldest = at;
        }
    }
    if (oldest == files.listings.end()) {
        return false;
    }
    forgetListing(files, oldest);
    return true;
}

// Takes `bytes` more for the listings, dropping those looked at longest ago (never `keep`) while
// that would pass their limits or the memory budget; false when it cannot be had.
bool chargeListings(DosFiles& files, std::size_t bytes, const std::string* keep = nullptr) {
    while (files.listingBytes + files.resolvedBytes + bytes > kDosCacheLimit ||
           files.listings.size() >= kDosListingLimit + (keep != nullptr ? 1 : 0) ||
           !cacheBudgetAllows(files, bytes)) {
        if (!evictOneListing(files, keep)) {
            return false;
        }
    }
    files.listingBytes += bytes;
    return true;
}

std::size_t listingCost(const std::string& hostDir, const DirectoryListing& listing) {
    return kCacheEntryOverhead + hostDir.size() +
           listing.names.slots.size() * sizeof(std::uint64_t);
}

// Keeps a listing under its directory's path; false when the caches cannot hold it.
DirectoryListing* keepListing(DosFiles& files, const std::string& hostDir,
                              DirectoryListing listing) {
    if (auto old = files.listings.find(hostDir); old != files.listings.end()) {
        forgetListing(files, old);
    }
    listing.cost = listingCost(hostDir, listing);
    listing.lastUsed = ++files.uses;
    if (!chargeListings(files, listing.cost)) {
        return nullptr;
    }
    return &(files.listings[hostDir] = std::move(listing));
}

// The listing of a host directory, read anew when the directory has changed since.
DirectoryListing* currentListing(DosFiles& files, const std::string& hostDir) {
    auto made = files.listings.find(hostDir);
    if (made != files.listings.end() && made->second.madeHere) {
        made->second.lastUsed = ++files.uses;
        return &made->second;  // every name in it came from this program
    }
    struct stat dirStat {};
    if (::stat(hostDir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
        return nullptr;
    }
    auto found = files.listings.find(hostDir);
    if (found != files.listings.end() && found->second.device == dirStat.st_dev &&
        found->second.inode == dirStat.st_ino &&
        sameTime(found->second.modified, dirStat.st_mtim)) {
        found->second.lastUsed = ++files.uses;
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
        if (name != "." && name != "..") {
            (void)setInsert(listing.names, nameHash(foldName(name, false)));
        }
    }
    ::closedir(dir);
    return keepListing(files, hostDir, std::move(listing));
}

// The entry of `hostDir` whose case-folded name is `folded`, read from the directory itself.
std::optional<std::string> findFoldedName(const std::string& hostDir, std::string_view folded,
                                          bool shiftJis) {
    DIR* dir = ::opendir(hostDir.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> match;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && foldName(name, shiftJis) == folded) {
            match = std::string(name);  // the first wins when two differ only in case
            break;
        }
    }
    ::closedir(dir);
    return match;
}

// The host name of DOS name `dosName` inside host directory `hostDir`: an entry that exists
// under the converted name, its own bytes, or either case-folded; else the converted name.
// `entry` receives the entry's lstat when it exists.
std::string lookupHostName(DosFiles& files, TextCodec& codec, const std::string& hostDir,
                           std::string_view dosName, std::optional<struct stat>& entry,
                           bool* knownMissing = nullptr) {
    entry.reset();
    auto converted = shiftJisToUtf8(codec, dosName);
    std::string primary = converted ? *converted : std::string(dosName);
    // In a directory this run made, a name it did not give is not there: nothing to look at.
    auto made = files.listings.find(hostDir);
    if (knownMissing != nullptr && made != files.listings.end() && made->second.madeHere &&
        !setHolds(made->second.names, nameHash(foldName(primary, !converted))) &&
        !(converted && *converted != dosName &&
          setHolds(made->second.names, nameHash(foldName(dosName, true))))) {
        made->second.lastUsed = ++files.uses;
        *knownMissing = true;
        return primary;
    }
    const std::string prefix = hostDir == "/" ? "/" : hostDir + "/";
    struct stat found {};
    if (::lstat((prefix + primary).c_str(), &found) == 0) {
        entry = found;
        return primary;
    }
    const bool rawDiffers = converted && *converted != dosName;
    if (rawDiffers && ::lstat((prefix + std::string(dosName)).c_str(), &found) == 0) {
        entry = found;
        return std::string(dosName);
    }
    std::vector<std::pair<std::string, bool>> candidates{{foldName(primary, !converted), false}};
    if (rawDiffers) {
        candidates.emplace_back(foldName(dosName, true), true);
    }
    DirectoryListing* listing = currentListing(files, hostDir);
    for (const auto& [folded, shiftJis] : candidates) {
        if (listing != nullptr && !setHolds(listing->names, nameHash(folded))) {
            continue;  // known to be missing: the directory need not be read
        }
        auto match = findFoldedName(hostDir, folded, shiftJis);
        if (match && ::lstat((prefix + *match).c_str(), &found) == 0) {
            entry = found;
            return *match;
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

// The directory part of a path (everything up to its last separator), resolved component by
// component. A run walks the same few directories for every file it reads or writes, so a
// directory whose components all exist is kept by its DOS text.
// The longest leading part of `directory` (up to a separator) that is resolved already: its
// length, and its resolution in `resolved`; 0 when there is none.
std::size_t resolvedPrefix(DosFiles& files, const std::string& drivePrefix,
                           std::string_view directory, ResolvedDirectory& resolved) {
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < directory.size();) {
        std::size_t length = shiftJisCharLength(directory, at);
        if (length == 1 && isDosSeparator(directory[at]) && at > 0) {
            ends.push_back(at + 1);
        }
        at += length;
    }
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        auto found =
            files.resolvedDirectories.find(drivePrefix + std::string(directory.substr(0, *end)));
        if (found != files.resolvedDirectories.end()) {
            resolved = found->second;
            return *end;
        }
    }
    return 0;
}

// The directory part of a path (everything up to its last separator), resolved component by
// component. A run walks the same few directories for every file it reads or writes, so a
// directory whose components all exist is kept by its DOS text, and a new one is resolved from
// the longest part of it that is kept.
ResolvedDirectory resolveDirectoryPart(DosFiles& files, TextCodec& codec, int driveIndex,
                                       std::string_view directory, bool& known) {
    const std::string drivePrefix(1, static_cast<char>('A' + driveIndex));
    std::string key = resolvedDirectoryKey(driveIndex, directory);
    auto found = files.resolvedDirectories.find(key);
    known = found != files.resolvedDirectories.end();
    if (known) {
        return found->second;
    }
    const DosDrive& drive = files.drives[driveIndex];
    ResolvedDirectory resolved;
    std::size_t start = resolvedPrefix(files, drivePrefix, directory, resolved);
    if (start == 0) {
        if (directory.empty() || !isDosSeparator(directory[0])) {
            resolved.components = drive.currentDir;  // no link below the root: it was looked up
        }
        resolved.hostPath = joinHost(drive.hostRoot, resolved.components);
    }
    bool allExist = true;
    forEachDosComponent(directory.substr(start), [&](std::string_view name) {
        if (name == "..") {
            if (!resolved.components.empty()) {
                resolved.components.pop_back();  // never above the drive's root
            }
            if (resolved.firstLink >= resolved.components.size()) {
                resolved.firstLink = SIZE_MAX;
            }
            resolved.hostPath = joinHost(drive.hostRoot, resolved.components);
        } else if (name != ".") {
            std::optional<struct stat> entry;
            bool missing = false;
            std::string hostName =
                lookupHostName(files, codec, resolved.hostPath, name, entry, &missing);
            resolved.hostPath = childPath(resolved.hostPath, hostName);
            allExist = allExist && entry && isDirectoryEntry(resolved.hostPath, *entry);
            resolved.missing = resolved.missing || missing || !entry;
            if (entry && S_ISLNK(entry->st_mode) && resolved.firstLink == SIZE_MAX) {
                resolved.firstLink = resolved.components.size();
            }
            resolved.components.push_back(std::move(hostName));
        }
    });
    if (allExist) {
        (void)cacheResolvedDirectory(files, std::move(key), resolved);  // or looked up afresh
    }
    return resolved;
}

bool isNulDevice(std::string_view name) {
    std::size_t dot = name.find('.');
    return foldName(name.substr(0, dot), true) == "nul";
}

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

DosFileError hostError(DosFault fault, int error, std::string path) {
    return DosFileError{fault, error, std::move(path), std::nullopt};
}

DosFault faultOfErrno(int error) {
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
        case EDQUOT:
            return DosFault::NoSpace;
        default:
            return DosFault::Failed;
    }
}

// Opens a resolved path: reading needs a regular file and never waits on a FIFO or device;
// appending follows no link.
DosResult<int> openResolved(const ResolvedPath& resolved, DosOpenMode mode) {
    const std::string& hostPath = resolved.hostPath;
    const int flags = mode == DosOpenMode::Read
                          ? O_RDONLY | O_NONBLOCK | O_CLOEXEC
                          : O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(hostPath.c_str(), flags, 0666);
    if (fd < 0) {
        return failed(hostError(faultOfErrno(errno), errno, hostPath));
    }
    struct stat fileStat {};
    DosFault fault = DosFault::Failed;
    bool refused = ::fstat(fd, &fileStat) != 0;
    if (!refused && !S_ISREG(fileStat.st_mode)) {
        refused = true;
        fault = S_ISDIR(fileStat.st_mode) ? DosFault::IsDirectory : DosFault::NotRegular;
    } else if (!refused && mode == DosOpenMode::Append && isReadOnlyFile(fd, fileStat)) {
        refused = true;
        fault = DosFault::ReadOnly;
    }
    if (refused) {
        ::close(fd);
        return failed(hostError(fault, 0, hostPath));
    }
    // Reads wait for their bytes again, as from any regular file.
    if (mode == DosOpenMode::Read) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

std::string joinHost(const std::string& root, const std::vector<std::string>& components) {
    std::string path = root;
    for (const auto& component : components) {
        path += '/';
        path += component;
    }
    return path.empty() ? "/" : path;
}

std::string childPath(const std::string& hostDir, std::string_view name) {
    std::string path = hostDir == "/" ? "" : hostDir;
    path += '/';
    path += name;
    return path;
}

void noteCreated(DosFiles& files, const std::string& hostDir, const std::string& name,
                 bool directory) {
    if (directory) {
        DirectoryListing listing;
        listing.madeHere = true;
        (void)keepListing(files, childPath(hostDir, name), std::move(listing));  // else: on disk
    }
    auto found = files.listings.find(hostDir);
    if (found == files.listings.end()) {
        return;
    }
    DirectoryListing& listing = found->second;
    const std::size_t grown = setInsert(listing.names, nameHash(foldName(name, false)));
    if (grown > 0 && !chargeListings(files, grown, &hostDir)) {
        forgetListing(files, files.listings.find(hostDir));  // too large: looked up on disk
        return;
    }
    listing.cost += grown;
    listing.lastUsed = ++files.uses;
    if (!listing.madeHere) {
        struct stat dirStat {};
        if (::stat(hostDir.c_str(), &dirStat) == 0) {
            listing.modified = dirStat.st_mtim;  // our own change keeps the listing
        }
    }
}

bool isReadOnlyFile(int fd, const struct stat& fileStat) {
    if ((fileStat.st_mode & S_IWUSR) == 0) {
        return true;
    }
    return (keptAttributesOf(fd).value_or(0) & kAttributeReadOnly) != 0;
}

std::optional<ResolvedPath> resolveComponents(DosFiles& files, TextCodec& codec,
                                              std::string_view dosPath, bool lookUpLast) {
    ResolvedPath resolved;
    resolved.drive = dosPathDrive(files, dosPath);
    if (dosPath.size() >= 2 && dosPath[1] == ':' && isDriveLetter(dosPath[0])) {
        dosPath.remove_prefix(2);
    }
    if (resolved.drive < 0 || resolved.drive >= kDosDriveCount ||
        !files.drives[resolved.drive].present || files.drives[resolved.drive].diskette >= 0) {
        return std::nullopt;  // no drive, or a diskette: no host path stands for it
    }
    const std::size_t nameStart = dosPath.size() - dosFileNamePart(dosPath).size();
    ResolvedDirectory directory = resolveDirectoryPart(
        files, codec, resolved.drive, dosPath.substr(0, nameStart), resolved.directoryKnown);
    resolved.components = std::move(directory.components);
    resolved.hostPath = std::move(directory.hostPath);
    resolved.firstLink = directory.firstLink;
    resolved.directoryMissing = directory.missing;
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
        hostName = lookupHostName(files, codec, resolved.hostPath, name, resolved.last,
                                  &resolved.knownMissing);
    } else {
        hostName = dosNameToHost(codec, name);  // the NUL probe needs only its directory
    }
    resolved.hostPath = childPath(resolved.hostPath, hostName);
    resolved.components.push_back(std::move(hostName));
    resolved.lastDosName = std::string(name);
    return resolved;
}

void dropDosCaches(DosFiles& files) {
    files.listings.clear();
    releaseCacheBudget(files, files.listingBytes);
    files.listingBytes = 0;
    forgetResolvedDirectories(files);
}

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

std::optional<std::string> resolveDosPath(DosFiles& files, TextCodec& codec,
                                          std::string_view dosPath) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        // A file on a diskette has no host path of its own: the image stands for it.
        return files.diskettes != nullptr ? files.diskettes->drives[diskette].hostPath
                                          : std::string();
    }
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
    return dosPathOfComponents(codec, kDriveC, components);
}

DosResult<DosHandle> dosOpenFile(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                                 DosOpenMode mode) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteOpenFile(files, diskette, dosPath, mode);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto resolved = resolveComponents(files, codec, dosPath);
        if (resolved && !files.writes.pendingPaths.empty() &&
            files.writes.pendingPaths.contains(pendingKey(resolved->hostPath))) {
            settleWritesFor(files, resolved->hostPath);
            resolved = resolveComponents(files, codec, dosPath);
        }
        if (!resolved) {
            return failed(hostError(DosFault::NoDrive, ENOENT, std::string(dosPath)));
        }
        if (resolved->components.empty()) {
            return failed(hostError(DosFault::IsDirectory, EISDIR, resolved->hostPath));
        }
        auto opened = openResolved(*resolved, mode);
        if (opened) {
            if (!resolved->last) {
                std::size_t slash = resolved->hostPath.rfind('/');
                noteCreated(files, slash == 0 ? "/" : resolved->hostPath.substr(0, slash),
                            resolved->components.back(), false);
            }
            OpenDosFile file;
            file.fd = *opened;
            return addOpenFile(files, file);
        }
        // A directory found earlier may have been moved since: look the path up afresh.
        if (opened.error().fault != DosFault::Missing || files.resolvedDirectories.empty() ||
            attempt > 0) {
            return failed(std::move(opened.error()));
        }
        dropDosCaches(files);
    }
    return failed(hostError(DosFault::Missing, ENOENT, std::string(dosPath)));
}

void dosCloseFile(DosFiles& files, DosHandle handle) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return;
    }
    if (!files.writes.held.empty()) {
        // What is held back for it is written first; a failure found so waits for the program.
        if (auto failure = settleWrites(files)) {
            files.writes.failure = std::move(failure);
        }
        file = handleOf(files, handle);
    }
    if (file->diskette >= 0) {
        disketteCloseFile(files, *file);
    } else {
        ::close(file->fd);
    }
    files.handles[handle] = OpenDosFile{};
}

bool dosWriteFile(DosFiles& files, DosHandle handle, const void* source, std::size_t count) {
    if (handleOf(files, handle) == nullptr) {
        return false;
    }
    // Written after the files the workers still write: held back until they have their names.
    if (holdHandleOutput(files.writes, handle,
                         std::string_view(static_cast<const char*>(source), count))) {
        return true;
    }
    return writeThroughHandle(files, handle, source, count);
}

bool writeThroughHandle(DosFiles& files, DosHandle handle, const void* source, std::size_t count) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return false;
    }
    return file->diskette >= 0 ? disketteWriteFile(files, *file, source, count)
                               : writeFully(file->fd, source, count) == 0;
}

std::string pendingKey(const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    return slash == std::string::npos
               ? foldName(hostPath, false)
               : hostPath.substr(0, slash + 1) + foldName(hostPath.substr(slash + 1), false);
}

std::optional<DeferredFailure> dosSettleWrites(DosFiles& files) {
    std::optional<DeferredFailure> failure = settleWrites(files);
    files.writes.outputStopped = false;  // the run's ending speaks now
    return failure;
}

bool dosSeekFile(DosFiles& files, DosHandle handle, std::uint64_t position) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return false;
    }
    if (file->diskette >= 0) {
        return disketteSeekFile(files, *file, position);
    }
    return ::lseek(file->fd, static_cast<off_t>(position), SEEK_SET) ==
           static_cast<off_t>(position);
}

std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                        std::string_view dosPath) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteFindFirst(files, diskette, dosPath);
    }
    auto resolved = resolveComponents(files, codec, dosPath);
    if (resolved && !files.writes.pendingPaths.empty() &&
        files.writes.pendingPaths.contains(pendingKey(resolved->hostPath))) {
        // A file still being written in the background: looked up once it has its name.
        settleWritesFor(files, resolved->hostPath);
        resolved = resolveComponents(files, codec, dosPath);
    }
    if (!resolved || resolved->components.empty()) {
        return std::nullopt;
    }
    if (isNulDevice(resolved->lastDosName)) {
        if (resolved->directoryMissing) {
            return std::nullopt;  // a component is not there: no directory, no probe to make
        }
        std::vector<std::string> directory(resolved->components.begin(),
                                           resolved->components.end() - 1);
        return dosDirectoryExists(files, resolved->drive, directory, resolved->directoryKnown,
                                  resolved->firstLink)
                   ? std::optional<DosFileInfo>(DosFileInfo{})
                   : std::nullopt;
    }
    std::optional<struct stat> fileStat = followed(resolved->hostPath, resolved->last);
    if (!fileStat || S_ISDIR(fileStat->st_mode)) {
        return std::nullopt;
    }
    return DosFileInfo{static_cast<std::uint64_t>(fileStat->st_size)};
}

std::string hostEntryKind(const std::string& hostPath) {
    struct stat entry {};
    if (::lstat(hostPath.c_str(), &entry) != 0) {
        return "nothing";
    }
    switch (entry.st_mode & S_IFMT) {
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "a file";
    }
}

std::uint8_t hostFileAttributes(const std::string& hostPath) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    std::uint8_t attributes = fatAttributesOf(fd).value_or(keptAttributesOf(fd).value_or(0));
    ::close(fd);
    return attributes;
}

std::optional<std::string> dosFullPath(DosFiles& files, TextCodec& codec,
                                       std::string_view dosPath) {
    if (disketteDriveOf(files, dosPath) >= 0) {
        return disketteFullPath(files, dosPath);
    }
    auto resolved = resolveComponents(files, codec, dosPath, false);
    if (!resolved) {
        return std::nullopt;
    }
    return dosPathOfComponents(codec, resolved->drive, resolved->components);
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

std::time_t dosDateTimeToHost(DosFiles& files, std::uint16_t dosDate, std::uint16_t dosTime) {
    constexpr std::size_t kHourLimit = 4096;
    const std::uint16_t hourOnly = dosTime & 0xF800;
    const std::uint32_t key = std::uint32_t{dosDate} << 16 | hourOnly;
    auto found = files.hourStarts.find(key);
    if (found == files.hourStarts.end()) {
        if (files.hourStarts.size() >= kHourLimit) {
            files.hourStarts.clear();
        }
        std::time_t start = dosDateTimeToHost(dosDate, hourOnly);
        if (start == static_cast<std::time_t>(-1)) {
            return start;
        }
        found = files.hourStarts.emplace(key, start).first;
    }
    // Within an hour local time runs on evenly: the changes of the clock fall on whole hours.
    DosDateTime when = unpackDosDateTime(dosDate, dosTime);
    return found->second + when.minute * 60 + when.second;
}

DosDateTime dosLocalDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return DosDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace regen
