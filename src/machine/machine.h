// The machine the program runs on: what DOS and the BIOS provided, over a host.
#pragma once

#include "host/host.h"
#include "machine/bios_diskette.h"
#include "machine/console.h"
#include "machine/dos_files.h"
#include "machine/memory.h"
#include "machine/text_codec.h"

namespace regen {

struct Machine {
    explicit Machine(Host& machineHost);
    // A machine whose console is another host's streams (a job's output, gathered to be
    // printed in its turn); files, clock and the rest are machineHost's.
    Machine(Host& machineHost, Host& consoleHost);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Host& host;                // the operating system beneath: files, console, clock
    TextCodec codec;           // code page 932 conversion
    Console console;           // standard output and input
    MemoryBudget memory;       // what the program may allocate, the file caches included
    DisketteDrives diskettes;  // drives A: and B: for sector access
    DosFiles files;            // drives and the file services
};

}  // namespace regen
