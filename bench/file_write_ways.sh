#!/usr/bin/env bash
# What each way of writing small files costs on tmpfs and on disk: file_write_bench writes COUNT
# files of 1 KiB into 8 folders in each way (see file_write_bench.cpp), the ways alternating
# round by round, each into a fresh directory after a sync; prints the medians and each one's
# ratio to the plain create-and-write that tar does.
#
# usage: bench/file_write_ways.sh [--count N] [--runs N] [--cpus LIST] [--places LIST]
#                                 [--build DIR]
#   defaults: 20000 files, 5 rounds, processors 4-7, places "tmpfs disk" (REGEN_BENCH_TMPFS,
#   default /dev/shm, and REGEN_BENCH_DISK, default /var/tmp), build dir build-bench
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$bench_dir")
# shellcheck source=bench/bench_common.sh
source "$bench_dir/bench_common.sh"

count=20000 runs=5 cpus=4-7 places="tmpfs disk" build=$source_dir/build-bench
while [[ $# -gt 0 ]]; do
    case $1 in
        --count) count=$2; shift ;;
        --runs) runs=$2; shift ;;
        --cpus) cpus=$2; shift ;;
        --places) places=$2; shift ;;
        --build) build=$2; shift ;;
        *)
            sed -n '7,10s/^# \{0,1\}//p' "$0" >&2
            exit 2
            ;;
    esac
    shift
done
build=$(realpath -m "$build")
bench_build "$source_dir" "$build" file_write_bench || exit 1
tool=$build/bench/file_write_bench
taskset -cp "$cpus" $$ >/dev/null

# WAY or WAY:THREADS
ways=(direct direct-attr rename-bare rename link-bare link rename:2 rename:4 link:4)

BENCH_WORK=
trap '[[ -n $BENCH_WORK ]] && rm -rf "$BENCH_WORK"' EXIT
echo "$count files of 1 KiB, $runs rounds, pinned to processors $cpus," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
for place in $places; do
    case $place in
        tmpfs) dir=${REGEN_BENCH_TMPFS:-/dev/shm} ;;
        disk) dir=${REGEN_BENCH_DISK:-/var/tmp} ;;
        *) dir=$place ;;
    esac
    BENCH_WORK=$(mktemp -d "$dir/regen-write-ways.XXXXXX")
    declare -A seconds=()
    for ((k = 0; k < runs; ++k)); do
        for way in "${ways[@]}"; do
            bench_fresh_dir "$BENCH_WORK/out"
            rmdir "$BENCH_WORK/out"
            threads=1
            [[ $way == *:* ]] && threads=${way#*:}
            seconds[$way]+="$("$tool" "$BENCH_WORK/out" "$count" 1024 "${way%%:*}" "$threads") "
        done
    done
    echo "== $(df --output=fstype "$dir" | tail -n 1) $dir"
    base=
    for way in "${ways[@]}"; do
        # shellcheck disable=SC2086 # the rounds, one word each
        median=$(printf '%s\n' ${seconds[$way]} | bench_median)
        base=${base:-$median}
        label=$way
        [[ $way == *:* ]] && label="${way%%:*}, ${way#*:} threads"
        printf '  %-22s %s s  %s x direct   (%s)\n' "$label" "$median" \
            "$(awk -v a="$median" -v b="$base" 'BEGIN { printf "%.2f", a / b }')" \
            "${seconds[$way]% }"
    done
    unset seconds
    rm -rf "$BENCH_WORK"
    BENCH_WORK=
done
