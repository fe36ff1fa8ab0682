// What the Windows implementations of the platform layer share: host paths (UTF-8, either
// slash) as the wide paths the API takes, Windows errors as errno values, and C runtime
// descriptors over handles, so that the layer's interface speaks descriptors on every host.
#pragma once

#include <windows.h>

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

// A descriptor that owns `handle` from now on; -1 (the handle closed) when none can be had.
int descriptorOfHandle(HANDLE handle);
// The handle behind a descriptor; INVALID_HANDLE_VALUE for none.
HANDLE handleOfDescriptor(int fd);

// What a handle is open on, by its attributes: a reparse point that stands for another name
// (a symbolic link, a junction, a mount point) is a link; other reparse points (files held in
// a cloud, deduplicated files) are what they hold.
bool isLinkHandle(HANDLE handle);
bool isLinkAttributes(DWORD attributes, DWORD reparseTag);

}  // namespace regen
