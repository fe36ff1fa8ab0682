// What the Windows host's parts share: host paths (UTF-8, either slash) as the wide paths the
// API takes, Windows errors as errno values, and C runtime descriptors over handles, so that
// the host's files are descriptors as on POSIX.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace regen {

std::wstring wideText(std::string_view utf8);
std::string utf8Text(std::wstring_view wide);

// `hostPath` for the wide API: slashes made backslashes, and an absolute path of 248 or more
// characters (the longest directory the plain form allows) given the \\?\ prefix.
std::wstring widePath(std::string_view hostPath);

// The errno value that stands for a Windows error code.
int errnoOfWindowsError(DWORD error);

// The errno value of the calling thread's last Windows error.
int lastErrno();

// A descriptor that owns `handle` from now on; -1 (the handle closed) when none can be had.
int descriptorOfHandle(HANDLE handle);
// The handle behind a descriptor; INVALID_HANDLE_VALUE for none.
HANDLE handleOfDescriptor(int fd);

// What a handle is open on, by its attributes: a reparse point that stands for another name
// (a symbolic link, a junction, a mount point) is a link; other reparse points (files held in
// a cloud, deduplicated files) are what they hold.
bool isLinkHandle(HANDLE handle);
bool isLinkAttributes(DWORD attributes, DWORD reparseTag);

// A name Windows opens a device by, in any directory: CON, NUL, COM1, ... with or without an
// extension, trailing dots and spaces left out as Windows leaves them out.
bool isWindowsDeviceName(std::string_view name);

// Whether a path names a drive opened as a device (\\.\A:).
bool isDevicePath(std::string_view hostPath);

// Whole transfers on a descriptor; a drive opened as a device, whose transfers must be whole
// sectors, is read and written through a sector-sized buffer where a piece is not. 0 or the
// errno of the failure; the reads give the count read, or -1 with errno.
int writeAllTo(int fd, const void* bytes, std::size_t count);
int writeAllAt(int fd, const void* bytes, std::size_t count, std::uint64_t offset);
long readAllFrom(int fd, void* destination, std::size_t count);
long readAllAt(int fd, void* destination, std::size_t count, std::uint64_t offset);

// Host times and Windows file times.
std::time_t timeOfFileTime(const FILETIME& time);
FILETIME fileTimeOf(std::time_t when);

}  // namespace regen
