// Raw readers of the container: the script section of the program file, and the data
// sections of all volumes as one continuous stream.
#pragma once

#include <cstdint>

namespace regen {

struct Run;

// Bytes placed (fewer when the section ends), 0 when it is exhausted, -1 with the failure text
// in the message buffer.
int readScriptSection(Run& run, std::uint8_t* destination, std::uint16_t count);

// Bytes placed (count whenever that many remain, across a volume boundary too; fewer when the
// stream ends inside the request), 0 at the end of the last volume, -1 with the failure text in
// the message buffer.
long readDataSection(Run& run, std::uint8_t* destination, std::uint16_t count);

}  // namespace regen
