# The WebAssembly build with Debian's emscripten: `emcmake cmake -S . -B build-wasm`. regen,
# regen-pack and the tests run under node over node's own file system (NODERAWFS); the page
# (web/) runs the same code over the memory host. Included by the top CMakeLists.txt.

# emcc's JavaScript optimiser needs acorn, which Debian keeps in /usr/share/nodejs: linking is
# run with NODE_PATH pointing there.
if(EXISTS /usr/share/nodejs)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
endif()

# The tests are run by node itself (the toolchain's default adds a flag node no longer needs).
find_program(REGEN_NODE node REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${REGEN_NODE})

# A run ends by unwinding to its entry (services/run_ending.h), and CLI11 reports through
# exceptions: both need exceptions caught. The prebuilt libraries of Debian's emscripten have
# them in emscripten's own form, not yet as WebAssembly's.
add_compile_options(-fexceptions)
add_link_options(-fexceptions -sALLOW_MEMORY_GROWTH=1)

# What a program or test run as a command under node links with: node's file system, the
# process's environment, the exit code handed to node, and the module compiled in place (node
# 18 and later would fetch it as a URL).
set(REGEN_NODE_LINK_OPTIONS -sNODERAWFS=1 -sEXIT_RUNTIME=1 -sENVIRONMENT=node
    -sWASM_ASYNC_COMPILATION=0
    "SHELL:--pre-js ${CMAKE_CURRENT_LIST_DIR}/node_environment.js")
