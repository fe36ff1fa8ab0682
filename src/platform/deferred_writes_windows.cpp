// New files on Windows: each is written at once, by the program's own thread, so nothing is
// ever pending, no output is held back and no failure turns up later. --threads is accepted
// and changes nothing.
#include "platform/deferred_writes.h"

#include "platform/dos_files.h"

namespace regen {

struct WriteWorkers {};

DeferredWrites::DeferredWrites() = default;

DeferredWrites::~DeferredWrites() = default;

int defaultWriteThreads(unsigned) {
    return 0;
}

bool holdOutput(DeferredWrites&, int, std::string_view, std::uint64_t) {
    return false;
}

std::optional<DeferredFailure> dosSettleWrites(DosFiles&) {
    return std::nullopt;
}

}  // namespace regen
