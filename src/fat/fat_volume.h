// A FAT12 or FAT16 file system on a diskette image or block device, for the DOS file services.
//
// A volume is a byte range of a host file or device, reached through the host interface (an
// image in memory is a file of the memory host). Its FAT is kept in memory and written to the
// FAT copies in the order fat_commit.cpp explains, so that a change cut short at any moment is
// repaired at the next mount for writing; directory entries and file data are read and written
// in whole sectors through deviceRead and deviceWrite, so a whole image is never held in memory.
// Paths are Shift-JIS relative to the volume's root, with '\' or '/' between names, and names are
// matched in their 8.3 form, upper-cased the DOS way.
//
// Every number read from the image is checked before it is used: a damaged or hostile image
// gives Corrupt (or NotFat, Unsupported), never a crash, a hang or a write outside the volume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/dos_time.h"
#include "host/host.h"

namespace regen {

constexpr std::uint8_t kAttributeLongName = 0x0F;  // a VFAT long-name entry
// The attribute bits a program may set on a file or directory.
constexpr std::uint8_t kAttributesSettable =
    kAttributeReadOnly | kAttributeHidden | kAttributeSystem | kAttributeArchive;

// How a file is opened, as DOS opens it.
enum class FatOpenMode {
    Read,            // an existing file, reading
    ReadWrite,       // an existing file, reading and writing
    CreateTruncate,  // created, or an existing one cut to length 0 ("wb")
    Append,          // created when missing, written at its end ("a")
};

// How an operation failed. DOS reports IsDirectory, NotEmpty and AccessDenied alike, as
// "access denied"; they are kept apart here so that messages can say which.
enum class [[nodiscard]] FatError : std::uint8_t{
    None,
    NotFound,        // no such file
    PathNotFound,    // a directory on the way is missing
    Exists,          // the name is taken
    AccessDenied,    // read-only, open elsewhere, or not for this operation
    IsDirectory,     // a directory where a file is wanted
    NotDirectory,    // a file where a directory is wanted
    NotEmpty,        // a directory that still holds entries
    NoSpace,         // no free cluster
    RootFull,        // the fixed root directory has no free entry
    InvalidName,     // not a name DOS can store in 8.3 form
    WriteProtected,  // the image or device was opened read-only
    IoError,         // the host failed to read or write, or the image ends early
    Corrupt,         // a cluster chain that loops or leaves the volume, a bad cluster number
    NotFat,          // no boot sector of a FAT file system
    Unsupported,     // FAT32, or a layout this layer does not handle
    InvalidHandle,   // a file handle or search not open, or from before a remount
    NotMounted,      // no file system was mounted on the volume
};

const char* fatErrorName(FatError error);

// A value, or the error that stopped it. A few operations (fatReadFile, fatWriteFile) fill in
// what they achieved even when they fail.
template <typename T>
struct [[nodiscard]] FatResult {
    FatError error = FatError::None;
    T value{};

    bool ok() const { return error == FatError::None; }
};

template <typename T>
FatResult<T> fatFailure(FatError error) {
    return {error, T{}};
}

enum class FatType : std::uint8_t { Fat12, Fat16 };

// Where things are on the volume, from its boot sector. Sector numbers count from the start of
// the volume.
struct FatLayout {
    FatType type = FatType::Fat12;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t clusterBytes = 0;
    std::uint32_t reservedSectors = 0;  // the boot sector and any behind it; the first FAT next
    std::uint32_t fatCount = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;  // slots of the fixed root directory
    std::uint32_t rootStart = 0;    // first sector of the root directory
    std::uint32_t dataStart = 0;    // first sector of cluster 2
    std::uint32_t totalSectors = 0;
    std::uint32_t clusterCount = 0;  // data clusters: numbers 2 to clusterCount + 1
    std::uint8_t media = 0;          // media descriptor byte
};

// The 11 bytes of an 8.3 name: the name padded with spaces to 8, the extension to 3. Kept as
// the name reads (a first byte of 0xE5 stays 0xE5); directory entries store it as 0x05.
using FatShortName = std::array<std::uint8_t, 11>;

// Date and time as DOS keeps them: date (year - 1980) << 9 | month << 5 | day, time
// hour << 11 | minute << 5 | second / 2.
struct FatTimestamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};

FatTimestamp fatTimestamp(const DosDateTime& when);

