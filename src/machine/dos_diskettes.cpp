// The DOS file services on drives A: and B: when they are diskettes: files, directories and
// new files on the FAT file system of the image in the drive.
//
// A new file is written without a directory entry, into clusters no entry names, and takes its
// name by one write of its entry (fat_commit.cpp has the order of the writes): the existing
// entry of its name when there is one, which needs no free entry and leaves the old file whole
// until that moment. When the diskette has no room for both the old file and the new one, the
// old one is given up first, as DOS did when it created a file over another, and standard error
// says so.
#include <cerrno>
#include <optional>
#include <tuple>

#include "format/dos_text.h"
#include "machine/dos_files.h"
#include "machine/dos_files_internal.h"

namespace regen {

namespace {

// No file system the program can read on the diskette: Linux has an errno for a wrong medium.
#ifdef EMEDIUMTYPE
constexpr int kNoFileSystem = EMEDIUMTYPE;
#else
constexpr int kNoFileSystem = EIO;
#endif

DosFault faultOf(FatError error) {
    switch (error) {
        case FatError::NotFound:
        case FatError::PathNotFound:
        case FatError::NotDirectory:
            return DosFault::Missing;
        case FatError::AccessDenied:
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
    switch (error) {
        case FatError::WriteProtected:
            return EROFS;
        case FatError::NotFat:
        case FatError::Unsupported:
            return kNoFileSystem;
        default:
            break;
    }
    switch (faultOf(error)) {
        case DosFault::Missing:
            return ENOENT;
        case DosFault::ReadOnly:
            return EACCES;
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

std::string driveWords(int diskette) {
    return std::string("drive ") + static_cast<char>('A' + diskette) + ":";
}

// What an error means on this diskette, in words the error alone does not give: which image,
// and what is wrong with it.
std::string failureDetail(const DosFiles& files, int diskette, FatError error) {
    if (files.diskettes == nullptr) {
        return {};
    }
    const DisketteDrive& unit = files.diskettes->drives[diskette];
    const MountedImage* mounted = nullptr;
    for (const MountedImage& image : unit.mounts) {
        mounted = image.path == unit.hostPath ? &image : mounted;
    }
    switch (error) {
        case FatError::WriteProtected:
            return shownImage(*files.diskettes, unit.hostPath) + " in " + driveWords(diskette) +
                   " is write-protected" +
                   (mounted != nullptr && mounted->volume->blockDevice
                        ? ""
                        : " (the image file has no write permission)");
        case FatError::RootFull:
            return "the root directory is full (" +
                   std::to_string(mounted != nullptr ? mounted->volume->layout.rootEntries : 0) +
                   " entries)";
        case FatError::Corrupt:
            return "damaged file system on " + shownImage(*files.diskettes, unit.hostPath) +
                   " (a FAT chain or directory that loops, leaves the diskette or meets free "
                   "clusters)";
        default:
            return {};
    }
}

DosFileError diskFailure(const DosFiles& files, int diskette, FatError error,
                         std::string_view dosPath) {
    DosFileError failure{faultOf(error), errnoOf(error), std::string(dosPath), std::nullopt};
    failure.detail = failureDetail(files, diskette, error);
    return failure;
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

// Why there is no file system to use: no diskette in the drive, or one with none on it.
DosFileError noFileSystem(const DosFiles& files, int diskette, std::string_view dosPath) {
#ifdef ENOMEDIUM
    constexpr int kNoMedium = ENOMEDIUM;  // Linux has an errno of its own for no medium
#else
    constexpr int kNoMedium = ENXIO;
#endif
    const std::string& problem =
        files.diskettes != nullptr ? files.diskettes->drives[diskette].filesProblem : "";
    if (problem.empty()) {
        return DosFileError{DosFault::NoDrive, kNoMedium, "the diskette drive", std::nullopt};
    }
    DosFileError failure{DosFault::Failed, kNoFileSystem, std::string(dosPath), std::nullopt};
    failure.detail = problem;
    return failure;
}

void noteWritten(DosFiles& files, int diskette) {
    if (files.diskettes != nullptr) {
        noteDisketteFilesWritten(*files.diskettes, diskette);
    }
}

// The drive's mount and image now; the mount is 0 without a file system.
std::pair<std::uint64_t, std::string> currentMount(const DosFiles& files, int diskette) {
    return {disketteMountNumber(*files.diskettes, diskette),
            files.diskettes->drives[diskette].hostPath};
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

// A new file has no name to be opened again by: it goes on only on the mount it was begun on.
FatVolume* volumeFor(DosNewFile& file) {
    return volumeOpenedOn(*file.files, file.diskette, file.mount, file.imagePath, file.fatHandle,
                          [](FatVolume&) { return std::optional<FatHandle>(); });
}

// Where the file's place is now, for opening it again after a swap.
void notePosition(FatVolume& volume, OpenDosFile& file) {
    if (auto position = fatFilePosition(volume, file.fat); position.ok()) {
        file.position = position.value;
    }
}

Failed<DosFileError> noDiskette(const DosFiles& files, int diskette, std::string_view dosPath) {
    return failed(noFileSystem(files, diskette, dosPath));
}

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
        return noDiskette(files, diskette, dosPath);
    }
    auto opened = fatOpenFile(*volume, innerPath(dosPath),
                              mode == DosOpenMode::Read ? FatOpenMode::Read : FatOpenMode::Append);
    if (mode == DosOpenMode::Append) {
        noteWritten(files, diskette);  // a file it made is no other diskette
    }
    if (!opened.ok()) {
        return failed(diskFailure(files, diskette, opened.error, dosPath));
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
        return noDiskette(files, file.diskette, file.innerPath);
    }
    auto read = fatReadFile(
        *volume, file.fat, std::span<std::uint8_t>(static_cast<std::uint8_t*>(destination), count));
    notePosition(*volume, file);
    if (!read.ok()) {
        return failed(diskFailure(files, file.diskette, read.error, file.innerPath));
    }
    return read.value;
}

DosResult<> disketteWriteFile(DosFiles& files, OpenDosFile& file, const void* source,
                              std::size_t count) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return noDiskette(files, file.diskette, file.innerPath);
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
        return failed(diskFailure(files, file.diskette, error, file.innerPath));
    }
    return kDone;
}

DosResult<> disketteSeekFile(DosFiles& files, OpenDosFile& file, std::uint64_t position) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return noDiskette(files, file.diskette, file.innerPath);
    }
    const FatError error =
        position > UINT32_MAX
            ? FatError::IoError
            : fatSeekFile(*volume, file.fat, static_cast<std::uint32_t>(position));
    if (error != FatError::None) {
        return failed(diskFailure(files, file.diskette, error, file.innerPath));
    }
    notePosition(*volume, file);
    return kDone;
}

DosResult<std::uint64_t> disketteFileSize(DosFiles& files, OpenDosFile& file) {
    FatVolume* volume = volumeFor(files, file);
    if (volume == nullptr) {
        return noDiskette(files, file.diskette, file.innerPath);
    }
    auto size = fatFileSize(*volume, file.fat);
    if (!size.ok()) {
        return failed(diskFailure(files, file.diskette, size.error, file.innerPath));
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
        return noDiskette(files, diskette, dosPath);
    }
    FatError made = fatMakeDirectory(*volume, innerPath(dosPath));
    noteWritten(files, diskette);
    if (made != FatError::None) {
        return failed(diskFailure(files, diskette, made, dosPath));
    }
    return kDone;
}

DosResult<DosNewFile> disketteCreateNewFile(DosFiles& files, int diskette, std::string_view dosPath,
                                            bool replaceReadOnly) {
    FatVolume* volume = fileSystemOf(files, diskette);
    if (volume == nullptr) {
        return noDiskette(files, diskette, dosPath);
    }
    const std::string inner(innerPath(dosPath));
    if (auto existing = fatStat(*volume, inner); existing.ok()) {
        if (existing.value.isDirectory()) {
            return failed(diskFailure(files, diskette, FatError::IsDirectory, dosPath));
        }
        if ((existing.value.attributes & kAttributeReadOnly) != 0 && !replaceReadOnly) {
            DosFileError refusal = diskFailure(files, diskette, FatError::AccessDenied, dosPath);
            refusal.hostError = 0;  // the DOS read-only attribute, as the line says
            return failed(std::move(refusal));
        }
    }
    auto opened = fatCreateUnnamedFile(*volume);
    if (!opened.ok()) {
        return failed(diskFailure(files, diskette, opened.error, dosPath));
    }
    DosNewFile file;
    file.diskette = diskette;
    file.dosPath = inner;
    file.hostPath = std::string(dosPath);
    file.fatHandle = opened.value;
    std::tie(file.mount, file.imagePath) = currentMount(files, diskette);
    file.files = &files;
    return file;
}

namespace {

// Gives up the existing file a new one is to replace, to make room for the new one, as DOS did
// (it freed the old file's clusters as it created the new one); says so on standard error.
// False when there is none to give up.
bool giveUpReplacedFile(DosNewFile& file, FatVolume& volume) {
    auto existing = fatStat(volume, file.dosPath);
    if (!existing.ok() || existing.value.isDirectory()) {
        return false;
    }
    // A read-only one was let through only for --overwrite.
    if ((existing.value.attributes & kAttributeReadOnly) != 0 &&
        fatSetAttributes(volume, file.dosPath,
                         existing.value.attributes & kAttributesSettable & ~kAttributeReadOnly) !=
            FatError::None) {
        return false;
    }
    if (fatRemoveFile(volume, file.dosPath) != FatError::None) {
        return false;
    }
    if (Console* console = file.files->diskettes->console) {
        TextCodec codec;
        Utf8ConsoleFilter filter;
        std::string shown;
        filterForUtf8Console(filter, codec, file.hostPath, true, shown);
        consoleNote(*console, "regen: " + shown +
                                  ": the diskette has no room for the new file beside the old "
                                  "one; the old one was given up first, as DOS did\n");
    }
    return true;
}

}  // namespace

DosResult<> disketteWriteNewFile(DosNewFile& file, const void* source, std::size_t count) {
    FatVolume* volume = volumeFor(file);
    if (volume == nullptr) {
        return noDiskette(*file.files, file.diskette, file.hostPath);
    }
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(source), count);
    auto written = fatWriteFile(*volume, file.fatHandle, bytes);
    if (written.error == FatError::NoSpace && giveUpReplacedFile(file, *volume)) {
        auto rest = fatWriteFile(*volume, file.fatHandle, bytes.subspan(written.value));
        written = {rest.error, written.value + rest.value};
    }
    file.written += static_cast<std::uint32_t>(written.value);
    noteWritten(*file.files, file.diskette);
    if (!written.ok()) {
        return failed(diskFailure(*file.files, file.diskette, written.error, file.hostPath));
    }
    return kDone;
}

DosResult<> disketteFinishNewFile(DosNewFile& file, std::uint16_t dosDate, std::uint16_t dosTime,
                                  std::uint8_t attributes) {
    DosFiles& files = *file.files;
    FatVolume* volume = volumeFor(file);
    if (volume == nullptr) {
        return noDiskette(files, file.diskette, file.hostPath);
    }
    // A read-only file of the name was refused when the file was begun, unless it may go.
    FatError done = fatCommitUnnamedFile(*volume, file.fatHandle, file.dosPath,
                                         FatTimestamp{dosDate, dosTime}, attributes, true);
    noteWritten(files, file.diskette);
    if (done != FatError::None) {
        return failed(diskFailure(files, file.diskette, done, file.hostPath));
    }
    file.fatHandle = FatHandle{};
    file.files = nullptr;
    return kDone;
}

void disketteDiscardNewFile(DosNewFile& file) {
    if (FatVolume* volume = volumeFor(file)) {
        (void)fatCloseFile(*volume, file.fatHandle);  // unnamed: its clusters are given back
    }
    file.files = nullptr;
}

}  // namespace regen
