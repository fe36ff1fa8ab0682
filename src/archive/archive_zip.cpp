// The ZIP half of the archive writer. Each entry is streamed as it comes: its local header,
// its bytes deflated through zlib (a directory or an empty file stored), and then its CRC-32
// and sizes written into the local header at its offset, so that no data descriptor follows.
// The central-directory records go to a scratch file through a small buffer and are copied
// after the last entry: memory stays the same at any number of entries.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "archive/archive_internal.h"
#include "format/crc32.h"
#include "format/little_endian.h"

namespace regen {
namespace {

using Outcome = Result<Done, std::string>;

// The system an entry is "made by", which says what its external attributes mean: NTFS, by
// the number Info-ZIP and 7-Zip give it (the APPNOTE's list gives 11 to MVS, and its own NTFS
// number, 10, is TOPS-20 to both). The external attributes are then the DOS attribute byte,
// which 7-Zip and Windows take for the entry's attributes and unzip maps to permissions (no
// write permission when read-only). Of the other choices, a Unix entry's DOS byte is ignored
// by 7-Zip, and unzip takes the UTF-8 name of an MS-DOS entry for code page 437. The low byte
// is the version of the format written, 6.3.
constexpr std::uint16_t kMadeBy = 11 << 8 | 63;
constexpr std::uint16_t kVersionNeeded = 20;       // deflate
constexpr std::uint16_t kVersionNeededZip64 = 45;  // ZIP64 fields
constexpr std::uint16_t kFlagMaximumCompression = 0x0002;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// zlib's raw deflate at its highest level, with its usual window and memory.
constexpr int kDeflateLevel = 9;
constexpr int kRawDeflateWindow = -15;
constexpr int kDeflateMemory = 8;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralEntrySignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralEntrySize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
// A field of 32 bits holding this says that the value is in the ZIP64 field instead.
constexpr std::uint32_t kInZip64 = 0xFFFFFFFF;
constexpr std::uint16_t kCountInZip64 = 0xFFFF;
// A file from this size on gets ZIP64 sizes in its local header: deflate grows what it cannot
// compress by far less than the margin left below 4 GiB.
constexpr std::uint64_t kZip64SizesFrom = 0xFF000000;
constexpr std::size_t kMaxNameLength = 0xFFFF;

// The archive's bytes go to its file in pieces of 64 KiB, the central-directory records to
// their scratch file in pieces of 16 KiB; deflate's output comes in pieces of 16 KiB.
constexpr std::size_t kOutputPiece = 64 * 1024;
constexpr std::size_t kDirectoryPiece = 16 * 1024;
constexpr std::size_t kDeflatePiece = 16 * 1024;
// The set of names: 2^22 bits (512 KiB), four of them a name. At 100,000 names a name not
// there is taken for one that may be (and looked for) about once in 15,000.
constexpr std::size_t kNameBitsLog2 = 22;
constexpr int kBitsPerName = 4;

std::string scratchFailure(const ArchiveWriter& writer) {
    return "cannot write " + archiveSubject(writer) +
           ": the scratch file of the ZIP archive in the temporary folder: " + std::strerror(errno);
}

std::uint64_t archiveEnd(const ZipState& zip) {
    return zip.flushed + zip.output.size();
}

// The archive's bytes written so far go to its file.
bool flushOutput(ZipState& zip) {
    if (!writeWhole(zip.fd, zip.output.data(), zip.output.size(),
                    static_cast<std::int64_t>(zip.flushed))) {
        return false;
    }
    zip.flushed += zip.output.size();
    zip.output.clear();
    return true;
}

bool appendOutput(ZipState& zip, const std::uint8_t* bytes, std::size_t count) {
    zip.output.insert(zip.output.end(), bytes, bytes + count);
    return zip.output.size() < kOutputPiece || flushOutput(zip);
}

// Puts `bytes` at `offset` of what is written already: in the file, or in the buffer.
bool patchOutput(ZipState& zip, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset < zip.flushed) {
        std::size_t inFile =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), zip.flushed - offset));
        if (!writeWhole(zip.fd, bytes.data(), inFile, static_cast<std::int64_t>(offset))) {
            return false;
        }
        bytes = bytes.subspan(inFile);
        offset += inFile;
    }
    std::copy(bytes.begin(), bytes.end(), zip.output.begin() + (offset - zip.flushed));
    return true;
}

