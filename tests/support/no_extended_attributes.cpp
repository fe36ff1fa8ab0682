// Extended attributes for the WebAssembly build's tests, where node's file system has none:
// every call fails as on a file system without them (ENOTSUP), so that a test reads the same
// answer as it would from such a file system on Linux.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" {

ssize_t getxattr(const char*, const char*, void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

ssize_t lgetxattr(const char*, const char*, void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

int setxattr(const char*, const char*, const void*, size_t, int) {
    errno = ENOTSUP;
    return -1;
}

int removexattr(const char*, const char*) {
    errno = ENOTSUP;
    return -1;
}
}
