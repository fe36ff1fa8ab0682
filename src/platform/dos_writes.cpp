// Writes of the DOS file services: the fence below which no link is followed, directories, and
// new files written under a temporary name that take their own only when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "platform/dos_files.h"
#include "platform/dos_files_internal.h"
#include "platform/host_family.h"
#include "platform/host_io.h"

namespace regen {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kTemporaryAttempts = 16;

// Where `components` (host names below a drive's root) lie against the fence: the number of
// components of the fenced directory when they lie at or below it, else nothing.
std::optional<std::size_t> fenceDepth(const DosFiles& files, int drive,
                                      const std::vector<std::string>& components) {
    const WriteFence& fence = files.fence;
    if (!fence.active || fence.drive != drive || components.size() < fence.components.size()) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at < fence.components.size(); ++at) {
        if (components[at] != fence.components[at]) {
            return std::nullopt;
        }
    }
    return fence.components.size();
}

// The fenced directory, opened once it exists; the links above and at it are followed (they
// are the user's choice).
int fenceDirectory(DosFiles& files) {
    WriteFence& fence = files.fence;
    if (fence.fd < 0) {
        const std::string path = joinHost(files.drives[fence.drive].hostRoot, fence.components);
        fence.fd = ::open(path.c_str(), kDirectoryFlags);
    }
    return fence.fd;
}

std::string joinBelow(const std::vector<std::string>& components, std::size_t from,
                      std::size_t to) {
    std::string relative;
    for (std::size_t at = from; at < to; ++at) {
        if (!relative.empty()) {
            relative += '/';
        }
        relative += components[at];
    }
    return relative;
}

// The first component below the fence, up to `to`, that is a link: its host path.
std::string firstLinkBelow(DosFiles& files, int drive, const std::vector<std::string>& components,
                           std::size_t depth, std::size_t to) {
    const std::string& root = files.drives[drive].hostRoot;
    for (std::size_t at = depth; at < to; ++at) {
        std::vector<std::string> prefix(components.begin(), components.begin() + at + 1);
        std::string path = joinHost(root, prefix);
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            return path;
        }
    }
    return joinHost(root, components);
}

bool onFatFileSystem(int fd) {
    return fatAttributesOf(fd).has_value();
}

// A directory kept open: taken from those already open, else opened and kept (the one used
// longest ago closed when the limit is reached).
OpenDirectory& keepDirectory(DosFiles& files, const std::string& hostPath, int fd) {
    if (files.openDirectories.size() >= kOpenDirectoryLimit) {
        auto oldest = files.openDirectories.end();
        for (auto at = files.openDirectories.begin(); at != files.openDirectories.end(); ++at) {
            if (at->pins == 0 &&
                (oldest == files.openDirectories.end() || at->lastUsed < oldest->lastUsed)) {
                oldest = at;
            }
        }
        if (oldest != files.openDirectories.end()) {
            ::close(oldest->fd);
            files.openDirectories.erase(oldest);
        }
    }
    files.openDirectories.push_back(OpenDirectory{hostPath, fd, onFatFileSystem(fd), ++files.uses});
    return files.openDirectories.back();
}

// The directory of components [0, count), kept open: below the fence opened without following
// a link, elsewhere by its path.
DosResult<OpenDirectory*> openDirectoryOf(DosFiles& files, int drive,
                                          const std::vector<std::string>& components,
                                          std::size_t count) {
    std::vector<std::string> directory(components.begin(), components.begin() + count);
    const std::string hostPath = joinHost(files.drives[drive].hostRoot, directory);
    if (OpenDirectory* open = keptDirectory(files, hostPath)) {
        return open;
    }
    auto depth = fenceDepth(files, drive, directory);
    int fd = -1;
    if (depth && *depth < count) {
        int fenced = fenceDirectory(files);
        if (fenced < 0) {
            return failed(hostFailure(writeFaultOf(errno), errno, hostPath));
        }
        fd = openBelow(fenced, joinBelow(components, *depth, count), kDirectoryFlags,
                       files.fence.walkOnly);
        if (fd < 0 && errno == ELOOP) {
            return failed(hostFailure(DosFault::LinkInTarget, ELOOP,
                                      firstLinkBelow(files, drive, components, *depth, count)));
        }
    } else {
        fd = ::open(hostPath.c_str(), kDirectoryFlags);
    }
    if (fd < 0) {
        return failed(hostFailure(writeFaultOf(errno), errno, hostPath));
    }
    return &keepDirectory(files, hostPath, fd);
}

mode_t creationMask(DosFiles& files) {
    if (!files.creationMaskKnown) {
        files.creationMask = ::umask(0);
        ::umask(files.creationMask);
        files.creationMaskKnown = true;
    }
    return files.creationMask;
}

