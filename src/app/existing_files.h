// What --extract finds before it writes anything: the files of a package that already stand in
// its folder, each with the reason it may not be written, and the folders it goes below.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "machine/machine.h"
#include "services/messages.h"

namespace regen {

// A file that the extraction would replace.
struct ExistingFile {
    std::string path;      // a host path
    std::string readOnly;  // why it may not be written ("has no write permission"), or empty
};

// What was found of the files an extraction would replace: how many, and the first of them.
struct ExistingFiles {
    std::size_t count = 0;
    std::vector<ExistingFile> first;  // the first found, in the package's order, up to a bound
};

// The memory the search for existing files takes.
struct ExistingFileBounds {
    std::size_t kept = 64;  // files kept in ExistingFiles::first
    // Bytes the folders' listings take together before some are let go (and listed again when
    // they are needed); those of the path being looked for are kept whatever their size.
    std::size_t listingBytes = 1 << 20;
};

// Hands on each existing file as it is found.
using EachExistingFile = std::function<void(const ExistingFile&)>;

// The files of the package at `programPath` (a DOS path) that already stand below the host
// folder `folder`, found as DOS finds names, whatever their letter case, in one walk of the
// package's records; `each`, if set, is handed every one. Nothing is read from the package
// when the folder holds nothing, and nothing is found in a package that cannot be read (its
// own turn says why).
ExistingFiles existingFilesOf(Machine& machine, const std::string& programPath,
                              const std::string& folder, Language language,
                              const EachExistingFile& each = {}, ExistingFileBounds bounds = {});

// Why an existing file may not be written: the host's own write permission on POSIX, the DOS
// read-only attribute where the file system keeps it; empty when it may.
std::string readOnlyReason(Host& host, const HostStatus& status);

// Makes the host folder `path` and those above it where they are missing.
[[nodiscard]] HostResult<> makeHostFolders(Host& host, const std::string& path);

}  // namespace regen
