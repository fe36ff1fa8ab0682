#!/usr/bin/env bash
# Time of regen-pack packing a directory tree, against tar -cf archiving the same tree, measured
# in the same run, on tmpfs (/dev/shm) and on disk.
#
# usage: pack_bench.sh REGEN_PACK MAKE_BENCH_TREE [REGEN]   (cmake --build B --target bench-pack
#        passes all three). Environment: REGEN_BENCH_MIB (default 256), REGEN_BENCH_RUNS (7),
#        REGEN_BENCH_PLACES (default "/dev/shm DISK"; DISK is REGEN_BENCH_DISK, default /var/tmp).
#
# In each place: makes the tree with make_bench_tree (a few thousand files: many small text and
# machine-code files, medium and large ones of text, machine code, random bytes and mostly-fill
# sectors), packs it once with the literal scan and once with the per-byte parse and checks
# that the two packages are the same bytes, checks the package with `regen --test` when REGEN
# is given, then times `regen-pack --tree TREE OUT/BIG.EXE` and `tar -cf OUT/tree.tar -C TREE .`
# alternately, each after the last one's output is removed and a sync, page cache warm for both.
# The figures: medians of the runs, and regen-pack / tar of those medians.
set -euo pipefail

# shellcheck source=bench/bench_common.sh
source "$(dirname "$0")/bench_common.sh"

if [[ $# -lt 2 || $# -gt 3 ]]; then
    echo "usage: $0 REGEN_PACK MAKE_BENCH_TREE [REGEN]" >&2
    exit 2
fi
regen_pack=$(realpath "$1")
make_tree=$(realpath "$2")
regen=${3:+$(realpath "$3")}
mib=${REGEN_BENCH_MIB:-256}
runs=${REGEN_BENCH_RUNS:-7}
disk=${REGEN_BENCH_DISK:-/var/tmp}
places=${REGEN_BENCH_PLACES:-"/dev/shm $disk"}

work_dirs=()
cleanup() {
    for dir in "${work_dirs[@]}"; do
        rm -rf "$dir"
    done
}
trap cleanup EXIT

fresh_out() {
    bench_fresh_dir "$work/out"
}

run_pack() {
    "$regen_pack" --time-stamp 1 --tree "$work/tree" "$work/out/BIG.EXE"
}

run_tar() {
    tar -cf "$work/out/tree.tar" -C "$work/tree" .
}

bench_place() {
    local place=$1
    if [[ ! -d $place ]]; then
        echo "$place: no such directory, left out"
        return
    fi
    work=$(mktemp -d "$place/regen-pack-bench.XXXXXX")
    BENCH_WORK=$work
    work_dirs+=("$work")
    echo "== $place ($(df --output=fstype "$place" | tail -n 1)), $work"
    "$make_tree" "$work/tree" "$mib" >/dev/null
    fresh_out
    run_pack >/dev/null
    "$regen_pack" --time-stamp 1 --tree "$work/tree" --test-encoding full-parse \
        "$work/FULL.EXE" >/dev/null
    if ! cmp -s "$work/out/BIG.EXE" "$work/FULL.EXE"; then
        echo "the literal scan and the per-byte parse gave different packages" >&2
        exit 1
    fi
    if [[ -n $regen ]] && ! "$regen" --test "$work/out/BIG.EXE" >/dev/null; then
        echo "regen --test refused the package" >&2
        exit 1
    fi
    run_tar
    echo "package $(stat -c %s "$work/out/BIG.EXE") bytes (the same as the per-byte parse's)," \
        "tar $(stat -c %s "$work/out/tree.tar") bytes"
    rm -f "$work/FULL.EXE"

    # Warm the page cache for the tree, then alternate so that both see the same machine.
    tar -cf - -C "$work/tree" . >/dev/null
    local pack_wall=() tar_wall=()
    for ((k = 0; k < runs; ++k)); do
        fresh_out
        bench_timed pack_wall run_pack
        fresh_out
        bench_timed tar_wall run_tar
    done
    local pack_median tar_median
    pack_median=$(printf '%s\n' "${pack_wall[@]}" | bench_median)
    tar_median=$(printf '%s\n' "${tar_wall[@]}" | bench_median)
    printf '  regen-pack  median %s s   runs %s\n' "$pack_median" "${pack_wall[*]}"
    printf '  tar -cf     median %s s   runs %s\n' "$tar_median" "${tar_wall[*]}"
    awk -v p="$pack_median" -v t="$tar_median" \
        'BEGIN { printf "  regen-pack / tar  %.2f (goal: at most 2)\n", p / t }'
    rm -rf "$work"
}

echo "$mib MiB tree, $runs runs each, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
for place in $places; do
    bench_place "$place"
done
