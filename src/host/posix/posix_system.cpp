// The system host on Linux, and the files by path that the package builder uses.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __EMSCRIPTEN__
#include "host/posix/posix_node.h"
#else
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <thread>

#include "format/dos_time.h"
#include "host/posix/posix_host.h"
#include "host/posix/posix_io.h"
#include "host/system.h"
#include "host/system_files.h"

namespace regen {

// Puts POSIX calls behind the host-neutral functions for a program's start and for files by path
// or descriptor. Whole transfers go through the posix_io loops, whose HostResult failures become
// errno or a returned code here, so callers need not know that type. Descriptors are handed out
// raw, and the caller closes them. Where emscripten is the target, stat goes through node and kept
// attributes are absent.
std::unique_ptr<Host> makeSystemHost(const SystemStreams& streams) {
    return std::make_unique<PosixHost>(streams);
}

std::vector<std::string> hostArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void prepareHostStreams() {}

unsigned long hostProcessId() {
    return static_cast<unsigned long>(::getpid());
}

unsigned hostProcessorCount() {
#ifdef __EMSCRIPTEN__
    return 1;  // a build without threads
#else
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int count = 0;
    // Counts only the processors this process is allowed: 2 when it is pinned to two of eight. If
    // the call fails, hardware_concurrency is asked; that may answer 0, hence the minimum of 1
    // below.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        count = CPU_COUNT(&allowed);
    }
    if (count <= 0) {
        count = static_cast<int>(std::thread::hardware_concurrency());
    }
    return static_cast<unsigned>(std::max(count, 1));
#endif
}

int writeFully(int fd, const void* bytes, std::size_t count) {
    auto written = posixWrite(fd, bytes, count);
    return written ? 0 : written.error().code;
}

long readFully(int fd, void* destination, std::size_t count) {
    auto read = posixRead(fd, destination, count);
    if (!read) {
        errno = read.error().code;
        return -1;
    }
    return static_cast<long>(*read);
}

bool readFullyAt(int fd, void* destination, std::size_t count, std::uint64_t offset) {
    auto read = posixReadAt(fd, destination, count, offset);
    if (!read) {
        errno = read.error().code;
        return false;
    }
    // A short read, such as 300 of 512 bytes before the end of the file, is also false, but no
    // error code is stored for it.
    return *read == count;
}

int openRegularFile(const std::string& hostPath, std::uint64_t& size) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait; O_NOCTTY keeps a terminal
    // from becoming the controlling one. The flag is cleared again once the file proves regular.
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat entry {};
    // The type is checked on the open descriptor, so the file examined is the one that will be
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        const int error = S_ISDIR(entry.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // Set after the close, which could overwrite errno.
        errno = error;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = static_cast<std::uint64_t>(entry.st_size);
    return fd;
}

void adviseSequentialReads(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int openScratchDescriptor() {
    PosixHost host;
    auto file = host.openScratchFile();
    if (!file) {
        errno = file.error().code;
        return -1;
    }
    // The host object ends with this call; the descriptor passes to the caller.
    return file->id;
}

void closeHostFile(int fd) {
    ::close(fd);
}

std::FILE* openHostStream(int fd) {
    // When fdopen fails, the descriptor stays open and still belongs to the caller.
    return ::fdopen(fd, "wb");
}

int createHostFile(const std::string& hostPath) {
    // O_EXCL makes the check and the creation one step, so an existing file is never truncated;
    // the umask reduces 0666.
    return ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool removeHostFile(const std::string& hostPath) {
    return ::unlink(hostPath.c_str()) == 0;
}

namespace {

std::optional<std::uint8_t> keptAttributesAt(const std::string& hostPath) {
#ifdef __EMSCRIPTEN__
    (void)hostPath;  // node has no extended attributes
    return std::nullopt;
#else
    char text[32];
    ssize_t length = ::getxattr(hostPath.c_str(), kDosAttributeXattr, text, sizeof text);
    // A missing attribute, a failed call, an empty value and one longer than the buffer (ERANGE)
    // all count as nothing kept.
    if (length <= 0) {
        return std::nullopt;
    }
    return parseDosAttributeText(std::string_view(text, static_cast<std::size_t>(length)));
#endif
}

int statPath(const std::string& hostPath, bool followLinks, struct stat& entry) {
#ifdef __EMSCRIPTEN__
    return nodeStatAt(AT_FDCWD, hostPath.c_str(), followLinks, entry);
#else
    return followLinks ? ::stat(hostPath.c_str(), &entry) : ::lstat(hostPath.c_str(), &entry);
#endif
}

}  // namespace

SystemEntry systemEntryAt(const std::string& hostPath, bool followLinks, bool withAttributes) {
    SystemEntry entry;
    struct stat entryStat {};
    if (statPath(hostPath, followLinks, entryStat) != 0) {
        // The type keeps its default, Missing.
        entry.error = errno;
        return entry;
    }
    if (S_ISREG(entryStat.st_mode)) {
        entry.type = SystemEntryType::File;
    } else if (S_ISDIR(entryStat.st_mode)) {
        entry.type = SystemEntryType::Directory;
    } else if (S_ISBLK(entryStat.st_mode)) {
        entry.type = SystemEntryType::Device;
    } else {
        entry.type = SystemEntryType::Other;
    }
    entry.size = static_cast<std::uint64_t>(entryStat.st_size);
    entry.modified = entryStat.st_mtime;
    // This is the owner's permission bit, not a test of whether this process may write.
    entry.writable = (entryStat.st_mode & S_IWUSR) != 0;
    if (withAttributes) {
        entry.attributes = keptAttributesAt(hostPath);
    }
    return entry;
}

std::tm hostLocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

}  // namespace regen
