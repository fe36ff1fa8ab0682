// Raw readers of the container: the script section of the program file, and the data
// sections of all volumes as one continuous stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/volume_set.h"

namespace regen {

// Bytes placed (fewer when the section ends), 0 when it is exhausted, or the failure (the
// volume cannot be opened or positioned).
[[nodiscard]] Checked<std::size_t> readScriptSection(ScriptSectionPlace& script,
                                                     RunServices& services,
                                                     std::uint8_t* destination,
                                                     std::uint16_t count);

// Bytes placed (count whenever that many remain, across a volume boundary too; fewer when the
// stream ends inside the request), 0 at the end of the last volume, or the failure.
[[nodiscard]] Checked<std::size_t> readDataSection(VolumeSet& set, RunServices& services,
                                                   std::uint8_t* destination, std::uint16_t count);

// The next `count` bytes of the data stream where the current volume's read-ahead piece holds
// them, moving past them as readDataSection would; nothing when they lie elsewhere (across a
// volume boundary, or where the piece cannot be read), and the caller reads them instead. The
// bytes stay valid until the next read of the data section.
[[nodiscard]] const std::uint8_t* peekDataSection(VolumeSet& set, RunServices& services,
                                                  std::uint16_t count);

}  // namespace regen