bool flushDirectory(ZipState& zip) {
    if (!writeWhole(zip.directoryFd, zip.directory.data(), zip.directory.size())) {
        return false;
    }
    zip.directory.clear();
    return true;
}

// Two hashes of a name (FNV-1a of 64 bits, and a multiply-rotate one): its bits in the set are
// first + i * second.
std::array<std::uint64_t, 2> nameHashes(std::string_view name) {
    std::uint64_t first = 0xcbf29ce484222325;
    std::uint64_t second = 0x9e3779b97f4a7c15;
    for (char c : name) {
        first = (first ^ static_cast<unsigned char>(c)) * 0x100000001b3;
        second = ((second ^ static_cast<unsigned char>(c)) * 0xff51afd7ed558ccd);
        second ^= second >> 29;
    }
    return {first, second | 1};
}

// Whether `name` may have been added: all of its bits are set. Sets them.
bool markName(ZipState& zip, std::string_view name) {
    if (zip.nameBits.empty()) {
        zip.nameBits.assign((std::size_t{1} << kNameBitsLog2) / 64, 0);
    }
    auto [first, second] = nameHashes(name);
    bool allSet = true;
    for (int i = 0; i < kBitsPerName; ++i) {
        std::uint64_t bit = (first + static_cast<std::uint64_t>(i) * second) &
                            ((std::uint64_t{1} << kNameBitsLog2) - 1);
        std::uint64_t& word = zip.nameBits[bit / 64];
        std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        allSet = allSet && (word & mask) != 0;
        word |= mask;
    }
    return allSet;
}

// Whether the central directory holds a record of `name`: read back record by record.
Result<bool, std::string> directoryHolds(ArchiveWriter& writer, std::string_view name) {
    ZipState& zip = writer.zip;
    if (!flushDirectory(zip)) {
        return failed(scratchFailure(writer));
    }
    std::vector<std::uint8_t> record(kCentralEntrySize + kMaxNameLength);
    for (std::uint64_t at = 0; at < zip.directoryBytes;) {
        if (!readWhole(zip.directoryFd, record.data(), kCentralEntrySize, at)) {
            return failed(scratchFailure(writer));
        }
        std::size_t nameLength = readLe16(record.data() + 28);
        std::size_t extraLength = readLe16(record.data() + 30);
        if (nameLength == name.size()) {
            if (!readWhole(zip.directoryFd, record.data() + kCentralEntrySize, nameLength,
                           at + kCentralEntrySize)) {
                return failed(scratchFailure(writer));
            }
            if (std::equal(name.begin(), name.end(), record.begin() + kCentralEntrySize)) {
                return true;
            }
        }
        at += kCentralEntrySize + nameLength + extraLength;
    }
    return false;
}

// What an entry's name is in the ZIP: a directory's ends in '/'.
std::string zipName(const ArchiveEntry& entry) {
    return entry.directory ? entry.name + "/" : entry.name;
}

