// The state of an archive writer, shared by the common part and the ZIP and tar halves.
#pragma once

#include <archive.h>
#include <locale.h>
#include <zip.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_writer.h"

namespace regen {

// Where libzip writes the archive at its close: a file of ours, written at any offset.
struct ZipSink {
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t end = 0;  // the furthest byte written
    bool removed = false;   // libzip wrote nothing, for the archive holds no entry
    zip_error_t error{};    // the failure of the last command
};

// An entry's DOS time and date, as it gets them back in the finished ZIP.
struct ZipStamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// The scratch file of the ZIP's file bytes, which libzip reads back at its close: one
// descriptor, read at each file's offset.
struct ZipData {
    int fd = -1;
    std::uint64_t end = 0;         // where the next file's bytes go
    std::uint64_t fileStart = 0;   // where the open file's bytes began
    std::vector<ZipStamp> stamps;  // of every entry, in the order of their indices
};

// Where libarchive's blocks go: the archive's file or descriptor, or nowhere once the writer
// is dropped (so that its end blocks reach no descriptor).
struct TarOutput {
    int fd = -1;
    const ArchiveSink* sink = nullptr;  // instead of fd
    bool discarding = false;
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

    zip_t* zip = nullptr;
    ZipSink zipSink;  // on temporaryFd, or for a descriptor on an unnamed scratch file
    ZipData zipData;

    struct archive* tar = nullptr;
    TarOutput tarOutput;
    locale_t utf8Locale = nullptr;  // what libarchive converts names in (archive_tar.cpp)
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

// What the failure texts call the archive: its path, or standard output.
std::string archiveSubject(const ArchiveWriter& writer);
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

// The ZIP half: it owns writer.zip, writer.zipSink and writer.zipData.
Result<Done, std::string> openZip(ArchiveWriter& writer);
Result<Done, std::string> addZipDirectory(ArchiveWriter& writer, const ArchiveEntry& entry);
Result<Done, std::string> beginZipFile(ArchiveWriter& writer);
Result<Done, std::string> writeZipData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes);
Result<Done, std::string> endZipFile(ArchiveWriter& writer);
Result<Done, std::string> finishZip(ArchiveWriter& writer);
void dropZip(ArchiveWriter& writer);

// The tar half: it owns writer.tar, writer.tarOutput and writer.utf8Locale.
Result<Done, std::string> openTar(ArchiveWriter& writer);
Result<Done, std::string> addTarDirectory(ArchiveWriter& writer, const ArchiveEntry& entry);
Result<Done, std::string> beginTarFile(ArchiveWriter& writer);
Result<Done, std::string> writeTarData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes);
Result<Done, std::string> endTarFile(ArchiveWriter& writer);
Result<Done, std::string> finishTar(ArchiveWriter& writer);
void dropTar(ArchiveWriter& writer);

}  // namespace regen
