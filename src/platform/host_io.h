// Whole reads and writes on host file descriptors, retried on interruption: the one place where
// the platform layer loops over partial transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace regen {

// Writes all `count` bytes: 0, or the errno of the failure.
[[nodiscard]] int writeFully(int fd, const void* bytes, std::size_t count);

// Writes all `count` bytes at `offset`: 0, or the errno of the failure (EIO for a write that
// makes no progress).
[[nodiscard]] int writeFullyAt(int fd, const void* bytes, std::size_t count, std::uint64_t offset);

// Reads up to `count` bytes, fewer only at the end of the file: the number read, or -1.
[[nodiscard]] long readFully(int fd, void* destination, std::size_t count);

// Reads exactly `count` bytes at `offset`; false when the file ends first or a read fails.
[[nodiscard]] bool readFullyAt(int fd, void* destination, std::size_t count, std::uint64_t offset);

// A regular file opened for reading, and its size; a FIFO, device or directory is refused
// without waiting on it. -1 with errno (EISDIR for a directory, EINVAL for another kind).
[[nodiscard]] int openRegularFile(const std::string& hostPath, std::uint64_t& size);

inline bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace regen
