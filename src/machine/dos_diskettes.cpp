// The DOS file services on drives A: and B: when they are diskettes: files, directories and
// new files on the FAT file system of the image in the drive.
#include <cerrno>
#include <optional>
#include <tuple>

#include "format/dos_text.h"
#include "machine/dos_files.h"
#include "machine/dos_files_internal.h"

namespace regen {

namespace {

constexpr int kTemporaryAttempts = 16;

DosFault faultOf(FatError error) {
    switch (error) {
        case FatError::NotFound:
        case FatError::PathNotFound:
        case FatError::NotDirectory:
            return DosFault::Missing;
        case FatError::AccessDenied:
        case FatError::WriteProtected:
            return DosFault::ReadOnly;
        case FatError::IsDirectory:
            return DosFault::IsDirectory;
        case FatError::Exists:
            return DosFault::Exists;
        case FatError::NoSpace:
        case FatError::RootFull:
            return DosFault::NoSpace;
        default:
            return DosFault::Failed;
    }
}

int errnoOf(FatError error) {
    switch (faultOf(error)) {
        case DosFault::Missing:
            return ENOENT;
        case DosFault::ReadOnly:
            return error == FatError::WriteProtected ? EROFS : EACCES;
        case DosFault::IsDirectory:
            return EISDIR;
        case DosFault::Exists:
            return EEXIST;
        case DosFault::NoSpace:
            return ENOSPC;
        default:
            return EIO;
    }
}

DosFileError diskFailure(FatError error, std::string_view dosPath) {
    return DosFileError{faultOf(error), errnoOf(error), std::string(dosPath), std::nullopt};
}

// The path within the diskette: the DOS path without its drive (the root is the current
// directory of a diskette drive).
std::string_view innerPath(std::string_view dosPath) {
    if (dosPath.size() >= 2 && dosPath[1] == ':') {
        dosPath.remove_prefix(2);
    }
    return dosPath;
}

FatVolume* fileSystemOf(DosFiles& files, int diskette) {
    return files.diskettes == nullptr ? nullptr : disketteFileSystem(*files.diskettes, diskette);
}

void noteWritten(DosFiles& files, int diskette) {
    if (files.diskettes != nullptr) {
        noteDisketteFilesWritten(*files.diskettes, diskette);
    }
}

// The drive's mount and image now; the mount is 0 without a file system.
std::pair<std::uint64_t, std::string> currentMount(const DosFiles& files, int diskette) {
    const DisketteDrive& unit = files.diskettes->drives[diskette];
    return {unit.files ? unit.fileMounts : 0, unit.hostPath};
}

// The volume a file opened on a diskette is used through. A diskette that was out of the
// drive is mounted anew, and its handles with it; DOS goes on with a file when the diskette
// it was opened on is back, so `reopen` opens it again, at the place it had, and gives its new
// handle. Nothing when another diskette is in, or the file cannot be had again.
template <typename Reopen>
FatVolume* volumeOpenedOn(DosFiles& files, int diskette, std::uint64_t& mount,
                          const std::string& imagePath, FatHandle& handle, Reopen reopen) {
    FatVolume* volume = fileSystemOf(files, diskette);
    if (volume == nullptr) {
        return nullptr;
    }
    auto [now, image] = currentMount(files, diskette);
    if (now == mount) {
        return volume;
    }
    if (image != imagePath) {
        return nullptr;
    }
    std::optional<FatHandle> reopened = reopen(*volume);
    if (!reopened) {
        return nullptr;
    }
    handle = *reopened;
    mount = now;
    return volume;
}

// A handle opened again at `position`.
std::optional<FatHandle> openedAt(FatVolume& volume, std::string_view path, FatOpenMode mode,
                                  std::optional<std::uint32_t> position) {
    auto opened = fatOpenFile(volume, path, mode);
    if (!opened.ok() ||
        (position && fatSeekFile(volume, opened.value, *position) != FatError::None)) {
        return std::nullopt;
    }
    return opened.value;
}

FatVolume* volumeFor(DosFiles& files, OpenDosFile& file) {
    return volumeOpenedOn(
        files, file.diskette, file.mount, file.imagePath, file.fat, [&](FatVolume& volume) {
            return file.appending
                       ? openedAt(volume, file.innerPath, FatOpenMode::Append, std::nullopt)
                       : openedAt(volume, file.innerPath, FatOpenMode::Read, file.position);
        });
}

FatVolume* volumeFor(DosNewFile& file) {
    return volumeOpenedOn(*file.files, file.diskette, file.mount, file.imagePath, file.fatHandle,
                          [&](FatVolume& volume) {
                              return openedAt(volume, file.temporaryDosPath, FatOpenMode::ReadWrite,
                                              file.written);
                          });
}

// Where the file's place is now, for opening it again after a swap.
void notePosition(FatVolume& volume, OpenDosFile& file) {
    if (auto position = fatFilePosition(volume, file.fat); position.ok()) {
        file.position = position.value;
    }
}

// No medium in the drive: Linux has an errno of its own for it.
#ifdef ENOMEDIUM
constexpr int kNoMedium = ENOMEDIUM;
#else
constexpr int kNoMedium = ENXIO;
#endif

const Failed<DosFileError> kNoDiskette =
    failed(DosFileError{DosFault::NoDrive, kNoMedium, "the diskette drive", std::nullopt});

// The directory part of a path within the diskette, up to and including its last separator.
std::string_view directoryOf(std::string_view inner) {
    return inner.substr(0, inner.size() - dosFileNamePart(inner).size());
}

}  // namespace

void useDisketteDrive(DosFiles& files, int drive) {
    if (drive == kDriveA || drive == kDriveB) {
        DosDrive& unit = files.drives[drive];
        unit = DosDrive{};
        unit.present = true;
        unit.diskette = drive;
    }
}

int disketteDriveOf(const DosFiles& files, std::string_view dosPath) {
    int drive = dosPathDrive(files, dosPath);
    if (drive < 0 || drive >= kDosDriveCount || !files.drives[drive].present) {
        return -1;
    }
    return files.drives[drive].diskette;
}

DosResult<DosHandle> disketteOpenFile(DosFiles& files, int diskette, std::string_view dosPath,
                                      DosOpenMode mode) {
    FatVolume* volume = fileSystemOf(files, diskette);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    auto opened = fatOpenFile(*volume, innerPath(dosPath),
                              mode == DosOpenMode::Read ? FatOpenMode::Read : FatOpenMode::Append);
    if (mode == DosOpenMode::Append) {
        noteWritten(files, diskette);  // a file it made is no other diskette
    }
    if (!opened.ok()) {
        return failed(diskFailure(opened.error, dosPath));
    }
    OpenDosFile file;
    file.diskette = diskette;
    file.fat = opened.value;
    std::tie(file.mount, file.imagePath) = currentMount(files, diskette);
    file.innerPath = std::string(innerPath(dosPath));
    file.appending = mode == DosOpenMode::Append;
    return addOpenFile(files, file);
}

DosResult<std::size_t> disketteReadFile(DosFiles& files, OpenDosFile& file, void* destination,
                                        std::size_t count) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    auto read = fatReadFile(
        *volume, file.fat, std::span<std::uint8_t>(static_cast<std::uint8_t*>(destination), count));
    notePosition(*volume, file);
    if (!read.ok()) {
        return failed(diskFailure(read.error, file.innerPath));
    }
    return read.value;
}

