#!/usr/bin/env bash
# Time and peak memory of regen recreating a directory tree, against tar extracting the same tree.
#
# usage: regenerate_bench.sh REGEN REGEN_PACK MAKE_BENCH_TREE   (cmake --build B --target
#        bench-regenerate passes all three). Environment: REGEN_BENCH_MIB (default 256),
#        REGEN_BENCH_SMALL_MIB (32), REGEN_BENCH_RUNS (7), REGEN_BENCH_TMP (/tmp).
#
# Builds with regen-pack a package of a tree of REGEN_BENCH_MIB MiB (make_bench_tree: a few
# thousand files, many small text files, some medium and four large ones, random, machine code,
# text and mostly-fill sectors) and a tar of the same tree, checks once that regen recreates the
# tree exactly, then times `regen --yes PACKAGE C:/abs/out` and `tar -xf tree.tar -C out`
# alternately, each into a fresh directory after a sync, with the page cache warm for both.
# Peak memory (VmHWM, from /usr/bin/time) is taken for the large and a small package, to show
# that it does not grow with the package.
#
# Measured on a Xeon @ 2.0 GHz (shared VM, 15 cores), ext4 on virtio, Release build with
# g++ 12, 9 runs each, 256 MiB tree of 3,437 files (package 220.7 MB), three runs of this
# script:
#   regen 0.63 to 0.73 s (min 0.53 to 0.56), tar 0.50 to 0.51 s (min 0.41)
#   regen / tar (medians) 1.23, 1.46 and 1.67: the machine's load moves it that much
#   peak memory: regen 5.2 MiB for 256 MiB, 4.8 MiB for 32 MiB (429 files); tar 2.6 MiB
# Of regen's user time (about 0.3 s against tar's 0.08), two thirds is what tar has no part
# of: summing every byte twice (each volume, then each block) and expanding the runs. Its
# system time matches tar's. The decoding alone is measured by decode_bench.
set -euo pipefail

if [[ $# -ne 3 ]]; then
    echo "usage: $0 REGEN REGEN_PACK MAKE_BENCH_TREE" >&2
    exit 2
fi
regen=$(realpath "$1")
regen_pack=$(realpath "$2")
make_tree=$(realpath "$3")
large_mib=${REGEN_BENCH_MIB:-256}
small_mib=${REGEN_BENCH_SMALL_MIB:-32}
runs=${REGEN_BENCH_RUNS:-7}

work=$(mktemp -d "${REGEN_BENCH_TMP:-/tmp}/regen-bench.XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

# regen takes DOS paths: C: is the host's root.
dos_path() {
    echo "C:$1"
}

# Runs a command with its output discarded; appends its wall and its CPU (user + system)
# seconds to the arrays named by $1 and $2.
timed() {
    local -n wall_list=$1 cpu_list=$2
    shift 2
    local TIMEFORMAT='%R %U %S' real user system
    if ! { time "$@" >/dev/null 2>"$work/stderr.txt"; } 2>"$work/time.txt"; then
        cat "$work/stderr.txt" >&2
        echo "failed: $*" >&2
        exit 1
    fi
    read -r real user system <"$work/time.txt"
    wall_list+=("$real")
    cpu_list+=("$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f\n", u + s }')")
}

# Median and minimum of the numbers on standard input.
summary() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3f %.3f\n", m, v[1] }'
}

fresh_out() {
    chmod -R u+w "$work/out" 2>/dev/null || true
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
}

run_regen() {
    "$regen" --yes "$1" "$(dos_path "$work/out")" >/dev/null
}

run_tar() {
    tar -xf "$work/tree.tar" -C "$work/out"
}

# Peak resident memory of a command in KiB.
peak_kib() {
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f %M -o "$work/peak.txt" "$@" >/dev/null
        tail -n 1 "$work/peak.txt"
    else
        # Without GNU time: the high-water mark the kernel keeps, sampled until the command
        # has ended (a zombie has no memory figures left).
        "$@" >/dev/null &
        local pid=$! hwm=0 now
        while now=$(awk '/^State:/ && $2 == "Z" { exit 1 } /^VmHWM/ { print $2 }' \
            "/proc/$pid/status" 2>/dev/null); do
            [[ -n $now ]] && hwm=$now
            sleep 0.01
        done
        wait "$pid"
        echo "$hwm"
    fi
}

echo "work directory $work"
echo "building a tree of $large_mib MiB and one of $small_mib MiB ..."
"$make_tree" "$work/tree" "$large_mib"
"$make_tree" "$work/small" "$small_mib"
tar -cf "$work/tree.tar" -C "$work/tree" .
"$regen_pack" "$work/BIG.EXE" --tree "$work/tree" >/dev/null
"$regen_pack" "$work/SMALL.EXE" --tree "$work/small" >/dev/null
echo "package $(stat -c %s "$work/BIG.EXE") bytes, tar $(stat -c %s "$work/tree.tar") bytes"

# The figures mean nothing unless regen recreates the tree exactly.
fresh_out
run_regen "$work/BIG.EXE"
if ! diff -r "$work/tree" "$work/out" >/dev/null; then
    echo "regen did not recreate the tree exactly" >&2
    exit 1
fi

# Warm the page cache for both inputs, then alternate so that both see the same machine.
cat "$work/BIG.EXE" "$work/tree.tar" >/dev/null
fresh_out
run_tar
regen_wall=() regen_cpu=() tar_wall=() tar_cpu=()
for ((k = 0; k < runs; ++k)); do
    fresh_out
    timed regen_wall regen_cpu run_regen "$work/BIG.EXE"
    fresh_out
    timed tar_wall tar_cpu run_tar
done
read -r regen_median regen_min < <(printf '%s\n' "${regen_wall[@]}" | summary)
read -r tar_median tar_min < <(printf '%s\n' "${tar_wall[@]}" | summary)
read -r regen_cpu_median regen_cpu_min < <(printf '%s\n' "${regen_cpu[@]}" | summary)
read -r tar_cpu_median tar_cpu_min < <(printf '%s\n' "${tar_cpu[@]}" | summary)

fresh_out
regen_large_kib=$(peak_kib "$regen" --yes "$work/BIG.EXE" "$(dos_path "$work/out")")
fresh_out
regen_small_kib=$(peak_kib "$regen" --yes "$work/SMALL.EXE" "$(dos_path "$work/out")")
fresh_out
tar_kib=$(peak_kib tar -xf "$work/tree.tar" -C "$work/out")

echo
echo "$runs runs each, seconds, median (min); CPU is user + system:"
printf '  regen  wall %s (%s)  CPU %s (%s)\n' "$regen_median" "$regen_min" "$regen_cpu_median" \
    "$regen_cpu_min"
printf '  tar    wall %s (%s)  CPU %s (%s)\n' "$tar_median" "$tar_min" "$tar_cpu_median" \
    "$tar_cpu_min"
printf '  runs: regen %s\n        tar   %s\n' "${regen_wall[*]}" "${tar_wall[*]}"
awk -v r="$regen_median" -v t="$tar_median" -v rc="$regen_cpu_median" -v tc="$tar_cpu_median" \
    'BEGIN { printf "  regen / tar  wall %.2f  CPU %.2f (goal: at most 1.3)\n", r / t, rc / tc }'
echo "peak memory (VmHWM):"
printf '  regen, %s MiB package  %s KiB\n' "$large_mib" "$regen_large_kib"
printf '  regen, %s MiB package  %s KiB\n' "$small_mib" "$regen_small_kib"
printf '  tar, %s MiB tree       %s KiB\n' "$large_mib" "$tar_kib"