bool asciiOnly(std::string_view name) {
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t flagsOf(const ArchiveWriter& writer, std::string_view name) {
    return static_cast<std::uint16_t>((writer.zip.deflated ? kFlagMaximumCompression : 0) |
                                      (asciiOnly(name) ? 0 : kFlagUtf8Name));
}

// Checks the name and writes the entry's local header, its CRC-32 and sizes left to its end.
Outcome beginEntry(ArchiveWriter& writer, const ArchiveEntry& entry) {
    ZipState& zip = writer.zip;
    const std::string name = zipName(entry);
    if (name.size() > kMaxNameLength) {
        return failed(entryFailure(writer, entry,
                                   "its name is longer than the 65535 bytes a ZIP "
                                   "archive holds"));
    }
    if (markName(zip, name)) {
        Result<bool, std::string> holds = directoryHolds(writer, name);
        if (!holds) {
            return failed(std::move(holds.error()));
        }
        if (*holds) {
            return failed(entryFailure(writer, entry, "File already exists"));
        }
    }
    zip.localHeader = archiveEnd(zip);
    zip.deflated = !entry.directory && entry.size > 0;
    zip.zip64Sizes = !entry.directory && entry.size >= kZip64SizesFrom;
    zip.crc = 0xFFFFFFFF;
    zip.compressed = 0;
    std::array<std::uint8_t, kLocalHeaderSize + 20> header{};
    std::size_t extraLength = zip.zip64Sizes ? 20 : 0;
    writeLe32(header.data(), kLocalHeaderSignature);
    writeLe16(header.data() + 4, zip.zip64Sizes ? kVersionNeededZip64 : kVersionNeeded);
    writeLe16(header.data() + 6, flagsOf(writer, name));
    writeLe16(header.data() + 8, zip.deflated ? kMethodDeflated : kMethodStored);
    writeLe16(header.data() + 10, entry.dosTime);
    writeLe16(header.data() + 12, entry.dosDate);
    if (zip.zip64Sizes) {
        writeLe32(header.data() + 18, kInZip64);
        writeLe32(header.data() + 22, kInZip64);
        writeLe16(header.data() + kLocalHeaderSize, kZip64ExtraTag);
        writeLe16(header.data() + kLocalHeaderSize + 2, 16);
    }
    writeLe16(header.data() + 26, static_cast<std::uint16_t>(name.size()));
    writeLe16(header.data() + 28, static_cast<std::uint16_t>(extraLength));
    if (!appendOutput(zip, header.data(), kLocalHeaderSize) ||
        !appendOutput(zip, reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) ||
        !appendOutput(zip, header.data() + kLocalHeaderSize, extraLength)) {
        return failed(writeFailure(writer));
    }
    return kDone;
}

// Runs deflate over what it holds, with `flush`, its output into the archive.
Outcome runDeflate(ArchiveWriter& writer, int flush) {
    ZipState& zip = writer.zip;
    std::array<std::uint8_t, kDeflatePiece> piece;
    for (;;) {
        zip.deflater.next_out = piece.data();
        zip.deflater.avail_out = piece.size();
        int status = zip.zlib->deflate(&zip.deflater, flush);
        if (status == Z_STREAM_ERROR) {
            errno = EINVAL;
            return failed(writeFailure(writer));
        }
        std::size_t produced = piece.size() - zip.deflater.avail_out;
        zip.compressed += produced;
        if (!appendOutput(zip, piece.data(), produced)) {
            return failed(writeFailure(writer));
        }
        if (flush == Z_FINISH ? status == Z_STREAM_END
                              : zip.deflater.avail_in == 0 && zip.deflater.avail_out != 0) {
            return kDone;
        }
    }
}

// Finishes the entry: its CRC-32 and sizes into its local header, its record into the
// central directory.
Outcome endEntry(ArchiveWriter& writer, const ArchiveEntry& entry) {
    ZipState& zip = writer.zip;
    if (zip.deflated) {
        if (Outcome finished = runDeflate(writer, Z_FINISH); !finished) {
            return finished;
        }
        zip.zlib->deflateReset(&zip.deflater);
    }
    const std::uint32_t crc = ~zip.crc;
    const std::uint64_t size = entry.directory ? 0 : entry.size;
    if (!zip.zip64Sizes && zip.compressed >= kInZip64) {
        return failed(entryFailure(writer, entry, "it grew past 4 GiB as it was deflated"));
    }
    // The local header's CRC-32 and sizes; with ZIP64 sizes, its fields keep saying so.
    std::array<std::uint8_t, 12> sizes{};
    writeLe32(sizes.data(), crc);
    writeLe32(sizes.data() + 4,
              zip.zip64Sizes ? kInZip64 : static_cast<std::uint32_t>(zip.compressed));
    writeLe32(sizes.data() + 8, zip.zip64Sizes ? kInZip64 : static_cast<std::uint32_t>(size));
    const std::string name = zipName(entry);
    std::array<std::uint8_t, 16> zip64Sizes{};
    writeLe64(zip64Sizes.data(), size);
    writeLe64(zip64Sizes.data() + 8, zip.compressed);
    if (!patchOutput(zip, zip.localHeader + 14, sizes) ||
        (zip.zip64Sizes &&
         !patchOutput(zip, zip.localHeader + kLocalHeaderSize + name.size() + 4, zip64Sizes))) {
        return failed(writeFailure(writer));
    }

    // The central record: a value too large for its field is in the ZIP64 extra field, in
    // the order of the fields.
    std::array<std::uint8_t, kCentralEntrySize> record{};
    std::array<std::uint8_t, 28> extra{};
    std::size_t extraLength = 0;
    auto field = [&](std::size_t at, std::uint64_t value) {
        if (value >= kInZip64 || (zip.zip64Sizes && at != 42)) {
            writeLe32(record.data() + at, kInZip64);
            writeLe64(extra.data() + 4 + extraLength, value);
            extraLength += 8;
        } else {
            writeLe32(record.data() + at, static_cast<std::uint32_t>(value));
        }
    };
    field(24, size);
    field(20, zip.compressed);
    field(42, zip.localHeader);
    if (extraLength > 0) {
        writeLe16(extra.data(), kZip64ExtraTag);
        writeLe16(extra.data() + 2, static_cast<std::uint16_t>(extraLength));
        extraLength += 4;
    }
    writeLe32(record.data(), kCentralEntrySignature);
    writeLe16(record.data() + 4, kMadeBy);
    writeLe16(record.data() + 6, extraLength > 0 ? kVersionNeededZip64 : kVersionNeeded);
    writeLe16(record.data() + 8, flagsOf(writer, name));
    writeLe16(record.data() + 10, zip.deflated ? kMethodDeflated : kMethodStored);
    writeLe16(record.data() + 12, entry.dosTime);
    writeLe16(record.data() + 14, entry.dosDate);
    writeLe32(record.data() + 16, crc);
    writeLe16(record.data() + 28, static_cast<std::uint16_t>(name.size()));
    writeLe16(record.data() + 30, static_cast<std::uint16_t>(extraLength));
    writeLe32(record.data() + 38, keptAttributeByte(entry));
    zip.directory.insert(zip.directory.end(), record.begin(), record.end());
    zip.directory.insert(zip.directory.end(), name.begin(), name.end());
    zip.directory.insert(zip.directory.end(), extra.begin(), extra.begin() + extraLength);
    zip.directoryBytes += kCentralEntrySize + name.size() + extraLength;
    ++zip.entries;
    if (zip.directory.size() >= kDirectoryPiece && !flushDirectory(zip)) {
        return failed(scratchFailure(writer));
    }
    return kDone;
}

// The central directory after the last entry, and the end records: the ZIP64 ones first where
// a count, a size or an offset is too large for the plain one.
Outcome writeDirectoryAndEnd(ArchiveWriter& writer) {
    ZipState& zip = writer.zip;
    if (!flushDirectory(zip)) {
        return failed(scratchFailure(writer));
    }
    const std::uint64_t directoryAt = archiveEnd(zip);
    std::vector<std::uint8_t> piece(kOutputPiece);
    for (std::uint64_t at = 0; at < zip.directoryBytes;) {
        std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece.size(), zip.directoryBytes - at));
        if (!readWhole(zip.directoryFd, piece.data(), count, at)) {
            return failed(scratchFailure(writer));
        }
        if (!appendOutput(zip, piece.data(), count)) {
            return failed(writeFailure(writer));
        }
        at += count;
    }
    const bool zip64 =
        zip.entries >= kCountInZip64 || zip.directoryBytes >= kInZip64 || directoryAt >= kInZip64;
    std::array<std::uint8_t, kZip64EndSize + kZip64LocatorSize + kEndSize> records{};
    std::uint8_t* end = records.data();
    if (zip64) {
        const std::uint64_t zip64EndAt = archiveEnd(zip);
        writeLe32(end, kZip64EndSignature);
        writeLe64(end + 4, kZip64EndSize - 12);
        writeLe16(end + 12, kVersionNeededZip64);  // made by: the version alone
        writeLe16(end + 14, kVersionNeededZip64);
        writeLe64(end + 24, zip.entries);
        writeLe64(end + 32, zip.entries);
        writeLe64(end + 40, zip.directoryBytes);
        writeLe64(end + 48, directoryAt);
        end += kZip64EndSize;
        writeLe32(end, kZip64LocatorSignature);
        writeLe64(end + 8, zip64EndAt);
        writeLe32(end + 16, 1);
        end += kZip64LocatorSize;
    }
    const auto count =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(zip.entries, kCountInZip64));
    writeLe32(end, kEndSignature);
    writeLe16(end + 8, count);
    writeLe16(end + 10, count);
    writeLe32(end + 12,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(zip.directoryBytes, kInZip64)));
    writeLe32(end + 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(directoryAt, kInZip64)));
    end += kEndSize;
    if (!appendOutput(zip, records.data(), static_cast<std::size_t>(end - records.data())) ||
        !flushOutput(zip)) {
        return failed(writeFailure(writer));
    }
    return kDone;
}