// One directory entry as a caller sees it.
struct FatEntryInfo {
    std::string name;  // as DOS shows it: "README.TXT", "SUB"; Shift-JIS
    FatShortName shortName{};
    std::uint8_t attributes = 0;
    FatTimestamp modified;
    std::uint32_t size = 0;          // bytes, as the entry holds it (directories have 0)
    std::uint32_t firstCluster = 0;  // 0 for an empty file and the root
    bool isDirectory() const { return (attributes & kAttributeDirectory) != 0; }
};

// An open file, returned by fatOpenFile. Stale once closed or after a remount.
struct FatHandle {
    std::uint32_t slot = 0;    // index in FatVolume::openFiles
    std::uint32_t serial = 0;  // matches the slot's serial while this opening lasts
};

// One place in the volume's table of open files.
struct FatOpenFile {
    bool inUse = false;
    std::uint32_t serial = 0;
    bool writable = false;
    std::uint64_t entryOffset = 0;        // volume byte offset of its directory entry
    std::uint32_t entryCluster = 0;       // first cluster as the directory entry holds it
    std::vector<std::uint32_t> clusters;  // its cluster chain, in order
    std::uint32_t size = 0;               // bytes
    std::uint32_t position = 0;           // byte offset of the next read or write
    FatTimestamp modified;                // as the directory entry will get it
    bool dataChanged = false;             // written or cut since opened: archive bit, size
    bool stampGiven = false;              // the date and time were set through the handle
    bool entryPending = false;            // the directory entry has yet to be written
    bool unnamed = false;                 // no directory entry yet: named by fatCommitUnnamedFile
};

// The directory a search runs through and how far it got.
struct FatSearch {
    std::uint32_t generation = 0;  // the mount it belongs to
    std::uint32_t directory = 0;   // first cluster, 0 for the root directory
    std::uint32_t nextIndex = 0;   // slot to look at next
    FatShortName pattern{};        // '?' matches any byte
    std::uint8_t mask = 0;
};

struct FatVolume {
    explicit FatVolume(Host& volumeHost);
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    Host& host;                   // where the image or device is
    HostFile file;                // the image or device, open
    bool ownsFile = false;        // closed by fatCloseVolume
    bool blockDevice = false;     // synced after each change, so that write errors show
    bool writable = false;        // opened for writing
    std::uint64_t base = 0;       // byte offset of the volume in the host file
    std::uint64_t size = 0;       // bytes of the volume the host file holds
    std::uint64_t sizeAsked = 0;  // the size given at mount; 0: up to the end of the host file

    bool mounted = false;
    std::uint32_t generation = 0;  // raised by every mount
    FatLayout layout;
    std::uint32_t lastUsableCluster = 0;  // the last cluster whose sectors lie inside `size`
    // The FAT, the sectors that hold entries of clusters, four times over (see fat_commit.cpp):
    std::vector<std::uint8_t> fat;            // as the work in hand has it, files being
                                              // written included: clusters are taken from it
    std::vector<std::uint8_t> committed;      // as the directory entries need it once written
    std::vector<std::uint8_t> primaryOnDisk;  // what the first FAT copy holds
    std::vector<std::uint8_t> backupOnDisk;   // what the other copies hold
    std::vector<bool> primaryStale;           // per FAT sector: `committed` changed there since
    std::vector<bool> backupStale;            // the first copy, or the others, last took it
    std::vector<bool> pendingClusters;        // taken by a file whose entry does not name them yet
    std::string refusal;               // why the last mount found no file system it reads, in words
    bool repaired = false;             // the last mount repaired a change that was cut short
    std::uint32_t allocationHint = 2;  // where the search for a free cluster starts
    std::string label;                 // Shift-JIS, without trailing spaces; may be empty
    std::optional<std::uint32_t> serial;  // from an extended boot sector

    std::vector<FatOpenFile> openFiles;
    std::uint32_t nextHandleSerial = 1;
    std::vector<std::uint8_t> sectorBuffer;  // one sector, for partial transfers
    // "Now" for new entries and written files: the host's local time unless a test says.
    DosDateTime (*clock)() = nullptr;
};

// --- The device: every read and write of the volume goes through these two. ---

// `count` bytes at byte `offset` of the volume. IoError outside the volume or when the host
// fails; WriteProtected for a write to a volume opened read-only. The layer asks for whole
// sectors at sector offsets only, after a first read of the boot sector's 512 bytes.
FatError deviceRead(const FatVolume& volume, std::uint64_t offset, std::uint8_t* bytes,
                    std::size_t count);
