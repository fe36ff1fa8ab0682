// The diskette image writer: a whole diskette, track by track, onto a formatted diskette of the
// image's type in drive A: or B:.
#pragma once

#include <cstdint>
#include <span>

#include "script/script.h"
#include "stream/stream_layout.h"

namespace regen {

// Where the image goes: the target's drive, and the buffer a track side is assembled in.
struct DisketteTarget {
    int drive = 0;                        // 0 = A:, 1 = B:
    std::span<std::uint8_t> trackBuffer;  // the run's 16 KB I/O buffer
};

// Reads the rest of the diskette image stream and writes it to the target's drive; the target
// keeps its own volume serial. Returns after the last track; ends the run on every failure or
// refusal.
void writeDisketteImage(const DisketteTarget& target, StreamReader& stream, ScriptWindow& script,
                        RunServices& services);

// 1 when the boot sector whose bytes from offset 11 on are `bootFrom11` has the image's
// parameters (all but the reserved sector count), else 0.
[[nodiscard]] int sameDisketteType(const std::uint8_t* bootFrom11, const ImageBpb& image);

}  // namespace regen