Outcome copyToCaller(ArchiveWriter& writer) {
    const ZipState& zip = writer.zip;
    std::vector<std::uint8_t> piece(kOutputPiece);
    for (std::uint64_t at = 0; at < zip.flushed;) {
        std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), zip.flushed - at));
        if (!readWhole(zip.fd, piece.data(), count, at)) {
            return failed(scratchFailure(writer));
        }
        if (!writeToCaller(writer, piece.data(), count)) {
            return failed("cannot write standard output: " + std::string(std::strerror(errno)));
        }
        at += count;
    }
    return kDone;
}

}  // namespace

Outcome openZip(ArchiveWriter& writer) {
    Result<const ZlibFunctions*, std::string> zlib = loadZlib();
    if (!zlib) {
        return failed(std::move(zlib.error()));
    }
    ZipState& zip = writer.zip;
    zip.zlib = *zlib;
    // A ZIP's local headers are written again at their offsets: to a descriptor, which may be
    // a pipe, the archive goes to a scratch file first.
    zip.fd = writesToCaller(writer) ? openArchiveScratchFile() : writer.temporaryFd;
    zip.directoryFd = openArchiveScratchFile();
    if (zip.fd < 0 || zip.directoryFd < 0) {
        return failed(scratchFailure(writer));
    }
    if (zip.zlib->deflateInit2_(&zip.deflater, kDeflateLevel, Z_DEFLATED, kRawDeflateWindow,
                                kDeflateMemory, Z_DEFAULT_STRATEGY, zip.zlib->zlibVersion(),
                                static_cast<int>(sizeof(z_stream))) != Z_OK) {
        return failed("cannot write " + archiveSubject(writer) + ": zlib cannot deflate");
    }
    zip.deflaterReady = true;
    zip.output.reserve(kOutputPiece + kDeflatePiece);
    zip.directory.reserve(kDirectoryPiece + kCentralEntrySize + kMaxNameLength);
    return kDone;
}