DosResult<> disketteWriteFile(DosFiles& files, OpenDosFile& file, const void* source,
                              std::size_t count) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    auto written = fatWriteFile(
        *volume, file.fat,
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(source), count));
    FatError error = written.error;
    if (error == FatError::None) {
        error = fatCommitFile(*volume, file.fat);
    }
    noteWritten(files, file.diskette);
    if (error != FatError::None) {
        return failed(diskFailure(error, file.innerPath));
    }
    return kDone;
}

DosResult<> disketteSeekFile(DosFiles& files, OpenDosFile& file, std::uint64_t position) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    const FatError error =
        position > UINT32_MAX
            ? FatError::IoError
            : fatSeekFile(*volume, file.fat, static_cast<std::uint32_t>(position));
    if (error != FatError::None) {
        return failed(diskFailure(error, file.innerPath));
    }
    notePosition(*volume, file);
    return kDone;
}

DosResult<std::uint64_t> disketteFileSize(DosFiles& files, OpenDosFile& file) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    auto size = fatFileSize(*volume, file.fat);
    if (!size.ok()) {
        return failed(diskFailure(size.error, file.innerPath));
    }
    return std::uint64_t{size.value};
}

void disketteCloseFile(DosFiles& files, OpenDosFile& file) {
    if (FatVolume* volume = volumeFor(files, file)) {
        (void)fatCloseFile(*volume, file.fat);  // a read-only closing writes nothing to fail
        noteWritten(files, file.diskette);
    }
}

std::optional<DosFileInfo> disketteFindFirst(DosFiles& files, int diskette,
                                             std::string_view dosPath) {
    FatVolume* volume = fileSystemOf(files, diskette);
    if (volume == nullptr) {
        return std::nullopt;
    }
    std::string_view inner = innerPath(dosPath);
    std::string name(dosFileNamePart(inner));
    std::string base = name.substr(0, name.find('.'));
    upperCaseDosText(base);
    if (base == "NUL") {
        // The device-name probe: found exactly where the directory is.
        auto directory = fatStat(*volume, directoryOf(inner));
        return directory.ok() && (directory.value.isDirectory() || directoryOf(inner).empty() ||
                                  directoryOf(inner) == "\\" || directoryOf(inner) == "/")
                   ? std::optional<DosFileInfo>(DosFileInfo{})
                   : std::nullopt;
    }
    auto entry = fatStat(*volume, inner);
    if (!entry.ok() || entry.value.isDirectory() ||
        (entry.value.attributes & kAttributeVolumeLabel) != 0) {
        return std::nullopt;
    }
    return DosFileInfo{entry.value.size};
}

