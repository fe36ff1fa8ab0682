// The CRC-32 of a stretch of a volume file, read once in large pieces through the volume's open
// file: on the program's thread, or, where the host's file can be read from other threads and
// the stretch is large, split among a few threads whose sums are joined (crc32Combine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/dos_files.h"

namespace regen {

// The bytes each thread reads at least: a smaller stretch is summed by fewer threads.
constexpr std::uint64_t kSumBytesPerThread = 8 * 1024 * 1024;
// The piece each helper thread reads at a time: enough to keep the reads large, small enough
// that the helpers' buffers stay a small part of the run's memory.
constexpr std::size_t kSumHelperPiece = 128 * 1024;

struct VolumeSumJob {
    DosHandle handle = -1;
    std::uint64_t from = 0;  // the stretch [from, to) of the file
    std::uint64_t to = 0;
    std::uint8_t* piece;  // room for `pieceSize` bytes, for the program's own thread
    std::size_t pieceSize = 0;
    int threads = 1;  // at most this many threads, the program's own included
};

// Continues `crc` over the stretch; false when the file ends before it does or a read fails
// (`crc` is then undefined).
[[nodiscard]] bool sumVolumeBytes(DosFiles& files, const VolumeSumJob& job, std::uint32_t& crc);

}  // namespace regen
