// Buffer pool and stream reads.
#include "stream/buffer_pool.h"

#include <cstring>

#include "app/debug_log.h"
#include "app/run.h"
#include "container/section_readers.h"
#include "stream/blocks.h"

namespace regen {

namespace {

// The largest size from 64,512 down in steps of 1,024 that can be had, for a buffer that is
// then empty.
bool obtainPoolBuffer(Run& run, PoolBuffer& buffer) {
    for (std::size_t size = kPoolLargestBuffer; size >= kPoolSizeFloor; size -= kPoolSizeStep) {
        buffer.bufferStart = allocateMemory(run.platform.memory, size);
        if (buffer.bufferStart) {
            buffer.capacity = size;
            buffer.readPos = buffer.fillEnd = 0;
            return true;
        }
    }
    buffer.capacity = 0;
    return false;
}

void fillPoolBuffer(Run& run, PoolBuffer& buffer) {
    long placed = decodeBlocks(run, buffer.bufferStart.get(), buffer.capacity);
    if (placed < 0) {
        abortRun(run, run.context.messageBuffer);
    }
    buffer.readPos = 0;
    buffer.fillEnd = static_cast<std::size_t>(placed);
}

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

}  // namespace

int openBufferPool(Run& run) {
    BufferPool& pool = run.pool;
    pool.blockBuffer = allocateMemory(run.platform.memory, kBlockBufferSize);
    if (!pool.blockBuffer) {
        run.context.messageBuffer = message(run, MSG_ABORT_NO_MEMORY);
        return -1;
    }
    PoolBuffer& primary = pool.poolBuffers[0];
    bool obtained = obtainPoolBuffer(run, primary);
    if (run.context.debugEnabled) {
        run.context.messageBuffer =
            formatText("Allocated data buf size : %u \n",
                       {static_cast<long long>(obtained ? primary.capacity : kBlockBufferSize)});
        printAndLog(run, run.context.messageBuffer);
    }
    if (!obtained) {
        run.context.messageBuffer = message(run, MSG_ABORT_NO_MEMORY);
        return -1;
    }
    pool.extraCount = 0;
    std::uint8_t word[2];
    if (readDataSection(run, word, 2) != 2) {
        run.context.messageBuffer = message(run, MSG_FILE_IO_ERROR);
        return -1;
    }
    pool.scrambleWord = static_cast<std::uint16_t>(word[0] | word[1] << 8);
    if (readDataSection(run, word, 2) != 2) {
        run.context.messageBuffer = message(run, MSG_FILE_IO_ERROR);
        return -1;
    }
    pool.reservedWord = static_cast<std::uint16_t>(word[0] | word[1] << 8);
    printText(run, message(run, MSG_READING_DATA));
    long placed = decodeBlocks(run, primary.bufferStart.get(), primary.capacity);
    if (placed < 0) {
        return -1;
    }
    primary.readPos = 0;
    primary.fillEnd = static_cast<std::size_t>(placed);
    printText(run, LINE_ERASER);
    pool.currentBuffer = 0;
    return 0;
}

void addPoolBuffers(Run& run) {
    BufferPool& pool = run.pool;
    const bool logging = run.context.debugEnabled;
    if (logging) {
        printAndLog(run, "Additional data buf size : ");
    }
    printText(run, message(run, MSG_READING_DATA));
    int obtained = 0;
    for (int entry = 1; entry < kPoolBufferCount; ++entry) {
        if (!obtainPoolBuffer(run, pool.poolBuffers[entry])) {
            break;
        }
        ++obtained;
        if (logging) {
            run.context.messageBuffer =
                formatText("%u ", {static_cast<long long>(pool.poolBuffers[entry].capacity)});
            printAndLog(run, run.context.messageBuffer);
        }
    }
    pool.extraCount = obtained;
    if (logging) {
        printAndLog(run, "\n");
    }
    for (int entry = 1; entry <= pool.extraCount; ++entry) {
        fillPoolBuffer(run, pool.poolBuffers[entry]);
    }
    printText(run, LINE_ERASER);
}

std::size_t readStream(Run& run, std::uint8_t* destination, std::size_t count) {
    BufferPool& pool = run.pool;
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
        printText(run, message(run, MSG_READING_DATA));
        for (int entry = 0; entry <= pool.extraCount; ++entry) {
            fillPoolBuffer(run, pool.poolBuffers[entry]);
        }
        printText(run, LINE_ERASER);
        pool.currentBuffer = 0;
        if (available(pool.poolBuffers[0]) == 0) {
            return got;  // the stream has ended
        }
    }
}

const std::uint8_t* takeStreamInPlace(Run& run, std::size_t count) {
    PoolBuffer& buffer = run.pool.poolBuffers[run.pool.currentBuffer];
    if (count == 0 || count > available(buffer)) {
        return nullptr;
    }
    const std::uint8_t* bytes = buffer.bufferStart.get() + buffer.readPos;
    buffer.readPos += count;
    return bytes;
}

void skipStreamRecords(Run& run, std::int8_t count) {
    std::uint8_t record[kSkippedRecordSize];
    for (; count > 0; --count) {
        readStream(run, record, sizeof record);
    }
}

void freeBufferPool(Run& run) {
    BufferPool& pool = run.pool;
    pool.blockBuffer.reset();
    for (int entry = 0; entry <= pool.extraCount; ++entry) {
        pool.poolBuffers[entry].bufferStart.reset();
    }
}

}  // namespace regen
