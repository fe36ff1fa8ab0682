// The diskette image writer: a whole diskette, track by track, onto a formatted diskette of the
// image's type in drive A: or B:.
#pragma once

#include <cstdint>

#include "stream/stream_layout.h"

namespace regen {

struct Run;

// Reads the rest of the diskette image stream and writes it to the target's drive; the target
// keeps its own volume serial. Returns after the last track; ends the run on every failure or
// refusal.
void writeDisketteImage(Run& run);

// 1 when the boot sector whose bytes from offset 11 on are `bootFrom11` has the image's
// parameters (all but the reserved sector count), else 0.
int sameDisketteType(const std::uint8_t* bootFrom11, const ImageBpb& image);

// Whether a diskette of these parameters can be written track by track: a known sector size,
// no zero count, a track side that fits the track buffer, and at most 255 cylinders, heads and
// sectors per track.
bool writableDisketteGeometry(const ImageBpb& image);

}  // namespace regen
