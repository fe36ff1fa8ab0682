// The DOS file services over the host: drives, reading and appending through DOS handles,
// find-first, full paths, and DOS dates and times as host times.
#include "machine/dos_files.h"

#include <algorithm>
#include <cerrno>

#include "format/dos_text.h"
#include "machine/dos_files_internal.h"

namespace regen {

namespace {

// Gives the status of what the name finally leads to. An entry that is missing or is no link goes
// back as it came, without a second question to the host; a link is looked up again with links
// followed, and one that leads nowhere counts as missing.
std::optional<HostStatus> followed(DosFiles& files, const std::string& path,
                                   const std::optional<HostStatus>& entry) {
    if (!entry || entry->type != HostEntryType::Link) {
        return entry;
    }
    auto target = files.host.status(kWorkingDirectory, path, true);
    if (!target) {
        return std::nullopt;
    }
    return std::move(*target);
}

// Opens a resolved path: reading needs a regular file and never waits on a FIFO or device;
// appending follows no link and refuses a read-only file, whoever runs the program.
DosResult<HostFile> openResolved(DosFiles& files, const ResolvedPath& resolved, DosOpenMode mode) {
    const std::string& hostPath = resolved.hostPath;
    auto opened = files.host.openFile(
        kWorkingDirectory, hostPath, mode == DosOpenMode::Read ? HostOpen::Read : HostOpen::Append);
    if (!opened) {
        // An EINVAL from the open is taken to mean that the entry is not a regular file. The
        // number would tell the user nothing more, so 0 goes into the failure instead.
        const int error = opened.error().code;
        if (error == EINVAL) {
            return failed(hostFailure(DosFault::NotRegular, 0, hostPath));
        }
        DosFault fault = writeFaultOf(error);
        // Denied becomes ReadOnly only when the lookup had found a regular file without write
        // permission. For a file that was not there, the refusal concerns something else, such as
        // its directory, and stays Denied.
        if (fault == DosFault::Denied && mode == DosOpenMode::Append && resolved.last &&
            resolved.last->type == HostEntryType::File && !resolved.last->writable) {
            fault = DosFault::ReadOnly;  // the file there has no write permission
        }
        return failed(hostFailure(fault, error, hostPath));
    }
    if (mode == DosOpenMode::Append) {
        // The checks ask the open handle and not the path, so they hold for the very file that
        // will be appended to, even if the name has come to mean another one since the lookup. The
        // status comes first because the other two checks read it.
        auto status = files.host.fileStatus(*opened);
        DosFault refusal = DosFault::Failed;
        if (!status) {
            refusal = DosFault::Failed;
        } else if (isReadOnlyFile(files.host, *opened, *status)) {
            refusal = DosFault::ReadOnly;
        } else if (status->links > 1) {
            refusal = DosFault::OtherNames;  // appended to, it would change the others too
        } else {
            return *opened;
        }
        // The handle has not been given to anyone yet, so a refusal has to close it here or it
        // stays open. The host error is 0 when one of the rules above refused the file, and a real
        // number only when its status could not be had.
        files.host.closeFile(*opened);
        return failed(hostFailure(refusal, status ? 0 : status.error().code, hostPath));
    }
    return *opened;
}

// The failure of a transfer through a handle.
DosFileError transferFailure(HostError error) {
    // The path stays empty: dosOpenFile keeps none for a host file, so there is none to name here.
    return hostFailure(writeFaultOf(error.code), error.code, {});
}

}  // namespace

DosFiles::DosFiles(Host& machineHost) : host(machineHost), processId(machineHost.processId()) {}

// Missing write permission settles it on each host. The DOS attribute is asked for only where the
// host's traits say that it makes a file read-only, and attributes that cannot be read count as
// not set.
bool isReadOnlyFile(Host& host, HostFile file, const HostStatus& status) {
    if (!status.writable) {
        return true;
    }
    // On POSIX the write permission alone decides: a file the user made writable is, whatever
    // user.DOSATTRIB still says.
    return host.traits().readOnlyIsAttribute &&
           (host.attributesOf(file).value_or(0) & kAttributeReadOnly) != 0;
}

// Fills the drive table from the host, then sets the current drive and its directory from the
// working directory. The working directory comes second, so its root replaces the one listed for
// the same drive. On failure the drives already entered stay in the table.
DosResult<> initDosFiles(DosFiles& files) {
    for (const HostDrive& drive : files.host.drives()) {
        if (drive.drive >= 0 && drive.drive < kDosDriveCount) {
            files.drives[drive.drive].present = true;
            files.drives[drive.drive].hostRoot = drive.root;
        }
    }
    auto working = files.host.workingDirectory();
    if (!working || working->drive < 0 || working->drive >= kDosDriveCount) {
        // A working directory that was found but lies on a drive outside the table has no error of
        // its own, so ENOENT stands in for it.
        return failed(hostFailure(DosFault::Failed, working ? ENOENT : working.error().code,
                                  "the working directory"));
    }
    // The host's list need not have named this drive, so it is marked present here as well.
    DosDrive& current = files.drives[working->drive];
    current.present = true;
    current.hostRoot = working->root;
    current.currentDir = std::move(working->components);
    files.currentDrive = working->drive;
    return kDone;
}

// Puts a host directory in place of a drive's root. The table is touched only after each check has
// passed, so a failed mount leaves the drive as it was.
DosResult<> mountDosDrive(DosFiles& files, int drive, const std::string& hostDir) {
    if (drive < 0 || drive >= kDosDriveCount) {
        return failed(hostFailure(DosFault::NoDrive, EINVAL, hostDir));
    }
    auto place = files.host.placeOf(hostDir, true);
    if (!place) {
        return failed(hostFailure(writeFaultOf(place.error().code), place.error().code, hostDir));
    }
    const std::string root = joinHostPath(files.host, place->root, place->components);
    auto status = files.host.status(kWorkingDirectory, root, true);
    if (!status || status->type != HostEntryType::Directory) {
        const int error = status ? ENOTDIR : status.error().code;
        return failed(hostFailure(writeFaultOf(error), error, hostDir));
    }
    DosDrive& mounted = files.drives[drive];
    // The whole entry is reset first, so that no current directory or diskette number of the
    // earlier drive outlives the mount.
    mounted = DosDrive{};
    mounted.present = true;
    mounted.hostRoot = root;
    // Directories resolved before now lead to host paths under the old root, and would be used for
    // the new one if they were kept.
    forgetResolvedDirectories(files);
    return kDone;
}

// No value means only that the path could not be resolved. A path on a diskette always gets one,
// so the result there does not show that the file exists.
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

// When the host cannot place the path, it comes back unchanged, so a caller always has text to
// show but cannot rely on its being a DOS path.
std::string hostPathToDos(Host& host, TextCodec& codec, std::string_view hostPath) {
    auto place = host.placeOf(hostPath.empty() ? std::string_view(".") : hostPath, false);
    if (!place) {
        return std::string(hostPath);
    }
    return dosPathOfComponents(codec, place->drive, place->components);
}

// Opens a file on a diskette or the host and enters it in the handle table. A host path gets up to
// two tries: if the first ends in Missing while resolved directories are remembered, the caches
// are dropped and the path is resolved again. Any other failure, or one on the second try, is
// returned at once.
DosResult<DosHandle> dosOpenFile(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                                 DosOpenMode mode) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteOpenFile(files, diskette, dosPath, mode);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto resolved = resolveComponents(files, codec, dosPath);
        if (resolved && touchesPending(files, *resolved)) {
            // The path is resolved again after settling because the first result describes the
            // directory as it was before the pending files took their names.
            settlePendingWrites(files);
            resolved = resolveComponents(files, codec, dosPath);
        }
        if (!resolved) {
            return failed(hostFailure(DosFault::NoDrive, ENOENT, std::string(dosPath)));
        }
        // No components means the root of the drive, which has no entry to open.
        if (resolved->components.empty()) {
            return failed(hostFailure(DosFault::IsDirectory, EISDIR, resolved->hostPath));
        }
        auto opened = openResolved(files, *resolved, mode);
        if (opened) {
            // The lookup found no such entry, yet the open succeeded, so the file is there now.
            // The remembered directory must learn of it, or later lookups could still take it for
            // missing.
            if (!resolved->last) {
                noteCreated(files, parentPath(files, resolved->hostPath),
                            resolved->components.back(), false);
            }
            OpenDosFile file;
            file.file = *opened;
            return addOpenFile(files, file);
        }
        // A directory found earlier may have been moved since: look the path up afresh.
        if (opened.error().fault != DosFault::Missing || files.resolvedDirectories.empty() ||
            attempt > 0) {
            return failed(std::move(opened.error()));
        }
        dropDosCaches(files);
    }
    return failed(hostFailure(DosFault::Missing, ENOENT, std::string(dosPath)));
}

