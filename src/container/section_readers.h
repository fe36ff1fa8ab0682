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

// The next `count` bytes of the data stream where the current volume's read-ahead piece holds
// them, moving past them as readDataSection would; nothing when they lie elsewhere (across a
// volume boundary, or where the piece cannot be read), and the caller reads them instead. The
// bytes stay valid until the next read of the data section.
const std::uint8_t* peekDataSection(Run& run, std::uint16_t count);

}  // namespace regen
