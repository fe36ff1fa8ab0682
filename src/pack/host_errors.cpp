// Host error words: the errors a user meets when packing, in the program's own words; any other
// in the system's.
#include "pack/host_errors.h"

#include <cerrno>
#include <cstring>

namespace regen {

namespace {

struct ErrorWords {
    int error;
    const char* words;
};

constexpr ErrorWords kErrorWords[] = {
    {ENOENT, "no such file or directory"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {EISDIR, "is a directory"},
    {ENOTDIR, "a part of the path is not a directory"},
    {ELOOP, "too many levels of symbolic links"},
    {ENAMETOOLONG, "the name is too long"},
    {ENOSPC, "no space left on the device"},
    {EROFS, "the file system is read-only"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files"},
    {EIO, "input/output error"},
    {EEXIST, "a file of that name exists"},
    {EFBIG, "the file is too large"},
    {ENOMEM, "not enough memory"},
    {EBUSY, "the file is busy"},
    {ENXIO, "no such device"},
    {ENODEV, "no such device"},
#if defined(EDQUOT)
    {EDQUOT, "the disk quota is used up"},
#endif
};

// A system's text, to follow "cannot read X: ": its first letter lowered, without the full stop
// and line end that Windows' texts have.
std::string asReason(std::string words) {
    if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') {
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    }
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                              words.back() == ' ')) {
        words.pop_back();
    }
    return words;
}

}  // namespace

std::string hostErrorWords(int error) {
    for (const ErrorWords& known : kErrorWords) {
        if (known.error == error) {
            return known.words;
        }
    }
    return error == 0 ? "an unknown error" : asReason(std::strerror(error));
}

std::string regularFileErrorWords(int error) {
    return error == EINVAL ? "not a regular file" : hostErrorWords(error);
}

std::string hostErrorWords(const std::error_code& error) {
    const std::error_condition meaning = error.default_error_condition();
    if (meaning.category() == std::generic_category()) {
        return hostErrorWords(meaning.value());
    }
    return asReason(error.message());
}

}  // namespace regen
