// The Linux side of the host layer: openat2 beneath a directory, FAT attributes through the
// vfat ioctls, user.DOSATTRIB, the read-only switch of block devices, the processors this
// process may use.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "format/dos_time.h"
#include "platform/host_family.h"
#include "platform/host_process.h"

namespace regen {

namespace {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: one call for the whole path; -1 with
// ENOSYS where the kernel (before 5.6) or a sandbox lacks it.
int openBeneath(int directoryFd, const std::string& relative, int flags) {
    // Zeroed first, as the kernel refuses a request with unknown bits set.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 fails with EINVAL when a mode is given without a flag that creates, where `openat`
    // would ignore it.
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    // RESOLVE_BENEATH also refuses absolute paths and any ".." that would lead out of the
    // directory.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    while (true) {
        // The size tells the kernel which form of the structure it is given.
        long fd = ::syscall(SYS_openat2, directoryFd, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EINTR) {
            return static_cast<int>(fd);
        }
    }
}

// One component at a time, each opened with O_NOFOLLOW: the same refusal of links where
// openat2 is missing.
int openComponentByComponent(int directoryFd, const std::string& relative, int flags) {
    // Holds the caller's descriptor at first and later one opened here. For "a/b/c", `a` is opened
    // below `directoryFd`, `b` below `a`, and `c` below `b` with the caller's flags.
    int current = directoryFd;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relative.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = relative.substr(start, last ? std::string::npos : slash - start);
        int fd =
            last ? ::openat(current, name.c_str(), flags | O_NOFOLLOW, 0666)
                 : ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept because `fstatat` and `close` below may change errno before it is reported.
        int saved = errno;
        struct stat entry {};
        // A link where a directory is wanted reads as "not a directory" here: say ELOOP.
        if (fd < 0 && saved == ENOTDIR &&
            ::fstatat(current, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode)) {
            saved = ELOOP;
        }
        // A directory opened here is closed as soon as the next step has succeeded or failed, so
        // one at most is held between rounds. The caller's own descriptor is never closed.
        if (current != directoryFd) {
            ::close(current);
        }
        if (fd < 0) {
            errno = saved;
            return -1;
        }
        if (last) {
            return fd;
        }
        current = fd;
        start = slash + 1;
    }
}

// Asked before the FAT ioctls, so that their request numbers are not sent to another file system.
bool onFat(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC;
}

}  // namespace

int openBelow(int directoryFd, const std::string& relative, int flags, bool walkOnly) {
    // An empty path names the directory itself. It exists already, so the flags that create are
    // dropped; O_CREAT on a directory would fail.
    if (relative.empty()) {
        return ::openat(directoryFd, ".", flags & ~(O_CREAT | O_EXCL));
    }
    if (!walkOnly) {
        int fd = openBeneath(directoryFd, relative, flags);
        // ENOSYS is a kernel without the call and EPERM may be a sandbox that forbids it; both
        // lead to the walk. Any other error, ELOOP among them, is the final answer. An EPERM that
        // came from the file itself is met again on the walk.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return fd;
        }
    }
    return openComponentByComponent(directoryFd, relative, flags);
}

std::optional<std::uint8_t> fatAttributesOf(int fd) {
    // The ioctl works on a 32-bit word, though only its low byte is used here.
    std::uint32_t attributes = 0;
    if (!onFat(fd) || ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(attributes);
}

bool setFatAttributes(int fd, std::uint8_t attributes) {
    std::uint32_t value = attributes;
    return onFat(fd) && ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &value) == 0;
}

std::optional<std::uint8_t> keptAttributesOf(int fd) {
    // A longer value makes the call fail with ERANGE, so it counts as no attribute, as an empty
    // one does.
    char text[32];
    ssize_t length = ::fgetxattr(fd, kDosAttributeXattr, text, sizeof text);
    if (length <= 0) {
        return std::nullopt;
    }
    // The value has no terminating zero; its length comes from the call.
    return parseDosAttributeText(std::string_view(text, static_cast<std::size_t>(length)));
}

bool keepAttributes(int fd, std::uint8_t attributes) {
    std::string text = dosAttributeText(attributes);
    // With flags of 0 the attribute is created or replaced, whichever is needed.
    return ::fsetxattr(fd, kDosAttributeXattr, text.data(), text.size(), 0) == 0;
}

std::optional<std::uint8_t> keptAttributesAt(const std::string& hostPath) {
    char text[32];
    // `getxattr` follows links, unlike `lgetxattr`, so the value is the target's.
    ssize_t length = ::getxattr(hostPath.c_str(), kDosAttributeXattr, text, sizeof text);
    if (length <= 0) {
        return std::nullopt;
    }
    return parseDosAttributeText(std::string_view(text, static_cast<std::size_t>(length)));
}

bool blockDeviceReadOnly(int fd) {
    int readOnly = 0;
    // The ioctl fails on what is not a block device, and the answer is then false.
    return ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
}

unsigned hostProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int count = 0;
    // Counts the processors in this process's affinity mask: one held to 2 of 8 gets 2. If the
    // mask cannot be read, the hardware's count serves, and as that may be 0 the result is raised
    // to 1.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        count = CPU_COUNT(&allowed);
    }
    if (count <= 0) {
        count = static_cast<int>(std::thread::hardware_concurrency());
    }
    return static_cast<unsigned>(std::max(count, 1));
}

bool unnamedFilesLinkable() {
    // Linking by descriptor goes through the entry in /proc/self/fd, so it needs /proc mounted and
    // searchable.
    return ::access("/proc/self/fd", X_OK) == 0;
}

int openScratchFile() {
    const char* variable = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors are how a kernel or file system without O_TMPFILE answers. Others, such
    // as a missing directory or no permission, would meet the named file as well and are returned
    // at once.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = directory + "/regen-scratch-XXXXXX";
    // `mkostemp` writes the chosen name over the X's in `path`, so the unlink below finds the real
    // file. It opens for reading and writing by itself.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(path.c_str());
    }
    return fd;
}

}  // namespace regen
