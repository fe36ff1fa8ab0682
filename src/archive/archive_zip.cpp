// The ZIP half of the archive writer, over libzip. A file's bytes go to one scratch file as
// they come; libzip reads each file back from there at its close, deflating it, and writes
// the archive through a sink of ours, so memory stays small whatever the files hold.
//
// libzip 1.7 carries a DOS date and time through the host's local time, which changes the few
// that local time cannot hold (an hour skipped by a change to summer time, a field out of
// range): the finished archive gets every entry's own two fields back.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/archive_internal.h"
#include "archive/archive_libraries.h"
#include "format/little_endian.h"

namespace regen {
namespace {

using Outcome = Result<Done, std::string>;

// The system an entry is "made by", which says what its external attributes mean: NTFS, by
// the number Info-ZIP and 7-Zip give it (the APPNOTE's list gives 11 to MVS, and its own NTFS
// number, 10, is TOPS-20 to both). The external attributes are then the DOS attribute byte,
// which 7-Zip and Windows take for the entry's attributes and unzip maps to permissions (no
// write permission when read-only). Of the other choices, a Unix entry's DOS byte is ignored
// by 7-Zip, and unzip takes the UTF-8 name of an MS-DOS entry for code page 437.
constexpr zip_uint8_t kZipMadeByNtfs = 11;

zip_int64_t zipSinkCommand(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);
zip_int64_t zipFileCommand(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);
Outcome entryFields(ArchiveWriter& writer, zip_int64_t index, const ArchiveEntry& entry);
Outcome restamp(ArchiveWriter& writer);
Outcome writeEmptyZip(ArchiveWriter& writer);
Outcome copyToCaller(ArchiveWriter& writer);
bool readAt(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset);

// The zip_stat_t a stat command fills, or null (the error set) when libzip's buffer is too
// small for one: what libzip's ZIP_SOURCE_GET_ARGS does, through the loaded zip_error_set.
zip_stat_t* statArgument(void* data, zip_uint64_t length, zip_error_t* error) {
    if (length < sizeof(zip_stat_t)) {
        archiveLibraries().zip_error_set(error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    return static_cast<zip_stat_t*>(data);
}

// One file's bytes in the scratch file, as libzip reads them at its close. libzip owns it
// and frees it with the source.
struct ZipFileBytes {
    int fd = -1;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t read = 0;
    std::time_t modified = 0;
    zip_error_t error{};
};

std::string scratchFailure(const ArchiveWriter& writer) {
    return "cannot write " + archiveSubject(writer) +
           ": the scratch file of the ZIP archive in the temporary folder: " + std::strerror(errno);
}

}  // namespace

Outcome openZip(ArchiveWriter& writer) {
    writer.zipData.fd = openArchiveScratchFile();
    if (writer.zipData.fd < 0) {
        return failed(scratchFailure(writer));
    }
    // libzip seeks back in what it writes: to a descriptor, which may be a pipe, the archive
    // goes to a scratch file first.
    writer.zipSink.fd = writesToCaller(writer) ? openArchiveScratchFile() : writer.temporaryFd;
    if (writer.zipSink.fd < 0) {
        return failed(scratchFailure(writer));
    }
    zip_error_t error;
    archiveLibraries().zip_error_init(&error);
    zip_source_t* sink =
        archiveLibraries().zip_source_function_create(zipSinkCommand, &writer.zipSink, &error);
    if (sink != nullptr) {
        writer.zip = archiveLibraries().zip_open_from_source(sink, ZIP_TRUNCATE, &error);
        if (writer.zip == nullptr) {
            archiveLibraries().zip_source_free(sink);
        }
    }
    std::string reason = writer.zip == nullptr ? archiveLibraries().zip_error_strerror(&error) : "";
    archiveLibraries().zip_error_fini(&error);
    if (writer.zip == nullptr) {
        return failed("cannot write " + archiveSubject(writer) + ": " + reason);
    }
    return kDone;
}

Outcome addZipDirectory(ArchiveWriter& writer, const ArchiveEntry& entry) {
    zip_int64_t index =
        archiveLibraries().zip_dir_add(writer.zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        return failed(entryFailure(writer, entry, archiveLibraries().zip_strerror(writer.zip)));
    }
    return entryFields(writer, index, entry);
}

Outcome beginZipFile(ArchiveWriter& writer) {
    writer.zipData.fileStart = writer.zipData.end;
    return kDone;
}

Outcome writeZipData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes) {
    if (!writeWhole(writer.zipData.fd, bytes.data(), bytes.size())) {
        return failed(scratchFailure(writer));
    }
    writer.zipData.end += bytes.size();
    return kDone;
}

Outcome endZipFile(ArchiveWriter& writer) {
    const ArchiveEntry& file = writer.file;
    auto* bytes = new ZipFileBytes;
    bytes->fd = writer.zipData.fd;
    bytes->start = writer.zipData.fileStart;
    bytes->size = file.size;
    bytes->modified = file.modified;
    zip_error_t error;
    archiveLibraries().zip_error_init(&error);
    zip_source_t* source =
        archiveLibraries().zip_source_function_create(zipFileCommand, bytes, &error);
    if (source == nullptr) {
        delete bytes;
        std::string reason = archiveLibraries().zip_error_strerror(&error);
        archiveLibraries().zip_error_fini(&error);
        return failed(entryFailure(writer, file, reason));
    }
    archiveLibraries().zip_error_fini(&error);
    zip_int64_t index =
        archiveLibraries().zip_file_add(writer.zip, file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        archiveLibraries().zip_source_free(source);
        return failed(entryFailure(writer, file, archiveLibraries().zip_strerror(writer.zip)));
    }
    return entryFields(writer, index, file);
}

Outcome finishZip(ArchiveWriter& writer) {
    if (archiveLibraries().zip_close(writer.zip) < 0) {
        return failed("cannot write " + archiveSubject(writer) + ": " +
                      archiveLibraries().zip_strerror(writer.zip));
    }
    writer.zip = nullptr;
    Outcome written = writer.zipSink.removed ? writeEmptyZip(writer) : restamp(writer);
    if (!written || !writesToCaller(writer)) {
        return written;
    }
    return copyToCaller(writer);
}

void dropZip(ArchiveWriter& writer) {
    if (writer.zip != nullptr) {
        archiveLibraries().zip_discard(writer.zip);
        writer.zip = nullptr;
    }
    archiveLibraries().zip_error_fini(&writer.zipSink.error);
    if (writer.zipSink.fd >= 0 && writer.zipSink.fd != writer.temporaryFd) {
        ::close(writer.zipSink.fd);
    }
    if (writer.zipData.fd >= 0) {
        ::close(writer.zipData.fd);
    }
}

namespace {

Outcome entryFields(ArchiveWriter& writer, zip_int64_t index, const ArchiveEntry& entry) {
    auto at = static_cast<zip_uint64_t>(index);
    writer.zipData.stamps.resize(at + 1);
    writer.zipData.stamps[at] = ZipStamp{entry.dosTime, entry.dosDate};
    bool deflated = !entry.directory && entry.size > 0;
    if (archiveLibraries().zip_file_set_dostime(writer.zip, at, entry.dosTime, entry.dosDate, 0) <
            0 ||
        archiveLibraries().zip_file_set_external_attributes(writer.zip, at, 0, kZipMadeByNtfs,
                                                            keptAttributeByte(entry)) < 0 ||
        (deflated &&
         archiveLibraries().zip_set_file_compression(writer.zip, at, ZIP_CM_DEFLATE, 0) < 0)) {
        return failed(entryFailure(writer, entry, archiveLibraries().zip_strerror(writer.zip)));
    }
    return kDone;
}

// The archive as libzip writes it: a file of ours that it may seek in. As it is new, it
// exists empty and there is nothing in it to read.
zip_int64_t zipSinkCommand(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    ZipSink& sink = *static_cast<ZipSink*>(state);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return archiveLibraries().zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = statArgument(data, length, &sink.error);
            if (stat == nullptr) {
                return -1;
            }
            archiveLibraries().zip_stat_init(stat);
            stat->valid = ZIP_STAT_SIZE;
            stat->size = 0;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return archiveLibraries().zip_error_to_data(&sink.error, data, length);
        case ZIP_SOURCE_BEGIN_WRITE:
            sink.position = 0;
            sink.end = 0;
            return 0;
        case ZIP_SOURCE_WRITE:
            if (!writeWhole(sink.fd, static_cast<const std::uint8_t*>(data), length,
                            static_cast<std::int64_t>(sink.position))) {
                archiveLibraries().zip_error_set(&sink.error, ZIP_ER_WRITE, errno);
                return -1;
            }
            sink.position += length;
            sink.end = std::max(sink.end, sink.position);
            return static_cast<zip_int64_t>(length);
        case ZIP_SOURCE_SEEK_WRITE: {
            zip_int64_t at = archiveLibraries().zip_source_seek_compute_offset(
                sink.position, sink.end, data, length, &sink.error);
            if (at < 0) {
                return -1;
            }
            sink.position = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(sink.position);
        case ZIP_SOURCE_REMOVE:
            sink.removed = true;
            return 0;
        default:
            archiveLibraries().zip_error_set(&sink.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// One file's bytes, read from the scratch file at its offset.
zip_int64_t zipFileCommand(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* bytes = static_cast<ZipFileBytes*>(state);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return archiveLibraries().zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        case ZIP_SOURCE_OPEN:
            bytes->read = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            std::uint64_t count = std::min<std::uint64_t>(length, bytes->size - bytes->read);
            if (!readAt(bytes->fd, static_cast<std::uint8_t*>(data), count,
                        bytes->start + bytes->read)) {
                archiveLibraries().zip_error_set(&bytes->error, ZIP_ER_READ, errno);
                return -1;
            }
            bytes->read += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = statArgument(data, length, &bytes->error);
            if (stat == nullptr) {
                return -1;
            }
            archiveLibraries().zip_stat_init(stat);
            stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            stat->size = bytes->size;
            stat->mtime = bytes->modified;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return archiveLibraries().zip_error_to_data(&bytes->error, data, length);
        case ZIP_SOURCE_FREE:
            archiveLibraries().zip_error_fini(&bytes->error);
            delete bytes;
            return 0;
        default:
            archiveLibraries().zip_error_set(&bytes->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The ZIP structures the restamping walks, as libzip writes them (no archive comment).
constexpr std::uint32_t kCentralEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;

std::uint64_t readLe64(const std::uint8_t* bytes) {
    return readLe32(bytes) | static_cast<std::uint64_t>(readLe32(bytes + 4)) << 32;
}

struct CentralDirectory {
    std::uint64_t offset = 0;
    std::uint64_t entries = 0;
};

// Where the central directory is and how many entries it holds, from the end record (and
// its ZIP64 form, which libzip writes for many entries or a large archive).
std::optional<CentralDirectory> centralDirectoryOf(int fd, std::uint64_t size) {
    std::array<std::uint8_t, kZip64EndSize> record{};
    if (size < kEndSize || !readAt(fd, record.data(), kEndSize, size - kEndSize) ||
        readLe32(record.data()) != kEndSignature) {
        return std::nullopt;
    }
    CentralDirectory directory{readLe32(record.data() + 16), readLe16(record.data() + 10)};
    if (directory.offset != 0xFFFFFFFF && directory.entries != 0xFFFF) {
        return directory;
    }
    std::uint64_t locator = size - kEndSize;
    if (locator < kZip64LocatorSize ||
        !readAt(fd, record.data(), kZip64LocatorSize, locator - kZip64LocatorSize) ||
        readLe32(record.data()) != kZip64LocatorSignature) {
        return std::nullopt;
    }
    std::uint64_t end = readLe64(record.data() + 8);
    if (end > size || size - end < kZip64EndSize ||
        !readAt(fd, record.data(), kZip64EndSize, end) ||
        readLe32(record.data()) != kZip64EndSignature) {
        return std::nullopt;
    }
    return CentralDirectory{readLe64(record.data() + 48), readLe64(record.data() + 32)};
}

// A central entry's local header offset: the field itself, or when it is too large for it
// the third of the ZIP64 extra field's values (after the sizes that did not fit either).
std::optional<std::uint64_t> localHeaderOf(const std::uint8_t* entry,
                                           std::span<const std::uint8_t> extra) {
    std::uint64_t offset = readLe32(entry + 42);
    if (offset != 0xFFFFFFFF) {
        return offset;
    }
    std::size_t skipped =
        (readLe32(entry + 24) == 0xFFFFFFFF ? 8 : 0) + (readLe32(entry + 20) == 0xFFFFFFFF ? 8 : 0);
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        std::uint16_t tag = readLe16(extra.data() + at);
        std::size_t length = readLe16(extra.data() + at + 2);
        if (extra.size() - at - 4 < length) {
            break;
        }
        if (tag == kZip64ExtraTag && length >= skipped + 8) {
            return readLe64(extra.data() + at + 4 + skipped);
        }
        at += 4 + length;
    }
    return std::nullopt;
}

// Puts every entry's own DOS time and date into its central entry and its local header:
// the central directory holds the entries in the order of their indices.
Outcome restamp(ArchiveWriter& writer) {
    const int fd = writer.zipSink.fd;
    const std::uint64_t size = writer.zipSink.end;
    const std::vector<ZipStamp>& stamps = writer.zipData.stamps;
    std::string malformed = "cannot write " + archiveSubject(writer) +
                            ": the ZIP archive libzip wrote is not of the form expected";
    std::optional<CentralDirectory> directory = centralDirectoryOf(fd, size);
    if (!directory || directory->entries != stamps.size()) {
        return failed(malformed);
    }
    std::uint64_t at = directory->offset;
    std::vector<std::uint8_t> extra;
    for (const ZipStamp& stamp : stamps) {
        std::array<std::uint8_t, kCentralEntrySize> entry{};
        if (at > size || size - at < kCentralEntrySize ||
            !readAt(fd, entry.data(), entry.size(), at) ||
            readLe32(entry.data()) != kCentralEntrySignature) {
            return failed(malformed);
        }
        std::uint64_t nameLength = readLe16(entry.data() + 28);
        extra.resize(readLe16(entry.data() + 30));
        std::uint64_t commentLength = readLe16(entry.data() + 32);
        std::uint64_t extraAt = at + kCentralEntrySize + nameLength;
        if (extraAt > size || size - extraAt < extra.size() ||
            !readAt(fd, extra.data(), extra.size(), extraAt)) {
            return failed(malformed);
        }
        std::optional<std::uint64_t> local = localHeaderOf(entry.data(), extra);
        std::array<std::uint8_t, 4> signature{};
        if (!local || *local > size || size - *local < kLocalHeaderSize ||
            !readAt(fd, signature.data(), signature.size(), *local) ||
            readLe32(signature.data()) != kLocalHeaderSignature) {
            return failed(malformed);
        }
        std::array<std::uint8_t, 4> fields{};
        writeLe16(fields.data(), stamp.time);
        writeLe16(fields.data() + 2, stamp.date);
        if (!writeWhole(fd, fields.data(), fields.size(), static_cast<std::int64_t>(at + 12)) ||
            !writeWhole(fd, fields.data(), fields.size(), static_cast<std::int64_t>(*local + 10))) {
            return failed("cannot write " + archiveSubject(writer) + ": " + std::strerror(errno));
        }
        at = extraAt + extra.size() + commentLength;
    }
    return kDone;
}

// libzip writes no archive without entries: an empty one is its end record alone.
Outcome writeEmptyZip(ArchiveWriter& writer) {
    std::array<std::uint8_t, kEndSize> record{};
    writeLe32(record.data(), kEndSignature);
    if (!writeWhole(writer.zipSink.fd, record.data(), record.size(), 0)) {
        return failed("cannot write " + archiveSubject(writer) + ": " + std::strerror(errno));
    }
    writer.zipSink.end = record.size();
    return kDone;
}

Outcome copyToCaller(ArchiveWriter& writer) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (std::uint64_t at = 0; at < writer.zipSink.end;) {
        std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), writer.zipSink.end - at));
        if (!readAt(writer.zipSink.fd, buffer.data(), count, at)) {
            return failed(scratchFailure(writer));
        }
        if (!writeToCaller(writer, buffer.data(), count)) {
            return failed("cannot write standard output: " + std::string(std::strerror(errno)));
        }
        at += count;
    }
    return kDone;
}

bool readAt(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        ssize_t got = ::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace
}  // namespace regen
