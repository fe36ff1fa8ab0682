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

bool diskFileFacts(int fd, DiskFileFacts& facts) {
    struct stat fileStat {};
    if (::fstat(fd, &fileStat) != 0 || !(S_ISREG(fileStat.st_mode) || S_ISBLK(fileStat.st_mode))) {
        return false;
    }
    facts = DiskFileFacts{};
    facts.device = S_ISBLK(fileStat.st_mode);
    facts.volume = fileStat.st_dev;
    facts.file = fileStat.st_ino;
    facts.special = facts.device ? fileStat.st_rdev : 0;
    facts.modified = fileStat.st_mtim;
    if (facts.device) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        facts.size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        facts.writeProtected = blockDeviceReadOnly(fd);
    } else {
        facts.size = static_cast<std::uint64_t>(fileStat.st_size);
        facts.writeProtected = (fileStat.st_mode & S_IWUSR) == 0;
    }
    return true;
}

bool diskFilesMayStayOpen() {
    return true;
}

bool diskPathFacts(const std::string& hostPath, DiskFileFacts& facts) {
    struct stat pathStat {};
    if (::stat(hostPath.c_str(), &pathStat) != 0 ||
        !(S_ISREG(pathStat.st_mode) || S_ISBLK(pathStat.st_mode))) {
        return false;
    }
    facts = DiskFileFacts{};
    facts.device = S_ISBLK(pathStat.st_mode);
    facts.volume = pathStat.st_dev;
    facts.file = pathStat.st_ino;
    facts.special = facts.device ? pathStat.st_rdev : 0;
    facts.modified = pathStat.st_mtim;
    facts.size = facts.device ? 0 : static_cast<std::uint64_t>(pathStat.st_size);
    facts.writeProtected = !facts.device && (pathStat.st_mode & S_IWUSR) == 0;
    return true;
}

int flushDiskFile(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace regen
