// Block decoding: read, check, descramble and expand.
//
// Each field is fetched with one read through the data section reader; the payload is summed
// and descrambled into the block buffer in one pass (crc32UpdateDescrambling), checked before
// anything of it is used, and expanded straight into the pool buffer with block copies and
// fills. Measured (bench/decode_bench, AMD EPYC Zen 4): the one pass took the block path from
// 0.40 to 0.48 of memcpy's rate on random bytes and from 0.32 to 0.35 on text, against a sum
// and then a separate 512-bit descrambling copy.
#include "stream/blocks.h"

#include <bit>
#include <cstring>

#include "container/section_readers.h"
#include "container/volume_set.h"
#include "format/crc32.h"
#include "format/little_endian.h"
#include "services/dialogue.h"
#include "stream/buffer_pool.h"

namespace regen {

void descramble(std::uint16_t word, const std::uint8_t* source, std::uint8_t* destination,
                std::size_t length) {
    std::size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Whole words as host integers: a loop the compiler turns into vector subtractions.
        for (; at + 1 < length; at += 2) {
            std::uint16_t value;
            std::memcpy(&value, source + at, 2);
            value = static_cast<std::uint16_t>(value - word);
            std::memcpy(destination + at, &value, 2);
        }
    } else {
        for (; at + 1 < length; at += 2) {
            unsigned value = (source[at] | (unsigned{source[at + 1]} << 8)) - word;
            destination[at] = static_cast<std::uint8_t>(value);
            destination[at + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    if (at < length) {
        destination[at] = static_cast<std::uint8_t>(source[at] - static_cast<std::uint8_t>(word));
    }
}

namespace {

// Most runs are short: a few blanks, a word, a line. A run of up to kPieceRunLimit bytes is
// moved in fixed 32-byte pieces, a couple of vector moves each, where the room and the payload
// leave a piece's slack behind it; the bytes beyond the run are overwritten by the runs that
// follow, or lie past the block's output inside its room. A copy of variable length starts
// slowly for every short run (measured: text expanded at 4.6 GB/s that way, 9 with pieces).
// Tried on an AMD EPYC (Zen 4) and not kept, each within the noise of this loop or slower: the
// pieces as single 32-byte AVX2 or 64-byte AVX-512 moves, pieces for runs of up to 1,024 or
// 8,191 bytes, long fills in a vector loop instead of memset, and short runs of either form as
// one blended 32-byte store (the choice then lengthens the chain of header loads, which bounds
// this loop: parsing the runs alone takes 40% of its time on text). A branch to one 32-byte
// AVX2 move for short runs of either form gained 6% on diskette images only.
constexpr std::size_t kPiece = 32;
constexpr std::size_t kPieceRunLimit = 256;

// Runs of up to two pieces, the most common, are moved without a loop.
void copyInPieces(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
    std::memcpy(out, in, 2 * kPiece);
    for (std::size_t done = 2 * kPiece; done < count; done += kPiece) {
        std::memcpy(out + done, in + done, kPiece);
    }
}

void fillInPieces(std::uint8_t* out, std::uint8_t value, std::size_t count) {
    std::memset(out, value, 2 * kPiece);
    for (std::size_t done = 2 * kPiece; done < count; done += kPiece) {
        std::memset(out + done, value, kPiece);
    }
}

}  // namespace

long expandRuns(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                std::size_t room) {
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + length;
    std::uint8_t* out = destination;
    std::uint8_t* const outEnd = destination + room;
    while (in < end) {
        const std::uint8_t control = *in++;
        const bool fill = (control & kRunFill) != 0;
        std::size_t count;
        if ((control & kRunTwoByteHeader) != 0) {
            if (in == end) {
                return -1;
            }
            count = (static_cast<std::size_t>(control & kRunLongLengthMask) << 8) | *in++;
        } else {
            count = control & kRunShortLengthMask;
        }
        const auto outLeft = static_cast<std::size_t>(outEnd - out);
        const auto inLeft = static_cast<std::size_t>(end - in);
        if (count > outLeft || (fill ? inLeft < 1 : count > inLeft)) {
            return -1;
        }
        const bool inPieces = count <= kPieceRunLimit && outLeft >= count + 2 * kPiece;
        if (fill) {
            if (inPieces) {
                fillInPieces(out, *in, count);
            } else {
                std::memset(out, *in, count);
            }
            in += 1;
        } else {
            if (inPieces && inLeft >= count + 2 * kPiece) {
                copyInPieces(out, in, count);
            } else {
                std::memmove(out, in, count);
            }
            in += count;
        }
        out += count;
    }
    return out - destination;
}

namespace {

Failure blockFailure(MessageId message, FailureCause cause, const VolumeSet& volumes) {
    Failure failure = failureOf(message, cause);
    failure.volume = volumes.currentVolume;
    failure.volumeCount = volumes.volumeCount;
    failure.dosPath = volumes.currentPath;
    return failure;
}

// Whether a thread may decode the current volume ahead from the data reader's place: the run
// has threads to spare, the volume is read through a file kept open on the host, no diskette
// prompt can come between its reads (the program is on a fixed drive), it was not decoded
// ahead before, and enough of it is left.
bool mayDecodeAhead(const BufferPool& pool, const VolumeSet& volumes, RunServices& services) {
    const VolumeLayout& layout = volumes.layout;
    const KeptVolumeFile& kept = volumes.dataFile;
    return (pool.ahead == nullptr || pool.ahead->lastVolume != volumes.currentVolume) &&
           services.program.programDrive > kDriveB && volumeReadThreads(services) > 1 &&
           kept.handle >= 0 && kept.volume == volumes.currentVolume &&
           kept.path == volumes.currentPath &&
           kept.promptsShown == services.dialogue.promptsShown && layout.dataPos < layout.dataEnd &&
           layout.dataEnd - layout.dataPos >= kAheadMinimum;
}

void startAhead(BufferPool& pool, VolumeSet& volumes, RunServices& services) {
    auto file = dosHostFile(services.machine.files, volumes.dataFile.handle);
    if (!file) {
        return;
    }
    if (!pool.ahead) {
        pool.ahead = std::make_unique<DecodeAhead>();
    }
    AheadStretch stretch;
    stretch.host = &services.machine.host;
    stretch.file = *file;
    stretch.start = volumes.layout.dataPos;
    stretch.end = volumes.layout.dataEnd;
    stretch.scrambleWord = pool.scrambleWord;
    if (volumes.companionSums.active && volumes.companionSums.volume == volumes.currentVolume) {
        sumCompanionTo(volumes, services, stretch.start);
        stretch.sums = &volumes.companionSums;
    }
    startDecodeAhead(*pool.ahead, stretch, volumes.currentVolume, services.dialogue.promptsShown);
}

// Whether the blocks decoded ahead are still those the data reader would read: of the current
// volume, at its place, with no prompt since, and (looked at every read-ahead piece, as the
// reader looks before each piece it reads) from the file the volume's path names, unless it is a
// companion read once, which is read from the file its sums are taken of.
bool aheadStillServes(DecodeAhead& ahead, VolumeSet& volumes, RunServices& services) {
    const VolumeLayout& layout = volumes.layout;
    if (ahead.volume != volumes.currentVolume || ahead.next != layout.dataPos ||
        ahead.promptsShown != services.dialogue.promptsShown) {
        return false;
    }
    const bool summed =
        volumes.companionSums.active && volumes.companionSums.volume == volumes.currentVolume;
    if (!summed && layout.dataPos - ahead.checkedTo >= kVolumeReadAhead) {
        Machine& machine = services.machine;
        if (dosPathIdentity(machine.files, machine.codec, volumes.dataFile.path) !=
            volumes.dataFile.identity) {
            return false;
        }
        ahead.checkedTo = layout.dataPos;
    }
    return true;
}

// The next block from the thread decoding ahead, where it serves the data reader: true with
// its bytes placed at `destination` and the reader moved past it.
bool takeAheadBlock(BufferPool& pool, VolumeSet& volumes, RunServices& services,
                    std::uint8_t* destination, std::size_t& produced) {
    if ((pool.ahead == nullptr || !decodeAheadRunning(*pool.ahead)) &&
        mayDecodeAhead(pool, volumes, services)) {
        startAhead(pool, volumes, services);
    }
    DecodeAhead* ahead = pool.ahead.get();
    if (ahead == nullptr || !decodeAheadRunning(*ahead)) {
        return false;
    }
    std::uint32_t end = 0;
    if (!aheadStillServes(*ahead, volumes, services) ||
        !takeDecodedBlock(*ahead, destination, produced, end)) {
        stopDecodeAhead(*ahead);  // the program reads on from here itself
        return false;
    }
    volumes.layout.dataPos = end;
    return true;
}

// Reads exactly `count` bytes of the data section; false when fewer arrive or the reader fails
// (either way the block cannot be read in full).
bool readWhole(VolumeSet& volumes, RunServices& services, std::uint8_t* destination,
               std::size_t count) {
    auto got = readDataSection(volumes, services, destination, static_cast<std::uint16_t>(count));
    return got && *got == count;
}

}  // namespace

Checked<std::size_t> decodeBlocks(BufferPool& pool, VolumeSet& volumes, RunServices& services,
                                  std::uint8_t* destination, std::size_t space) {
    std::uint8_t* const payload = pool.blockBuffer.get();
    std::size_t total = 0;
    auto fail = [&](MessageId message, FailureCause cause) {
        return failed(blockFailure(message, cause, volumes));
    };
    while (space >= kMaxBlockOutput) {
        if (std::size_t produced = 0;
            takeAheadBlock(pool, volumes, services, destination, produced)) {
            destination += produced;
            space -= produced;
            total += produced;
            continue;
        }
        std::uint8_t lengthBytes[kBlockLengthSize];
        auto got = readDataSection(volumes, services, lengthBytes, kBlockLengthSize);
        if (got && *got == 0) {
            return total;  // the data section ends between two blocks
        }
        if (!got || *got != kBlockLengthSize) {
            return fail(MSG_FILE_IO_ERROR, FailureCause::DataTruncated);
        }
        const std::size_t length = readLe16(lengthBytes);
        if (length > kMaxBlockPayload) {
            return fail(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError);
        }
        std::uint32_t crc = crc32Update(lengthBytes, kBlockLengthSize, 0);
        // The payload is summed where it lies, in the volume's read-ahead piece when it is
        // there, and descrambled from there into the block buffer in the same pass over its
        // bytes. Nothing of it reaches the destination before its sum has been compared.
        const auto count = static_cast<std::uint16_t>(length);
        const std::uint8_t* stored =
            length > 0 ? peekDataSection(volumes, services, count) : payload;
        if (stored == nullptr) {
            if (!readWhole(volumes, services, payload, length)) {
                return fail(MSG_FILE_IO_ERROR, FailureCause::DataTruncated);
            }
            stored = payload;
        }
        crc = crc32UpdateDescrambling(stored, length, crc, pool.scrambleWord, payload);
        std::uint8_t crcBytes[kBlockCrcSize];
        if (!readWhole(volumes, services, crcBytes, kBlockCrcSize)) {
            return fail(MSG_FILE_IO_ERROR, FailureCause::DataTruncated);
        }
        if (readLe32(crcBytes) != crc) {
            return fail(MSG_CRC_ERROR, FailureCause::BlockDamaged);
        }
        long produced = expandRuns(payload, length, destination, kMaxBlockOutput);
        if (produced < 0) {
            return fail(MSG_ABORT_FORMAT_ERROR, FailureCause::FormatError);
        }
        destination += produced;
        space -= static_cast<std::size_t>(produced);
        total += static_cast<std::size_t>(produced);
    }
    return total;
}

}  // namespace regen
