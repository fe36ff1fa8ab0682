#!/usr/bin/env bash
# The short fuzz run for CI: installs clang when it is missing, builds the fuzz configuration
# (every library instrumented) in a build directory of its own, and runs ctest -L fuzz: the
# harness's own tests, then every fuzz target over its saved regression inputs and fuzzing from
# its seeds for a few seconds. Fails on any finding.
#
#   tests/fuzz/ci.sh [BUILD-DIRECTORY]      (default: build-fuzz-ci in the source tree)
#
# REGEN_FUZZ_TEST_SECONDS (default 20) sets how long each target fuzzes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-$source_dir/build-fuzz-ci}
seconds=${REGEN_FUZZ_TEST_SECONDS:-20}
jobs=$(nproc)

"$source_dir/tools/install-deps"
if ! command -v clang++ >/dev/null ||
    ! find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null | grep -q .; then
    run_as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        run_as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${run_as_root[@]}" apt-get update
    "${run_as_root[@]}" apt-get install -y --no-install-recommends clang libclang-rt-dev
fi

cmake -S "$source_dir" -B "$build" -DREGEN_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGEN_BUILD_BENCH=OFF \
    -DREGEN_FUZZ_TEST_SECONDS="$seconds"
cmake --build "$build" --target fuzz -j"$jobs"
# The fuzz tests take a fixed time each whatever the processors: all of them at once.
ctest --test-dir "$build" -L fuzz --output-on-failure -j"$((jobs > 8 ? jobs : 8))"
