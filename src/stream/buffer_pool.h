// The buffer pool: as much of the decoded stream as memory allows, refilled from the following
// blocks whenever every buffer has been read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

namespace regen {

struct Run;

constexpr int kPoolBufferCount = 5;
constexpr std::size_t kPoolLargestBuffer = 64512;  // 0xFC00
constexpr std::size_t kPoolSizeStep = 1024;
constexpr std::size_t kPoolSizeFloor = 16896;  // sizes below are not tried: 17,408 is the last
constexpr std::size_t kSkippedRecordSize = 15;

struct PoolBuffer {
    MemoryBlock bufferStart;   // the buffer's memory; empty when none was obtained
    std::size_t readPos = 0;   // next byte to hand out (offset)
    std::size_t fillEnd = 0;   // end of the bytes placed by the last fill (offset)
    std::size_t capacity = 0;  // 17,408 to 64,512
};

struct BufferPool {
    MemoryBlock blockBuffer;  // one block's payload, kBlockBufferSize bytes
    std::uint16_t scrambleWord = 0;
    std::uint16_t reservedWord = 0;                        // kept, never used
    std::array<PoolBuffer, kPoolBufferCount> poolBuffers;  // 0 primary, 1 to 4 further
    int extraCount = 0;                                    // further buffers in use
    int currentBuffer = 0;                                 // the entry readStream takes bytes from
};

// 0, or -1 with the failure text in the message buffer.
int openBufferPool(Run& run);

// Adds and fills up to four further buffers; finding no memory for them is no failure.
void addPoolBuffers(Run& run);

// Places the next `count` bytes of the stream: count whenever that many remain, fewer when the
// stream ends inside the request, 0 after its end. A failed refill ends the run.
std::size_t readStream(Run& run, std::uint8_t* destination, std::size_t count);

// The next `count` bytes of the stream where the current pool buffer holds them all, moving
// past them; nothing otherwise (the caller then reads them with readStream). They stay valid
// until the next read of the stream.
const std::uint8_t* takeStreamInPlace(Run& run, std::size_t count);

// Reads and passes over `count` records of 15 bytes; a count of 0 or less reads nothing.
void skipStreamRecords(Run& run, std::int8_t count);

void freeBufferPool(Run& run);

}  // namespace regen
