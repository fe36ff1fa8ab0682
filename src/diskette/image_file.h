// A diskette image regenerated into a file of the host rather than onto a drive: for a look
// into the files it holds, sector by sector as the stream brings them.
#pragma once

#include <cstdint>
#include <span>

#include "format/boot_sector.h"
#include "host/host.h"
#include "stream/stream_layout.h"

namespace regen {

struct RegeneratedImage {
    ImageBpb bpb;
    std::uint32_t cylinders = 0;
    int writeError = 0;  // the host's error of the first write to the file that failed
};

// Reads the rest of a diskette-image stream as a run does, every sector checked and in order,
// and writes the image into `file` when it is open. A stream that breaks the format ends the
// run through abortRun, as it would a run; `sectorBuffer` holds one sector at least.
RegeneratedImage regenerateImageFile(StreamReader& stream, RunServices& services,
                                     std::span<std::uint8_t> sectorBuffer, HostFile file);

}  // namespace regen
