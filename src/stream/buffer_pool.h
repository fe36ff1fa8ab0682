// The buffer pool: as much of the decoded stream as memory allows, refilled from the following
// blocks whenever every buffer has been read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "container/volume_set.h"
#include "format/decoded_stream.h"
#include "machine/memory.h"
#include "services/failure.h"
#include "services/services.h"
#include "stream/decode_ahead.h"

namespace regen {

constexpr int kPoolBufferCount = 5;
constexpr std::size_t kPoolLargestBuffer = 64512;  // 0xFC00
constexpr std::size_t kPoolSizeStep = 1024;
constexpr std::size_t kPoolSmallestBuffer = 17408;  // the last size tried, 64,512 - 46 steps

struct PoolBuffer {
    MemoryBlock bufferStart;   // the buffer's memory; empty when none was obtained
    std::size_t readPos = 0;   // next byte to hand out (offset)
    std::size_t fillEnd = 0;   // end of the bytes placed by the last fill (offset)
    std::size_t capacity = 0;  // 17,408 to 64,512
};

struct BufferPool {
    MemoryBlock blockBuffer;  // one block's payload, kMaxBlockPayload bytes
    std::uint16_t scrambleWord = 0;
    std::uint16_t reservedWord = 0;                        // kept, never used
    std::array<PoolBuffer, kPoolBufferCount> poolBuffers;  // 0 primary, 1 to 4 further
    int extraCount = 0;                                    // further buffers in use
    int currentBuffer = 0;                                 // the entry readStream takes bytes from
    // Blocks decoded on a thread of its own (not of the program's memory: the host's, as the
    // read-ahead); made when first wanted.
    std::unique_ptr<DecodeAhead> ahead;
};

// The decoded stream as its readers see it: the pool, and the volumes it is refilled from.
struct StreamReader {
    BufferPool& pool;
    VolumeSet& volumes;
};

// Takes the block buffer and the primary buffer, reads the data section's two leading words
// and fills the primary buffer: the failure (no memory, a short section, a bad block) for the
// caller to end the run with.
[[nodiscard]] Checked<> openBufferPool(StreamReader& stream, RunServices& services);

// Adds and fills up to four further buffers; finding no memory for them is no failure.
void addPoolBuffers(StreamReader& stream, RunServices& services);

// Places the next `count` bytes of the stream: count whenever that many remain, fewer when the
// stream ends inside the request, 0 after its end. A failed refill ends the run.
[[nodiscard]] std::size_t readStream(StreamReader& stream, RunServices& services,
                                     std::uint8_t* destination, std::size_t count);

// The next `count` bytes of the stream where the current pool buffer holds them all, moving
// past them; nothing otherwise (the caller then reads them with readStream). They stay valid
// until the next read of the stream.
[[nodiscard]] const std::uint8_t* takeStreamInPlace(BufferPool& pool, std::size_t count);

// Reads and passes over `count` records of 15 bytes; a count of 0 or less reads nothing.
void skipStreamRecords(StreamReader& stream, RunServices& services, std::int8_t count);

void freeBufferPool(BufferPool& pool);

}  // namespace regen