// Closes a handle; one that is not open is ignored. Output held back for it has to go out before
// the close, since writing it needs the open file.
void dosCloseFile(DosFiles& files, DosHandle handle) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return;
    }
    const bool heldForIt =
        std::any_of(files.writes.held.begin(), files.writes.held.end(),
                    [&](const HeldOutput& output) { return output.handle == handle; });
    if (heldForIt) {
        // What is held back for it is written first; a failure found so waits for the program.
        if (auto failure = settleWrites(files)) {
            files.writes.failure = std::move(failure);
        }
        // Settling has worked on the open files in the meantime, so the pointer taken before it is
        // not relied on.
        file = handleOf(files, handle);
    }
    if (file->diskette >= 0) {
        disketteCloseFile(files, *file);
    } else {
        files.host.closeFile(file->file);
    }
    // The slot is emptied last, because both ways of closing still need what is in it.
    files.handles[handle] = OpenDosFile{};
}

DosResult<std::size_t> dosReadFile(DosFiles& files, DosHandle handle, void* destination,
                                   std::size_t count) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return failed(hostFailure(DosFault::Failed, EBADF, {}));
    }
    // This test has to come before any use of the host file: disketteOpenFile never sets that
    // field, so on a diskette handle it means nothing. The other handle services keep the same
    // order.
    if (file->diskette >= 0) {
        return disketteReadFile(files, *file, destination, count);
    }
    auto read = files.host.read(file->file, destination, count);
    if (!read) {
        return failed(transferFailure(read.error()));
    }
    // Fewer bytes than asked for is no failure here; the caller has to look at the count.
    return *read;
}

