// Image files and diskette devices as the BIOS diskette services and the FAT layer open them.
// Transfers go through readFullyAt and writeFullyAt (host_io.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace regen {

enum class DiskOpen {
    Read,   // sectors are read
    Write,  // sectors are written: a device must not be in use (a mounted file system)
    Look,   // only what it is: never waits, not even on a FIFO standing at the path
};

// What an open image file or device is.
struct DiskFileFacts {
    bool device = false;          // a drive, not an image file
    std::uint64_t size = 0;       // its bytes
    std::uint64_t volume = 0;     // its identity: the file system or device that holds it,
    std::uint64_t file = 0;       // the file within it,
    std::uint64_t special = 0;    // the device number of a device,
    timespec modified{};          // and when it was last written
    bool writeProtected = false;  // an image without write permission for its owner (whoever
                                  // runs the program), or a device set read-only
};

// Whether the path names a device rather than an image file; nothing is opened.
bool isDiskDevice(const std::string& hostPath);

// Opens an image or device: a descriptor, or -1 with errno.
int openDiskFile(const std::string& hostPath, DiskOpen how);

// What the open file is; false when it is neither an image file nor a device.
bool diskFileFacts(int fd, DiskFileFacts& facts);

// Whether an image file may stay open between operations: not where an open file cannot be
// replaced, as on Windows, so that the user can still swap images at a prompt.
bool diskFilesMayStayOpen();

// What the file at the path is now, without holding it open: false when nothing that can be
// a diskette is there. For a device only `device` is known so.
bool diskPathFacts(const std::string& hostPath, DiskFileFacts& facts);

// Makes what was written to a device durable, so that its write errors show: 0 or the errno.
int flushDiskFile(int fd);

}  // namespace regen
