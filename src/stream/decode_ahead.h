// Blocks decoded ahead on a thread of their own while the program writes what it decoded
// before. The blocks of the current volume's data section are read through the volume's open
// file, checked and expanded into a small ring of slots, and decodeBlocks takes them from there
// in order. The thread does nothing that can be seen: whatever it meets that is not a sound
// block lying whole inside the section (the section's end, a damaged or malformed block, a
// read that fails or falls short) stops it at that block, and the program decodes that block
// itself as it always has, so that every failure, prompt and message comes as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "container/volume_set.h"
#include "format/data_block.h"
#include "host/host.h"

namespace regen {

// The slots decoded blocks wait in, and the piece of the section read at a time.
constexpr std::size_t kAheadSlots = 32;
constexpr std::size_t kAheadPiece = 256 * 1024;
// Sections with less left than this are decoded by the program alone: a thread is not worth
// starting for them.
constexpr std::uint32_t kAheadMinimum = 1024 * 1024;

struct DecodedBlock {
    std::unique_ptr<std::uint8_t[]> bytes;  // kMaxBlockOutput
    std::size_t produced = 0;
    std::uint32_t end = 0;  // the data position after the block
};

// What the thread is given: a stretch of one volume's data section, from a block's start.
struct AheadStretch {
    Host* host = nullptr;
    HostFile file;
    std::uint32_t start = 0;  // a block starts here
    std::uint32_t end = 0;    // the data section's end
    std::uint16_t scrambleWord = 0;
    // A companion read once: the bytes read are added to its sums where they follow them.
    CompanionSums* sums = nullptr;
};

struct DecodeAhead {
    DecodeAhead() = default;
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;
    ~DecodeAhead();  // stops the thread

    AheadStretch stretch;
    std::uint8_t volume = 0;      // the volume it decodes; 0: none
    unsigned promptsShown = 0;    // when it was started: a prompt since then stops it
    std::uint32_t next = 0;       // where the block it gives next starts
    std::uint32_t checkedTo = 0;  // where the volume's path was last checked
    std::uint8_t lastVolume = 0;  // the volume it last ran for: it is started once a volume
    std::thread thread;
    DecodedBlock slots[kAheadSlots];
    // One thread fills slots and the program takes them, each counting its own; either sleeps
    // on `changed` only when the ring is full or empty, and is woken by the other once half of
    // it is free or filled.
    std::atomic<std::uint64_t> filled{0};  // slots filled so far, and taken; slot n % kAheadSlots
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> finished{false};  // the thread has stopped: at `stoppedAt`, a block it left
    std::uint32_t stoppedAt = 0;
    std::atomic<bool> quit{false};  // the program stops it
    std::atomic<bool> producerWaits{false};
    std::atomic<bool> consumerWaits{false};
    std::mutex mutex;
    std::condition_variable changed;
};

// Starts the thread over `stretch` for volume `volume`.
void startDecodeAhead(DecodeAhead& ahead, const AheadStretch& stretch, std::uint8_t volume,
                      unsigned promptsShown);

// True while the thread runs or has blocks waiting.
bool decodeAheadRunning(const DecodeAhead& ahead);

// The next block, waiting for it: copied to `destination` (room for kMaxBlockOutput bytes),
// its size and end position given; false when the thread stopped before it.
[[nodiscard]] bool takeDecodedBlock(DecodeAhead& ahead, std::uint8_t* destination,
                                    std::size_t& produced, std::uint32_t& end);

// Stops the thread and drops the blocks that wait; the sums of what it read are kept.
void stopDecodeAhead(DecodeAhead& ahead);

}  // namespace regen
