// The Linux host: every operation a system call or two on descriptors. The WebAssembly build
// compiles it over node's file system: there FAT ioctls, extended attributes, unnamed files,
// hard links, block devices and signals are absent, and the calls emscripten gets wrong go
// through node (posix_node.h).
#include "host/posix/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __EMSCRIPTEN__
#include "host/posix/posix_node.h"
#else
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "host/posix/posix_io.h"
#include "host/system.h"

namespace regen {

namespace {

// Shared by every directory open here: O_DIRECTORY makes the open fail on anything that is not a
// directory, and O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// With AT_FDCWD the *at calls resolve a relative path from the process's working directory. An
// absolute path ignores the descriptor whichever one is given.
int descriptorOf(HostDirectory directory) {
    return directory == kWorkingDirectory ? AT_FDCWD : directory.id;
}

// A path for the *at calls: the directory itself where none is given.
std::string pathText(std::string_view path) {
    // The *at calls refuse an empty path with ENOENT, so "." stands in for it and names the
    // directory behind the descriptor.
    return path.empty() ? std::string(".") : std::string(path);
}

// Shared by status and fileStatus, so that a path and an open file are described alike. It sees
// only what stat returned; fileStatus corrects the size and writability of block devices
// afterwards, as that needs an open descriptor.
HostStatus statusOfStat(const struct stat& entry) {
    HostStatus status;
    switch (entry.st_mode & S_IFMT) {
        case S_IFREG:
            status.type = HostEntryType::File;
            break;
        case S_IFDIR:
            status.type = HostEntryType::Directory;
            break;
        case S_IFLNK:
            status.type = HostEntryType::Link;
            break;
        case S_IFBLK:
            status.type = HostEntryType::Device;
            break;
        case S_IFCHR:
            status.type = HostEntryType::Character;
            break;
        case S_IFIFO:
            status.type = HostEntryType::Fifo;
            break;
        // Sockets land here together with any mode the cases above do not name.
        default:
            status.type = HostEntryType::Socket;
            break;
    }
    // st_size says nothing useful for a block device, so it is reported as 0 until fileStatus
    // measures the device.
    status.size = S_ISBLK(entry.st_mode) ? 0 : static_cast<std::uint64_t>(entry.st_size);
    status.modified =
        HostTime{entry.st_mtim.tv_sec, static_cast<std::uint32_t>(entry.st_mtim.tv_nsec)};
    // Device and inode number together identify a file: two names with the same pair are hard
    // links to one file.
    status.volume = entry.st_dev;
    status.file = entry.st_ino;
    status.special = S_ISBLK(entry.st_mode) ? entry.st_rdev : 0;
    status.links = static_cast<std::uint32_t>(entry.st_nlink);
    // Only the owner's write bit counts, the same bit keepAttributes clears for read-only. It does
    // not tell whether this process may write.
    status.writable = (entry.st_mode & S_IWUSR) != 0;
    return status;
}

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: one call for the whole path; -1 with
// ENOSYS where the kernel (before 5.6) or a sandbox lacks it.
int openBeneath(int directoryFd, const std::string& relative, int flags) {
#ifdef __EMSCRIPTEN__
    (void)directoryFd, (void)relative, (void)flags;
    errno = ENOSYS;
    return -1;
#else
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 is stricter than openat: a mode without O_CREAT is refused with EINVAL, so it must
    // be 0 for plain opens.
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // A signal that interrupts the call is no answer about the path, so the call is repeated. Any
    // other failure goes back with errno set, and openBelow decides by it whether to walk instead.
    while (true) {
        long fd = ::syscall(SYS_openat2, directoryFd, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EINTR) {
            return static_cast<int>(fd);
        }
    }
#endif
}

// fstatat and fstat, which under emscripten go through node.
int statAt(int directoryFd, const char* path, struct stat& entry, int flags) {
#ifdef __EMSCRIPTEN__
    // The node call takes "follow the link" as a bool, the reverse of AT_SYMLINK_NOFOLLOW, hence
    // the comparison with 0.
    return nodeStatAt(directoryFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, entry);
#else
    return ::fstatat(directoryFd, path, &entry, flags);
#endif
}

int statOpen(int fd, struct stat& entry) {
#ifdef __EMSCRIPTEN__
    return nodeFileStat(fd, entry);
#else
    return ::fstat(fd, &entry);
#endif
}

// One component at a time, each opened with O_NOFOLLOW: the same refusal of links where
// openat2 is missing.
int openComponentByComponent(int directoryFd, const std::string& relative, int flags) {
    // For "A/B/F" this opens A from directoryFd, B from A and F from B, closing A and B as soon as
    // the next one has been tried. Only F gets the caller's flags; the ones before it are opened
    // as directories. The path must hold no empty component: "A//B" or a trailing slash gives an
    // empty name, which openat refuses.
    int current = directoryFd;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relative.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = relative.substr(start, last ? std::string::npos : slash - start);
        int fd = last ? ::openat(current, name.c_str(), flags | O_NOFOLLOW, 0666)
                      : ::openat(current, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
        // Kept at once, because the statAt and close below may overwrite errno before it is
        // reported.
        int saved = errno;
        struct stat entry {};
        // A link where a directory is wanted reads as "not a directory" here: say ELOOP.
        if (fd < 0 && saved == ENOTDIR &&
            statAt(current, name.c_str(), entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode)) {
            saved = ELOOP;
        }
        // Only descriptors opened in this loop are closed; directoryFd belongs to the caller.
        // Closing comes before the error check so that a failure halfway leaks nothing.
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

// Opens a path below a directory without following links, preferring the single openat2 call. With
// walkOnly set that call is not tried and the component walk does all the work.
int openBelow(int directoryFd, const std::string& relative, int flags, bool walkOnly) {
    if (relative.empty()) {
        // An empty path means the directory itself. It exists already, so the creating flags are
        // dropped: O_CREAT on a directory would fail.
        return ::openat(directoryFd, ".", flags & ~(O_CREAT | O_EXCL));
    }
    if (!walkOnly) {
        int fd = openBeneath(directoryFd, relative, flags);
        // ENOSYS and EPERM are how a kernel or sandbox without openat2 answers, so only they lead
        // to the walk. Other errors, such as ENOENT or ELOOP, are about the path and final.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return fd;
        }
    }
    return openComponentByComponent(directoryFd, relative, flags);
}

// A failing fstatfs counts as "not FAT", so callers then use the extended attribute.
bool onFat(int fd) {
#ifdef __EMSCRIPTEN__
    (void)fd;
    return false;
#else
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC;
#endif
}

std::optional<std::uint8_t> keptAttributesOf(int fd) {
#ifdef __EMSCRIPTEN__
    (void)fd;
    return std::nullopt;
#else
    // A value longer than the buffer makes fgetxattr fail with ERANGE. That, a missing attribute
    // and an empty one all read as "nothing kept"; no error is passed on.
    char text[32];
    ssize_t length = ::fgetxattr(fd, kDosAttributeXattr, text, sizeof text);
    if (length <= 0) {
        return std::nullopt;
    }
    return parseDosAttributeText(std::string_view(text, static_cast<std::size_t>(length)));
#endif
}

// Opens a file that must be regular, never waiting on a FIFO or device standing there.
HostResult<HostFile> openRegular(int directoryFd, const std::string& path, int flags) {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for its other end, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The type is checked only after
    // opening, on the descriptor, so the file checked is the file used.
    int fd = ::openat(directoryFd, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return hostFailed(errno);
    }
    // Zeroed so that the mode is 0 when the stat fails: the error then comes out as EINVAL, not as
    // a type read from uninitialised memory.
    struct stat entry {};
    if (statOpen(fd, entry) != 0 || !S_ISREG(entry.st_mode)) {
        const int error = S_ISDIR(entry.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return hostFailed(error);
    }
    // Reads wait for their bytes again, as from any regular file.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return HostFile{fd};
}

// POSIX has a single tree, so every place is on the one drive that drives() lists. The index and
// root here must agree with that list.
HostPlace placeOfComponents(std::vector<std::string> components) {
    HostPlace place;
    place.drive = 2;  // C:
    place.root = "/";
    place.components = std::move(components);
    return place;
}

// The one piece of state a signal handler may touch: it can only be a global.
volatile std::sig_atomic_t interruptArrived = 0;

#ifndef __EMSCRIPTEN__
// Runs in signal context, where very little may be called, so it only sets the flag.
// interruptRequested polls it from ordinary code.
void noteInterrupt(int) {
    interruptArrived = 1;
}
#endif

}  // namespace

// Finds out once what the later calls rely on: creationMode_, the permissions a new file gets, for
// keepAttributes, and unnamedFiles_ for traits.
PosixHost::PosixHost(SystemStreams streams) : streams_(streams) {
#ifdef __EMSCRIPTEN__
    creationMode_ = 0666 & ~nodeUmask();
    unnamedFiles_ = false;
#else
    // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, so no other thread should create files between the two calls. With a
    // mask of 022, creationMode_ is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    creationMode_ = 0666 & ~mask;
    // An unnamed file may have to get its name through /proc/self/fd, as linkFile does when
    // linking by descriptor is refused. Without that directory unnamed files are not offered at
    // all.
    unnamedFiles_ = ::access("/proc/self/fd", X_OK) == 0;
#endif
}

HostTraits PosixHost::traits() const {
    HostTraits traits;
    traits.separator = '/';
    traits.unnamedFiles = unnamedFiles_;
#ifdef __EMSCRIPTEN__
    traits.backgroundWrites = false;  // a build without threads
    traits.threads = false;
#endif
    return traits;
}

std::vector<HostDrive> PosixHost::drives() {
    return {HostDrive{2, "/"}};
}

HostResult<HostPlace> PosixHost::workingDirectory() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return hostFailed(errno);
    }
    return placeOfComponents(splitHostPath(cwd));
}

// With resolveLinks the kernel's view counts: realpath needs every component to exist and fails
// otherwise. Without it the path is worked out as text alone, so it may name something that does
// not exist yet, and links stay as written.
HostResult<HostPlace> PosixHost::placeOf(std::string_view hostPath, bool resolveLinks) {
    if (resolveLinks) {
        char real[PATH_MAX];
        if (::realpath(std::string(hostPath).c_str(), real) == nullptr) {
            return hostFailed(errno);
        }
        return placeOfComponents(splitHostPath(real));
    }
    std::vector<std::string> components;
    // A relative path starts from the components of the working directory. From "/home/u",
    // "../x/./y" drops u, adds x, skips "." and adds y, giving home, x, y.
    if (hostPath.empty() || hostPath[0] != '/') {
        auto working = workingDirectory();
        if (!working) {
            return failed(working.error());
        }
        components = std::move(working->components);
    }
    for (auto& component : splitHostPath(hostPath)) {
        if (component == "..") {
            // ".." at the root stays at the root, as POSIX has it.
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (component != ".") {
            components.push_back(std::move(component));
        }
    }
    return placeOfComponents(std::move(components));
}

HostResult<HostDirectory> PosixHost::openDirectory(HostDirectory at, std::string_view path,
                                                   HostWalk walk) {
    // Only HostWalk::NoLinks refuses links anywhere in the path; the other way lets openat follow
    // them. openBelow handles an empty path itself, so pathText is needed only for the second.
    const int fd = walk == HostWalk::NoLinks
                       ? openBelow(descriptorOf(at), std::string(path), kDirectoryFlags, walkOnly)
                       : ::openat(descriptorOf(at), pathText(path).c_str(), kDirectoryFlags);
    if (fd < 0) {
        return hostFailed(errno);
    }
    return HostDirectory{fd};
}

void PosixHost::closeDirectory(HostDirectory directory) {
    // A negative id is no open descriptor, so there is nothing to close.
    if (directory.id >= 0) {
        ::close(directory.id);
    }
}

HostResult<HostStatus> PosixHost::status(HostDirectory at, std::string_view path, bool followLast) {
    struct stat entry {};
    if (statAt(descriptorOf(at), pathText(path).c_str(), entry,
               followLast ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return hostFailed(errno);
    }
    return statusOfStat(entry);
}

HostResult<std::vector<std::string>> PosixHost::listDirectory(HostDirectory at,
                                                              std::string_view path) {
#ifdef __EMSCRIPTEN__
    std::vector<std::string> listed;
    if (nodeListDirectory(descriptorOf(at), pathText(path).c_str(), listed) != 0) {
        return hostFailed(errno);
    }
    return listed;
#endif
    int fd = ::openat(descriptorOf(at), pathText(path).c_str(), kDirectoryFlags);
    if (fd < 0) {
        return hostFailed(errno);
    }
    // On success the stream owns fd and closedir closes it; only when fdopendir fails must it be
    // closed here, with errno saved first. The names come in the file system's order, unsorted.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return hostFailed(error);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

HostResult<> PosixHost::makeDirectory(HostDirectory at, std::string_view path) {
    // The process's umask is taken off 0777. The path goes in without pathText, here and in the
    // removals and rename, so an empty one fails with ENOENT rather than meaning the directory
    // itself.
    if (::mkdirat(descriptorOf(at), std::string(path).c_str(), 0777) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

HostResult<> PosixHost::removeDirectory(HostDirectory at, std::string_view path) {
    // AT_REMOVEDIR turns unlinkat into rmdir, which refuses a directory that still has entries.
    if (::unlinkat(descriptorOf(at), std::string(path).c_str(), AT_REMOVEDIR) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

HostResult<> PosixHost::removeFile(HostDirectory at, std::string_view path) {
    // Without AT_REMOVEDIR directories are refused, and a symbolic link is itself removed, not its
    // target.
    if (::unlinkat(descriptorOf(at), std::string(path).c_str(), 0) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

HostResult<> PosixHost::rename(HostDirectory from, std::string_view fromPath, HostDirectory to,
                               std::string_view toPath) {
    // An existing file at the target is replaced in one step. Between two file systems the call
    // fails with EXDEV, and nothing is copied here instead.
    if (::renameat(descriptorOf(from), std::string(fromPath).c_str(), descriptorOf(to),
                   std::string(toPath).c_str()) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

AttributeKeeping PosixHost::attributeKeeping(HostDirectory directory) {
    // The answer is meant to be handed back to keepAttributes for files in this directory, which
    // then knows whether to try the FAT ioctl first.
    return onFat(descriptorOf(directory)) ? AttributeKeeping::FileSystem
                                          : AttributeKeeping::ExtendedAttribute;
}

// Read and Append go through openRegular and accept nothing but regular files. The other cases
// leave fd and errno for the shared check at the end, so a case that fails must have errno set.
HostResult<HostFile> PosixHost::openFile(HostDirectory at, std::string_view path, HostOpen how) {
    const int directoryFd = descriptorOf(at);
    const std::string name = pathText(path);
    int fd = -1;
    switch (how) {
        case HostOpen::Read:
            return openRegular(directoryFd, name, O_RDONLY);
        case HostOpen::Append:
            // O_APPEND puts each write at the current end of the file, even if another process has
            // made it longer. O_NOFOLLOW refuses a link as the last component.
            return openRegular(directoryFd, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
        case HostOpen::CreateNew:
            // O_EXCL makes the open fail with EEXIST if anything has the name, even a dangling
            // link, so an existing file is never opened or truncated.
            fd = ::openat(directoryFd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            break;
        case HostOpen::Unnamed:
#ifdef __EMSCRIPTEN__
            errno = ENOTSUP;
#else
            fd = ::openat(directoryFd, name.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            // These are the ways a kernel or file system without O_TMPFILE answers. They are
            // folded into ENOTSUP so that the caller has one error to test for before it takes a
            // named file instead.
            if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
                errno = ENOTSUP;
            }
#endif
            break;
        case HostOpen::Image:
            fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC);
            break;
        case HostOpen::ImageWrite: {
            // A device in use (a mounted file system) is not written to.
            struct stat entry {};
            const bool device =
                statAt(directoryFd, name.c_str(), entry, 0) == 0 && S_ISBLK(entry.st_mode);
            // On a block device O_EXCL without O_CREAT makes Linux refuse with EBUSY while the
            // device is in use. For a regular image O_EXCL without O_CREAT has no defined meaning,
            // so it is left out.
            fd = ::openat(directoryFd, name.c_str(), O_RDWR | O_CLOEXEC | (device ? O_EXCL : 0));
            break;
        }
        case HostOpen::Look:
            // Opens whatever stands there without waiting on a FIFO or taking a terminal. Unlike
            // openRegular it neither checks the type nor clears O_NONBLOCK.
            fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            break;
    }
    if (fd < 0) {
        return hostFailed(errno);
    }
    return HostFile{fd};
}

void PosixHost::closeFile(HostFile file) {
    if (file.id >= 0) {
        ::close(file.id);
    }
}

HostResult<HostStatus> PosixHost::fileStatus(HostFile file) {
    struct stat entry {};
    if (statOpen(file.id, entry) != 0) {
        return hostFailed(errno);
    }
    HostStatus status = statusOfStat(entry);
#ifndef __EMSCRIPTEN__
    if (status.type == HostEntryType::Device) {
        // The end position is the only size a block device gives here; a failing seek leaves 0.
        // The seek moves the descriptor's own position to the end, so a sequential read afterwards
        // needs a seek first.
        const off_t end = ::lseek(file.id, 0, SEEK_END);
        status.size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        int readOnly = 0;
        // The device's read-only switch decides, not the permission bits of its node. If the ioctl
        // fails, the device counts as writable.
        status.writable = !(::ioctl(file.id, BLKROGET, &readOnly) == 0 && readOnly != 0);
    }
#endif
    return status;
}

HostResult<std::size_t> PosixHost::read(HostFile file, void* destination, std::size_t count) {
    return posixRead(file.id, destination, count);
}

HostResult<std::size_t> PosixHost::readAt(HostFile file, void* destination, std::size_t count,
                                          std::uint64_t offset) {
    return posixReadAt(file.id, destination, count, offset);
}

HostResult<> PosixHost::write(HostFile file, const void* source, std::size_t count) {
    return posixWrite(file.id, source, count);
}

HostResult<> PosixHost::writeAt(HostFile file, const void* source, std::size_t count,
                                std::uint64_t offset) {
    return posixWriteAt(file.id, source, count, offset);
}

HostResult<> PosixHost::seek(HostFile file, std::uint64_t position) {
    if (::lseek(file.id, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position)) {
        return hostFailed(errno == 0 ? EINVAL : errno);
    }
    return kDone;
}

HostResult<> PosixHost::setSize(HostFile file, std::uint64_t size) {
    // A larger size extends the file with zeros and a smaller one cuts it. The file position does
    // not move.
    if (::ftruncate(file.id, static_cast<off_t>(size)) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

HostResult<> PosixHost::reserveSpace(HostFile file, std::uint64_t size) {
#ifdef __EMSCRIPTEN__
    (void)file;
    (void)size;
    return hostFailed(EOPNOTSUPP);
#else
    // fallocate, not posix_fallocate: where the file system cannot allocate ahead, the C
    // library's fallback writes every block, which is no reservation. tmpfs can, but only by
    // clearing every page the writes then fill (600 us for 1.44 MB here, four times the write
    // itself): the writes are left as they come there.
    struct statfs place {};
    if (::fstatfs(file.id, &place) == 0 && place.f_type == TMPFS_MAGIC) {
        return hostFailed(EOPNOTSUPP);
    }
    // Mode 0 also extends the file to `size` when it is shorter, and a size of 0 is refused with
    // EINVAL.
    if (::fallocate(file.id, 0, 0, static_cast<off_t>(size)) != 0) {
        return hostFailed(errno);
    }
    return kDone;
#endif
}

HostResult<> PosixHost::sync(HostFile file) {
    // fdatasync flushes the data and what is needed to read it back, such as the size, but need
    // not flush the times.
    if (::fdatasync(file.id) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

HostResult<> PosixHost::setModified(HostFile file, std::time_t when) {
#ifdef __EMSCRIPTEN__
    if (nodeSetFileTime(file.id, when) != 0) {
        return hostFailed(errno);
    }
#else
    // The first entry is the access time, so both times are set to `when`, with no fraction of a
    // second.
    timespec times[2] = {{when, 0}, {when, 0}};
    if (::futimens(file.id, times) != 0) {
        return hostFailed(errno);
    }
#endif
    return kDone;
}

HostResult<> PosixHost::keepAttributes(HostFile file, std::uint8_t attributes,
                                       AttributeKeeping keeping) {
#ifdef __EMSCRIPTEN__
    (void)keeping;
#else
    // The FAT ioctl reads 32 bits through the pointer, so the byte is widened first. If the ioctl
    // fails, the extended attribute and the permissions take over.
    std::uint32_t value = attributes;
    if (keeping == AttributeKeeping::FileSystem &&
        ::ioctl(file.id, FAT_IOCTL_SET_ATTRIBUTES, &value) == 0) {
        return kDone;
    }
    // Written while the file is still writable; a file system without extended attributes
    // keeps only the read-only bit, as its permission.
    const std::string text = dosAttributeText(attributes);
    (void)::fsetxattr(file.id, kDosAttributeXattr, text.data(), text.size(), 0);
#endif
    // Expects a file just created with creationMode_. With 0644, read-only gives 0444 and needs
    // fchmod, while a writable file gives 0644 again and saves the call. The owner's bit is added
    // for the case where the umask took it away.
    const mode_t wanted = (attributes & kAttributeReadOnly) != 0
                              ? creationMode_ & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)
                              : creationMode_ | S_IWUSR;
    if (wanted != creationMode_ && ::fchmod(file.id, wanted) != 0) {
        return hostFailed(errno);
    }
    return kDone;
}

std::optional<std::uint8_t> PosixHost::attributesOf(HostFile file) {
#ifndef __EMSCRIPTEN__
    std::uint32_t attributes = 0;
    // On FAT the file system's own attributes win; elsewhere, or if the ioctl fails, the extended
    // attribute is asked. Nothing comes back when neither has them.
    if (onFat(file.id) && ::ioctl(file.id, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0) {
        return static_cast<std::uint8_t>(attributes);
    }
#endif
    return keptAttributesOf(file.id);
}

HostResult<> PosixHost::linkFile(HostFile file, HostDirectory at, std::string_view name) {
#ifdef __EMSCRIPTEN__
    (void)file, (void)at, (void)name;
    return hostFailed(ENOTSUP);
#else
    const std::string linkName(name);
    // By the descriptor itself where the kernel lets this process (Linux 6.10 on for a file it
    // opened; before, with CAP_DAC_READ_SEARCH): a tenth cheaper than the walk through
    // /proc/self/fd on tmpfs (bench/file_write_ways.sh). Refused, it says ENOENT or EPERM, and
    // the walk is taken from then on.
    if (linkByDescriptor_) {
        if (::linkat(file.id, "", descriptorOf(at), linkName.c_str(), AT_EMPTY_PATH) == 0) {
            return kDone;
        }
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
            return hostFailed(errno);
        }
    }
    // The entry in /proc is a link to the open file, so AT_SYMLINK_FOLLOW is needed to link the
    // file rather than the entry.
    const std::string self = "/proc/self/fd/" + std::to_string(file.id);
    if (::linkat(AT_FDCWD, self.c_str(), descriptorOf(at), linkName.c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
        return hostFailed(errno);
    }
    // Switched off only once the walk has succeeded where the descriptor was refused. ENOENT can
    // also mean that the target directory is gone; then the walk fails too, and the cheaper way
    // stays on for the next file.
    linkByDescriptor_ = false;
    return kDone;
#endif
}

void PosixHost::adviseSequential(HostFile file) {
    (void)::posix_fadvise(file.id, 0, 0, POSIX_FADV_SEQUENTIAL);
}

HostResult<std::string> PosixHost::temporaryDirectory() {
    const char* variable = std::getenv("TMPDIR");
    return std::string(variable != nullptr && *variable != '\0' ? variable : "/tmp");
}

HostResult<HostFile> PosixHost::openScratchFile() {
    const std::string directory = *temporaryDirectory();
#ifdef __EMSCRIPTEN__
    int fd = -1;
    // There is no O_TMPFILE to try here, so errno is set to what leads into the named fallback
    // below.
    errno = EOPNOTSUPP;
#else
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string path = directory + "/regen-scratch-XXXXXX";
        // mkostemp writes the chosen name over the X's, so it needs the string's own buffer, and
        // the unlink must use that same string. The open file lives on without a name until its
        // descriptor is closed.
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(path.c_str());
        }
    }
    if (fd < 0) {
        return hostFailed(errno);
    }
    return HostFile{fd};
}

bool PosixHost::isTerminal(HostStream stream) {
#ifdef __EMSCRIPTEN__
    return nodeIsTerminal(streams_.of(stream));
#else
    return ::isatty(streams_.of(stream)) != 0;
#endif
}

// The utf8 flag is ignored here and in readInput: the bytes pass through unchanged.
HostResult<> PosixHost::writeStream(HostStream stream, std::string_view text, bool) {
    return posixWrite(streams_.of(stream), text.data(), text.size());
}

HostResult<std::size_t> PosixHost::readInput(char* buffer, std::size_t size, bool) {
    // Reads once and does not retry on EINTR, so that Ctrl-C ends a wait for input; see
    // watchInterrupts. A result of 0 is the end of input.
    const ssize_t got = ::read(streams_.input, buffer, size);
    if (got < 0) {
        return hostFailed(errno);
    }
    return static_cast<std::size_t>(got);
}

DosDateTime PosixHost::localNow() {
    const std::tm local = localTime(std::time(nullptr));
    // std::tm counts years from 1900 and months from 0: January 2026 is tm_year 126 and tm_mon 0,
    // giving 2026 and 1.
    return DosDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::tm PosixHost::localTime(std::time_t when) {
    std::tm local{};
    // Shares its lock with timeOfLocal, so the two conversions, which both use the C library's
    // time zone data, do not run at once.
    std::lock_guard lock(clock_);
    localtime_r(&when, &local);
    return local;
}

std::optional<std::time_t> PosixHost::timeOfLocal(const std::tm& local) {
    // mktime normalises the fields it is given, so it works on a copy. A tm_isdst of -1 makes it
    // work out from the zone's rules whether summer time applies.
    std::tm fields = local;
    fields.tm_isdst = -1;
    std::lock_guard lock(clock_);
    const std::time_t when = std::mktime(&fields);
    if (when == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return when;
}

void PosixHost::watchInterrupts() {
#ifndef __EMSCRIPTEN__
    struct sigaction action {};
    action.sa_handler = &noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting read returns with EINTR
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
#endif
}

bool PosixHost::interruptRequested() {
    return interruptArrived != 0;
}

// The flag is one for the whole process, so this clears it for every PosixHost, and several
// signals before it count as one.
void PosixHost::forgetInterrupts() {
    interruptArrived = 0;
}

// Acts on the calling thread and on threads it starts later, which inherit the mask. The signals
// then go to a thread that has not blocked them, whose waiting read they can interrupt.
void PosixHost::blockInterruptsInThisThread() {
#ifndef __EMSCRIPTEN__
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

unsigned PosixHost::processorCount() {
    return hostProcessorCount();
}

unsigned long PosixHost::processId() {
    return static_cast<unsigned long>(::getpid());
}

bool PosixHost::processRunning(unsigned long id) {
    const auto pid = static_cast<pid_t>(id);
    // Signal 0 sends nothing and only checks that the process exists; EPERM means it does but
    // belongs to someone else. The test for a positive pid must come first, since 0 and negative
    // numbers address process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace regen
