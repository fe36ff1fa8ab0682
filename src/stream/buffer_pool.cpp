// Buffer pool and stream reads.
#include "stream/buffer_pool.h"

#include <cstring>

#include "container/section_readers.h"
#include "format/little_endian.h"
#include "services/debug_log.h"
#include "services/run_ending.h"
#include "stream/blocks.h"

namespace regen {

namespace {

// The largest size from 64,512 down in steps of 1,024 that can be had, for a buffer that is
// then empty.
bool obtainPoolBuffer(MemoryBudget& memory, PoolBuffer& buffer) {
    // Tries 64,512, then 63,488, then 62,464 and so on. The smallest size must stay above zero:
    // `size` is unsigned, so a comparison with zero would always hold.
    for (std::size_t size = kPoolLargestBuffer; size >= kPoolSmallestBuffer;
         size -= kPoolSizeStep) {
        buffer.bufferStart = allocateMemory(memory, size);
        if (buffer.bufferStart) {
            buffer.capacity = size;
            buffer.readPos = buffer.fillEnd = 0;
            return true;
        }
    }
    buffer.capacity = 0;
    return false;
}

// decodeBlocks places whole blocks only while 16,384 bytes are free, so a buffer of 64,512 bytes
// ends up with more than 48,128 unless the data section ends first. A buffer smaller than 16,384
// bytes would get nothing, which readStream would take for the end of the stream.
Checked<> fillBuffer(StreamReader& stream, RunServices& services, PoolBuffer& buffer) {
    auto placed = decodeBlocks(stream.pool, stream.volumes, services, buffer.bufferStart.get(),
                               buffer.capacity);
    if (!placed) {
        return failed(std::move(placed.error()));
    }
    // The positions change only after a successful decode; a fill that places nothing leaves the
    // buffer empty.
    buffer.readPos = 0;
    buffer.fillEnd = *placed;
    return kDone;
}

// Looks for an interrupt before each buffer, between two pieces of work. Both endings throw, so on
// return the buffer has been filled.
void fillOrEnd(StreamReader& stream, RunServices& services, PoolBuffer& buffer) {
    endIfInterrupted(services);
    if (auto filled = fillBuffer(stream, services, buffer); !filled) {
        abortRun(services, filled.error());
    }
}

// Relies on readPos never passing fillEnd; the unsigned difference would otherwise wrap to a huge
// count.
std::size_t available(const PoolBuffer& buffer) {
    return buffer.fillEnd - buffer.readPos;
}

// Hands out up to `count` bytes of one buffer.
std::size_t takeFrom(PoolBuffer& buffer, std::uint8_t* destination, std::size_t count) {
    std::size_t taken = count < available(buffer) ? count : available(buffer);
    std::memcpy(destination, buffer.bufferStart.get() + buffer.readPos, taken);
    buffer.readPos += taken;
    return taken;
}

// One of the data section's two leading words.
Checked<std::uint16_t> readLeadingWord(StreamReader& stream, RunServices& services) {
    std::uint8_t word[2];
    auto got = readDataSection(stream.volumes, services, word, 2);
    // A single byte counts as truncated too, since half a word cannot be used.
    if (!got || *got != 2) {
        Failure failure = failureOf(MSG_FILE_IO_ERROR, FailureCause::DataTruncated);
        failure.dosPath = stream.volumes.currentPath;
        return failed(std::move(failure));
    }
    return readLe16(word);
}

}  // namespace

Checked<> openBufferPool(StreamReader& stream, RunServices& services) {
    BufferPool& pool = stream.pool;
    MemoryBudget& memory = services.machine.memory;
    const Failure noMemory = failureOf(MSG_ABORT_NO_MEMORY, FailureCause::NoMemory);
    pool.blockBuffer = allocateMemory(memory, kMaxBlockPayload);
    if (!pool.blockBuffer) {
        return failed(noMemory);
    }
    PoolBuffer& primary = pool.poolBuffers[0];
    bool obtained = obtainPoolBuffer(memory, primary);
    if (services.log.enabled) {
        printAndLog(
            services,
            formatText("Allocated data buf size : %u \n",
                       {static_cast<long long>(obtained ? primary.capacity : kMaxBlockPayload)}));
    }
    if (!obtained) {
        return failed(noMemory);
    }
    pool.extraCount = 0;
    auto scramble = readLeadingWord(stream, services);
    if (!scramble) {
        return failed(std::move(scramble.error()));
    }
    pool.scrambleWord = *scramble;
    auto reserved = readLeadingWord(stream, services);
    if (!reserved) {
        return failed(std::move(reserved.error()));
    }
    pool.reservedWord = *reserved;
    printProgress(services, message(services, MSG_READING_DATA));
    if (auto filled = fillBuffer(stream, services, primary); !filled) {
        return filled;
    }
    printProgress(services, LINE_ERASER);
    pool.currentBuffer = 0;
    return kDone;
}

void addPoolBuffers(StreamReader& stream, RunServices& services) {
    BufferPool& pool = stream.pool;
    const bool logging = services.log.enabled;
    if (logging) {
        printAndLog(services, "Additional data buf size : ");
    }
    printProgress(services, message(services, MSG_READING_DATA));
    int obtained = 0;
    for (int entry = 1; entry < kPoolBufferCount; ++entry) {
        if (!obtainPoolBuffer(services.machine.memory, pool.poolBuffers[entry])) {
            break;
        }
        ++obtained;
        if (logging) {
            printAndLog(
                services,
                formatText("%u ", {static_cast<long long>(pool.poolBuffers[entry].capacity)}));
        }
    }
    pool.extraCount = obtained;
    if (logging) {
        printAndLog(services, "\n");
    }
    for (int entry = 1; entry <= pool.extraCount; ++entry) {
        fillOrEnd(stream, services, pool.poolBuffers[entry]);
    }
    printProgress(services, LINE_ERASER);
}

std::size_t readStream(StreamReader& stream, RunServices& services, std::uint8_t* destination,
                       std::size_t count) {
    BufferPool& pool = stream.pool;
    std::size_t got = 0;
    while (true) {
        PoolBuffer* buffer = &pool.poolBuffers[pool.currentBuffer];
        while (count > available(*buffer) && pool.currentBuffer < pool.extraCount) {
            std::size_t taken = takeFrom(*buffer, destination + got, count);
            got += taken;
            count -= taken;
            buffer = &pool.poolBuffers[++pool.currentBuffer];
        }
        if (count <= available(*buffer)) {
            got += takeFrom(*buffer, destination + got, count);
            return got;
        }
        // Every buffer is used up: all of them are refilled from the following blocks.
        std::size_t taken = takeFrom(*buffer, destination + got, count);
        got += taken;
        count -= taken;
        printProgress(services, message(services, MSG_READING_DATA));
        for (int entry = 0; entry <= pool.extraCount; ++entry) {
            fillOrEnd(stream, services, pool.poolBuffers[entry]);
        }
        printProgress(services, LINE_ERASER);
        pool.currentBuffer = 0;
        if (available(pool.poolBuffers[0]) == 0) {
            return got;  // the stream has ended
        }
    }
}

// Hands out bytes without copying, but only when they lie within the current buffer; on nullptr
// nothing is consumed and readStream can fetch them across buffers. The pointer holds only until
// that buffer is refilled or freed.
const std::uint8_t* takeStreamInPlace(BufferPool& pool, std::size_t count) {
    PoolBuffer& buffer = pool.poolBuffers[pool.currentBuffer];
    if (count == 0 || count > available(buffer)) {
        return nullptr;
    }
    const std::uint8_t* bytes = buffer.bufferStart.get() + buffer.readPos;
    buffer.readPos += count;
    return bytes;
}

// A count of zero or below skips nothing.
void skipStreamRecords(StreamReader& stream, RunServices& services, std::int8_t count) {
    std::uint8_t record[kHeaderRecordSize];
    for (; count > 0; --count) {
        // Short results at the end of the stream are not looked at.
        (void)readStream(stream, services, record, sizeof record);
    }
}

void freeBufferPool(BufferPool& pool) {
    pool.ahead.reset();
    pool.blockBuffer.reset();
    for (int entry = 0; entry <= pool.extraCount; ++entry) {
        pool.poolBuffers[entry].bufferStart.reset();
    }
}

}  // namespace regen
