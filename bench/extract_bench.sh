#!/usr/bin/env bash
# regen against its peers, each measured in the same run on the same trees: regenerating files
# against `tar -xf`, diskette images against `cp`, packing against `tar -cf`, peak memory, and
# (when built) the decode kernel against memcpy.
#
# usage: bench/extract_bench.sh [--quick] [--runs N] [--cpus LIST] [--cases LIST]
#                               [--places LIST] [--build DIR] [--markdown FILE]
#   --quick     3 rounds and small trees: a smoke check of the whole script (about 2 minutes)
#   --runs N    rounds per figure (default 9); every figure is the median of its rounds
#   --cpus LIST the processors every timed command is pinned to, taskset's form (default 4-7)
#   --cases     any of mixed mixed1g large companions files20k files20k1 files100k diskette
#               pack memory decode (default: all)
#   --places    any of tmpfs disk (default: both); tmpfs is REGEN_BENCH_TMPFS (/dev/shm), disk
#               is REGEN_BENCH_DISK (/var/tmp)
#   --build DIR the Release build the script makes and uses (default build-bench in the tree)
#   --markdown FILE  where the tables go as markdown (default DIR/extract_bench.md)
#
# The cases, in each place (the trees are made there, the same bytes every run):
#   mixed     a 256 MiB tree of 3,437 files under 80 directories (make_bench_tree: many small
#             text and machine-code files, medium and four large ones of text, machine code,
#             random bytes and mostly-fill diskette sectors), `regen --yes -q PKG C:OUT`
#             against `tar -xf T.tar -C OUT`
#   mixed1g   the same tree of 1 GiB (13,700 files)
#   large     16 files of 16 MiB (text and machine code), the same two commands
#   companions the 256 MiB tree packed in volumes of 40 MiB (a program file and five
#             companions, each read once), the same two commands
#   files20k  20,000 files of 1 KiB in 8 folders, the same two commands
#   files20k1 the same with `regen --threads=1`: every file written by the program itself
#   files100k 100,000 files of 1 KiB in 8 folders, the same two commands
#   diskette  a 1.44 MB FAT image (mkfs.fat, a 1 MiB tree copied on with mcopy) packed with
#             --image: 200 runs of `regen --yes -q --diskette A:=N.img DISK.EXE a:`, each to a
#             new image, against 200 runs of `cp disk.img N.img`
#   pack      `regen-pack --tree` of the mixed tree against `tar -cf` of it
# and once: memory, the peak resident memory (GNU time's %M) of regen on the 100,000-file, the
# mixed (256 MiB and 1 GiB), the 16-file and the diskette packages, of every verb on the
# 100,000-file package (--test, --list, --list --json, --identify, --extract to a folder, to
# x.zip, to x.tar and to -), and of tar -xf of it; decode, decode_bench's block
# path (with the processor's fastest carry-less multiplication, and with the 128-bit one alone)
# against memcpy on one processor (only when Google Benchmark was found for the build).
#
# Each round removes the last round's output, makes a fresh directory and syncs, then times
# one command; the two commands of a figure alternate, after one untimed run of each that warms
# the page cache and checks that regen's result is the tree (diff -r) or the image (cmp).
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$bench_dir")
# shellcheck source=bench/bench_common.sh
source "$bench_dir/bench_common.sh"

quick=0
runs=
cpus=4-7
cases="mixed mixed1g large companions files20k files20k1 files100k diskette pack memory decode"
places="tmpfs disk"
build=$source_dir/build-bench
markdown=
while [[ $# -gt 0 ]]; do
    case $1 in
        --quick) quick=1 ;;
        --runs) runs=$2; shift ;;
        --cpus) cpus=$2; shift ;;
        --cases) cases=$2; shift ;;
        --places) places=$2; shift ;;
        --build) build=$2; shift ;;
        --markdown) markdown=$2; shift ;;
        *)
            sed -n '5,16s/^# \{0,1\}//p' "$0" >&2
            exit 2
            ;;
    esac
    shift
done
if ((quick)); then
    runs=${runs:-3} mixed_mib=32 large_mib=64 small_counts=(2000 10000) diskette_count=20
else
    runs=${runs:-9} mixed_mib=256 large_mib=1024 small_counts=(20000 100000) diskette_count=200