Outcome addZipDirectory(ArchiveWriter& writer, const ArchiveEntry& entry) {
    if (Outcome begun = beginEntry(writer, entry); !begun) {
        return begun;
    }
    return endEntry(writer, entry);
}

Outcome beginZipFile(ArchiveWriter& writer) {
    return beginEntry(writer, writer.file);
}

Outcome writeZipData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes) {
    ZipState& zip = writer.zip;
    zip.crc = crc32Update(bytes.data(), bytes.size(), zip.crc);
    zip.deflater.next_in = const_cast<std::uint8_t*>(bytes.data());
    // zlib counts its input in 32 bits: a larger piece goes in parts.
    for (std::size_t left = bytes.size(); left > 0;) {
        std::size_t part = std::min<std::size_t>(left, 1u << 30);
        zip.deflater.avail_in = static_cast<uInt>(part);
        if (Outcome deflated = runDeflate(writer, Z_NO_FLUSH); !deflated) {
            return deflated;
        }
        left -= part;
    }
    return kDone;
}

Outcome endZipFile(ArchiveWriter& writer) {
    return endEntry(writer, writer.file);
}

Outcome finishZip(ArchiveWriter& writer) {
    if (Outcome written = writeDirectoryAndEnd(writer); !written) {
        return written;
    }
    return writesToCaller(writer) ? copyToCaller(writer) : kDone;
}

void dropZip(ArchiveWriter& writer) {
    ZipState& zip = writer.zip;
    if (zip.deflaterReady) {
        zip.zlib->deflateEnd(&zip.deflater);
        zip.deflaterReady = false;
    }
    if (zip.fd >= 0 && zip.fd != writer.temporaryFd) {
        ::close(zip.fd);
    }
    if (zip.directoryFd >= 0) {
        ::close(zip.directoryFd);
    }
}

}  // namespace regen
