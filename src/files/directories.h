// Creation of the directories on a file's path, outermost first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/services.h"

namespace regen {

constexpr std::size_t kMaxDirectoryEntries = 10;

// The pieces of a path's directory, cut at backslashes per character (a backslash that is the
// second byte of a double-byte character does not cut): an empty first entry stands for the
// root of an absolute directory. At most `limit` entries.
std::vector<std::string> directoryEntries(std::string_view directory,
                                          std::size_t limit = kMaxDirectoryEntries);

// Makes sure every directory on the path of `fullPath` exists, probing each with DIR\NUL and
// creating the missing ones; ends the run with MSG_ABORT_MKDIR when one cannot be made. The
// first `uncounted` entries (a folder the files of several packages go below) are not counted
// against the limit of entries.
void makeDirectories(RunServices& services, std::string_view fullPath, std::size_t uncounted = 0);

}  // namespace regen
