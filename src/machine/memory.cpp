// Budgeted allocation.
#include "machine/memory.h"

#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace regen {

void MemoryRelease::operator()(std::uint8_t* block) const {
    delete[] block;
    if (budget != nullptr) {
        budget->inUse -= size;
    }
}

namespace {

bool fits(const MemoryBudget& budget, std::size_t size) {
    return budget.limit == 0 || (size <= budget.limit && budget.inUse <= budget.limit - size);
}

}  // namespace

MemoryBlock allocateMemory(MemoryBudget& budget, std::size_t size) {
    if (!fits(budget, size) && budget.reclaim != nullptr) {
        budget.reclaim(budget.reclaimContext);
    }
    if (!fits(budget, size)) {
        return MemoryBlock(nullptr, MemoryRelease{});
    }
    // Not cleared: every buffer is written before it is read, and clearing would touch every
    // page of the large ones up front.
    auto* block = new (std::nothrow) std::uint8_t[size];
    if (block == nullptr) {
        return MemoryBlock(nullptr, MemoryRelease{});
    }
    budget.inUse += size;
    return MemoryBlock(block, MemoryRelease{&budget, size});
}

void keepFreedMemory() {
#if defined(__GLIBC__)
    // Blocks up to 4 MiB from the heap rather than their own mappings, and up to 16 MiB free
    // at its top kept there: the program's buffers are a few hundred KB each.
    (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

bool reserveCacheMemory(MemoryBudget& budget, std::size_t size) {
    if (!fits(budget, size)) {
        return false;
    }
    budget.inUse += size;
    return true;
}

void releaseCacheMemory(MemoryBudget& budget, std::size_t size) {
    budget.inUse -= size < budget.inUse ? size : budget.inUse;
}

}  // namespace regen
