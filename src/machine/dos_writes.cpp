// Writes of the DOS file services: the fence below which no link is followed, directories, and
// new files written under a temporary name that take their own only when complete.
#include <algorithm>
#include <cerrno>
#include <random>

#include "machine/dos_files.h"
#include "machine/dos_files_internal.h"

namespace regen {

namespace {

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
        if (!sameHostName(files, components[at], fence.components[at])) {
            return std::nullopt;
        }
    }
    return fence.components.size();
}

// The fenced directory, opened once it exists; the links above and at it are followed (they
// are the user's choice).
HostResult<HostDirectory> fenceDirectory(DosFiles& files) {
    WriteFence& fence = files.fence;
    if (fence.directory.id < 0) {
        const std::string path =
            joinHost(files, files.drives[fence.drive].hostRoot, fence.components);
        auto opened = files.host.openDirectory(kWorkingDirectory, path, HostWalk::FollowLinks);
        if (!opened) {
            return opened;
        }
        fence.directory = *opened;
    }
    return fence.directory;
}

// The first component below the fence, up to `to`, that is a link: its host path.
std::string firstLinkBelow(DosFiles& files, int drive, const std::vector<std::string>& components,
                           std::size_t depth, std::size_t to) {
    const std::string& root = files.drives[drive].hostRoot;
    for (std::size_t at = depth; at < to; ++at) {
        std::vector<std::string> prefix(components.begin(), components.begin() + at + 1);
        std::string path = joinHost(files, root, prefix);
        auto entry = files.host.status(kWorkingDirectory, path, false);
        if (entry && entry->type == HostEntryType::Link) {
            return path;
        }
    }
    return joinHost(files, root, components);
}

// Removes what an earlier run of this program left in a directory it writes when it was cut
// off (killed, or its machine stopped) before it could: its temporary files, whose process runs
// no more. Those of a run still going are left to it; a directory this run made holds none.
void sweepStaleTemporaries(DosFiles& files, const std::string& hostPath, HostDirectory directory) {
    if (auto listing = files.listings.find(hostPath);
        listing != files.listings.end() && listing->second.madeHere) {
        return;
    }
    removeStaleTemporaries(files, directory);
}

// A directory kept open: taken from those already open, else kept (the one used longest ago
// closed when the limit is reached).
OpenDirectory& keepDirectory(DosFiles& files, const std::string& hostPath,
                             HostDirectory directory) {
    sweepStaleTemporaries(files, hostPath, directory);
    if (files.openDirectories.size() >= kOpenDirectoryLimit) {
        auto oldest = files.openDirectories.end();
        for (auto at = files.openDirectories.begin(); at != files.openDirectories.end(); ++at) {
            if (at->pins == 0 &&
                (oldest == files.openDirectories.end() || at->lastUsed < oldest->lastUsed)) {
                oldest = at;
            }
        }
        if (oldest != files.openDirectories.end()) {
            files.host.closeDirectory(oldest->directory);
            files.openDirectories.erase(oldest);
        }
    }
    files.openDirectories.push_back(
        OpenDirectory{hostPath, directory, files.host.attributeKeeping(directory), ++files.uses});
    return files.openDirectories.back();
}

// The directory of components [0, count), kept open: below the fence opened without following
// a link, elsewhere by its path.
DosResult<OpenDirectory*> openDirectoryOf(DosFiles& files, int drive,
                                          const std::vector<std::string>& components,
                                          std::size_t count) {
    std::vector<std::string> directory(components.begin(), components.begin() + count);
    const std::string hostPath = joinHost(files, files.drives[drive].hostRoot, directory);
    if (OpenDirectory* open = keptDirectory(files, hostPath)) {
        return open;
    }
    auto depth = fenceDepth(files, drive, directory);
    HostResult<HostDirectory> opened = hostFailed(ENOENT);
    if (depth && *depth < count) {
        auto fenced = fenceDirectory(files);
        if (!fenced) {
            const int error = fenced.error().code;
            return failed(hostFailure(writeFaultOf(error), error, hostPath));
        }
        opened = files.host.openDirectory(*fenced, relativeHostPath(components, *depth, count),
                                          HostWalk::NoLinks);
        if (!opened && opened.error().code == ELOOP) {
            return failed(hostFailure(DosFault::LinkInTarget, ELOOP,
                                      firstLinkBelow(files, drive, components, *depth, count)));
        }
    } else {
        opened = files.host.openDirectory(kWorkingDirectory, hostPath, HostWalk::FollowLinks);
    }
    if (!opened) {
        const int error = opened.error().code;
        return failed(hostFailure(writeFaultOf(error), error, hostPath));
    }
    return &keepDirectory(files, hostPath, *opened);
}

