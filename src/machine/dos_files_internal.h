// What the parts of the DOS file services share: path resolution, lookups and caches
// (dos_files.cpp), fenced writes (dos_writes.cpp) and the diskettes' file systems
// (dos_diskettes.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos_files.h"

namespace regen {

struct ResolvedPath {
    int drive = 0;
    std::vector<std::string> components;  // host names below the drive's root
    std::string hostPath;                 // the host path they make
    std::string lastDosName;              // the last component as written in the DOS path
    std::optional<HostStatus> last;       // the last component's status (a link not
                                          // followed), when it exists
    bool directoryKnown = false;          // its directory was found before, with every component
    std::size_t firstLink = SIZE_MAX;     // the first component of its directory that is a link
    bool directoryMissing = false;        // a component of its directory is not there
    bool knownMissing = false;            // the last component is missing in a directory this
                                          // run made, which holds only the names it gave
};

// Resolves every component of a DOS path to its host name. The last one is looked up in its
// directory unless `lookUpLast` is false (its converted name then stands as it is).
std::optional<ResolvedPath> resolveComponents(DosFiles& files, TextCodec& codec,
                                              std::string_view dosPath, bool lookUpLast = true);

std::string joinHost(const DosFiles& files, const std::string& root,
                     const std::vector<std::string>& components);
std::string childPath(const DosFiles& files, const std::string& hostDir, std::string_view name);
// The directory part of a host path, before its last separator.
std::string parentPath(const DosFiles& files, const std::string& hostPath);
// The last component of a host path.
std::string_view lastComponent(const DosFiles& files, std::string_view hostPath);

// Records a name that this program has just created in host directory `hostDir`. A directory
// it has made starts a listing of its own, complete from the start.
void noteCreated(DosFiles& files, const std::string& hostDir, const std::string& name,
                 bool directory);

// Read-only for DOS: no write permission for the owner, or the read-only bit in the kept
// attributes (on FAT the file system shows its read-only bit as missing write permission).
bool isReadOnlyFile(Host& host, HostFile file, const HostStatus& status);

// Whether a directory (host names below the drive's root) exists; below the fence it must be
// no link. `known` says a lookup found it a moment ago, which settles it above the fence.
bool dosDirectoryExists(DosFiles& files, int drive, const std::vector<std::string>& components,
                        bool known, std::size_t firstLink);

// Forgets the directories kept open (the fence changed, or they may have moved).
void closeOpenDirectories(DosFiles& files);

// What a cached name, listing or directory is taken to cost, beside its bytes.
constexpr std::size_t kCacheEntryOverhead = 64;

// Takes `bytes` for the lookup caches from the program's memory, where it is counted; false
// when they do not fit. releaseCacheBudget gives them back.
bool cacheBudgetAllows(DosFiles& files, std::size_t bytes);
void releaseCacheBudget(DosFiles& files, std::size_t bytes);

// The key a directory is kept by: its drive letter, then its DOS text up to and including a
// last separator.
std::string resolvedDirectoryKey(int drive, std::string_view directory);

// Keeps a directory by its key, as lookups find it; false when the caches cannot hold it.
bool cacheResolvedDirectory(DosFiles& files, std::string key, const ResolvedDirectory& resolved);

// Keeps a directory just made at `dosPath`: the files that follow are made in it, and it is
// known from now on by the text it was made by.
void keepMadeDirectory(DosFiles& files, int drive, std::string_view dosPath,
                       const ResolvedDirectory& made);

// Forgets every directory kept by its DOS text.
void forgetResolvedDirectories(DosFiles& files);

// The full DOS path of host components below a drive's root (the root itself ends in "\").
std::string dosPathOfComponents(TextCodec& codec, int drive,
                                const std::vector<std::string>& components);

// The full DOS path on a diskette's file system, whose current directory is its root.
std::string disketteFullPath(const DosFiles& files, std::string_view dosPath);

// The fault a host error stands for.
DosFault writeFaultOf(int error);

// Gives a file made without a name its name in `directory`, replacing what stands there (by a
// link under `temporary`, moved over it).
HostResult<> nameUnnamedFile(Host& host, HostFile file, HostDirectory directory,
                             const std::string& name, const std::string& temporary);

// Lets go of a pin on a directory kept open.
void unpinDirectory(DosFiles& files, HostDirectory directory);

// The key a pending file is known by: its directory and its name folded as DOS folds names.
std::string pendingKey(const DosFiles& files, const std::string& hostPath);

// Whether the path, or a directory on its way, is the name of a file still being written in the
// background.
bool touchesPending(const DosFiles& files, const ResolvedPath& resolved);

// Whether two host names name the same entry: the same bytes, or on a host that finds names
// whatever their case, the same but for the case of ASCII letters.
bool sameHostName(const DosFiles& files, std::string_view a, std::string_view b);

// The DOS device name probe: NUL, with or without an extension, of either case.
bool isNulDevice(std::string_view name);

// Writes through a DOS handle now, never held back.
DosResult<> writeThroughHandle(DosFiles& files, DosHandle handle, const void* source,
                               std::size_t count);

// A new DOS handle for an open file.
DosHandle addOpenFile(DosFiles& files, const OpenDosFile& file);

// The open file of a DOS handle; null for a handle not in use.
OpenDosFile* handleOf(DosFiles& files, DosHandle handle);

bool isDriveLetter(char c);
int driveIndexOf(char letter);  // 0 for A:, of either case

DosFileError hostFailure(DosFault fault, int error, std::string path);

// The process a temporary name of this program belongs to; nothing for any other name.
struct TemporaryOwner {
    bool known = false;  // false: a name of an older version, which carries no process
    unsigned long processId = 0;
};
std::optional<TemporaryOwner> temporaryOwner(std::string_view name);

// The directory kept open at `hostPath`, marked as used now; null when none is.
OpenDirectory* keptDirectory(DosFiles& files, const std::string& hostPath);

// The diskette drive (0 or 1) whose file system a path lies on; -1 for a host directory.
int disketteDriveOf(const DosFiles& files, std::string_view dosPath);

// The file services on a diskette's FAT file system (dos_diskettes.cpp).
DosResult<DosHandle> disketteOpenFile(DosFiles& files, int diskette, std::string_view dosPath,
                                      DosOpenMode mode);
DosResult<std::size_t> disketteReadFile(DosFiles& files, OpenDosFile& file, void* destination,
                                        std::size_t count);
DosResult<> disketteWriteFile(DosFiles& files, OpenDosFile& file, const void* source,
                              std::size_t count);
DosResult<> disketteSeekFile(DosFiles& files, OpenDosFile& file, std::uint64_t position);
DosResult<std::uint64_t> disketteFileSize(DosFiles& files, OpenDosFile& file);
void disketteCloseFile(DosFiles& files, OpenDosFile& file);
std::optional<DosFileInfo> disketteFindFirst(DosFiles& files, int diskette,
                                             std::string_view dosPath);
DosResult<> disketteMakeDirectory(DosFiles& files, int diskette, std::string_view dosPath);
DosResult<DosNewFile> disketteCreateNewFile(DosFiles& files, int diskette, std::string_view dosPath,
                                            bool replaceReadOnly);
DosResult<> disketteWriteNewFile(DosNewFile& file, const void* source, std::size_t count);
DosResult<> disketteFinishNewFile(DosNewFile& file, std::uint16_t dosDate, std::uint16_t dosTime,
                                  std::uint8_t attributes);
void disketteDiscardNewFile(DosNewFile& file);

}  // namespace regen