DosResult<> dosWriteFile(DosFiles& files, DosHandle handle, const void* source, std::size_t count) {
    // The handle is checked before anything is held back, so a bad one is reported to this call
    // and not at some later settling.
    if (handleOf(files, handle) == nullptr) {
        return failed(hostFailure(DosFault::Failed, EBADF, {}));
    }
    // Written after the files the workers still write: held back until they have their names.
    if (holdHandleOutput(files.writes, handle,
                         std::string_view(static_cast<const char*>(source), count))) {
        // Success here means accepted, not written. An error in the writing itself shows up only
        // when the held output is settled.
        return kDone;
    }
    return writeThroughHandle(files, handle, source, count);
}

// Writes at once, without asking whether output is to be held back. Called directly while output
// is held for the same handle, it would put its bytes ahead of the earlier ones.
DosResult<> writeThroughHandle(DosFiles& files, DosHandle handle, const void* source,
                               std::size_t count) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return failed(hostFailure(DosFault::Failed, EBADF, {}));
    }
    if (file->diskette >= 0) {
        return disketteWriteFile(files, *file, source, count);
    }
    if (auto written = files.host.write(file->file, source, count); !written) {
        return failed(transferFailure(written.error()));
    }
    return kDone;
}

// A host file takes the full 64-bit position; on a diskette a position above 4294967295 fails,
// because FAT positions have 32 bits.
DosResult<> dosSeekFile(DosFiles& files, DosHandle handle, std::uint64_t position) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return failed(hostFailure(DosFault::Failed, EBADF, {}));
    }
    if (file->diskette >= 0) {
        return disketteSeekFile(files, *file, position);
    }
    if (auto moved = files.host.seek(file->file, position); !moved) {
        return failed(transferFailure(moved.error()));
    }
    return kDone;
}

