// Files by host path and descriptor, for the package builder, which works on host trees with
// std::filesystem beside them. Implemented by src/host/posix and src/host/windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace regen {

// Writes all `count` bytes: 0, or the errno of the failure.
[[nodiscard]] int writeFully(int fd, const void* bytes, std::size_t count);

// Reads up to `count` bytes, fewer only at the end of the file: the number read, or -1.
[[nodiscard]] long readFully(int fd, void* destination, std::size_t count);

// Reads exactly `count` bytes at `offset`; false when the file ends first or a read fails.
[[nodiscard]] bool readFullyAt(int fd, void* destination, std::size_t count, std::uint64_t offset);

// A regular file opened for reading, and its size; a FIFO, device or directory is refused
// without waiting on it. -1 with errno (EISDIR for a directory, EINVAL for another kind).
[[nodiscard]] int openRegularFile(const std::string& hostPath, std::uint64_t& size);

// Reading a file from its start to its end: the host may read ahead.
void adviseSequentialReads(int fd);

// A file with no name in the temporary directory, read and written through the descriptor and
// gone when it is closed. -1 with errno when none can be made.
int openScratchDescriptor();

// Closes a descriptor that the calls here gave.
void closeHostFile(int fd);

// A stdio stream that writes to a descriptor, bytes as they are; it owns the descriptor once
// made. Nothing when it cannot be made.
std::FILE* openHostStream(int fd);

// Creates a file where none stands, open for writing: -1 with errno (EEXIST when one does).
[[nodiscard]] int createHostFile(const std::string& hostPath);

// Removes a file (not a directory); false with errno when it cannot.
bool removeHostFile(const std::string& hostPath);

enum class SystemEntryType {
    Missing,    // nothing there, or it cannot be looked at (`error` says which)
    File,       // a regular file
    Directory,  //
    Device,     // a block device, or on Windows a drive opened as a device (\\.\A:)
    Other,      // a FIFO, socket, character device, or a link not followed
};

struct SystemEntry {
    SystemEntryType type = SystemEntryType::Missing;
    int error = 0;                           // the errno when Missing
    std::uint64_t size = 0;                  // of a file
    std::time_t modified = 0;                // its modification time
    bool writable = true;                    // the owner may write it (read-only on Windows: not)
    std::optional<std::uint8_t> attributes;  // the DOS attribute byte the host keeps for it
};

// What a host path names, links followed unless `followLinks` is false (a link is then Other).
// The kept attributes are read only when asked for.
SystemEntry systemEntryAt(const std::string& hostPath, bool followLinks = true,
                          bool withAttributes = false);

// A host time as local time, by the rules of the zone at that time.
std::tm hostLocalTime(std::time_t when);

}  // namespace regen
