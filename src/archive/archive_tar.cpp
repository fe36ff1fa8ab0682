// The tar half of the archive writer: POSIX pax, each entry a ustar header after a pax
// extended header of what ustar cannot hold (a UTF-8 or long name, a size or time too large
// for its field) and the attribute byte as the extended attribute user.DOSATTRIB, in 10,240-
// byte records, through gzip (zlib) or xz (liblzma) for .tar.gz and .tar.xz, streamed straight
// to the file or descriptor.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "archive/archive_internal.h"
#include "format/dos_time.h"

namespace regen {
namespace {

using Outcome = Result<Done, std::string>;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kRecord = 20 * kBlock;
// The compressor's output is handed on in pieces of this size.
constexpr std::size_t kCompressedPiece = 64 * 1024;
// xz at its level 0: a dictionary of 256 KiB, about 3 MiB to compress with. The default level
// (6) needs 94 MiB, far past the few MiB the writer may use, and a package's files are small.
constexpr std::uint32_t kXzLevel = 0;
// gzip through zlib: its window with 16 added asks for the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;
constexpr int kGzipMemory = 8;
// The largest value of a ustar size or time field: 11 octal digits.
constexpr std::uint64_t kUstarLargest = 077777777777;

// The ustar header's fields, by offset and length.
constexpr std::size_t kNameField = 0, kNameLength = 100;
constexpr std::size_t kModeField = 100, kUidField = 108, kGidField = 116;
constexpr std::size_t kSizeField = 124, kMtimeField = 136, kChecksumField = 148;
constexpr std::size_t kTypeField = 156, kMagicField = 257, kDevMajorField = 329,
                      kDevMinorField = 337;
constexpr std::size_t kPrefixField = 345, kPrefixLength = 155;

// Where the bytes go once they are tar's (or its compressor's) output.
bool handOn(ArchiveWriter& writer, const std::uint8_t* bytes, std::size_t count) {
    if (writesToCaller(writer)) {
        return writeToCaller(writer, bytes, count);
    }
    return writeWhole(writer.temporaryFd, bytes, count);
}

// Runs the compressor over `input` (none at the end, `finish`), its output handed on.
Outcome compress(ArchiveWriter& writer, std::span<const std::uint8_t> input, bool finish) {
    TarState& tar = writer.tar;
    std::vector<std::uint8_t>& out = tar.compressed;
    out.resize(kCompressedPiece);
    for (;;) {
        bool ended = false;
        std::size_t produced = 0;
        if (writer.format == ArchiveFormat::TarGzip) {
            tar.gzip.next_in = const_cast<std::uint8_t*>(input.data());
            tar.gzip.avail_in = static_cast<uInt>(input.size());
            tar.gzip.next_out = out.data();
            tar.gzip.avail_out = static_cast<uInt>(out.size());
            int status = tar.zlib->deflate(&tar.gzip, finish ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) {
                return failed("cannot write " + archiveSubject(writer) + ": zlib failed");
            }
            input = input.last(tar.gzip.avail_in);
            produced = out.size() - tar.gzip.avail_out;
            ended = finish ? status == Z_STREAM_END : input.empty() && tar.gzip.avail_out != 0;
        } else {
            tar.xz.next_in = input.data();
            tar.xz.avail_in = input.size();
            tar.xz.next_out = out.data();
            tar.xz.avail_out = out.size();
            lzma_ret status = tar.lzma->lzma_code(&tar.xz, finish ? LZMA_FINISH : LZMA_RUN);
            if (status != LZMA_OK && status != LZMA_STREAM_END) {
                return failed("cannot write " + archiveSubject(writer) + ": liblzma failed (" +
                              std::to_string(static_cast<int>(status)) + ")");
            }
            input = input.last(tar.xz.avail_in);
            produced = out.size() - tar.xz.avail_out;
            ended = finish ? status == LZMA_STREAM_END : input.empty() && tar.xz.avail_out != 0;
        }
        if (produced > 0 && !handOn(writer, out.data(), produced)) {
            return failed(writeFailure(writer));
        }
        if (ended) {
            return kDone;
        }
    }
}

// A full record goes on: as it is, or through the compressor.
Outcome emitRecord(ArchiveWriter& writer) {
    TarState& tar = writer.tar;
    Outcome emitted = kDone;
    if (writer.format == ArchiveFormat::Tar) {
        if (!handOn(writer, tar.record.data(), tar.record.size())) {
            emitted = failed(writeFailure(writer));
        }
    } else {
        emitted = compress(writer, tar.record, false);
    }
    tar.record.clear();
    return emitted;
}

// Adds tar's bytes (or as many zeros, when `bytes` is null) to the records.
Outcome addBytes(ArchiveWriter& writer, const std::uint8_t* bytes, std::size_t count) {
    TarState& tar = writer.tar;
    while (count > 0) {
        std::size_t part = std::min(count, kRecord - tar.record.size());
        if (bytes != nullptr) {
            tar.record.insert(tar.record.end(), bytes, bytes + part);
            bytes += part;
        } else {
            tar.record.resize(tar.record.size() + part, 0);
        }
        count -= part;
        if (tar.record.size() == kRecord) {
            if (Outcome emitted = emitRecord(writer); !emitted) {
                return emitted;
            }
        }
    }
    return kDone;
}

// `value` in octal, `digits` of them, into a field of the header.
void putOctal(std::uint8_t* field, std::uint64_t value, int digits) {
    for (int at = digits - 1; at >= 0; --at) {
        field[at] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

// A numeric field of 8 bytes as tar writes it: six digits, a space and a NUL.
void putShortNumber(std::uint8_t* header, std::size_t field, std::uint64_t value) {
    putOctal(header + field, value, 6);
    header[field + 6] = ' ';
}

// A size or time field of 12 bytes: eleven digits and a space.
void putLongNumber(std::uint8_t* header, std::size_t field, std::uint64_t value) {
    putOctal(header + field, value, 11);
    header[field + 11] = ' ';
}

struct UstarName {
    std::string prefix;
    std::string name;
    bool whole = true;  // false when it had to be shortened: the pax header holds it
};

// A name in ustar's two fields: whole in the name field when it fits, else split at a '/'
// into prefix and name, else shortened.
UstarName ustarNameOf(const std::string& full) {
    if (full.size() <= kNameLength) {
        return {"", full, true};
    }
    for (std::size_t slash = full.find('/'); slash != std::string::npos && slash <= kPrefixLength;
         slash = full.find('/', slash + 1)) {
        std::size_t rest = full.size() - slash - 1;
        if (rest > 0 && rest <= kNameLength) {
            return {full.substr(0, slash), full.substr(slash + 1), true};
        }
    }
    // The first bytes of the name, cut where no UTF-8 character is split.
    std::size_t cut = kNameLength;
    while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return {"", full.substr(0, cut), false};
}

// One pax record: its length in decimal (counting itself), the key, '=', the value, newline.
void addPaxRecord(std::string& records, std::string_view key, std::string_view value) {
    std::size_t body = 1 + key.size() + 1 + value.size() + 1;
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) {
        length = std::to_string(length).size() + body;
    }
    records += std::to_string(length);
    records += ' ';
    records += key;
    records += '=';
    records += value;
    records += '\n';
}

// Base64 without its padding, as pax keeps a binary value.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        if (count > 1) {
            group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        }
        if (count > 2) {
            group |= static_cast<unsigned char>(bytes[at + 2]);
        }
        for (std::size_t digit = 0; digit <= count; ++digit) {
            text += kAlphabet[(group >> (18 - 6 * digit)) & 0x3F];
        }
    }
    return text;
}

