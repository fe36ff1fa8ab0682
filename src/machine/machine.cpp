// The machine: its parts wired to each other.
#include "machine/machine.h"

namespace regen {

namespace {

// Runs when allocateMemory finds the cap exceeded; `files` is the untyped reclaimContext, so that
// must point to a DosFiles.
void dropFileCaches(void* files) {
    dropDosCaches(*static_cast<DosFiles*>(files));
}

}  // namespace

Machine::Machine(Host& machineHost) : Machine(machineHost, machineHost) {}

Machine::Machine(Host& machineHost, Host& consoleHost)
    : host(machineHost), console(consoleHost), diskettes(machineHost), files(machineHost) {
    // The parts point at one another inside this object; a member-wise copy would still point into
    // the original.
    files.memory = &memory;
    files.diskettes = &diskettes;
    diskettes.console = &console;
    memory.reclaim = &dropFileCaches;
    memory.reclaimContext = &files;
    console.gate = &files.writes;
}

}  // namespace regen
