// What the file services need of the host beyond POSIX: opening below a directory without
// following links, the DOS attribute byte kept by the file system or in an extended
// attribute. One implementation per host family (host_linux.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace regen {

// Opens `relative` (components separated by '/', no "..") below the directory `directoryFd`
// with `flags`, following no symbolic link on the way or at its end: -1 with errno ELOOP when a
// component is a link. `walkOnly` takes the component-by-component path even where the kernel
// offers a single call, so that both are tested.
int openBelow(int directoryFd, const std::string& relative, int flags, bool walkOnly);

// The attribute byte a FAT file system keeps for the open file; nothing elsewhere.
std::optional<std::uint8_t> fatAttributesOf(int fd);
// Sets it where the file system is FAT; false elsewhere or when it refuses.
bool setFatAttributes(int fd, std::uint8_t attributes);

// The byte kept in the user.DOSATTRIB extended attribute of the open file, or nothing.
std::optional<std::uint8_t> keptAttributesOf(int fd);
// Keeps it there; false where the file system has no such attributes.
bool keepAttributes(int fd, std::uint8_t attributes);

// The byte kept in user.DOSATTRIB of the file at `hostPath` (links followed), or nothing.
std::optional<std::uint8_t> keptAttributesAt(const std::string& hostPath);

// Whether a block device is set read-only.
bool blockDeviceReadOnly(int fd);

// True when a file opened without a name (O_TMPFILE) can be linked in by its descriptor.
bool unnamedFilesLinkable();

// A file with no name in the temporary directory ($TMPDIR, else /tmp), read and written through
// the descriptor and gone when it is closed: room for an image that is only looked into. -1
// with errno when none can be made.
int openScratchFile();

}  // namespace regen
