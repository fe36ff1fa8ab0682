// libarchive's own reader over an archive file, for the tests that read back what regen
// wrote: each entry's header, extended attributes and bytes; and how zipinfo shows DOS fields.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/dos_time.h"

namespace regen::test {

// What libarchive's reader finds in an archive: each entry with its header, and its bytes
// handed to `onBytes` piece by piece (kept whole when no visitor is given).
struct ReadEntry {
    std::string name;
    mode_t type = 0;
    mode_t permissions = 0;
    std::int64_t size = 0;
    std::time_t modified = 0;
    std::map<std::string, std::string> xattrs;
    std::string contents;
    int format = 0;  // archive_format() after its header
};

using BytesVisitor = std::function<void(const ReadEntry&, const char*, std::size_t)>;

struct ReadArchive {
    std::vector<ReadEntry> entries;
    int filter = -1;
    std::string error;  // empty when it was read to its end
};

// Reads the archive, its names as UTF-8 whatever the locale.
ReadArchive readWithLibarchive(const std::filesystem::path& archivePath,
                               const BytesVisitor& onBytes = {});

// What `zipinfo -v` shows of an entry's DOS date and time: "2107 Dec 31 23:59:58".
std::string zipinfoTime(const DosDateTime& stamp);

}  // namespace regen::test
