// Whole reads and writes.
#include "host/posix/posix_io.h"

#include <unistd.h>

#include <cerrno>

namespace regen {

// Turns the kernel's partial transfers into whole ones: each function loops until the count is
// met, calling again after a signal and moving past the bytes already transferred. Reads also stop
// at the end of the file and return the shorter total, while writes either finish or fail. The two
// that take an offset leave the descriptor's own position alone; the other two advance it.
HostResult<std::size_t> posixRead(int fd, void* destination, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got = ::read(fd, out + total, count - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return hostFailed(errno);
        }
        // Zero can only mean the end of the file, since the loop condition keeps the requested
        // length above zero.
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

HostResult<std::size_t> posixReadAt(int fd, void* destination, std::size_t count,
                                    std::uint64_t offset) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        // With offset 100 and 30 bytes already in, the next call reads from 130.
        const ssize_t got =
            ::pread(fd, out + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return hostFailed(errno);
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

HostResult<> posixWrite(int fd, const void* source, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(source);
    while (count > 0) {
        const ssize_t written = ::write(fd, in, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero return sets no errno, so EIO is reported for it; calling again could loop
        // forever.
        if (written <= 0) {
            return hostFailed(written < 0 ? errno : EIO);
        }
        in += written;
        count -= static_cast<std::size_t>(written);
    }
    return kDone;
}

HostResult<> posixWriteAt(int fd, const void* source, std::size_t count, std::uint64_t offset) {
    const auto* in = static_cast<const std::uint8_t*>(source);
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, in, count, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return hostFailed(written < 0 ? errno : EIO);
        }
        in += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return kDone;
}

}  // namespace regen
