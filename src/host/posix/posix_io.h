// Whole transfers on POSIX descriptors, retried on interruption: the one place where the POSIX
// host loops over partial reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace regen {

// Up to `count` bytes; fewer only at the end of the file.
HostResult<std::size_t> posixRead(int fd, void* destination, std::size_t count);
HostResult<std::size_t> posixReadAt(int fd, void* destination, std::size_t count,
                                    std::uint64_t offset);

// All `count` bytes (EIO for a write that makes no progress).
HostResult<> posixWrite(int fd, const void* source, std::size_t count);
HostResult<> posixWriteAt(int fd, const void* source, std::size_t count, std::uint64_t offset);

}  // namespace regen
