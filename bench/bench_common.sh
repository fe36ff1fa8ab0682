# shellcheck shell=bash
# Helpers the benchmark scripts source: timing, medians, fresh output directories, peak memory
# and a Release build of their own. Each sets BENCH_WORK (a scratch directory) before timing.

# Configures and builds the targets named after the build directory, in Release, quietly;
# prints the build log's tail when the build fails.
bench_build() {
    local source=$1 build=$2
    shift 2
    mkdir -p "$build"
    if ! { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREGEN_BUILD_TESTS=OFF &&
        cmake --build "$build" -j "$(nproc)" --target "$@"; } >"$build/bench-build.log" 2>&1; then
        tail -n 40 "$build/bench-build.log" >&2
        echo "the build failed; its log is $build/bench-build.log" >&2
        return 1
    fi
}

# Runs a command with its output discarded; appends its wall seconds to the array named by $1.
bench_timed() {
    local -n wall_list=$1
    shift
    local TIMEFORMAT='%R' real
    if ! { time "$@" >/dev/null 2>"$BENCH_WORK/stderr.txt"; } 2>"$BENCH_WORK/time.txt"; then
        cat "$BENCH_WORK/stderr.txt" >&2
        echo "failed: $*" >&2
        exit 1
    fi
    read -r real <"$BENCH_WORK/time.txt"
    wall_list+=("$real")
}

# The median of the numbers on standard input, three decimals.
bench_median() {
    sort -g | awk '{ v[NR] = $1 } END {
        printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Removes the directory $1 (read-only files and all) and makes it anew, empty; then a sync, so
# that no run pays for the writing back of the one before.
bench_fresh_dir() {
    if [[ -e $1 ]]; then
        chmod -R u+w "$1"
        rm -rf "$1"
    fi
    mkdir -p "$1"
    sync
}

# Peak resident memory of a command in KiB (GNU time's %M: the kernel's high-water mark).
bench_peak_kib() {
    /usr/bin/time -f %M -o "$BENCH_WORK/peak.txt" "$@" >/dev/null 2>"$BENCH_WORK/stderr.txt" || {
        cat "$BENCH_WORK/stderr.txt" >&2
        echo "failed: $*" >&2
        exit 1
    }
    tail -n 1 "$BENCH_WORK/peak.txt"
}
