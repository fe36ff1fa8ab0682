// zlib and liblzma, loaded when the first archive that compresses with them is opened rather
// than when the program starts: a run that writes no archive, or a plain tar, maps neither.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <string>

#include "format/result.h"

namespace regen {

// Every function of zlib the writer calls: it deflates a ZIP's files and a .tar.gz.
#define REGEN_ZLIB_FUNCTIONS(X) \
    X(deflateInit2_)            \
    X(deflate)                  \
    X(deflateReset)             \
    X(deflateEnd)               \
    X(zlibVersion)

// Every function of liblzma the writer calls: it compresses a .tar.xz.
#define REGEN_LZMA_FUNCTIONS(X) \
    X(lzma_easy_encoder)        \
    X(lzma_code)                \
    X(lzma_end)

// The functions, typed by the libraries' own declarations.
#define REGEN_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
struct ZlibFunctions {
    REGEN_ZLIB_FUNCTIONS(REGEN_LIBRARY_MEMBER)
};
struct LzmaFunctions {
    REGEN_LZMA_FUNCTIONS(REGEN_LIBRARY_MEMBER)
};
#undef REGEN_LIBRARY_MEMBER

// Each loads its library once for the whole process (later calls give the first outcome) and
// gives its functions; the failure names the library and what the loader said.
[[nodiscard]] Result<const ZlibFunctions*, std::string> loadZlib();
[[nodiscard]] Result<const LzmaFunctions*, std::string> loadLzma();

}  // namespace regen
