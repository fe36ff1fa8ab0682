// Budgeted allocation.
#include "platform/memory.h"

#include <new>

namespace regen {

// Blocks are charged to a shared budget when allocated, and their deleter gives the charge back,
// so the budget must outlive them.
void MemoryRelease::operator()(std::uint8_t* block) const {
    delete[] block;
    if (budget != nullptr) {
        budget->inUse -= size;
    }
}

MemoryBlock allocateMemory(MemoryBudget& budget, std::size_t size) {
    // Subtracting avoids overflow: with limit 100 and 60 in use, 40 bytes pass and 41 fail.
    if (budget.limit != 0 && (size > budget.limit || budget.inUse > budget.limit - size)) {
        return MemoryBlock(nullptr, MemoryRelease{});
    }
    auto* block = new (std::nothrow) std::uint8_t[size]();
    if (block == nullptr) {
        return MemoryBlock(nullptr, MemoryRelease{});
    }
    budget.inUse += size;
    return MemoryBlock(block, MemoryRelease{&budget, size});
}

}  // namespace regen
