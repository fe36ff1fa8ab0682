// Blocks decoded ahead: the thread reads the stretch in pieces, checks, descrambles and expands
// each block into a free slot, and stops at the first block it cannot take whole.
#include "stream/decode_ahead.h"

#include <cstring>

#include "format/byte_buffer.h"
#include "format/crc32.h"
#include "format/little_endian.h"
#include "stream/blocks.h"

namespace regen {

namespace {

// The stretch's bytes as the thread reads them: [start, start + held) of the file in `bytes`,
// the block at `at` next.
struct AheadReader {
    std::unique_ptr<std::uint8_t[]> bytes = uninitialisedBytes(kAheadPiece + kLargestBlock);
    std::uint32_t start = 0;
    std::size_t held = 0;
    std::size_t at = 0;
};

// Makes sure `count` bytes from the reader's place are held, reading the next piece of the
// stretch behind what is left; false when the file gives fewer.
bool holdBytes(DecodeAhead& ahead, AheadReader& reader, std::size_t count) {
    if (reader.held - reader.at >= count) {
        return true;
    }
    const AheadStretch& stretch = ahead.stretch;
    const std::size_t left = reader.held - reader.at;
    std::memmove(reader.bytes.get(), reader.bytes.get() + reader.at, left);
    reader.start += static_cast<std::uint32_t>(reader.at);
    reader.at = 0;
    reader.held = left;
    const std::uint32_t readFrom = reader.start + static_cast<std::uint32_t>(left);
    const std::size_t wanted = std::min<std::size_t>(kAheadPiece, stretch.end - readFrom);
    auto got = stretch.host->readAt(stretch.file, reader.bytes.get() + left, wanted, readFrom);
    if (!got) {
        return false;
    }
    if (stretch.sums != nullptr) {
        // A companion read once: what follows its sums is added to them.
        CompanionSums& sums = *stretch.sums;
        const std::uint32_t to = readFrom + static_cast<std::uint32_t>(*got);
        std::lock_guard lock(sums.mutex);
        if (sums.aheadAdds && readFrom <= sums.summedTo && to > sums.summedTo) {
            const std::uint8_t* read = reader.bytes.get() + left;
            sums.crc = crc32Update(read + (sums.summedTo - readFrom), to - sums.summedTo, sums.crc);
            sums.summedTo = to;
        }
    }
    reader.held += *got;
    return reader.held >= count;
}

// Decodes the block at the reader's place into `slot`; false (nothing taken) when it is not a
// sound block lying whole inside the stretch.
bool decodeNextBlock(DecodeAhead& ahead, AheadReader& reader, std::uint8_t* payload,
                     DecodedBlock& slot) {
    const AheadStretch& stretch = ahead.stretch;
    const std::uint32_t blockStart = reader.start + static_cast<std::uint32_t>(reader.at);
    if (stretch.end - blockStart < kBlockLengthSize ||
        !holdBytes(ahead, reader, kBlockLengthSize)) {
        return false;
    }
    const std::uint8_t* lengthBytes = reader.bytes.get() + reader.at;
    const std::size_t length = readLe16(lengthBytes);
    const std::size_t whole = kBlockLengthSize + length + kBlockCrcSize;
    if (length > kMaxBlockPayload || stretch.end - blockStart < whole ||
        !holdBytes(ahead, reader, whole)) {
        return false;
    }
    const std::uint8_t* block = reader.bytes.get() + reader.at;
    std::uint32_t crc = crc32Update(block, kBlockLengthSize, 0);
    crc = crc32UpdateDescrambling(block + kBlockLengthSize, length, crc, stretch.scrambleWord,
                                  payload);
    if (readLe32(block + kBlockLengthSize + length) != crc) {
        return false;
    }
    const long produced = expandRuns(payload, length, slot.bytes.get(), kMaxBlockOutput);
    if (produced < 0) {
        return false;
    }
    reader.at += whole;
    slot.produced = static_cast<std::size_t>(produced);
    slot.end = blockStart + static_cast<std::uint32_t>(whole);
    return true;
}

void aheadLoop(DecodeAhead& ahead) {
    ahead.stretch.host->blockInterruptsInThisThread();  // the program's own thread takes Ctrl-C
    AheadReader reader;
    reader.start = ahead.stretch.start;
    auto payload = uninitialisedBytes(kMaxBlockPayload);
    while (!ahead.quit) {
        if (ahead.filled - ahead.taken == kAheadSlots) {
            // Full: the thread sleeps until half the ring is free, not for every slot.
            std::unique_lock lock(ahead.mutex);
            ahead.producerWaits = true;
            ahead.changed.wait(
                lock, [&] { return ahead.quit || ahead.filled - ahead.taken <= kAheadSlots / 2; });
            ahead.producerWaits = false;
            continue;
        }
        DecodedBlock& slot = ahead.slots[ahead.filled % kAheadSlots];
        if (!decodeNextBlock(ahead, reader, payload.get(), slot)) {
            ahead.stoppedAt = reader.start + static_cast<std::uint32_t>(reader.at);
            break;
        }
        ++ahead.filled;
        if (ahead.consumerWaits && ahead.filled - ahead.taken >= kAheadSlots / 2) {
            std::lock_guard lock(ahead.mutex);
            ahead.changed.notify_all();
        }
    }
    ahead.finished = true;
    std::lock_guard lock(ahead.mutex);
    ahead.changed.notify_all();
}

}  // namespace

DecodeAhead::~DecodeAhead() {
    stopDecodeAhead(*this);
}

void startDecodeAhead(DecodeAhead& ahead, const AheadStretch& stretch, std::uint8_t volume,
                      unsigned promptsShown) {
    stopDecodeAhead(ahead);
    for (DecodedBlock& slot : ahead.slots) {
        if (!slot.bytes) {
            slot.bytes = uninitialisedBytes(kMaxBlockOutput);
        }
    }
    ahead.stretch = stretch;
    ahead.volume = volume;
    ahead.lastVolume = volume;
    ahead.promptsShown = promptsShown;
    ahead.next = stretch.start;
    ahead.checkedTo = stretch.start;
    ahead.filled = 0;
    ahead.taken = 0;
    ahead.finished = false;
    ahead.quit = false;
    ahead.thread = std::thread(aheadLoop, std::ref(ahead));
}

bool decodeAheadRunning(const DecodeAhead& ahead) {
    return ahead.volume != 0;
}

bool takeDecodedBlock(DecodeAhead& ahead, std::uint8_t* destination, std::size_t& produced,
                      std::uint32_t& end) {
    if (ahead.filled == ahead.taken && !ahead.finished) {
        // Woken when half the ring is filled, not for every block.
        std::unique_lock lock(ahead.mutex);
        ahead.consumerWaits = true;
        ahead.changed.wait(
            lock, [&] { return ahead.filled - ahead.taken >= kAheadSlots / 2 || ahead.finished; });
        ahead.consumerWaits = false;
    }
    if (ahead.filled == ahead.taken) {
        return false;
    }
    const DecodedBlock& slot = ahead.slots[ahead.taken % kAheadSlots];
    std::memcpy(destination, slot.bytes.get(), slot.produced);
    produced = slot.produced;
    end = slot.end;
    ahead.next = end;
    ++ahead.taken;
    if (ahead.producerWaits && ahead.filled - ahead.taken <= kAheadSlots / 2) {
        std::lock_guard lock(ahead.mutex);
        ahead.changed.notify_all();
    }
    return true;
}

void stopDecodeAhead(DecodeAhead& ahead) {
    if (ahead.thread.joinable()) {
        {
            std::lock_guard lock(ahead.mutex);
            ahead.quit = true;
            ahead.changed.notify_all();
        }
        ahead.thread.join();
    }
    ahead.volume = 0;
}

}  // namespace regen
