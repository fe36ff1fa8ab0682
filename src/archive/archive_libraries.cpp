// Loading libzip and libarchive by their sonames, the first time an archive is opened.
#include "archive/archive_libraries.h"

#include <dlfcn.h>

namespace regen {
namespace {

struct LoadedLibraries {
    ArchiveLibraries functions;
    std::string failure;  // empty when both were loaded whole
};

// dlopen's own text for the last failure.
std::string loaderText() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "no reason given";
}

// Takes the function `name` from `library` into `pointer`.
template <typename Function>
bool take(void* library, const char* name, Function& pointer, std::string& failure) {
    pointer = reinterpret_cast<Function>(::dlsym(library, name));
    if (pointer == nullptr) {
        failure = std::string("cannot find ") + name + ": " + loaderText();
        return false;
    }
    return true;
}

LoadedLibraries load() {
    LoadedLibraries loaded;
    // Never closed: the functions stay for the rest of the process.
    void* archive = ::dlopen(REGEN_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (archive == nullptr) {
        loaded.failure = "cannot load " REGEN_LIBARCHIVE_SONAME ": " + loaderText();
        return loaded;
    }
    void* zip = ::dlopen(REGEN_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (zip == nullptr) {
        loaded.failure = "cannot load " REGEN_LIBZIP_SONAME ": " + loaderText();
        return loaded;
    }
#define REGEN_ARCHIVE_TAKE(library, name)                               \
    if (!take(library, #name, loaded.functions.name, loaded.failure)) { \
        return loaded;                                                  \
    }
    REGEN_ARCHIVE_FUNCTIONS(REGEN_ARCHIVE_TAKE)
#undef REGEN_ARCHIVE_TAKE
    return loaded;
}

// The one load of the process, made by whichever thread opens an archive first.
const LoadedLibraries& loadedLibraries() {
    static const LoadedLibraries loaded = load();
    return loaded;
}

}  // namespace

Result<Done, std::string> loadArchiveLibraries() {
    const LoadedLibraries& loaded = loadedLibraries();
    if (!loaded.failure.empty()) {
        return failed("cannot write archives: " + loaded.failure);
    }
    return kDone;
}

const ArchiveLibraries& archiveLibraries() {
    return loadedLibraries().functions;
}

}  // namespace regen