FatError deviceWrite(const FatVolume& volume, std::uint64_t offset, const std::uint8_t* bytes,
                     std::size_t count);

// --- Mounting ---

// Opens the image file or block device at `hostPath` and mounts the file system that starts at
// byte `base` and runs for `size` bytes (0: to the end). A volume asked for writing that the
// host lets only be read, an image without write permission for its owner or a read-only
// device, is opened read-only: its writes give WriteProtected, as a write-protected diskette.
FatError fatOpenVolume(FatVolume& volume, const std::string& hostPath, bool writable,
                       std::uint64_t base = 0, std::uint64_t size = 0);

// Mounts the file system on a file of the volume's host that the caller keeps open (and closes).
FatError fatMountFile(FatVolume& volume, HostFile file, bool writable, std::uint64_t base = 0,
                      std::uint64_t size = 0);

// Drops everything cached (the FAT, open files, searches) and reads the volume again: another
// diskette may be in the drive. Nothing cached is written.
FatError fatRemount(FatVolume& volume);

// Closes the open files and, when the volume opened it, the descriptor.
void fatCloseVolume(FatVolume& volume);

// What a failed mount found, in words: "not a FAT12 or FAT16 file system (its boot sector is
// all zeros: it was never formatted)", "damaged file system (...)".
std::string fatMountProblem(const FatVolume& volume, FatError error);

FatResult<std::uint64_t> fatFreeBytes(const FatVolume& volume);

// --- Names ---

// The 8.3 form of one name; InvalidName for a name DOS cannot store.
FatResult<FatShortName> fatShortName(std::string_view name);
// The same for a search pattern: '?' stays, '*' fills the rest of its part with '?'.
FatResult<FatShortName> fatShortNamePattern(std::string_view pattern);
// "README.TXT" for "README  TXT".
std::string fatDisplayName(const FatShortName& name);
bool fatNameMatches(const FatShortName& pattern, const FatShortName& name);

// --- Directories and entries ---

// The entry a path names; the root directory for an empty path or "\".
FatResult<FatEntryInfo> fatStat(FatVolume& volume, std::string_view path);

// Every entry of a directory but "." and "..", the volume label, deleted and long-name entries.
FatResult<std::vector<FatEntryInfo>> fatListDirectory(FatVolume& volume, std::string_view path);

// Find-first over "DIR\PATTERN" with the DOS attribute mask: hidden, system and directory
// entries only when the mask has their bits; the volume label only when it has 0x08 (and
// nothing else when the mask is 0x08). NotFound when nothing (more) matches.
FatResult<FatEntryInfo> fatFindFirst(FatVolume& volume, std::string_view pattern, std::uint8_t mask,
                                     FatSearch& search);
FatResult<FatEntryInfo> fatFindNext(FatVolume& volume, FatSearch& search);

FatResult<std::uint8_t> fatGetAttributes(FatVolume& volume, std::string_view path);
// Sets the bits of kAttributesSettable; AccessDenied for any other bit.
FatError fatSetAttributes(FatVolume& volume, std::string_view path, std::uint8_t attributes);

FatError fatMakeDirectory(FatVolume& volume, std::string_view path);
FatError fatRemoveDirectory(FatVolume& volume, std::string_view path);
FatError fatRemoveFile(FatVolume& volume, std::string_view path);

// Gives an entry a new name, in its own directory or (for a file) another. An existing file of
// the new name is replaced only when `replaceExisting`, and its clusters are freed.
FatError fatRename(FatVolume& volume, std::string_view from, std::string_view to,
                   bool replaceExisting);

// --- Files ---

// Opens a file as DOS does. CreateTruncate refuses a read-only file and frees the clusters of
// an existing one; Append starts at the end. A file open for writing is not opened again.
FatResult<FatHandle> fatOpenFile(FatVolume& volume, std::string_view path, FatOpenMode mode);

// A new file without a directory entry: what is written to it goes into clusters that no entry
// names and that the FAT copies on the volume still show free, so that until it is named a
// kill leaves no trace of it. Closing it without naming it gives its clusters back.
FatResult<FatHandle> fatCreateUnnamedFile(FatVolume& volume);

// Names an unnamed file at `path` with its date, time and attributes (of kAttributesSettable)
// by one write of its directory entry, and closes it. An existing file of that name keeps its
// entry, which is pointed at the new clusters, and its old clusters are freed after that (so a
// full directory needs no free entry); it must be no directory, not open, and not read-only
// unless `replaceReadOnly`. On failure the file stays open and unnamed.
FatError fatCommitUnnamedFile(FatVolume& volume, FatHandle handle, std::string_view path,
                              FatTimestamp stamp, std::uint8_t attributes, bool replaceReadOnly);