std::string parentOf(const std::string& hostPath) {
    std::size_t slash = hostPath.rfind('/');
    return slash == 0 ? "/" : hostPath.substr(0, slash);
}

// Checks what stands at the new file's name: a directory cannot be replaced, and a read-only
// file only when asked; a link or any other entry is replaced by the new file.
DosResult<> checkReplaced(int directoryFd, const std::string& name, const std::string& hostPath,
                          bool replaceReadOnly) {
    struct stat entry {};
    if (::fstatat(directoryFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return kDone;  // nothing there
    }
    if (S_ISDIR(entry.st_mode)) {
        return failed(hostFailure(DosFault::IsDirectory, EISDIR, hostPath));
    }
    if (!S_ISREG(entry.st_mode) || replaceReadOnly) {
        return kDone;
    }
    int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool readOnly = fd < 0 ? (entry.st_mode & S_IWUSR) == 0 : isReadOnlyFile(fd, entry);
    if (fd >= 0) {
        ::close(fd);
    }
    if (readOnly) {
        return failed(hostFailure(DosFault::ReadOnly, EACCES, hostPath));
    }
    return kDone;
}

DosResult<int> createTemporary(std::mt19937_64& random, int directoryFd, std::string& name) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        name = temporaryName(random);
        int fd = ::openat(directoryFd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) {
                return failed(hostFailure(writeFaultOf(errno), errno, name));
            }
            return fd;
        }
    }
    return failed(hostFailure(DosFault::Failed, EEXIST, name));
}

void closeNewFile(DosNewFile& file) {
    if (file.fd >= 0) {
        ::close(file.fd);
    }
    unpinDirectory(*file.files, file.directoryFd);
    file.fd = -1;
    file.directoryFd = -1;
    file.files = nullptr;
}

DosFileError earlierFailure(DeferredFailure failure) {
    DosFileError error{failure.fault, failure.hostError, failure.hostPath, std::nullopt};
    error.earlier = std::move(failure);
    return error;
}

// The failure of a file written in the background that the program has yet to hear of: kept
// from before, or found now that a worker has stopped on it.
std::optional<DosFileError> earlierFailureOf(DosFiles& files) {
    DeferredWrites& writes = files.writes;
    if (writes.threads == 0 && !writes.failure) {
        return std::nullopt;
    }
    collectWrites(files);
    if (writes.failure || writesHalted(writes)) {
        if (auto failure = settleWrites(files)) {
            return earlierFailure(std::move(*failure));
        }
    }
    return std::nullopt;
}

// Writes the new file's gathered bytes to a temporary file of its own now: it outgrew what is
// written in the background.
DosResult<> writeAtOnce(DosNewFile& file) {
    DosFiles& files = *file.files;
    // The files before it are written first: it must not take the room they were given, as
    // a run that writes one file at a time never lets it.
    if (auto failure = settleWrites(files)) {
        return failed(earlierFailure(std::move(*failure)));
    }
    auto created = createTemporary(files.random, file.directoryFd, file.temporaryName);
    if (!created) {
        created.error().hostPath = file.hostPath;
        return failed(std::move(created.error()));
    }
    file.fd = *created;
    std::unique_ptr<WriteJob> job = std::move(file.job);
    if (int error = writeFully(file.fd, job->data.data(), job->data.size()); error != 0) {
        return failed(hostFailure(writeFaultOf(error), error, file.hostPath));
    }
    return kDone;
}

// Hands the finished new file to the workers: it takes its name in the background.
DosResult<> finishInBackground(DosNewFile& file, std::time_t when, std::uint8_t attributes) {
    DosFiles& files = *file.files;
    std::unique_ptr<WriteJob> job = std::move(file.job);
    job->directoryFd = file.directoryFd;
    job->temporaryName = file.temporaryName;
    job->name = file.name;
    job->hostPath = file.hostPath;
    job->mode = file.mode;
    job->onFat = file.onFat;
    job->when = when;
    job->attributes = attributes;
    // The directory's pin goes with the job; the name is known from now on.
    file.directoryFd = -1;
    file.temporaryName.clear();
    file.files = nullptr;
    noteCreated(files, parentOf(job->hostPath), job->name, false);
    files.writes.pendingPaths.insert(pendingKey(job->hostPath));
    if (auto failure = submitWrite(files, std::move(job))) {
        return failed(earlierFailure(std::move(*failure)));
    }
    return kDone;
}

}  // namespace

DosFault writeFaultOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return DosFault::Missing;
        case ELOOP:
            return DosFault::LinkInTarget;
        case ENOSPC:
        case EDQUOT:
            return DosFault::NoSpace;
        case EEXIST:
            return DosFault::Exists;
        case EACCES:
        case EPERM:
        case EROFS:
            return DosFault::ReadOnly;
        default:
            return DosFault::Failed;
    }
}