// Where a new directory or file goes: its resolved path and its directory, kept open.
struct NewEntryPlace {
    ResolvedPath path;
    OpenDirectory* directory = nullptr;
};

DosResult<NewEntryPlace> placeNewEntry(DosFiles& files, std::optional<ResolvedPath> resolved,
                                       std::string_view dosPath) {
    if (!resolved || resolved->components.empty()) {
        return failed(hostFailure(DosFault::NoDrive, ENOENT, std::string(dosPath)));
    }
    // Where names such as CON open a device in any directory, none of them is made.
    if (files.host.traits().deviceNames) {
        auto entry = files.host.status(kWorkingDirectory, resolved->hostPath, false);
        if (entry && entry->type == HostEntryType::Character) {
            return failed(hostFailure(DosFault::NotRegular, 0, resolved->hostPath));
        }
    }
    const std::vector<std::string>& components = resolved->components;
    auto directory = openDirectoryOf(files, resolved->drive, components, components.size() - 1);
    if (!directory) {
        return failed(std::move(directory.error()));
    }
    return NewEntryPlace{std::move(*resolved), *directory};
}

// Checks what stands at the new file's name: a directory cannot be replaced, and a read-only
// file only when asked; a link or any other entry is replaced by the new file.
DosResult<> checkReplaced(DosFiles& files, HostDirectory directory, const std::string& name,
                          const std::string& hostPath, bool replaceReadOnly) {
    auto entry = files.host.status(directory, name, false);
    if (!entry) {
        return kDone;  // nothing there
    }
    if (entry->type == HostEntryType::Directory) {
        return failed(hostFailure(DosFault::IsDirectory, EISDIR, hostPath));
    }
    if (entry->type == HostEntryType::Character && files.host.traits().deviceNames) {
        return failed(hostFailure(DosFault::NotRegular, 0, hostPath));  // CON is no file
    }
    if (entry->type != HostEntryType::File || replaceReadOnly) {
        return kDone;
    }
    bool readOnly = !entry->writable;
    if (auto file = files.host.openFile(directory, name, HostOpen::Look)) {
        readOnly = isReadOnlyFile(files.host, *file, *entry);
        files.host.closeFile(*file);
    }
    if (readOnly) {
        // EACCES: its write permission; 0: the DOS attribute (the line says which).
        const int why = files.host.traits().readOnlyIsAttribute ? 0 : EACCES;
        return failed(hostFailure(DosFault::ReadOnly, why, hostPath));
    }
    return kDone;
}

// The new file's own file, until it is complete: one without a name where the host makes such
// files, which a run cut short leaves nothing of; else one under a temporary name.
DosResult<HostFile> createTemporary(DosFiles& files, HostDirectory directory, std::string& name) {
    name.clear();
    if (files.writes.unnamedFiles) {
        auto unnamed = files.host.openFile(directory, "", HostOpen::Unnamed);
        if (unnamed || unnamed.error().code != ENOTSUP) {
            if (!unnamed) {
                const int error = unnamed.error().code;
                return failed(hostFailure(writeFaultOf(error), error, {}));
            }
            return *unnamed;
        }
    }
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        name = temporaryName(files);
        auto created = files.host.openFile(directory, name, HostOpen::CreateNew);
        if (created) {
            return *created;
        }
        if (created.error().code != EEXIST) {
            const int error = created.error().code;
            return failed(hostFailure(writeFaultOf(error), error, name));
        }
    }
    return failed(hostFailure(DosFault::Failed, EEXIST, name));
}

