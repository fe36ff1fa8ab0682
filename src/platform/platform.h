// The machine the program runs on: what DOS and the BIOS provided, over the host.
#pragma once

#include "platform/bios_diskette.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "platform/memory.h"
#include "platform/text_codec.h"

namespace regen {

struct Platform {
    Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    TextCodec codec;           // code page 932 conversion
    Console console;           // standard output and input
    DosFiles files;            // drives and the file services
    MemoryBudget memory;       // what the program may allocate, the file caches included
    DisketteDrives diskettes;  // drives A: and B: for sector access
};

}  // namespace regen
