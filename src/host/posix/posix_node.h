// The POSIX host's calls that emscripten's C library gets wrong over node's file system
// (NODERAWFS), made through node's own fs instead: only in the WebAssembly build.
//
// Its C library passes file times to node in milliseconds where node takes seconds, keeps
// times in 32-bit seconds without their nanoseconds, cannot stat a file unlinked while open
// (it stats the name), reports a umask of 0777 whatever the process's is, and answers every
// standard stream as a terminal; and it lists a directory by looking at each entry after
// reading the names, so that a directory whose files come and go (a busy /tmp) fails to list.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

namespace regen {

// stat and fstatat through node: 0, or -1 with errno. `path` relative to `directoryFd`
// (AT_FDCWD: the working directory); the last link followed unless `followLast` is false.
int nodeStatAt(int directoryFd, const char* path, bool followLast, struct stat& entry);
int nodeFileStat(int fd, struct stat& entry);

// The names in a directory (`path` relative to `directoryFd`), "." and ".." left out, their
// bytes as they are; 0, or -1 with errno.
int nodeListDirectory(int directoryFd, const char* path, std::vector<std::string>& names);

// The file's access and modification times; 0, or -1 with errno.
int nodeSetFileTime(int fd, std::time_t when);

// The process's umask, as node has it.
mode_t nodeUmask();

// Whether the descriptor is a terminal.
bool nodeIsTerminal(int fd);

}  // namespace regen