fi
# 16 large files of this many bytes, and the volume size of the package with companions.
large_file_bytes=$((mixed_mib * 1024 * 1024 / 16))
companion_volume=$((mixed_mib * 1024 * 1024 * 5 / 32))
build=$(realpath -m "$build")
markdown=${markdown:-$build/extract_bench.md}
wants() { [[ " $cases " == *" $1 "* ]]; }

for tool in /usr/bin/time taskset mkfs.fat mcopy; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing: tools/install-deps installs it" >&2
        exit 1
    fi
done

echo "building regen, regen-pack and the benchmark tools in $build (Release) ..."
bench_build "$source_dir" "$build" regen regen-pack make_bench_tree || exit 1
if wants decode && cmake --build "$build" --target help | grep ' decode_bench$' >/dev/null; then
    bench_build "$source_dir" "$build" decode_bench || exit 1
fi
regen=$build/src/cli/regen
regen_pack=$build/src/pack/regen-pack
make_tree=$build/bench/make_bench_tree
decode_bench=$build/bench/decode_bench

# Everything from here on, tar, cp, rm and sync included, runs on the chosen processors.
taskset -cp "$cpus" $$ >/dev/null

work_dirs=()
cleanup() {
    for dir in "${work_dirs[@]}"; do
        chmod -R u+w "$dir" 2>/dev/null || true
        rm -rf "$dir"
    done
}
trap cleanup EXIT

rows=()     # work|place|regen median|peer median|peer|ratio|goal
memory=()   # what|KiB

# compare WORK PLACE GOAL PEER OURS THEIRS: the rounds of two commands (shell functions that
# write into $out), alternating; adds a row of their medians and the ratio.
compare() {
    local work=$1 place=$2 goal=$3 peer=$4 ours=$5 theirs=$6
    local ours_wall=() theirs_wall=() k
    for ((k = 0; k < runs; ++k)); do
        bench_fresh_dir "$out"
        bench_timed ours_wall "$ours"
        bench_fresh_dir "$out"
        bench_timed theirs_wall "$theirs"
    done
    local ours_median theirs_median ratio
    ours_median=$(printf '%s\n' "${ours_wall[@]}" | bench_median)
    theirs_median=$(printf '%s\n' "${theirs_wall[@]}" | bench_median)
    ratio=$(awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "%.2f", a / b }')
    rows+=("$work|$place|$ours_median|$theirs_median|$peer|$ratio|$goal")
    printf '  %-36s %s s, %s %s s: %s (goal %s)\n' "$work" "$ours_median" "$peer" \
        "$theirs_median" "$ratio" "$goal"
    printf '    runs: ours %s\n          peer %s\n' "${ours_wall[*]}" "${theirs_wall[*]}"
}

# The commands compared; $package, $tarball, $tree, $image and $out name the case's files, and
# $regen_options is what the case gives regen besides.
regen_options=()
regen_files() { "$regen" --yes -q "${regen_options[@]}" "$package" "C:$out"; }
tar_extract() { tar -xf "$tarball" -C "$out"; }
regen_diskettes() {
    local k
    for ((k = 0; k < diskette_count; ++k)); do
        "$regen" --yes -q --diskette "A:=$out/$k.img" "$package" a:
    done
}
copy_diskettes() {
    local k
    for ((k = 0; k < diskette_count; ++k)); do
        cp "$image" "$out/$k.img"
    done
}
pack_tree() { "$regen_pack" --time-stamp 1 --tree "$tree" "$out/BIG.EXE"; }
tar_create() { tar -cf "$out/tree.tar" -C "$tree" .; }

# A whole number with its thousands grouped by commas: 100000 is 100,000.
grouped() {
    sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|[^0-9]\)/\1,\2\3/' -e 'ta' <<<"$1"
}

# make_case NAME MAKE_BENCH_TREE_ARGUMENTS...: the tree $BENCH_WORK/NAME, its package NAME.EXE
# and its tar NAME.tar; sets tree, package, tarball and files (the generator's count).
make_case() {
    local name=$1
    shift
    tree=$BENCH_WORK/$name package=$BENCH_WORK/$name.EXE tarball=$BENCH_WORK/$name.tar
    if [[ ! -d $tree ]]; then
        files=$(grouped "$("$make_tree" "$@" | awk '{ print $1 }')")
        "$regen_pack" --time-stamp 1 --tree "$tree" "$package" >/dev/null
        tar -cf "$tarball" -C "$tree" .
    else
        files=$(grouped "$(find "$tree" -type f | wc -l)")
    fi
}

