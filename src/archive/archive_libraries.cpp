// Loading zlib and liblzma by their sonames, the first time an archive needs one of them.
#include "archive/archive_libraries.h"

#include <dlfcn.h>

namespace regen {
namespace {

// A library's functions, or why they could not be had.
template <typename Functions>
struct Loaded {
    Functions functions;
    std::string failure;  // empty when the library was loaded whole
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

// Opens `soname`, never to be closed: its functions stay for the rest of the process.
void* openLibrary(const char* soname, std::string& failure) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        failure = std::string("cannot load ") + soname + ": " + loaderText();
    }
    return library;
}

#define REGEN_LIBRARY_TAKE(name)                                        \
    if (!take(library, #name, loaded.functions.name, loaded.failure)) { \
        return loaded;                                                  \
    }

Loaded<ZlibFunctions> loadZlibOnce() {
    Loaded<ZlibFunctions> loaded;
    void* library = openLibrary(REGEN_ZLIB_SONAME, loaded.failure);
    if (library != nullptr) {
        REGEN_ZLIB_FUNCTIONS(REGEN_LIBRARY_TAKE)
    }
    return loaded;
}

Loaded<LzmaFunctions> loadLzmaOnce() {
    Loaded<LzmaFunctions> loaded;
    void* library = openLibrary(REGEN_LZMA_SONAME, loaded.failure);
    if (library != nullptr) {
        REGEN_LZMA_FUNCTIONS(REGEN_LIBRARY_TAKE)
    }
    return loaded;
}

#undef REGEN_LIBRARY_TAKE

template <typename Functions>
Result<const Functions*, std::string> outcomeOf(const Loaded<Functions>& loaded) {
    if (!loaded.failure.empty()) {
        return failed("cannot write archives: " + loaded.failure);
    }
    return &loaded.functions;
}

}  // namespace

// Each load is made by whichever thread needs its library first.
Result<const ZlibFunctions*, std::string> loadZlib() {
    static const Loaded<ZlibFunctions> loaded = loadZlibOnce();
    return outcomeOf(loaded);
}

Result<const LzmaFunctions*, std::string> loadLzma() {
    static const Loaded<LzmaFunctions> loaded = loadLzmaOnce();
    return outcomeOf(loaded);
}

}  // namespace regen