// Up to `bytes.size()` bytes from the position; fewer only at the end of the file. On failure
// `value` still says how many were read.
FatResult<std::size_t> fatReadFile(FatVolume& volume, FatHandle handle,
                                   std::span<std::uint8_t> bytes);
// Writes at the position, which may lie past the end (the gap is filled with zeros). On NoSpace
// `value` says how many bytes were written; the file and the FAT stay consistent.
FatResult<std::size_t> fatWriteFile(FatVolume& volume, FatHandle handle,
                                    std::span<const std::uint8_t> bytes);
FatError fatSeekFile(FatVolume& volume, FatHandle handle, std::uint32_t position);
// Ends the file at its position.
FatError fatTruncateFile(FatVolume& volume, FatHandle handle);
FatResult<std::uint32_t> fatFilePosition(const FatVolume& volume, FatHandle handle);
FatResult<std::uint32_t> fatFileSize(const FatVolume& volume, FatHandle handle);
FatResult<FatTimestamp> fatFileDateTime(const FatVolume& volume, FatHandle handle);
// The date and time the file gets at close, in place of the time of its last write.
FatError fatSetFileDateTime(FatVolume& volume, FatHandle handle, FatTimestamp stamp);
// Writes the directory entry of a changed file (size, first cluster, date and time).
FatError fatCommitFile(FatVolume& volume, FatHandle handle);
// Commits every named file open for writing: the volume is about to be let go.
FatError fatCommitOpenFiles(FatVolume& volume);
// Commits and closes; the handle is closed even when the commit fails. An unnamed file is
// dropped, its clusters given back.
FatError fatCloseFile(FatVolume& volume, FatHandle handle);

