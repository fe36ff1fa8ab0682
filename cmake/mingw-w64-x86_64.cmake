# Toolchain for native x86-64 Windows programs, cross-built on Debian with MinGW-w64 (GCC, the
# posix thread model) and linked statically, so that regen.exe and regen-pack.exe import only
# system DLLs. Tests run through Wine (wine64).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# WINE_PREFIX (cache) is the WINEPREFIX the tests run in: $WINEPREFIX at the first configure,
# else <build>/wineprefix.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers by name: with the -win32 variant installed too, the plain name points at
# it, and its libstdc++ (GCC 12) has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Headers, libraries and packages from the MinGW tree (and an optional prefix of cross-built
# ones) only: the host's /usr holds glibc headers and ELF libraries.
set(MINGW_STAGE_PREFIX "" CACHE PATH "A prefix with cross-built dependencies (optional)")
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${MINGW_STAGE_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the test programs, quietly and without dialogs: no debug channels, no Mono or Gecko
# installer, no menu entries in $HOME, no debugger on a crash (with it a crash may exit 0), and
# a UTF-8 locale (Wine converts arguments and file names by the Unix locale's character set).
find_program(WINE64_PROGRAM NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT WINE64_PROGRAM)
  find_program(WINE64_PROGRAM NAMES wine64 wine)
endif()
if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
  set(regen_default_wine_prefix "$ENV{WINEPREFIX}")
else()
  set(regen_default_wine_prefix "${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(WINE_PREFIX "${regen_default_wine_prefix}" CACHE PATH "The WINEPREFIX the tests run in")
if(WINE64_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe,winedbg.exe= LC_ALL=C.UTF-8
      ${WINE64_PROGRAM})
endif()