DosResult<std::uint64_t> dosFileSize(DosFiles& files, DosHandle handle) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return failed(hostFailure(DosFault::Failed, EBADF, {}));
    }
    if (file->diskette >= 0) {
        return disketteFileSize(files, *file);
    }
    auto status = files.host.fileStatus(file->file);
    if (!status) {
        return failed(transferFailure(status.error()));
    }
    return status->size;
}

// The host reads at a position in one call. A diskette needs a seek and then a read, which moves
// the handle's place: 128 bytes read at 512 leave it at 640. Callers should therefore seek before
// they next read in sequence.
DosResult<std::size_t> dosReadFileAt(DosFiles& files, DosHandle handle, void* destination,
                                     std::size_t count, std::uint64_t position) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr) {
        return failed(hostFailure(DosFault::Failed, EBADF, {}));
    }
    if (file->diskette >= 0) {
        if (auto moved = disketteSeekFile(files, *file, position); !moved) {
            return failed(std::move(moved.error()));
        }
        return disketteReadFile(files, *file, destination, count);
    }
    auto read = files.host.readAt(file->file, destination, count, position);
    if (!read) {
        return failed(transferFailure(read.error()));
    }
    return *read;
}

// Volume and file number together tell whether two handles mean one file, whatever names they were
// opened by. They come from the host's status, so a file on a diskette has none.
std::optional<DosFileIdentity> dosFileIdentity(DosFiles& files, DosHandle handle) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr || file->diskette >= 0) {
        return std::nullopt;
    }
    auto status = files.host.fileStatus(file->file);
    if (!status) {
        return std::nullopt;
    }
    return DosFileIdentity{status->volume, status->file};
}

std::optional<DosFileIdentity> dosPathIdentity(DosFiles& files, TextCodec& codec,
                                               std::string_view dosPath) {
    if (disketteDriveOf(files, dosPath) >= 0) {
        return std::nullopt;
    }
    auto resolved = resolveComponents(files, codec, dosPath);
    if (!resolved || resolved->components.empty()) {
        return std::nullopt;
    }
    // Links are followed so that a link and its target give the same identity, the one
    // dosFileIdentity gives for a handle on that file.
    std::optional<HostStatus> found = followed(files, resolved->hostPath, resolved->last);
    if (!found || found->type != HostEntryType::File) {
        return std::nullopt;
    }
    return DosFileIdentity{found->volume, found->file};
}

std::optional<HostFile> dosHostFile(DosFiles& files, DosHandle handle) {
    OpenDosFile* file = handleOf(files, handle);
    if (file == nullptr || file->diskette >= 0) {
        return std::nullopt;
    }
    // The table still owns the host file; dosCloseFile closes it, so the caller must not.
    return file->file;
}

std::optional<DeferredFailure> dosSettleWrites(DosFiles& files) {
    std::optional<DeferredFailure> failure = settleWrites(files);
    // Cleared only after settling, so the flag still holds while the held output is dealt with.
    files.writes.outputStopped = false;  // the run's ending speaks now
    return failure;
}

// Looks up one name and gives its size. Directories are not found, nor are links that lead
// nowhere; unlike in dosPathIdentity, an entry that is neither a directory nor a regular file does
// count.
std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                        std::string_view dosPath) {
    if (int diskette = disketteDriveOf(files, dosPath); diskette >= 0) {
        return disketteFindFirst(files, diskette, dosPath);
    }
    auto resolved = resolveComponents(files, codec, dosPath);
    if (resolved && touchesPending(files, *resolved)) {
        // A file still being written in the background: looked up once it has its name.
        settlePendingWrites(files);
        resolved = resolveComponents(files, codec, dosPath);
    }
    if (!resolved || resolved->components.empty()) {
        return std::nullopt;
    }
    // DOS programs test for a directory by looking for NUL in it, so the answer depends on the
    // directory alone: C:\WORK\NUL is found exactly when C:\WORK exists.
    if (isNulDevice(resolved->lastDosName)) {
        if (resolved->directoryMissing) {
            return std::nullopt;  // a component is not there: no directory, no probe to make
        }
        // Drops the NUL itself. There is at least one component, as an empty list has returned
        // above, so end() - 1 is valid.
        std::vector<std::string> directory(resolved->components.begin(),
                                           resolved->components.end() - 1);
        return dosDirectoryExists(files, resolved->drive, directory, resolved->directoryKnown,
                                  resolved->firstLink)
                   ? std::optional<DosFileInfo>(DosFileInfo{})
                   : std::nullopt;
    }
    std::optional<HostStatus> found = followed(files, resolved->hostPath, resolved->last);
    if (!found || found->type == HostEntryType::Directory) {
        return std::nullopt;
    }
    return DosFileInfo{found->size};
}

