// The POSIX host's calls through node's fs, where emscripten's own go wrong (posix_node.h).
#include "host/posix/posix_node.h"

#include <emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace regen {

namespace {

// The fields of a stat, as node gives them: mode, size, modification seconds and
// nanoseconds, device, inode, links, device number.
constexpr int kNodeStatFields = 8;

// The JavaScript below reaches node's descriptor behind each of emscripten's through its
// stream, and answers a failure with the Linux errno node reports (node's error number is its
// negative), which errnoOfLinux turns into this C library's.

// Writes the absolute path emscripten keeps for a descriptor into `buffer`; its length, or -1.
EM_JS(int, node_descriptor_path, (int fd, char* buffer, int size), {
    var stream = FS.getStream(fd);
    if (!stream || !stream.path || lengthBytesUTF8(stream.path) >= size) {
        return -1;
    }
    return stringToUTF8(stream.path, buffer, size);
});

// Stats the descriptor (`path` null) or the absolute path into `fields`; 0, or the errno.
EM_JS(int, node_stat, (int fd, const char* path, int followLast, double* fields), {
    var fs = require("fs");
    try {
        var st;
        if (path == 0) {
            var stream = FS.getStream(fd);
            if (!stream) {
                return 9;
            }
            st = fs.fstatSync(stream.nfd, {bigint : true});
        } else if (followLast) {
            st = fs.statSync(UTF8ToString(path), {bigint : true});
        } else {
            st = fs.lstatSync(UTF8ToString(path), {bigint : true});
        }
        var at = fields >> 3;
        HEAPF64[at] = Number(st.mode);
        HEAPF64[at + 1] = Number(st.size);
        HEAPF64[at + 2] = Number(st.mtimeNs / BigInt(1000000000));
        HEAPF64[at + 3] = Number(st.mtimeNs % BigInt(1000000000));
        HEAPF64[at + 4] = Number(st.dev);
        HEAPF64[at + 5] = Number(st.ino);
        HEAPF64[at + 6] = Number(st.nlink);
        HEAPF64[at + 7] = Number(st.rdev);
        return 0;
    } catch (e) {
        return e && typeof e.errno == "number" && e.errno < 0 ? -e.errno : 5;
    }
});

// Lists the directory at the absolute path as node reads it, the names' bytes NUL-terminated
// one after another, kept for node_listed_copy; their length, or the negative errno.
EM_JS(int, node_list_directory, (const char* path), {
    try {
        var names = require("fs").readdirSync(UTF8ToString(path), {encoding : "buffer"});
        var pieces = [];
        for (var k = 0; k < names.length; ++k) {
            pieces.push(names[k], Buffer.alloc(1));
        }
        Module.regenListed = Buffer.concat(pieces);
        return Module.regenListed.length;
    } catch (e) {
        return e && typeof e.errno == "number" && e.errno < 0 ? e.errno : -5;
    }
});

EM_JS(void, node_listed_copy, (char* destination),
      { HEAPU8.set(Module.regenListed, destination); });

EM_JS(int, node_set_file_time, (int fd, double seconds), {
    var stream = FS.getStream(fd);
    if (!stream) {
        return 9;
    }
    try {
        require("fs").futimesSync(stream.nfd, seconds, seconds);
        return 0;
    } catch (e) {
        return e && typeof e.errno == "number" && e.errno < 0 ? -e.errno : 5;
    }
});

EM_JS(int, node_umask, (), { return process.umask(); });

EM_JS(int, node_is_terminal, (int fd), {
    var stream = FS.getStream(fd);
    return stream && require("tty").isatty(stream.nfd) ? 1 : 0;
});

// Linux's numbers of the errors node's file calls give, and this C library's for them.
int errnoOfLinux(int linuxErrno) {
    switch (linuxErrno) {
        case 1:
            return EPERM;
        case 2:
            return ENOENT;
        case 9:
            return EBADF;
        case 13:
            return EACCES;
        case 17:
            return EEXIST;
        case 20:
            return ENOTDIR;
        case 21:
            return EISDIR;
        case 22:
            return EINVAL;
        case 36:
            return ENAMETOOLONG;
        case 40:
            return ELOOP;
        default:
            return EIO;
    }
}

// `path` made absolute against a directory descriptor, as emscripten's *at calls make it;
// empty when the descriptor has no path.
std::string absolutePath(int directoryFd, const char* path) {
    const std::string_view name = path;
    if (name.starts_with('/')) {
        return std::string(name);
    }
    char base[PATH_MAX];
    if (directoryFd == AT_FDCWD ? ::getcwd(base, sizeof base) == nullptr
                                : node_descriptor_path(directoryFd, base, sizeof base) < 0) {
        return {};
    }
    if (name.empty() || name == ".") {
        return base;
    }
    return std::string(base) + "/" + std::string(name);
}

int failWith(int linuxErrno) {
    errno = errnoOfLinux(linuxErrno);
    return -1;
}

int statFromFields(int error, const double (&fields)[kNodeStatFields], struct stat& entry) {
    if (error != 0) {
        return failWith(error);
    }
    entry = {};
    entry.st_mode = static_cast<mode_t>(fields[0]);
    entry.st_size = static_cast<off_t>(fields[1]);
    entry.st_mtim.tv_sec = static_cast<std::time_t>(fields[2]);
    entry.st_mtim.tv_nsec = static_cast<long>(fields[3]);
    entry.st_dev = static_cast<dev_t>(fields[4]);
    entry.st_ino = static_cast<ino_t>(fields[5]);
    entry.st_nlink = static_cast<nlink_t>(fields[6]);
    entry.st_rdev = static_cast<dev_t>(fields[7]);
    return 0;
}

}  // namespace

int nodeStatAt(int directoryFd, const char* path, bool followLast, struct stat& entry) {
    const std::string absolute = absolutePath(directoryFd, path);
    if (absolute.empty()) {
        return failWith(9);
    }
    double fields[kNodeStatFields] = {};
    return statFromFields(node_stat(-1, absolute.c_str(), followLast ? 1 : 0, fields), fields,
                          entry);
}

int nodeFileStat(int fd, struct stat& entry) {
    double fields[kNodeStatFields] = {};
    return statFromFields(node_stat(fd, nullptr, 1, fields), fields, entry);
}

int nodeListDirectory(int directoryFd, const char* path, std::vector<std::string>& names) {
    const std::string absolute = absolutePath(directoryFd, path);
    if (absolute.empty()) {
        return failWith(9);
    }
    const int length = node_list_directory(absolute.c_str());
    if (length < 0) {
        return failWith(-length);
    }
    std::string joined(static_cast<std::size_t>(length), '\0');
    node_listed_copy(joined.data());
    names.clear();
    for (std::size_t start = 0; start < joined.size();) {
        const std::size_t end = joined.find('\0', start);
        names.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

int nodeSetFileTime(int fd, std::time_t when) {
    const int error = node_set_file_time(fd, static_cast<double>(when));
    return error != 0 ? failWith(error) : 0;
}

mode_t nodeUmask() {
    return static_cast<mode_t>(node_umask());
}

bool nodeIsTerminal(int fd) {
    return node_is_terminal(fd) != 0;
}

}  // namespace regen