// A ustar header block with every field but the checksum's filled from its arguments.
std::array<std::uint8_t, kBlock> ustarHeader(const UstarName& name, char type,
                                             unsigned int permissions, std::uint64_t size,
                                             std::uint64_t mtime) {
    std::array<std::uint8_t, kBlock> header{};
    std::copy(name.name.begin(), name.name.end(), header.begin() + kNameField);
    std::copy(name.prefix.begin(), name.prefix.end(), header.begin() + kPrefixField);
    putShortNumber(header.data(), kModeField, permissions);
    putShortNumber(header.data(), kUidField, 0);
    putShortNumber(header.data(), kGidField, 0);
    putLongNumber(header.data(), kSizeField, size);
    putLongNumber(header.data(), kMtimeField, mtime);
    header[kTypeField] = static_cast<std::uint8_t>(type);
    std::memcpy(header.data() + kMagicField,
                "ustar\0"
                "00",
                8);
    putShortNumber(header.data(), kDevMajorField, 0);
    putShortNumber(header.data(), kDevMinorField, 0);
    // The checksum: the sum of the bytes with its own field as spaces, six digits, a NUL and
    // a space.
    std::fill_n(header.begin() + kChecksumField, 8, ' ');
    unsigned int sum = 0;
    for (std::uint8_t byte : header) {
        sum += byte;
    }
    putOctal(header.data() + kChecksumField, sum, 6);
    header[kChecksumField + 6] = 0;
    return header;
}

// Adds `bytes` and the zeros after them to the end of their last block.
Outcome addPadded(ArchiveWriter& writer, const std::uint8_t* bytes, std::size_t count) {
    if (Outcome added = addBytes(writer, bytes, count); !added) {
        return added;
    }
    return addBytes(writer, nullptr, (kBlock - count % kBlock) % kBlock);
}

