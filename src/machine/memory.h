// Memory the program allocates for its buffers, with an optional cap (--memory-limit) so that
// the low-memory paths can be reached on a machine with plenty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace regen {

struct MemoryBudget {
    std::size_t limit = 0;  // bytes the program may hold at once; 0: no cap
    std::size_t inUse = 0;  // bytes held now, caches included
    // Lets the caches that hold budget give it back when the program's own allocation needs it.
    void (*reclaim)(void* context) = nullptr;
    void* reclaimContext = nullptr;
};

struct MemoryRelease {
    MemoryBudget* budget = nullptr;
    std::size_t size = 0;
    void operator()(std::uint8_t* block) const;
};

// A buffer obtained from the budget; it returns there when released.
using MemoryBlock = std::unique_ptr<std::uint8_t[], MemoryRelease>;

// A block of `size` bytes, not cleared, or an empty one when the cap or the host refuses. When
// the cap refuses while caches hold budget, they are dropped first.
MemoryBlock allocateMemory(MemoryBudget& budget, std::size_t size);

// Has the C library keep the memory of freed buffers for the next ones, where it can: a look
// into the package ahead of the run frees buffers of the sizes the run then allocates, and
// memory handed back to the host and asked for again costs a page fault a page. Called once,
// before the first allocation.
void keepFreedMemory();

// Takes `size` bytes of the budget for a cache that is not allocated through it; false when the
// cap leaves no room (the cache then holds nothing more).
[[nodiscard]] bool reserveCacheMemory(MemoryBudget& budget, std::size_t size);
void releaseCacheMemory(MemoryBudget& budget, std::size_t size);

}  // namespace regen