void applyFileAttributes(int fd, bool onFat, mode_t mode, std::uint8_t attributes) {
    // Where neither FAT nor extended attributes can keep the byte, the run goes on.
    if (onFat && setFatAttributes(fd, attributes)) {
        return;
    }
    (void)keepAttributes(fd, attributes);  // written while the file is still writable
    const mode_t wanted = (attributes & kAttributeReadOnly) != 0
                              ? mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)
                              : mode | S_IWUSR;
    if (wanted != mode) {
        (void)::fchmod(fd, wanted);
    }
}

void unpinDirectory(DosFiles& files, int directoryFd) {
    for (OpenDirectory& open : files.openDirectories) {
        if (open.fd == directoryFd && open.pins > 0) {
            --open.pins;
            return;
        }
    }
}

DosFiles::~DosFiles() {
    stopWriteWorkers(writes);  // their jobs' temporary files lie in the open directories
    for (OpenDosFile& file : handles) {
        if (file.fd >= 0) {
            ::close(file.fd);
        }
    }
    closeOpenDirectories(*this);
    if (fence.fd >= 0) {
        ::close(fence.fd);
    }
}

void closeOpenDirectories(DosFiles& files) {
    for (const OpenDirectory& open : files.openDirectories) {
        ::close(open.fd);
    }
    files.openDirectories.clear();
}

bool dosDirectoryExists(DosFiles& files, int drive, const std::vector<std::string>& components,
                        bool known, std::size_t firstLink) {
    auto depth = fenceDepth(files, drive, components);
    if (depth && *depth < components.size()) {
        // Found a moment ago with no link below the fence: it stands. Else it is opened the
        // fenced way, which a link does not pass.
        if (known && (firstLink == SIZE_MAX || firstLink < *depth)) {
            return true;
        }
        return openDirectoryOf(files, drive, components, components.size()).ok();
    }
    if (known) {
        return true;
    }
    struct stat entry {};
    const std::string path = joinHost(files.drives[drive].hostRoot, components);
    return ::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
}

void dosSetWriteFence(DosFiles& files, TextCodec& codec, std::string_view dosDirectory) {
    std::string path(dosDirectory);
    if (path.empty() || path.back() == ':' || path.back() == '\\' || path.back() == '/') {
        path += '.';
    } else {
        path += "\\.";
    }
    WriteFence& fence = files.fence;
    if (fence.fd >= 0) {
        ::close(fence.fd);
    }
    closeOpenDirectories(files);  // opened by the rule of the fence before
    const bool walkOnly = fence.walkOnly;
    fence = WriteFence{};
    fence.walkOnly = walkOnly;
    if (disketteDriveOf(files, dosDirectory) >= 0) {
        return;  // a diskette's file system has no links to follow
    }
    auto resolved = resolveComponents(files, codec, path);
    if (!resolved) {
        return;  // a missing drive: no write reaches it anyway
    }
    fence.active = true;
    fence.drive = resolved->drive;
    fence.components = std::move(resolved->components);
}

