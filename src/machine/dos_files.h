// The DOS file services over the host's directories and the diskettes' FAT file systems:
// drives, case-insensitive names, find-first, directories, new files with their date, time and
// attributes, full paths. Written once, over the host interface, for every host.
//
// On POSIX, drive C: is the host file system (C:\ is "/", its current directory the working
// directory); on Windows the drive letters are Windows' own.
// --mount X:=DIR adds further drives. DOS names are Shift-JIS and host names UTF-8; a DOS name
// is found case-insensitively (ASCII letters) and created as it is given.
//
// Writes may be fenced: below the directory the fence names, no symbolic link is followed,
// and a new file is written under a temporary name and takes its own only when it is complete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/dos_time.h"
#include "format/result.h"
#include "host/host.h"
#include "machine/bios_diskette.h"
#include "machine/deferred_writes.h"
#include "machine/memory.h"
#include "machine/text_codec.h"

namespace regen {

constexpr int kDosDriveCount = 26;
constexpr int kDriveA = 0;
constexpr int kDriveB = 1;
constexpr int kDriveC = 2;

struct DosDrive {
    bool present = false;
    std::string hostRoot;  // host directory of the drive's root ("/", "/mnt/disk", "C:")
    std::vector<std::string> currentDir;  // host names of the current directory below the root
    int diskette = -1;  // 0 or 1: the drive is the diskette in A: or B:, through its FAT
};

// Which case-folded names one host directory holds, as 64-bit hashes: enough to know that a
// name is missing without reading the directory again, and small (a hit is confirmed by
// reading the directory).
struct FoldedNameSet {
    std::vector<std::uint64_t> slots;  // open addressing; 0 marks an empty slot
    std::size_t count = 0;
};

struct DirectoryListing {
    std::uint64_t volume = 0;  // the directory's identity and time when it was read
    std::uint64_t file = 0;
    HostTime modified;
    FoldedNameSet names;
    bool madeHere = false;       // made by this program, which knows every name in it
    std::size_t cost = 0;        // bytes the listing is counted for
    std::uint64_t lastUsed = 0;  // the use count when it was last looked at
};

// A DOS directory's host form: the host names below the drive's root, and their path.
struct ResolvedDirectory {
    std::vector<std::string> components;
    std::string hostPath;
    std::size_t firstLink = SIZE_MAX;  // the first component that is a symbolic link, if any
    bool missing = false;              // a component is not there
};

// A directory kept open while files are written into it, with what its file system keeps.
struct OpenDirectory {
    std::string hostPath;
    HostDirectory directory;
    AttributeKeeping keeping = AttributeKeeping::ExtendedAttribute;
    std::uint64_t lastUsed = 0;  // the use count when it was last taken
    int pins = 0;                // new files being written in it: it stays open meanwhile
};

// Below this directory no link is followed when writing.
struct WriteFence {
    bool active = false;
    int drive = 0;
    std::vector<std::string> components;  // host names of the fenced directory below the root
    HostDirectory directory;              // the fenced directory, once it exists
};

// A file opened through the services: the host descriptor behind a DOS handle, or the file
// on a diskette's FAT file system.
struct OpenDosFile {
    HostFile file;
    int diskette = -1;  // the diskette drive whose file system holds it
    FatHandle fat;
    // Where a file on a diskette was opened, so that it can go on after the diskette has been
    // out of the drive and is back: the mount its handle belongs to, the image, its path there.
    std::uint64_t mount = 0;
    std::string imagePath;
    std::string innerPath;
    bool appending = false;
    std::uint32_t position = 0;
    bool inUse() const { return file.isOpen() || diskette >= 0; }
};

struct DosFiles {
    explicit DosFiles(Host& host);
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;
    ~DosFiles();  // closes every file and directory the file services still hold