# The mixed tree packed in volumes of $companion_volume bytes, as COMP.EXE and its companions
# in a folder of their own; sets package and tarball (the tree's).
make_companions() {
    make_case mixed "$BENCH_WORK/mixed" "$mixed_mib"
    local dir=$BENCH_WORK/companions
    package=$dir/COMP.EXE
    if [[ ! -f $package ]]; then
        mkdir -p "$dir"
        "$regen_pack" --time-stamp 1 --volume-size "$((companion_volume / 1024))k" --tree "$tree" \
            "$package" >/dev/null
    fi
    volumes=$(find "$dir" -name 'COMP*' | wc -l)
}

# The untimed first run of a file set: warms the cache, and regen must give back the tree.
check_files() {
    cat "$package" "$tarball" >/dev/null
    bench_fresh_dir "$out"
    regen_files
    if ! diff -r "$tree" "$out" >/dev/null; then
        echo "regen did not recreate $tree exactly" >&2
        exit 1
    fi
    bench_fresh_dir "$out"
    tar_extract
}

# A 1.44 MB FAT12 image holding a 1 MiB tree, the same bytes every run, and its package.
make_diskette() {
    image=$BENCH_WORK/disk.img package=$BENCH_WORK/DISK.EXE
    [[ -f $package ]] && return
    "$make_tree" "$BENCH_WORK/disktree" 1 >/dev/null
    find "$BENCH_WORK/disktree" -exec touch -h -d @631152000 {} +
    mkfs.fat -C -i 1234ABCD --invariant -n BENCH "$image" 1440 >/dev/null
    SOURCE_DATE_EPOCH=631152000 MTOOLS_SKIP_CHECK=1 \
        mcopy -s -m -i "$image" "$BENCH_WORK/disktree"/* ::/
    "$regen_pack" --time-stamp 1 --image "$image" "$package" >/dev/null
    bench_fresh_dir "$out"
    "$regen" --yes -q --diskette "A:=$out/0.img" "$package" a:
    if ! cmp -s "$image" "$out/0.img"; then
        echo "regen did not give back $image byte for byte" >&2
        exit 1
    fi
}

# small_files COUNT PLACE GOAL [REGEN_OPTION...]: COUNT files of 1 KiB in 8 folders.
small_files() {
    local count=$1 place=$2 goal=$3
    shift 3
    regen_options=("$@")
    make_case "f$count" --uniform "$BENCH_WORK/f$count" "$count" 1024 8
    check_files
    local what
    what="$(grouped "$count") files of 1 KiB, 8 folders"
    [[ $# -gt 0 ]] && what+=", $*"
    compare "$what" "$place" "$goal" "tar -xf" regen_files tar_extract
    regen_options=()
}

# The peak memory of a command that ends with exit code 1, as a refusal does.
peak_kib_refused() {
    local status=0
    /usr/bin/time -f %M -o "$BENCH_WORK/peak.txt" "$@" >/dev/null 2>"$BENCH_WORK/stderr.txt" ||
        status=$?
    if [[ $status -ne 1 ]]; then
        cat "$BENCH_WORK/stderr.txt" >&2
        echo "not refused (exit code $status): $*" >&2
        exit 1
    fi
    tail -n 1 "$BENCH_WORK/peak.txt"
}

# Peak memory of regen on the largest file set (a run and every verb), the mixed trees, the
# large files and the diskette, and of tar.
measure_memory() {
    local count=${small_counts[1]}
    make_case "f$count" --uniform "$BENCH_WORK/f$count" "$count" 1024 8
    bench_fresh_dir "$out"
    memory+=("regen, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" --yes -q "$package" \
        "C:$out")")
    memory+=("regen --test, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" --test \
        "$package")")
    memory+=("regen --list, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" --list \
        "$package")")
    memory+=("regen --list --json, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" \
        --list --json "$package")")
    memory+=("regen --identify, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" \
        --identify "$package")")
    bench_fresh_dir "$out"
    memory+=("regen --extract DIR, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" \
        --extract "$out/x" "$package")")
    # Again into the folder that holds them now: refused (exit code 1) once every file is found.
    memory+=("regen --extract DIR into a folder that holds them, $(grouped "$count") files of 1 KiB|$(
        peak_kib_refused "$regen" --extract "$out/x" "$package")")
    # Two packages side by side.
    memory+=("regen --list of the package twice, $(grouped "$count") files of 1 KiB|$(bench_peak_kib \
        "$regen" --list "$package" "$package")")
    memory+=("regen --list --json of the package twice, $(grouped "$count") files of 1 KiB|$(
        bench_peak_kib "$regen" --list --json "$package" "$package")")
    bench_fresh_dir "$out"
    memory+=("regen --extract DIR of the package twice, $(grouped "$count") files of 1 KiB|$(
        bench_peak_kib "$regen" --extract "$out/x" "$package" "$package")")
    local archive
    for archive in x.zip x.tar; do
        bench_fresh_dir "$out"
        memory+=("regen --extract $archive, $(grouped "$count") files of 1 KiB|$(bench_peak_kib \
            "$regen" --extract "$out/$archive" "$package")")
    done
    memory+=("regen --extract -, $(grouped "$count") files of 1 KiB|$(bench_peak_kib "$regen" \
        --extract - "$package")")
    bench_fresh_dir "$out"
    memory+=("tar -xf, $(grouped "$count") files of 1 KiB|$(bench_peak_kib tar -xf "$tarball" -C "$out")")
    make_case mixed "$BENCH_WORK/mixed" "$mixed_mib"
    bench_fresh_dir "$out"
    memory+=("regen, $mixed_mib MiB, $files mixed files|$(bench_peak_kib "$regen" --yes -q \
        "$package" "C:$out")")
    make_companions
    bench_fresh_dir "$out"
    memory+=("regen, $mixed_mib MiB in $volumes volumes|$(bench_peak_kib "$regen" --yes -q \
        "$package" "C:$out")")
    make_case "large" --uniform "$BENCH_WORK/large" 16 "$large_file_bytes" 1
    bench_fresh_dir "$out"
    memory+=("regen, 16 files of $((large_file_bytes / 1024 / 1024)) MiB|$(bench_peak_kib \
        "$regen" --yes -q "$package" "C:$out")")
    if wants mixed1g; then
        make_case mixed1g "$BENCH_WORK/mixed1g" "$large_mib"
        bench_fresh_dir "$out"
        memory+=("regen, $large_mib MiB, $files mixed files|$(bench_peak_kib "$regen" --yes -q \
            "$package" "C:$out")")
        chmod -R u+w "$BENCH_WORK/mixed1g" "$out"
        rm -rf "$BENCH_WORK/mixed1g" "$BENCH_WORK/mixed1g.EXE" "$BENCH_WORK/mixed1g.tar" "$out"
    fi
    make_diskette
    bench_fresh_dir "$out"
    memory+=("regen, 1.44 MB diskette|$(bench_peak_kib "$regen" --yes -q \
        --diskette "A:=$out/0.img" "$package" a:)")
    local row
    for row in "${memory[@]}"; do
        printf '  peak memory of %s: %s KiB\n' "${row%%|*}" "${row##*|}"
    done
    memory_place=$1
}

place_dir() {
    case $1 in
        tmpfs) echo "${REGEN_BENCH_TMPFS:-/dev/shm}" ;;
        disk) echo "${REGEN_BENCH_DISK:-/var/tmp}" ;;
        *) echo "$1" ;;
    esac
}

bench_place() {
    local place=$1 dir
    dir=$(place_dir "$place")
    if [[ ! -d $dir ]]; then
        echo "$dir: no such directory, left out"
        return
    fi
    BENCH_WORK=$(mktemp -d "$dir/regen-extract-bench.XXXXXX")
    work_dirs+=("$BENCH_WORK")
    out=$BENCH_WORK/out
    local label
    label="$(df --output=fstype "$dir" | tail -n 1) $dir"
    echo "== $label"
    if wants mixed || wants companions || wants pack || wants memory; then
        make_case mixed "$BENCH_WORK/mixed" "$mixed_mib"
        mixed_files=$files
    fi
    if wants mixed; then
        check_files
        compare "$mixed_mib MiB, $mixed_files mixed files" "$label" "at most 1.0" "tar -xf" \
            regen_files tar_extract
    fi
    if wants companions; then
        make_companions
        check_files
        compare "$mixed_mib MiB, $mixed_files mixed files, $volumes volumes" "$label" \
            "at most 1.0" "tar -xf" regen_files tar_extract
    fi
    if wants large; then
        make_case large --uniform "$BENCH_WORK/large" 16 "$large_file_bytes" 1
        check_files
        compare "16 files of $((large_file_bytes / 1024 / 1024)) MiB" "$label" "at most 1.0" \
            "tar -xf" regen_files tar_extract
    fi
    if wants mixed1g; then
        make_case mixed1g "$BENCH_WORK/mixed1g" "$large_mib"
        check_files
        compare "$large_mib MiB, $files mixed files" "$label" "at most 1.0" "tar -xf" \
            regen_files tar_extract
        # Room for what follows: the tree, its package and its tar take 3 GiB.
        chmod -R u+w "$tree" "$out"
        rm -rf "$tree" "$package" "$tarball" "$out"
    fi
    wants files20k && small_files "${small_counts[0]}" "$label" "at most 0.8"
    wants files20k1 && small_files "${small_counts[0]}" "$label" "at most 1.2" --threads=1
    wants files100k && small_files "${small_counts[1]}" "$label" "at most 1.2"
    if wants diskette; then
        make_diskette
        compare "1.44 MB diskette, $diskette_count times" "$label" "at most 1.5" "cp" \
            regen_diskettes copy_diskettes
    fi
    if wants pack; then
        make_case mixed "$BENCH_WORK/mixed" "$mixed_mib"
        tar -cf - -C "$tree" . >/dev/null
        compare "regen-pack --tree, $mixed_mib MiB" "$label" "at most 2.0" "tar -cf" pack_tree tar_create
    fi
    # Peak memory once, in the first place.
    if wants memory && [[ ${#memory[@]} -eq 0 ]]; then
        measure_memory "$label"
    fi
    chmod -R u+w "$BENCH_WORK"
    rm -rf "$BENCH_WORK"
}

# decode_bench's block path (descramble, expand, CRC) against memcpy, on the first processor.
bench_decode() {
    if [[ ! -x $decode_bench ]]; then
        echo "decode_bench was not built (Google Benchmark or zlib missing): left out"
        return
    fi
    local first=${cpus%%[,-]*} repetitions=5
    ((quick)) && repetitions=1
    echo "== decode kernel, processor $first"
    taskset -c "$first" "$decode_bench" --benchmark_filter='BM_Memcpy|BM_BlockPath/|BM_BlockPath128' \
        --benchmark_repetitions=$repetitions --benchmark_color=false >"$build/decode_bench.txt" 2>&1
    # The report's last table: a line per benchmark, "rate (ratio)" for each stream.
    local name path line ratios
    for name in BM_BlockPath BM_BlockPath128; do
        path="fastest carry-less path"
        [[ $name == BM_BlockPath128 ]] && path="128-bit path"
        line=$(grep "^$name " "$build/decode_bench.txt" | tail -n 1)
        if [[ -z $line ]]; then
            echo "  no ratio of $name in $build/decode_bench.txt: left out"
            continue
        fi
        ratios=$(grep -o '([ 0-9.]*)' <<<"$line" | tr -d '() ' | paste -sd/)
        rows+=("decode kernel, $path, diskette/random/text|processor $first|-|-|memcpy|$ratios|at least 0.30")
        echo "  block path, $path / memcpy: $ratios"
    done
}

echo "$runs rounds each, pinned to processors $cpus of $(nproc --all)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
started=$SECONDS
for place in $places; do
    bench_place "$place"
done
wants decode && bench_decode

{
    echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc --all)" \
        "processors, timed commands pinned to $cpus; medians of $runs rounds;" \
        "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "| work | place | ours (median) | peer | peer (median) | ours / peer | goal |"
    echo "|---|---|---|---|---|---|---|"
    for row in "${rows[@]}"; do
        IFS='|' read -r work place ours theirs peer ratio goal <<<"$row"
        [[ $ours != - ]] && ours="$ours s" theirs="$theirs s"
        echo "| $work | $place | $ours | $peer | $theirs | $ratio | $goal |"
    done
    if [[ ${#memory[@]} -gt 0 ]]; then
        echo
        echo "| peak memory (resident), $memory_place | KiB | goal |"
        echo "|---|---|---|"
        for row in "${memory[@]}"; do
            goal="at most 8,192"
            [[ $row == tar* ]] && goal=-
            echo "| ${row%%|*} | $(grouped "${row##*|}") | $goal |"
        done
    fi
} >"$markdown"
echo
cat "$markdown"
echo
echo "(written to $markdown; $((SECONDS - started)) s after the build)"