DosResult<> dosMakeDirectory(DosFiles& files, TextCodec& codec, std::string_view dosPath) {
    if (auto earlier = earlierFailureOf(files)) {
        return failed(std::move(*earlier));
    }
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        if (auto failure = settleWrites(files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
        return disketteMakeDirectory(files, diskette, dosPath);
    }
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return failed(hostFailure(DosFault::NoDrive, ENOENT, std::string(dosPath)));
    }
    const std::vector<std::string>& components = resolved->components;
    auto directory = openDirectoryOf(files, resolved->drive, components, components.size() - 1);
    if (!directory) {
        return failed(std::move(directory.error()));
    }
    const std::string& name = components.back();
    const int directoryFd = (*directory)->fd;
    int made = ::mkdirat(directoryFd, name.c_str(), 0777);
    int error = errno;
    struct stat entry {};
    bool link = made != 0 && error == EEXIST &&
                ::fstatat(directoryFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(entry.st_mode) && fenceDepth(files, resolved->drive, components);
    if (made != 0) {
        return failed(hostFailure(link ? DosFault::LinkInTarget : writeFaultOf(error), error,
                                  resolved->hostPath));
    }
    noteCreated(files, parentOf(resolved->hostPath), name, true);
    noteMadeDirectory(files.writes, resolved->hostPath);
    keepMadeDirectory(
        files, resolved->drive, dosPath,
        ResolvedDirectory{components, resolved->hostPath, resolved->firstLink, false});
    return kDone;
}

DosResult<DosNewFile> dosCreateNewFile(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                                       bool replaceReadOnly) {
    if (auto earlier = earlierFailureOf(files)) {
        return failed(std::move(*earlier));
    }
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        // The files written in the background come first.
        if (auto failure = settleWrites(files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
        return disketteCreateNewFile(files, diskette, dosPath, replaceReadOnly);
    }
    auto resolved = resolveComponents(files, codec, dosPath);
    if (resolved && !files.writes.pendingPaths.empty() &&
        files.writes.pendingPaths.contains(pendingKey(resolved->hostPath))) {
        // The same name again: what stands there is the file written before.
        if (auto failure = settleWrites(files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
        resolved = resolveComponents(files, codec, dosPath);
    }
    if (!resolved || resolved->components.empty()) {
        return failed(hostFailure(DosFault::NoDrive, ENOENT, std::string(dosPath)));
    }
    const std::vector<std::string>& components = resolved->components;
    auto directory = openDirectoryOf(files, resolved->drive, components, components.size() - 1);
    if (!directory) {
        return failed(std::move(directory.error()));
    }
    DosNewFile file;
    file.directoryFd = (*directory)->fd;
    file.onFat = (*directory)->onFat;
    file.name = components.back();
    file.hostPath = resolved->hostPath;
    // What the lookup found standing there: a directory, or a read-only file, is refused.
    if (resolved->last) {
        if (auto checked =
                checkReplaced(file.directoryFd, file.name, file.hostPath, replaceReadOnly);
            !checked) {
            return failed(std::move(checked.error()));
        }
    }
    file.mode = 0666 & ~creationMask(files);
    file.files = &files;
    if (files.writes.threads > 0) {
        // Gathered in memory, and written by the workers once finished.
        file.job = std::make_unique<WriteJob>();
        file.job->dosPath = std::string(dosPath);
        file.job->unnamedAllowed = files.writes.unnamedFiles && !resolved->last;
        file.temporaryName = temporaryName(files.random);
    } else {
        auto created = createTemporary(files.random, file.directoryFd, file.temporaryName);
        if (!created) {
            created.error().hostPath = file.hostPath;
            return failed(std::move(created.error()));
        }
        file.fd = *created;
    }
    ++(*directory)->pins;
    return file;
}

DosResult<> dosWriteNewFile(DosNewFile& file, const void* source, std::size_t count) {
    if (file.diskette >= 0) {
        return disketteWriteNewFile(file, source, count);
    }
    if (file.job) {
        std::vector<std::uint8_t>& data = file.job->data;
        if (data.size() + count <= kDeferredFileLimit) {
            const auto* bytes = static_cast<const std::uint8_t*>(source);
            data.insert(data.end(), bytes, bytes + count);
            return kDone;
        }
        if (auto written = writeAtOnce(file); !written) {
            return written;
        }
    }
    if (int error = writeFully(file.fd, source, count); error != 0) {
        return failed(hostFailure(writeFaultOf(error), error, file.hostPath));
    }
    return kDone;
}

DosResult<> dosFinishNewFile(DosNewFile& file, std::uint16_t dosDate, std::uint16_t dosTime,
                             std::uint8_t attributes) {
    if (file.diskette >= 0) {
        return disketteFinishNewFile(file, dosDate, dosTime, attributes);
    }
    std::time_t when = dosDateTimeToHost(*file.files, dosDate, dosTime);
    if (when == static_cast<std::time_t>(-1)) {
        return failed(hostFailure(DosFault::Failed, EINVAL, file.hostPath));
    }
    if (file.job) {
        return finishInBackground(file, when, attributes);
    }
    timespec times[2] = {{when, 0}, {when, 0}};
    if (::futimens(file.fd, times) != 0) {
        return failed(hostFailure(DosFault::Failed, errno, file.hostPath));
    }
    applyFileAttributes(file.fd, file.onFat, file.mode, attributes);
    // The files before it take their names first.
    if (writesPending(file.files->writes)) {
        if (auto failure = settleWrites(*file.files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
    }
    if (::renameat(file.directoryFd, file.temporaryName.c_str(), file.directoryFd,
                   file.name.c_str()) != 0) {
        return failed(hostFailure(writeFaultOf(errno), errno, file.hostPath));
    }
    DosFiles& files = *file.files;
    file.temporaryName.clear();  // it has taken its name: nothing to remove any more
    noteCreated(files, parentOf(file.hostPath), file.name, false);
    closeNewFile(file);
    return kDone;
}

void dosDiscardNewFile(DosNewFile& file) {
    if (file.files == nullptr) {
        return;
    }
    if (file.diskette >= 0) {
        disketteDiscardNewFile(file);
        return;
    }
    if (!file.temporaryName.empty() && file.directoryFd >= 0 && !file.job) {
        ::unlinkat(file.directoryFd, file.temporaryName.c_str(), 0);
    }
    file.job.reset();  // gathered only: nothing was made
    closeNewFile(file);
}

}  // namespace regen