    Host& host;
    std::array<DosDrive, kDosDriveCount> drives;
    int currentDrive = kDriveC;
    std::vector<OpenDosFile> handles;  // by DOS handle
    // Lookup caches, bounded by kDosCacheLimit and paid for from `memory` when it is set; the
    // program's own allocations take their memory back. The listings least used go first.
    std::unordered_map<std::string, DirectoryListing> listings;  // by host directory path
    std::uint64_t uses = 0;                                      // lookups so far
    // Directories already found, by drive letter and DOS directory text.
    std::unordered_map<std::string, ResolvedDirectory> resolvedDirectories;
    std::size_t listingBytes = 0;
    std::size_t resolvedBytes = 0;
    MemoryBudget* memory = nullptr;
    DisketteDrives* diskettes = nullptr;  // whose FAT file systems A: and B: may be
    WriteFence fence;
    std::vector<OpenDirectory> openDirectories;  // at most kOpenDirectoryLimit
    // Host times of the starts of DOS hours already converted: the conversion of local time
    // reads the zone's rules (a stat of the zone file each time), and files share their hours.
    std::unordered_map<std::uint32_t, std::time_t> hourStarts;
    // Names of temporary files; seeded from the system when the first is wanted: the seed cost
    // a run that writes nothing more than the rest of its set-up.
    std::optional<std::mt19937_64> random;
    unsigned long processId = 0;  // this process's, in temporary names
    DeferredWrites writes;        // new files written in the background
};

// What the lookup caches may hold at most, whatever the package: in bytes, in listings kept,
// in directories kept by their DOS text.
constexpr std::size_t kDosCacheLimit = 2 * 1024 * 1024;
constexpr std::size_t kDosListingLimit = 64;
constexpr std::size_t kDosResolvedLimit = 1024;
constexpr std::size_t kOpenDirectoryLimit = 16;

using DosHandle = int;

enum class DosFault {
    Missing,       // the file, or a directory on its path, does not exist
    NoDrive,       // the path names a drive that is not there
    ReadOnly,      // an existing file is read-only
    Denied,        // the host refuses the change (permission, a read-only file system)
    OtherNames,    // the file has other names (hard links) and is not to be written through
    IsDirectory,   // a directory stands where a file is wanted
    NotRegular,    // a FIFO, socket or device where a file is wanted
    LinkInTarget,  // a symbolic link below the fence where a directory is wanted
    Exists,        // a directory that is to be made exists already
    NoSpace,       // the file system is full
    Failed,        // any other failure of the host
};

struct DosFileError {
    DosFault fault = DosFault::Failed;
    int hostError = 0;     // the host's error (an errno value)
    std::string hostPath;  // the file, directory or link concerned
    // Set when the failure is that of a file finished before, written in the background: the
    // run fails for that file, not for the one at hand.
    std::optional<DeferredFailure> earlier;
    // What the error alone does not say, in English words: on a diskette, the image and what
    // is wrong with it ("d.img in drive A: is write-protected").
    std::string detail = {};
};

template <typename Value = Done>
using DosResult = Result<Value, DosFileError>;

enum class DosOpenMode {
    Read,    // an existing regular file, reading
    Append,  // created when missing, written at its end ("a"); never through a link
};

struct DosFileInfo {
    std::uint64_t size = 0;
};

// Sets up the host's drives (on POSIX C:, its root) with the working directory as the current
// directory of its drive.
[[nodiscard]] DosResult<> initDosFiles(DosFiles& files);

// Adds or replaces drive `drive` (0 = A:) as the host directory `hostDir`.
[[nodiscard]] DosResult<> mountDosDrive(DosFiles& files, int drive, const std::string& hostDir);

// Makes drive A: or B: the diskette in that drive, read and written through its FAT file
// system (the image it holds, as `files.diskettes` has it).
void useDisketteDrive(DosFiles& files, int drive);

// The drive index a path names, or the current drive when it names none.
int dosPathDrive(const DosFiles& files, std::string_view dosPath);

// The host path that a DOS path stands for; nothing when its drive does not exist.
std::optional<std::string> resolveDosPath(DosFiles& files, TextCodec& codec,
                                          std::string_view dosPath);

// The DOS path of a host path (absolute or relative to the working directory).
std::string hostPathToDos(Host& host, TextCodec& codec, std::string_view hostPath);

// Opens a file for reading (it must be a regular file: a FIFO or device is refused without
// waiting on it) or for appending (created when missing; a link is not followed). A read-only
// file is never opened for appending, whoever runs the program.
[[nodiscard]] DosResult<DosHandle> dosOpenFile(DosFiles& files, TextCodec& codec,
                                               std::string_view dosPath, DosOpenMode mode);
void dosCloseFile(DosFiles& files, DosHandle handle);
// Reads up to `count` bytes; fewer only at the end of the file.
[[nodiscard]] DosResult<std::size_t> dosReadFile(DosFiles& files, DosHandle handle,
                                                 void* destination, std::size_t count);
[[nodiscard]] DosResult<> dosWriteFile(DosFiles& files, DosHandle handle, const void* source,
                                       std::size_t count);
[[nodiscard]] DosResult<> dosSeekFile(DosFiles& files, DosHandle handle, std::uint64_t position);
// The size of an open file.
[[nodiscard]] DosResult<std::uint64_t> dosFileSize(DosFiles& files, DosHandle handle);
// Reads up to `count` bytes at `position` (fewer only at the end of the file); the position the
// next dosReadFile starts at is unspecified afterwards.
[[nodiscard]] DosResult<std::size_t> dosReadFileAt(DosFiles& files, DosHandle handle,
                                                   void* destination, std::size_t count,
                                                   std::uint64_t position);

// Which file a file is on its host: the file system and the file within it.
struct DosFileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const DosFileIdentity&) const = default;
};

// The identity of the file open as `handle`: nothing for a file on a diskette's file system,
// which a swap of diskettes changes under its handle, or when the host cannot tell.
[[nodiscard]] std::optional<DosFileIdentity> dosFileIdentity(DosFiles& files, DosHandle handle);