// An entry's headers: the pax extended header, then its ustar header, owner root, the
// modification time and the permissions.
Outcome headerWritten(ArchiveWriter& writer, const ArchiveEntry& entry) {
    const std::string full = entry.directory ? entry.name + "/" : entry.name;
    const UstarName name = ustarNameOf(full);
    const bool ascii = std::all_of(full.begin(), full.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::uint64_t size = entry.directory ? 0 : entry.size;
    const bool timeFits =
        entry.modified >= 0 && static_cast<std::uint64_t>(entry.modified) <= kUstarLargest;
    const std::uint64_t mtime = timeFits ? static_cast<std::uint64_t>(entry.modified) : 0;

    std::string records;
    if (!ascii || !name.whole) {
        addPaxRecord(records, "path", full);
    }
    if (size > kUstarLargest) {
        addPaxRecord(records, "size", std::to_string(size));
    }
    if (!timeFits) {
        addPaxRecord(records, "mtime", std::to_string(entry.modified));
    }
    // The attribute byte both ways readers take it: bsdtar from the first (base64), GNU tar
    // --xattrs from the second.
    const std::string attributes = dosAttributeText(keptAttributeByte(entry));
    addPaxRecord(records, std::string("LIBARCHIVE.xattr.") + kDosAttributeXattr,
                 base64(attributes));
    addPaxRecord(records, std::string("SCHILY.xattr.") + kDosAttributeXattr, attributes);

    // The extended header's own name: PaxHeader/ before the entry's last component.
    std::string base = full.substr(0, full.size() - (entry.directory ? 1 : 0));
    std::size_t slash = base.rfind('/');
    std::string paxName = slash == std::string::npos
                              ? "PaxHeader/" + base
                              : base.substr(0, slash + 1) + "PaxHeader/" + base.substr(slash + 1);
    UstarName paxUstar = ustarNameOf(paxName);
    if (!paxUstar.whole) {
        paxUstar = ustarNameOf("PaxHeader/" + base.substr(slash + 1).substr(0, 80));
    }
    const unsigned int permissions = entryPermissions(entry);
    auto pax = ustarHeader(paxUstar, 'x', permissions, records.size(), mtime);
    auto ustar = ustarHeader(name, entry.directory ? '5' : '0', permissions,
                             size > kUstarLargest ? 0 : size, mtime);
    if (Outcome added = addBytes(writer, pax.data(), pax.size()); !added) {
        return added;
    }
    if (Outcome added = addPadded(writer, reinterpret_cast<const std::uint8_t*>(records.data()),
                                  records.size());
        !added) {
        return added;
    }
    if (Outcome added = addBytes(writer, ustar.data(), ustar.size()); !added) {
        return added;
    }
    writer.tar.padding = (kBlock - size % kBlock) % kBlock;
    return kDone;
}

}  // namespace

Outcome openTar(ArchiveWriter& writer) {
    TarState& tar = writer.tar;
    if (writer.format == ArchiveFormat::TarGzip) {
        Result<const ZlibFunctions*, std::string> zlib = loadZlib();
        if (!zlib) {
            return failed(std::move(zlib.error()));
        }
        tar.zlib = *zlib;
        if (tar.zlib->deflateInit2_(&tar.gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow,
                                    kGzipMemory, Z_DEFAULT_STRATEGY, tar.zlib->zlibVersion(),
                                    static_cast<int>(sizeof(z_stream))) != Z_OK) {
            return failed("cannot write " + archiveSubject(writer) + ": zlib cannot compress");
        }
        tar.gzipReady = true;
    } else if (writer.format == ArchiveFormat::TarXz) {
        Result<const LzmaFunctions*, std::string> lzma = loadLzma();
        if (!lzma) {
            return failed(std::move(lzma.error()));
        }
        tar.lzma = *lzma;
        if (tar.lzma->lzma_easy_encoder(&tar.xz, kXzLevel, LZMA_CHECK_CRC64) != LZMA_OK) {
            return failed("cannot write " + archiveSubject(writer) + ": liblzma cannot compress");
        }
        tar.xzReady = true;
    }
    tar.record.reserve(kRecord);
    return kDone;
}

Outcome addTarDirectory(ArchiveWriter& writer, const ArchiveEntry& entry) {
    return headerWritten(writer, entry);
}

Outcome beginTarFile(ArchiveWriter& writer) {
    return headerWritten(writer, writer.file);
}

Outcome writeTarData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes) {
    return addBytes(writer, bytes.data(), bytes.size());
}

Outcome endTarFile(ArchiveWriter& writer) {
    return addBytes(writer, nullptr, std::exchange(writer.tar.padding, 0));
}

// tar's end, two blocks of zeros, and the last record filled with zeros; then the
// compressor's end.
Outcome finishTar(ArchiveWriter& writer) {
    TarState& tar = writer.tar;
    if (Outcome ended = addBytes(writer, nullptr, 2 * kBlock); !ended) {
        return ended;
    }
    if (!tar.record.empty()) {
        if (Outcome filled = addBytes(writer, nullptr, kRecord - tar.record.size()); !filled) {
            return filled;
        }
    }
    if (writer.format != ArchiveFormat::Tar) {
        return compress(writer, {}, true);
    }
    return kDone;
}

// What is not handed on yet stays so: a stream to a descriptor stops where it is, without
// tar's end, and no reader takes it for whole.
void dropTar(ArchiveWriter& writer) {
    TarState& tar = writer.tar;
    if (tar.gzipReady) {
        tar.zlib->deflateEnd(&tar.gzip);
        tar.gzipReady = false;
    }
    if (tar.xzReady) {
        tar.lzma->lzma_end(&tar.xz);
        tar.xzReady = false;
    }
}

}  // namespace regen
