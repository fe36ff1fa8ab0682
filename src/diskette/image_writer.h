// The diskette image writer: a whole diskette, track by track.
#pragma once

namespace regen {

struct Run;

// Returns after the last track; ends the run on every failure or refusal.
void writeDisketteImage(Run& run);

}  // namespace regen