DosResult<> disketteMakeDirectory(DosFiles& files, int diskette, std::string_view dosPath) {
    FatVolume* volume = fileSystemOf(files, diskette);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    FatError made = fatMakeDirectory(*volume, innerPath(dosPath));
    noteWritten(files, diskette);
    if (made != FatError::None) {
        return failed(diskFailure(made, dosPath));
    }
    return kDone;
}

DosResult<DosNewFile> disketteCreateNewFile(DosFiles& files, int diskette, std::string_view dosPath,
                                            bool replaceReadOnly) {
    FatVolume* volume = fileSystemOf(files, diskette);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    const std::string inner(innerPath(dosPath));
    if (auto existing = fatStat(*volume, inner); existing.ok()) {
        if (existing.value.isDirectory()) {
            return failed(diskFailure(FatError::IsDirectory, dosPath));
        }
        if ((existing.value.attributes & kAttributeReadOnly) != 0 && !replaceReadOnly) {
            return failed(diskFailure(FatError::AccessDenied, dosPath));
        }
    }
    DosNewFile file;
    file.diskette = diskette;
    file.dosPath = inner;
    file.hostPath = std::string(dosPath);
    const std::string directory(directoryOf(inner));
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        // A name of 8.3 that no package gives: DOS packages do not begin names with '~'.
        char name[16];
        std::snprintf(name, sizeof name, "~RGN%04X.TMP",
                      static_cast<unsigned>(temporaryNumber(files) & 0xFFFF));
        file.temporaryDosPath = directory + name;
        if (fatStat(*volume, file.temporaryDosPath).ok()) {
            continue;
        }
        auto opened = fatOpenFile(*volume, file.temporaryDosPath, FatOpenMode::CreateTruncate);
        noteWritten(files, diskette);
        if (!opened.ok()) {
            return failed(diskFailure(opened.error, dosPath));
        }
        file.fatHandle = opened.value;
        std::tie(file.mount, file.imagePath) = currentMount(files, diskette);
        file.files = &files;
        return file;
    }
    return failed(diskFailure(FatError::Exists, dosPath));
}

DosResult<> disketteWriteNewFile(DosNewFile& file, const void* source, std::size_t count) {
    FatVolume* volume = volumeFor(file);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    auto written = fatWriteFile(
        *volume, file.fatHandle,
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(source), count));
    file.written += static_cast<std::uint32_t>(written.value);
    noteWritten(*file.files, file.diskette);
    if (!written.ok()) {
        return failed(diskFailure(written.error, file.hostPath));
    }
    return kDone;
}

DosResult<> disketteFinishNewFile(DosNewFile& file, std::uint16_t dosDate, std::uint16_t dosTime,
                                  std::uint8_t attributes) {
    DosFiles& files = *file.files;
    FatVolume* volume = volumeFor(file);
    if (volume == nullptr) {
        return kNoDiskette;
    }
    FatError done = fatSetFileDateTime(*volume, file.fatHandle, FatTimestamp{dosDate, dosTime});
    FatError closed = fatCloseFile(*volume, file.fatHandle);
    file.fatHandle = FatHandle{};
    if (done == FatError::None) {
        done = closed;
    }
    // The read-only bit is set once the file has its name: DOS renames no read-only file.
    const std::uint8_t settable = attributes & kAttributesSettable;
    if (done == FatError::None) {
        done = fatSetAttributes(*volume, file.temporaryDosPath, settable & ~kAttributeReadOnly);
    }
    if (done == FatError::None) {
        if (auto existing = fatStat(*volume, file.dosPath);
            existing.ok() && (existing.value.attributes & kAttributeReadOnly) != 0) {
            (void)fatSetAttributes(
                *volume, file.dosPath,
                existing.value.attributes & kAttributesSettable & ~kAttributeReadOnly);
        }
        done = fatRename(*volume, file.temporaryDosPath, file.dosPath, true);
    }
    if (done == FatError::None && (settable & kAttributeReadOnly) != 0) {
        done = fatSetAttributes(*volume, file.dosPath, settable);
    }
    noteWritten(files, file.diskette);
    if (done != FatError::None) {
        return failed(diskFailure(done, file.hostPath));
    }
    file.temporaryDosPath.clear();
    file.files = nullptr;
    return kDone;
}

void disketteDiscardNewFile(DosNewFile& file) {
    DosFiles& files = *file.files;
    if (FatVolume* volume = volumeFor(file)) {
        (void)fatCloseFile(*volume, file.fatHandle);  // what is left of it goes anyway
        if (!file.temporaryDosPath.empty()) {
            (void)fatRemoveFile(*volume, file.temporaryDosPath);
        }
        noteWritten(files, file.diskette);
    }
    file.files = nullptr;
}

}  // namespace regen
