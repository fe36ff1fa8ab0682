// Whole reads and writes.
#include "platform/host_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/host_family.h"
#include "platform/host_process.h"

namespace regen {

// Goes through the descriptor's own position, so a call continues where the last one stopped.
// After a failure the bytes already written stay written, and the caller gets only the errno, not
// their number.
int writeFully(int fd, const void* bytes, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        ssize_t written = ::write(fd, in, count);
        if (written < 0) {
            // A signal came before any byte was taken, so the same pointer and count are tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        in += written;
        // A short write is no failure: of 4096 bytes asked for with 1000 taken, the next round
        // asks for the remaining 3096.
        count -= static_cast<std::size_t>(written);
    }
    return 0;
}

// `pwrite` leaves the descriptor's position alone, so `offset` has to be moved on by hand with
// each piece.
int writeFullyAt(int fd, const void* bytes, std::size_t count, std::uint64_t offset) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        ssize_t written = ::pwrite(fd, in, count, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A return of zero sets no errno, so EIO stands for it; going on would repeat the same
            // call forever.
            return written < 0 ? errno : EIO;
        }
        in += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return 0;
}

long readFully(int fd, void* destination, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t total = 0;
    while (total < count) {
        ssize_t got = ::read(fd, out + total, count - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes read before the failure are in `destination`, but their number is lost to the
            // caller; errno is the one `read` left.
            return -1;
        }
        // Zero is the end of the file: 1000 bytes asked of a file with 300 left return 300.
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long>(total);
}

bool readFullyAt(int fd, void* destination, std::size_t count, std::uint64_t offset) {
    auto* out = static_cast<std::uint8_t*>(destination);
    while (count > 0) {
        ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // The end of the file and an error give the same answer, and `destination` may already
            // be partly filled.
            return false;
        }
        out += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

int openRegularFile(const std::string& hostPath, std::uint64_t& size) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; the type can be checked only after the open.
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat entry {};
    if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        // When `fstat` fails, the zeroed `entry` is no directory and yields EINVAL. The code is
        // set after `close`, which may change errno.
        const int error = S_ISDIR(entry.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    size = static_cast<std::uint64_t>(entry.st_size);
    return fd;
}

void closeHostFile(int fd) {
    ::close(fd);
}

std::tm hostLocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

// "wb" truncates nothing here, as the descriptor is already open.
std::FILE* openHostStream(int fd) {
    return ::fdopen(fd, "wb");
}

unsigned long hostProcessId() {
    return static_cast<unsigned long>(::getpid());
}

void adviseSequentialReads(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int createHostFile(const std::string& hostPath) {
    // O_EXCL makes the check and the creation one step, and refuses a symbolic link at the end of
    // the path even when it dangles.
    return ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int setHostFileSize(int fd, std::uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

bool removeHostFile(const std::string& hostPath) {
    return ::unlink(hostPath.c_str()) == 0;
}

HostEntry hostEntryAt(const std::string& hostPath, bool followLinks, bool withAttributes) {
    HostEntry entry;
    struct stat entryStat {};
    // A dangling link is Missing when followed, but Other when not, since `lstat` finds the link
    // itself.
    if ((followLinks ? ::stat(hostPath.c_str(), &entryStat)
                     : ::lstat(hostPath.c_str(), &entryStat)) != 0) {
        entry.error = errno;
        return entry;
    }
    if (S_ISREG(entryStat.st_mode)) {
        entry.type = HostEntryType::File;
    } else if (S_ISDIR(entryStat.st_mode)) {
        entry.type = HostEntryType::Directory;
    } else if (S_ISBLK(entryStat.st_mode)) {
        entry.type = HostEntryType::Device;
    } else {
        entry.type = HostEntryType::Other;
    }
    entry.size = static_cast<std::uint64_t>(entryStat.st_size);
    entry.modified = entryStat.st_mtime;
    // Looks at the owner's permission bit alone, not at whether this process could write.
    entry.writable = (entryStat.st_mode & S_IWUSR) != 0;
    if (withAttributes) {
        entry.attributes = keptAttributesAt(hostPath);
    }
    return entry;
}

void prepareHostStreams() {}

std::vector<std::string> hostArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace regen
