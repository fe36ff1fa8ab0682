// The DOS file services over host directories: drives, case-insensitive names, find-first,
// directories, file date, time and attributes, full paths, and the system clock.
//
// Drive C: is the host file system (C:\ is "/", its current directory the working directory);
// --mount X:=DIR adds further drives. DOS names are Shift-JIS and host names UTF-8; a DOS name
// is found case-insensitively (ASCII letters) and created as it is given.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/dos_time.h"
#include "platform/text_codec.h"

namespace regen {

constexpr int kDosDriveCount = 26;
constexpr int kDriveA = 0;
constexpr int kDriveB = 1;
constexpr int kDriveC = 2;

struct DosDrive {
    bool present = false;
    std::string hostRoot;  // host directory of the drive's root, without "/" at its end
    std::vector<std::string> currentDir;  // host names of the current directory below the root
};

// The names of one host directory by their case-folded form, kept while the directory is
// unchanged, so that looking up a missing name does not read the directory each time.
struct DirectoryListing {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    std::unordered_map<std::string, std::string> byFoldedName;
    bool madeHere = false;  // made by this program, which knows every name in it
};

// A DOS directory's host form: the host names below the drive's root, and their path.
struct ResolvedDirectory {
    std::vector<std::string> components;
    std::string hostPath;
};

struct DosFiles {
    std::array<DosDrive, kDosDriveCount> drives;
    int currentDrive = kDriveC;
    std::unordered_map<std::string, DirectoryListing> listings;  // by host directory path
    // Directories already found, by drive letter and DOS directory text.
    std::unordered_map<std::string, ResolvedDirectory> resolvedDirectories;
    std::unordered_map<dev_t, bool> fatDevices;  // which file systems keep FAT attributes
};

enum class DosOpenMode {
    Read,            // existing file, reading
    ReadWrite,       // existing file, reading and writing
    CreateTruncate,  // created, or an existing one cut to length 0 ("wb")
    Append,          // created when missing, written at its end ("a")
};

struct DosFileInfo {
    std::uint64_t size = 0;
};

// Sets up C: over the host root with the working directory as its current directory.
[[nodiscard]] bool initDosFiles(DosFiles& files);

// Adds or replaces drive `drive` (0 = A:) as the host directory `hostDir`.
[[nodiscard]] bool mountDosDrive(DosFiles& files, int drive, const std::string& hostDir);

// The drive index a path names, or the current drive when it names none.
int dosPathDrive(const DosFiles& files, std::string_view dosPath);

// The host path that a DOS path stands for; nothing when its drive does not exist.
std::optional<std::string> resolveDosPath(DosFiles& files, TextCodec& codec,
                                          std::string_view dosPath);

// The DOS path of a host path on C: (absolute or relative to the working directory).
std::string hostPathToDos(TextCodec& codec, std::string_view hostPath);

// A host file descriptor, or -1. A read-only file (no write permission for its owner, or the
// read-only attribute) is never opened for writing nor created over, whoever runs the program.
[[nodiscard]] int dosOpenFile(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                              DosOpenMode mode);
void dosCloseFile(int handle);
// Reads up to `count` bytes; fewer only at the end of the file. -1 after an error.
[[nodiscard]] long dosReadFile(int handle, void* destination, std::size_t count);
[[nodiscard]] bool dosWriteFile(int handle, const void* source, std::size_t count);
[[nodiscard]] bool dosSeekFile(int handle, std::uint64_t position);

// Find-first with an attribute mask of at most 7: finds files, never directories. The probe
// DIR\NUL is found exactly when DIR is an existing directory.
[[nodiscard]] std::optional<DosFileInfo> dosFindFirst(DosFiles& files, TextCodec& codec,
                                                      std::string_view dosPath);

[[nodiscard]] bool dosMakeDirectory(DosFiles& files, TextCodec& codec, std::string_view dosPath);

// Sets the modification time of an open file from a DOS date and time (local time).
[[nodiscard]] bool dosSetFileDateTime(int handle, std::uint16_t dosDate, std::uint16_t dosTime);

// Keeps the whole attribute byte (on FAT for real, elsewhere in user.DOSATTRIB) and turns the
// read-only bit into missing write permission. Fails only when the file cannot be reached.
[[nodiscard]] bool dosSetAttributes(DosFiles& files, TextCodec& codec, std::string_view dosPath,
                                    std::uint8_t attributes);

// The attributes kept for a host file, as dosSetAttributes keeps them.
std::uint8_t hostFileAttributes(const std::string& hostPath);

// Drive and directories from the root ("C:\OUT\FILE.TXT"); nothing when the drive is missing.
std::optional<std::string> dosFullPath(DosFiles& files, TextCodec& codec, std::string_view dosPath);

DosDateTime dosLocalDateTime();

// Host time of a DOS date and time taken as local time.
std::time_t dosDateTimeToHost(std::uint16_t dosDate, std::uint16_t dosTime);

}  // namespace regen
