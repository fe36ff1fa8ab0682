// The machine: its parts wired to each other.
#include "platform/platform.h"

namespace regen {

namespace {

void dropFileCaches(void* files) {
    dropDosCaches(*static_cast<DosFiles*>(files));
}

}  // namespace

Platform::Platform() {
    files.memory = &memory;
    files.diskettes = &diskettes;
    memory.reclaim = &dropFileCaches;
    memory.reclaimContext = &files;
    console.gate = &files.writes;
}

}  // namespace regen
