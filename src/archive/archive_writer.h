// Writes a set of files as one ZIP or tar archive, streamed, keeping each entry's DOS date,
// time and attribute byte.
//
// A writer takes entries one after another: directories whole, files as a header, their
// bytes in pieces of any size and an end. Memory stays a few MiB however large the files are
// and however many: each entry is streamed as it comes, and a ZIP's central directory waits
// in a scratch file of the temporary folder until the finish.
// The archive takes its name only when it is finished: until then it is written under a
// temporary name beside it, and a writer dropped unfinished leaves nothing at its path (and
// a file that was there as it was).
//
// ZIP keeps the DOS date, time and attribute byte in each entry's own fields, and deflates
// every file (through zlib); tar (pax) keeps the modification time and the permissions
// (a read-only file without its write bits), and the attribute byte as the extended attribute
// user.DOSATTRIB. Names are UTF-8 in both.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/result.h"

namespace regen {

enum class ArchiveFormat { Zip, Tar, TarGzip, TarXz };

// The format a name's ending asks for: .zip, .tar, .tar.gz or .tgz, .tar.xz or .txz, in any
// case; nothing for any other name.
std::optional<ArchiveFormat> archiveFormatOfName(std::string_view name);

struct ArchiveEntry {
    std::string name;  // UTF-8, '/' between components, no leading '/'
    bool directory = false;
    std::uint16_t dosDate = 0;  // as a directory entry keeps them (format/dos_time.h)
    std::uint16_t dosTime = 0;
    std::uint8_t attributes = 0;  // the DOS attribute byte (0x10 is implied by `directory`)
    std::time_t modified = 0;     // the same moment as a host time: what tar keeps
    std::uint64_t size = 0;       // of a file: exactly the bytes that follow
};

// Whether this build writes archives at all: a build without them (the Windows and
// WebAssembly builds) has the writer, which then refuses with kNoArchivesText.
bool archivesAreWritten();
inline constexpr std::string_view kNoArchivesText =
    "this build of regen writes no archives; extract to a folder instead";

struct ArchiveWriter;
// Drops a writer: an unfinished archive's temporary file is removed, and on a descriptor a
// tar stream stops without its end, so no reader takes it for whole.
struct ArchiveWriterDrop {
    void operator()(ArchiveWriter* writer) const;
};
using ArchiveWriterHandle = std::unique_ptr<ArchiveWriter, ArchiveWriterDrop>;

// Opens an archive to be written at `path`, or to the descriptor `fd` (standard output) when
// `path` is empty; the descriptor stays open and the caller's. A ZIP to a descriptor is
// copied there at the finish, for a ZIP needs a file it can seek in. The failure is English
// words naming the path.
Result<ArchiveWriterHandle, std::string> openArchiveWriter(ArchiveFormat format,
                                                           const std::string& path, int fd);

// Where an archive written as a stream goes, piece after piece: 0 when a piece is taken, else
// the errno that stops the archive.
using ArchiveSink = std::function<int(std::span<const std::uint8_t>)>;
// Opens an archive written to `sink` as it is made (a ZIP at its finish, as to a descriptor):
// standard output through the program's own streams.
Result<ArchiveWriterHandle, std::string> openArchiveStream(ArchiveFormat format, ArchiveSink sink);

Result<Done, std::string> addArchiveDirectory(ArchiveWriter& writer, const ArchiveEntry& entry);
// A file is its begin, its bytes (entry.size in all) and its end.
Result<Done, std::string> beginArchiveFile(ArchiveWriter& writer, const ArchiveEntry& entry);
Result<Done, std::string> writeArchiveData(ArchiveWriter& writer,
                                           std::span<const std::uint8_t> bytes);
Result<Done, std::string> endArchiveFile(ArchiveWriter& writer);
// Writes what is left and gives the archive its name (replacing a file of that name, as
// rename does: the caller has decided before whether it may). After a failure of any call,
// every later call gives that failure again.
Result<Done, std::string> finishArchive(ArchiveWriter& writer);

}  // namespace regen