// The identity of the file a DOS path names now, links followed; nothing when no file stands
// there (or it lies on a diskette's file system).
[[nodiscard]] std::optional<DosFileIdentity> dosPathIdentity(DosFiles& files, TextCodec& codec,
                                                             std::string_view dosPath);

// The host's file behind a handle, which other threads may read with Host::readAt while the
// handle stays open; nothing for a file on a diskette's file system.
[[nodiscard]] std::optional<HostFile> dosHostFile(DosFiles& files, DosHandle handle);

// Find-first with an attribute mask of at most 7: finds files, never directories. The probe
// DIR\NUL is found exactly when DIR is an existing directory (below the fence: one that is no
// link).
[[nodiscard]] std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                                      std::string_view dosPath);

[[nodiscard]] DosResult<> dosMakeDirectory(DosFiles& files, TextCodec& codec,
                                           std::string_view dosPath);

// Writes below the DOS directory `dosDirectory` are fenced from now on. The directory itself
// and those above it are the user's choice and may be links; it need not exist yet.
void dosSetWriteFence(DosFiles& files, TextCodec& codec, std::string_view dosDirectory);

// A file being written under a temporary name in its directory. Until it is finished the name
// it is to take is untouched; one that is discarded (or dropped) leaves nothing behind.
struct DosNewFile {
    DosNewFile() = default;
    DosNewFile(DosNewFile&& other) noexcept;
    DosNewFile& operator=(DosNewFile&& other) noexcept;
    ~DosNewFile();

    DosFiles* files = nullptr;  // set while the file is being written
    HostFile file;              // the temporary file, open
    HostDirectory directory;    // its directory, held by the open directories of `files`
    AttributeKeeping keeping = AttributeKeeping::ExtendedAttribute;
    int diskette = -1;             // on a diskette's file system: its drive, with
    FatHandle fatHandle;           // the open temporary file,
    std::uint64_t mount = 0;       // the mount it belongs to, on
    std::string imagePath;         // this image,
    std::uint32_t written = 0;     // the bytes written so far,
    std::string temporaryDosPath;  // its path and
    std::string dosPath;           // the one it takes
    std::string temporaryName;
    std::string name;               // the host name it takes
    std::string hostPath;           // its path, for messages
    std::unique_ptr<WriteJob> job;  // a small file gathered for the background, until finished
    bool streamed = false;          // a large one handed to the workers (writes.streaming)
};

// Starts a new file at `dosPath`. An existing read-only file is refused (DOS does), unless
// `replaceReadOnly`; an existing link or file with other names is replaced by the new file,
// never written through.
[[nodiscard]] DosResult<DosNewFile> dosCreateNewFile(DosFiles& files, TextCodec& codec,
                                                     std::string_view dosPath,
                                                     bool replaceReadOnly);

[[nodiscard]] DosResult<> dosWriteNewFile(DosNewFile& file, const void* source, std::size_t count);

// Gives the new file its DOS date and time (local time) and attributes, then its name. The
// whole attribute byte is kept as the host keeps it (see Host::keepAttributes).
[[nodiscard]] DosResult<> dosFinishNewFile(DosNewFile& file, std::uint16_t dosDate,
                                           std::uint16_t dosTime, std::uint8_t attributes);

// Removes the temporary file; the name it was to take is left as it was.
void dosDiscardNewFile(DosNewFile& file);

// What kind of entry a host path names, in words: "a FIFO", "a socket", "a device", "a
// directory", "a symbolic link", "a file", or "nothing".
std::string hostEntryKind(Host& host, const std::string& hostPath);

// The attributes kept for a host file, as a new file keeps them.
std::uint8_t hostFileAttributes(Host& host, const std::string& hostPath);

// Drive and directories from the root ("C:\OUT\FILE.TXT"); nothing when the drive is missing.
std::optional<std::string> dosFullPath(DosFiles& files, TextCodec& codec, std::string_view dosPath);

// Host time of a DOS date and time taken as local time; -1 when the host has none for it.
std::time_t dosDateTimeToHost(Host& host, std::uint16_t dosDate, std::uint16_t dosTime);

// The same, through the hours `files` has converted before.
std::time_t dosDateTimeToHost(DosFiles& files, std::uint16_t dosDate, std::uint16_t dosTime);

// A name no package gives (DOS names cannot begin with a dot) and no other run takes:
// ".regen-PROCESS-RANDOM.tmp", the process's number and random digits, in hex.
std::string temporaryName(DosFiles& files);

// Removes from `directory` the temporary files of runs of this program that were cut off
// (killed, or their machine stopped) before they could: those whose process runs no more.
void removeStaleTemporaries(DosFiles& files, HostDirectory directory);

// Drops the lookup caches (the memory budget asks for it when the program needs the memory).
void dropDosCaches(DosFiles& files);

// Waits for the files written in the background: the failure of one of them that the program
// has not been told of yet, if any (see deferred_writes.h). What ends the run calls it before
// it speaks: the output stopped at a failure flows again.
[[nodiscard]] std::optional<DeferredFailure> dosSettleWrites(DosFiles& files);

}  // namespace regen