// Links are not followed, so a link is named as a link. "nothing" also covers an entry whose
// status could not be had for another reason.
std::string hostEntryKind(Host& host, const std::string& hostPath) {
    auto entry = host.status(kWorkingDirectory, hostPath, false);
    return entry ? hostEntryWords(entry->type) : "nothing";
}

// Gives 0 both for a file without attributes and for one that cannot be opened or asked, so the
// caller cannot tell these apart.
std::uint8_t hostFileAttributes(Host& host, const std::string& hostPath) {
    auto file = host.openFile(kWorkingDirectory, hostPath, HostOpen::Look);
    if (!file) {
        return 0;
    }
    std::uint8_t attributes = host.attributesOf(*file).value_or(0);
    host.closeFile(*file);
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
    // The text is built anew from the resolved drive and components, as in hostPathToDos, so both
    // give paths of the same form.
    return dosPathOfComponents(codec, resolved->drive, resolved->components);
}

std::time_t dosDateTimeToHost(Host& host, std::uint16_t dosDate, std::uint16_t dosTime) {
    DosDateTime when = unpackDosDateTime(dosDate, dosTime);
    std::tm local{};
    // The C library counts years from 1900 and months from 0: March 1994 becomes 94 and 2.
    local.tm_year = when.year - 1900;
    // A stored month or day of 0 is taken as the first, as DOS directory listings show it.
    local.tm_mon = when.month == 0 ? 0 : when.month - 1;
    local.tm_mday = when.day == 0 ? 1 : when.day;
    local.tm_hour = when.hour;
    local.tm_min = when.minute;
    local.tm_sec = when.second;
    // A negative value leaves it to the host to find out whether summer time was in force on that
    // date.
    local.tm_isdst = -1;
    return host.timeOfLocal(local).value_or(static_cast<std::time_t>(-1));
}

// Gives the same time as the overload above, but asks the host only once for each date and hour
// and adds minutes and seconds itself. This pays when many files carry times close together.
std::time_t dosDateTimeToHost(DosFiles& files, std::uint16_t dosDate, std::uint16_t dosTime) {
    constexpr std::size_t kHourLimit = 4096;
    // The top five bits of a DOS time are the hour. 14:30:10 is stored as 0x73C5, and the mask
    // leaves 0x7000, which is 14:00:00.
    const std::uint16_t hourOnly = dosTime & 0xF800;
    // The date fills the upper half and the hour the lower: 15 March 1994 at 14 hours gives
    // 0x1C6F7000. The date is widened before the shift, or it could run into the sign bit of an
    // int.
    const std::uint32_t key = std::uint32_t{dosDate} << 16 | hourOnly;
    auto found = files.hourStarts.find(key);
    if (found == files.hourStarts.end()) {
        // At the limit the whole table is emptied. That costs only new questions to the host, and
        // keeps it to 4096 entries at most.
        if (files.hourStarts.size() >= kHourLimit) {
            files.hourStarts.clear();
        }
        std::time_t start = dosDateTimeToHost(files.host, dosDate, hourOnly);
        // A failure has to leave here: with minutes and seconds added, -1 would look like a real
        // time just after the epoch. It is not remembered either, so the next call asks again.
        if (start == static_cast<std::time_t>(-1)) {
            return start;
        }
        found = files.hourStarts.emplace(key, start).first;
    }
    // Within an hour local time runs on evenly: the changes of the clock fall on whole hours.
    DosDateTime when = unpackDosDateTime(dosDate, dosTime);
    // For 14:30:10 this is the start of the hour plus 30 * 60 + 10 = 1810 seconds.
    return found->second + when.minute * 60 + when.second;
}

}  // namespace regen
