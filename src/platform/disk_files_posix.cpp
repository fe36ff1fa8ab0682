// Image files and block devices on POSIX hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/disk_files.h"
#include "platform/host_family.h"

namespace regen {

bool isDiskDevice(const std::string& hostPath) {
    struct stat pathStat {};
    return ::stat(hostPath.c_str(), &pathStat) == 0 && S_ISBLK(pathStat.st_mode);
}

int openDiskFile(const std::string& hostPath, DiskOpen how) {
    int flags = O_CLOEXEC;
    switch (how) {
        case DiskOpen::Read:
            flags |= O_RDONLY;
            break;
        case DiskOpen::Write:
            flags |= O_RDWR | (isDiskDevice(hostPath) ? O_EXCL : 0);
            break;
        case DiskOpen::Look:
            flags |= O_RDONLY | O_NONBLOCK;
            break;
    }
    return ::open(hostPath.c_str(), flags);
}

namespace {

// What a stat says of an image file or a device; false for anything else. A device's size and
// write protection need it open (`fd`), and stay unknown without it.
bool factsOfStat(const struct stat& fileStat, int fd, DiskFileFacts& facts) {
    if (!(S_ISREG(fileStat.st_mode) || S_ISBLK(fileStat.st_mode))) {
        return false;
    }
    facts = DiskFileFacts{};
    facts.device = S_ISBLK(fileStat.st_mode);
    facts.volume = fileStat.st_dev;
    facts.file = fileStat.st_ino;
    facts.special = facts.device ? fileStat.st_rdev : 0;
    facts.modified = fileStat.st_mtim;
    if (!facts.device) {
        facts.size = static_cast<std::uint64_t>(fileStat.st_size);
        facts.writeProtected = (fileStat.st_mode & S_IWUSR) == 0;
    } else if (fd >= 0) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        facts.size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        facts.writeProtected = blockDeviceReadOnly(fd);
    }
    return true;
}

}  // namespace

bool diskFileFacts(int fd, DiskFileFacts& facts) {
    struct stat fileStat {};
    return ::fstat(fd, &fileStat) == 0 && factsOfStat(fileStat, fd, facts);
}

bool diskFilesMayStayOpen() {
    return true;
}

bool diskPathFacts(const std::string& hostPath, DiskFileFacts& facts) {
    struct stat pathStat {};
    return ::stat(hostPath.c_str(), &pathStat) == 0 && factsOfStat(pathStat, -1, facts);
}

int flushDiskFile(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace regen
