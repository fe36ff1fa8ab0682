// Block decoding: read, check, descramble and expand.
//
// Each field is fetched with one read through the data section reader; the payload is checked
// before anything of it is used, descrambled in place, and expanded straight into the pool
// buffer with block copies and fills.
#include "stream/blocks.h"

#include <bit>
#include <cstring>

#include "app/run.h"
#include "container/crc32.h"
#include "container/section_readers.h"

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

long expandRuns(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                std::size_t room) {
    const std::uint8_t* in = source;
    const std::uint8_t* const end = source + length;
    std::uint8_t* out = destination;
    std::uint8_t* const outEnd = destination + room;
    while (in < end) {
        const std::uint8_t control = *in++;
        std::size_t count;
        if ((control & kRunTwoByteHeader) != 0) {
            if (in == end) {
                return -1;
            }
            count = (static_cast<std::size_t>(control & kRunLongLengthMask) << 8) | *in++;
        } else {
            count = control & kRunShortLengthMask;
        }
        if (count > static_cast<std::size_t>(outEnd - out)) {
            return -1;
        }
        if ((control & kRunFill) != 0) {
            if (in == end) {
                return -1;
            }
            std::memset(out, *in++, count);
        } else {
            if (count > static_cast<std::size_t>(end - in)) {
                return -1;
            }
            std::memcpy(out, in, count);
            in += count;
        }
        out += count;
    }
    return out - destination;
}

long decodeBlocks(Run& run, std::uint8_t* destination, std::size_t space) {
    BufferPool& pool = run.pool;
    std::uint8_t* const payload = pool.blockBuffer.get();
    long total = 0;
    auto fail = [&](MessageId id) {
        run.context.messageBuffer = message(run, id);
        return -1L;
    };
    while (space >= kBlockOutputLimit) {
        std::uint8_t lengthBytes[kBlockLengthSize];
        long got = readDataSection(run, lengthBytes, kBlockLengthSize);
        if (got == 0) {
            return total;  // the data section ends between two blocks
        }
        if (got != static_cast<long>(kBlockLengthSize)) {
            return fail(MSG_FILE_IO_ERROR);
        }
        const std::size_t length = lengthBytes[0] | (std::size_t{lengthBytes[1]} << 8);
        if (length > kBlockBufferSize) {
            return fail(MSG_ABORT_FORMAT_ERROR);
        }
        std::uint32_t crc = crc32Update(lengthBytes, kBlockLengthSize, 0);
        if (length > 0 && readDataSection(run, payload, static_cast<std::uint16_t>(length)) !=
                              static_cast<long>(length)) {
            return fail(MSG_FILE_IO_ERROR);
        }
        crc = crc32Update(payload, length, crc);
        std::uint8_t crcBytes[kBlockCrcSize];
        if (readDataSection(run, crcBytes, kBlockCrcSize) != static_cast<long>(kBlockCrcSize)) {
            return fail(MSG_FILE_IO_ERROR);
        }
        const std::uint32_t stored = crcBytes[0] | (std::uint32_t{crcBytes[1]} << 8) |
                                     (std::uint32_t{crcBytes[2]} << 16) |
                                     (std::uint32_t{crcBytes[3]} << 24);
        if (stored != crc) {
            return fail(MSG_CRC_ERROR);
        }
        descramble(pool.scrambleWord, payload, payload, length);
        long produced = expandRuns(payload, length, destination, kBlockOutputLimit);
        if (produced < 0) {
            return fail(MSG_ABORT_FORMAT_ERROR);
        }
        destination += produced;
        space -= static_cast<std::size_t>(produced);
        total += produced;
    }
    return total;
}

}  // namespace regen