void closeNewFile(DosNewFile& file) {
    if (file.file.isOpen()) {
        file.files->host.closeFile(file.file);
    }
    unpinDirectory(*file.files, file.directory);
    file.file = HostFile{};
    file.directory = HostDirectory{};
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
    if (writes.threads == 0 && !writes.failure && !writesHalted(writes)) {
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

DosResult<> writeToNewFile(DosNewFile& file, const void* source, std::size_t count) {
    if (auto written = file.files->host.write(file.file, source, count); !written) {
        const int error = written.error().code;
        return failed(hostFailure(writeFaultOf(error), error, file.hostPath));
    }
    return kDone;
}

// The new file's job takes over where it goes: its directory (and the directory's pin), names
// and attribute keeping.
std::unique_ptr<WriteJob> takeJob(DosNewFile& file) {
    std::unique_ptr<WriteJob> job = std::move(file.job);
    job->directory = file.directory;
    job->temporaryName = file.temporaryName;
    job->name = file.name;
    job->hostPath = file.hostPath;
    job->keeping = file.keeping;
    file.directory = HostDirectory{};
    file.temporaryName.clear();
    return job;
}

// The new file outgrew what is written in the background whole: from now on it is handed to
// the workers piece by piece, its gathered bytes the first piece, and the program decodes on
// while they are written.
DosResult<> streamInBackground(DosNewFile& file, const void* source, std::size_t count) {
    DosFiles& files = *file.files;
    std::unique_ptr<WriteJob> job = takeJob(file);
    file.streamed = true;
    if (auto failure = startStreamedWrite(files, std::move(job))) {
        file.streamed = false;
        file.files = nullptr;
        return failed(earlierFailure(std::move(*failure)));
    }
    if (auto failure = streamPiece(files, source, count)) {
        return failed(earlierFailure(std::move(*failure)));
    }
    return kDone;
}

// Hands the finished new file to the workers: it takes its name in the background.
DosResult<> finishInBackground(DosNewFile& file, std::time_t when, std::uint8_t attributes) {
    DosFiles& files = *file.files;
    std::unique_ptr<WriteJob> job = takeJob(file);
    job->when = when;
    job->attributes = attributes;
    file.files = nullptr;  // the name is known from now on
    noteCreated(files, parentPath(files, job->hostPath), job->name, false);
    files.writes.pendingPaths.insert(pendingKey(files, job->hostPath));
    if (auto failure = submitWrite(files, std::move(job))) {
        return failed(earlierFailure(std::move(*failure)));
    }
    return kDone;
}

// A hold keeps the new file's name back: it stays complete, unnamed or under its temporary
// name, and takes its name in its turn when the hold is released.
DosResult<> holdAtOnce(DosNewFile& file) {
    DosFiles& files = *file.files;
    auto job = std::make_unique<WriteJob>();
    job->directory = file.directory;
    job->name = file.name;
    job->hostPath = file.hostPath;
    job->dosPath = file.dosPath;
    job->keeping = file.keeping;
    if (file.temporaryName.empty()) {
        job->unnamed = true;
        job->file = file.file;
        job->temporaryName = temporaryName(files);  // for a name that is taken meanwhile
    } else {
        files.host.closeFile(file.file);
        job->temporaryName = file.temporaryName;
        job->temporaryMade = true;
    }
    file.file = HostFile{};
    file.temporaryName.clear();
    file.directory = HostDirectory{};  // the pin goes with the job
    file.files = nullptr;
    noteCreated(files, parentPath(files, job->hostPath), job->name, false);
    holdFinishedFile(files, std::move(job));
    return kDone;
}

// Dates the new file, keeps its attributes, and gives it its name once the files before it
// have theirs.
DosResult<> finishAtOnce(DosNewFile& file, std::time_t when, std::uint8_t attributes) {
    Host& host = file.files->host;
    auto done = host.setModified(file.file, when);
    if (done) {
        done = host.keepAttributes(file.file, attributes, file.keeping);
    }
    if (!done) {
        return failed(hostFailure(DosFault::Failed, done.error().code, file.hostPath));
    }
    if (file.files->writes.hold.open) {
        return holdAtOnce(file);
    }
    // The files before it take their names first.
    if (writesPending(file.files->writes)) {
        if (auto failure = settleWrites(*file.files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
    }
    DosFiles& files = *file.files;
    auto named = file.temporaryName.empty() ? nameUnnamedFile(host, file.file, file.directory,
                                                              file.name, temporaryName(files))
                                            : HostResult<>(kDone);
    host.closeFile(file.file);
    file.file = HostFile{};
    if (named && !file.temporaryName.empty()) {
        named = host.rename(file.directory, file.temporaryName, file.directory, file.name);
    }
    if (!named) {
        const int error = named.error().code;
        return failed(hostFailure(writeFaultOf(error), error, file.hostPath));
    }
    file.temporaryName.clear();  // it has taken its name: nothing to remove any more
    noteCreated(files, parentPath(files, file.hostPath), file.name, false);
    closeNewFile(file);
    return kDone;
}

}  // namespace

HostResult<> nameUnnamedFile(Host& host, HostFile file, HostDirectory directory,
                             const std::string& name, const std::string& temporary) {
    auto linked = host.linkFile(file, directory, name);
    if (linked || linked.error().code != EEXIST) {
        return linked;
    }
    // A name taken already, which a link cannot replace: linked under the temporary name
    // first, then moved over it in one step.
    if (auto taken = host.linkFile(file, directory, temporary); !taken) {
        return taken;
    }
    auto moved = host.rename(directory, temporary, directory, name);
    if (!moved) {
        (void)host.removeFile(directory, temporary);
    }
    return moved;
}

DosFault writeFaultOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return DosFault::Missing;
        case ELOOP:
            return DosFault::LinkInTarget;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return DosFault::NoSpace;
        case EEXIST:
            return DosFault::Exists;
        case EISDIR:
            return DosFault::IsDirectory;
        case EACCES:
        case EPERM:
        case EROFS:
            return DosFault::Denied;
        default:
            return DosFault::Failed;
    }
}

void unpinDirectory(DosFiles& files, HostDirectory directory) {
    for (OpenDirectory& open : files.openDirectories) {
        if (open.directory == directory && open.pins > 0) {
            --open.pins;
            return;
        }
    }
}

DosFiles::~DosFiles() {
    stopWriteWorkers(*this);  // their jobs' temporary files lie in the open directories
    for (OpenDosFile& file : handles) {
        if (file.file.isOpen()) {
            host.closeFile(file.file);
        }
    }
    closeOpenDirectories(*this);
    if (fence.directory.id >= 0) {
        host.closeDirectory(fence.directory);
    }
}

void closeOpenDirectories(DosFiles& files) {
    for (const OpenDirectory& open : files.openDirectories) {
        files.host.closeDirectory(open.directory);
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
    auto entry = files.host.status(kWorkingDirectory,
                                   joinHost(files, files.drives[drive].hostRoot, components), true);
    return entry && entry->type == HostEntryType::Directory;
}

void dosSetWriteFence(DosFiles& files, TextCodec& codec, std::string_view dosDirectory) {
    std::string path(dosDirectory);
    if (path.empty() || path.back() == ':' || path.back() == '\\' || path.back() == '/') {
        path += '.';
    } else {
        path += "\\.";
    }
    WriteFence& fence = files.fence;
    if (fence.directory.id >= 0) {
        files.host.closeDirectory(fence.directory);
    }
    closeOpenDirectories(files);  // opened by the rule of the fence before
    fence = WriteFence{};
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
    auto found = resolveComponents(files, codec, dosPath);
    if (found && touchesPending(files, *found)) {
        // A file of this name, or of a directory on its way, is still being written: the
        // directory is made, or refused, as a run without workers meets it.
        if (auto failure = settleWrites(files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
        found = resolveComponents(files, codec, dosPath);
    }
    auto place = placeNewEntry(files, std::move(found), dosPath);
    if (!place) {
        return failed(std::move(place.error()));
    }
    const ResolvedPath* resolved = &place->path;
    const std::vector<std::string>& components = resolved->components;
    const std::string& name = components.back();
    const HostDirectory parent = place->directory->directory;
    if (auto made = files.host.makeDirectory(parent, name); !made) {
        const int error = made.error().code;
        auto entry = error == EEXIST ? files.host.status(parent, name, false)
                                     : HostResult<HostStatus>(hostFailed(error));
        const bool link = entry && entry->type == HostEntryType::Link &&
                          fenceDepth(files, resolved->drive, components);
        return failed(hostFailure(link ? DosFault::LinkInTarget : writeFaultOf(error), error,
                                  resolved->hostPath));
    }
    noteCreated(files, parentPath(files, resolved->hostPath), name, true);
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
    if (resolved && touchesPending(files, *resolved)) {
        // The same name again: what stands there is the file written before.
        if (auto failure = settleWrites(files)) {
            return failed(earlierFailure(std::move(*failure)));
        }
        resolved = resolveComponents(files, codec, dosPath);
    }
    auto place = placeNewEntry(files, std::move(resolved), dosPath);
    if (!place) {
        return failed(std::move(place.error()));
    }
    OpenDirectory* directory = place->directory;
    const ResolvedPath& path = place->path;
    DosNewFile file;
    file.directory = directory->directory;
    file.keeping = directory->keeping;
    file.name = path.components.back();
    file.hostPath = path.hostPath;
    // What the lookup found standing there: a directory, or a read-only file, is refused.
    if (path.last) {
        if (auto checked =
                checkReplaced(files, file.directory, file.name, file.hostPath, replaceReadOnly);
            !checked) {
            return failed(std::move(checked.error()));
        }
    }
    file.files = &files;
    file.dosPath = std::string(dosPath);
    if (files.writes.threads > 0) {
        // Gathered in memory, and written by the workers once finished.
        file.job = std::make_unique<WriteJob>();
        file.job->dosPath = std::string(dosPath);
        file.job->unnamedAllowed = files.writes.unnamedFiles;
        file.temporaryName = temporaryName(files);
    } else {
        auto created = createTemporary(files, file.directory, file.temporaryName);
        if (!created) {
            created.error().hostPath = file.hostPath;
            file.files = nullptr;
            return failed(std::move(created.error()));
        }
        file.file = *created;
    }
    ++directory->pins;
    return file;
}

DosResult<> dosWriteNewFile(DosNewFile& file, const void* source, std::size_t count) {
    if (file.diskette >= 0) {
        return disketteWriteNewFile(file, source, count);
    }
    if (file.streamed) {
        if (auto failure = streamPiece(*file.files, source, count)) {
            return failed(earlierFailure(std::move(*failure)));
        }
        return kDone;
    }
    if (file.job) {
        std::vector<std::uint8_t>& data = file.job->data;
        if (data.size() + count <= kDeferredFileLimit) {
            const auto* bytes = static_cast<const std::uint8_t*>(source);
            data.insert(data.end(), bytes, bytes + count);
            return kDone;
        }
        return streamInBackground(file, source, count);
    }
    return writeToNewFile(file, source, count);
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
    if (file.streamed) {
        DosFiles& files = *file.files;
        if (files.writes.streaming == nullptr) {
            // Taken back with a failure found meanwhile.
            if (auto failure = settleWrites(files)) {
                return failed(earlierFailure(std::move(*failure)));
            }
            return failed(hostFailure(DosFault::Failed, EIO, file.hostPath));
        }
        finishStreamedWrite(files, when, attributes);
        file.streamed = false;
        file.files = nullptr;
        return kDone;
    }
    if (file.job) {
        return finishInBackground(file, when, attributes);
    }
    return finishAtOnce(file, when, attributes);
}

void dosDiscardNewFile(DosNewFile& file) {
    if (file.files == nullptr) {
        return;
    }
    if (file.diskette >= 0) {
        disketteDiscardNewFile(file);
        return;
    }
    if (file.streamed) {
        abandonStreamedWrite(*file.files);  // its worker leaves it, and it leaves nothing
        file.streamed = false;
    }
    if (file.file.isOpen()) {
        file.files->host.closeFile(file.file);
        file.file = HostFile{};
    }
    if (!file.temporaryName.empty() && file.directory.id >= 0 && !file.job) {
        (void)file.files->host.removeFile(file.directory, file.temporaryName);
    }
    file.job.reset();  // gathered only: nothing was made
    closeNewFile(file);
}

}  // namespace regen