// --- Building blocks shared by fat_volume.cpp and fat_directory.cpp; not for callers. ---
namespace fat_internal {

// A directory: its first cluster, 0 for the fixed root directory.
using DirectoryId = std::uint32_t;
constexpr DirectoryId kRootDirectory = 0;
constexpr std::size_t kEntrySize = 32;
using EntryBytes = std::array<std::uint8_t, kEntrySize>;

// A walk through the slots of one directory, a sector read at a time.
struct DirectoryCursor {
    DirectoryId directory = kRootDirectory;
    std::vector<std::uint32_t> clusters;  // of a subdirectory
    std::uint64_t slotCount = 0;
    std::uint64_t index = 0;  // the slot nextSlot returns next
    bool ended = false;       // an entry starting with 0 was returned: nothing follows
    std::vector<std::uint8_t> sector;
    std::uint64_t sectorOffset = UINT64_MAX;     // volume offset of `sector`
    std::vector<std::uint64_t> pendingLongName;  // long-name slots since the last other entry
};

struct DirectorySlot {
    std::uint64_t offset = 0;  // volume byte offset of the entry
    std::uint64_t index = 0;
    EntryBytes bytes{};
    std::vector<std::uint64_t> longNameSlots;  // the long-name entries right before it
};

// A named entry found in a directory.
struct FoundEntry {
    DirectorySlot slot;
    FatShortName name{};
};

// A path split into its directory and its last name, "." and ".." taken out.
struct ResolvedPath {
    DirectoryId parent = kRootDirectory;
    bool isRoot = false;  // the path names the root directory itself
    FatShortName name{};
};

FatError checkMounted(const FatVolume& volume);
FatError checkWritable(const FatVolume& volume);
FatTimestamp now(const FatVolume& volume);
bool isFileOpen(const FatVolume& volume, std::uint64_t entryOffset);

// The FAT and cluster chains (fat_volume.cpp).
bool isDataCluster(const FatVolume& volume, std::uint32_t cluster);
std::uint32_t fatEntryValue(const FatVolume& volume, std::uint32_t cluster);
bool isChainEnd(const FatVolume& volume, std::uint32_t value);
std::uint32_t chainEndMark(const FatVolume& volume);
// The entry of `cluster` in a FAT held in memory (one of FatVolume's four), and setting it.
std::uint32_t tableEntry(const FatVolume& volume, const std::vector<std::uint8_t>& table,
                         std::uint32_t cluster);
void setTableEntry(const FatVolume& volume, std::vector<std::uint8_t>& table, std::uint32_t cluster,
                   std::uint32_t value);
// The FAT sectors that hold a cluster's entry: two when a FAT12 entry straddles them.
std::pair<std::size_t, std::size_t> entrySectors(const FatVolume& volume, std::uint32_t cluster);
// Sets a cluster's entry in `committed`, for every FAT copy to take.
void setCommittedEntry(FatVolume& volume, std::uint32_t cluster, std::uint32_t value);
// Sets a cluster's entry in `fat`, and in `committed` unless the cluster is pending.
void setFatEntry(FatVolume& volume, std::uint32_t cluster, std::uint32_t value);
// A file's or directory's clusters in order; Corrupt for a loop, a number out of range, or a
// link into a free or bad cluster.
FatResult<std::vector<std::uint32_t>> clusterChain(const FatVolume& volume,
                                                   std::uint32_t firstCluster);
void freeClusters(FatVolume& volume, std::span<const std::uint32_t> clusters);
// A free cluster marked as a chain's end and linked behind `previous` (0: none). A `pending`
// one, and the link to it, stay out of `committed` until publishClusters.
FatResult<std::uint32_t> allocateCluster(FatVolume& volume, std::uint32_t previous,
                                         bool pending = false);
FatError zeroCluster(FatVolume& volume, std::uint32_t cluster);
std::uint64_t clusterOffset(const FatVolume& volume, std::uint32_t cluster);

// The order of the FAT writes (fat_commit.cpp).
// The entries of a file's clusters as `fat` has them go into `committed`: its entry is about
// to name them.
void publishClusters(FatVolume& volume, std::span<const std::uint32_t> clusters);
// Writes the sectors of `committed` that the first FAT copy lacks: before a directory entry
// names new clusters.
FatError flushPrimary(FatVolume& volume);
// Writes to the other copies, ahead of the first, the entries that are to change once
// directory entries stop naming the clusters: the change is then seen unfinished where the
// copies differ.
FatError announceInBackups(FatVolume& volume,
                           std::span<const std::pair<std::uint32_t, std::uint32_t>> changes);
// The entries that let a chain go, for announceInBackups.
std::vector<std::pair<std::uint32_t, std::uint32_t>> releasing(
    std::span<const std::uint32_t> clusters);
// The end of an operation: every copy holds `committed`.
FatError settleFat(FatVolume& volume);
// Reads the FAT copies at mount; a volume mounted for writing whose copies differ is repaired.
FatError loadFat(FatVolume& volume);

// Directory entries (fat_directory.cpp).
FatError openCursor(FatVolume& volume, DirectoryId directory, std::uint64_t startIndex,
                    DirectoryCursor& cursor);
// The next slot; false after the last one, or after the entry that ends the directory.
FatResult<bool> nextSlot(FatVolume& volume, DirectoryCursor& cursor, DirectorySlot& slot);
bool isFreeSlot(const EntryBytes& bytes);
bool isEndSlot(const EntryBytes& bytes);
bool isLongNameSlot(const EntryBytes& bytes);
std::uint8_t entryAttributes(const EntryBytes& bytes);
std::uint32_t entryCluster(const EntryBytes& bytes);
std::uint32_t entrySize(const EntryBytes& bytes);
EntryBytes newEntry(const FatShortName& name, std::uint8_t attributes, FatTimestamp stamp,
                    std::uint32_t firstCluster);
void setEntryAttributes(EntryBytes& bytes, std::uint8_t attributes);
void setEntryCluster(EntryBytes& bytes, std::uint32_t cluster);
void setEntrySize(EntryBytes& bytes, std::uint32_t size);
FatTimestamp entryStamp(const EntryBytes& bytes);
void setEntryStamp(EntryBytes& bytes, FatTimestamp stamp);
FatResult<EntryBytes> readSlot(FatVolume& volume, std::uint64_t offset);
FatError writeSlot(FatVolume& volume, std::uint64_t offset, const EntryBytes& bytes);
// NotFound, or the entry of `name` (never a long-name entry, "." or "..", or the label).
FatResult<FoundEntry> findEntry(FatVolume& volume, DirectoryId directory, const FatShortName& name);
FatResult<ResolvedPath> resolvePath(FatVolume& volume, std::string_view path);
// A free slot in a directory, growing a subdirectory by a cluster when it is full.
FatResult<std::uint64_t> claimSlot(FatVolume& volume, DirectoryId directory);

}  // namespace fat_internal

}  // namespace regen
