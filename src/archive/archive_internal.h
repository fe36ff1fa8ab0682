// The state of an archive writer, shared by the common part and the ZIP and tar halves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_libraries.h"
#include "archive/archive_writer.h"

namespace regen {

// A ZIP as it is written: every entry streamed to a file the writer may seek in (the
// temporary file, or a scratch file copied to the caller at the finish), its central-directory
// record to a scratch file of its own that follows the last entry.
struct ZipState {
    const ZlibFunctions* zlib = nullptr;
    z_stream deflater{};
    bool deflaterReady = false;

    int fd = -1;                       // the archive's file
    std::vector<std::uint8_t> output;  // the archive's bytes from offset `flushed` on
    std::uint64_t flushed = 0;

    int directoryFd = -1;                 // the central-directory records, in entry order
    std::vector<std::uint8_t> directory;  // records not yet in that file
    std::uint64_t directoryBytes = 0;     // of all records
    std::uint64_t entries = 0;

    // A set of names added so far, by four bits each: a name twice is looked for in the
    // central directory only where all four are set.
    std::vector<std::uint64_t> nameBits;

    // The open file: where its local header is and what goes into it at its end.
    std::uint64_t localHeader = 0;
    bool deflated = false;
    bool zip64Sizes = false;  // its sizes are in a ZIP64 extra field of the local header
    std::uint32_t crc = 0;    // the running CRC-32 register (format/crc32.h)
    std::uint64_t compressed = 0;
};

// A tar as it is written: 10,240-byte records, through gzip or xz for .tar.gz and .tar.xz,
// each handed on as it fills.
struct TarState {
    const ZlibFunctions* zlib = nullptr;
    const LzmaFunctions* lzma = nullptr;
    z_stream gzip{};
    bool gzipReady = false;
    lzma_stream xz = LZMA_STREAM_INIT;
    bool xzReady = false;

    std::vector<std::uint8_t> record;      // the record being filled
    std::vector<std::uint8_t> compressed;  // the compressor's output
    std::uint64_t padding = 0;             // zeros owed after the open file's bytes
};

struct ArchiveWriter {
    ArchiveFormat format = ArchiveFormat::Zip;
    std::string path;           // where the finished archive goes; empty for a descriptor
    std::string temporaryPath;  // its name until the finish; empty for a descriptor
    int temporaryFd = -1;       // the file at temporaryPath
    int callerFd = -1;          // the descriptor the archive goes to, or -1
    ArchiveSink callerSink;     // or where its pieces go
    std::string failure;        // the first failure: every later call gives it again
    bool finished = false;

    // The file between its begin and its end.
    bool inFile = false;
    ArchiveEntry file;
    std::uint64_t fileWritten = 0;

    ZipState zip;
    TarState tar;
};

// The archive goes to the caller's descriptor or sink, not to a file of its own.
inline bool writesToCaller(const ArchiveWriter& writer) {
    return writer.callerFd >= 0 || writer.callerSink != nullptr;
}
// Hands `count` bytes to the caller's descriptor or sink; false with errno.
bool writeToCaller(const ArchiveWriter& writer, const std::uint8_t* bytes, std::size_t count);

// A file of no name in the temporary directory ($TMPDIR, else /tmp), gone when closed; -1
// with errno when none can be made.
int openArchiveScratchFile();
// Writes all of `bytes` at `offset`, or at the descriptor's own offset when it is -1; false
// with errno.
bool writeWhole(int fd, const std::uint8_t* bytes, std::size_t count, std::int64_t offset = -1);
// Reads exactly `count` bytes at `offset`; false with errno (EIO at the file's end).
bool readWhole(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset);

// What the failure texts call the archive: its path, or standard output.
std::string archiveSubject(const ArchiveWriter& writer);
// "cannot write SUBJECT: " and errno's text.
std::string writeFailure(const ArchiveWriter& writer);
// A name as a failure text shows it: control bytes, and every byte of a name that is not
// UTF-8 from 0x80 up, as \xNN.
std::string shownName(std::string_view name);
bool validUtf8(std::string_view text);
// "cannot add the file NAME to SUBJECT: REASON" (or "the folder", or "a file" without a name).
std::string entryFailure(const ArchiveWriter& writer, const ArchiveEntry& entry,
                         std::string_view reason);

// The Unix permissions an entry gets: rw-r--r-- for a file, rwxr-xr-x for a directory, a
// read-only file without its write bits.
unsigned int entryPermissions(const ArchiveEntry& entry);
// The attribute byte an entry keeps: a directory's with 0x10, a file's without it.
std::uint8_t keptAttributeByte(const ArchiveEntry& entry);

// The ZIP half: it owns writer.zip.
Result<Done, std::string> openZip(ArchiveWriter& writer);
Result<Done, std::string> addZipDirectory(ArchiveWriter& writer, const ArchiveEntry& entry);
Result<Done, std::string> beginZipFile(ArchiveWriter& writer);
Result<Done, std::string> writeZipData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes);
Result<Done, std::string> endZipFile(ArchiveWriter& writer);
Result<Done, std::string> finishZip(ArchiveWriter& writer);
void dropZip(ArchiveWriter& writer);

// The tar half: it owns writer.tar.
Result<Done, std::string> openTar(ArchiveWriter& writer);
Result<Done, std::string> addTarDirectory(ArchiveWriter& writer, const ArchiveEntry& entry);
Result<Done, std::string> beginTarFile(ArchiveWriter& writer);
Result<Done, std::string> writeTarData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes);
Result<Done, std::string> endTarFile(ArchiveWriter& writer);
Result<Done, std::string> finishTar(ArchiveWriter& writer);
void dropTar(ArchiveWriter& writer);

}  // namespace regen
