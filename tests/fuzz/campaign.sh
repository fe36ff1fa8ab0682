#!/usr/bin/env bash
# A fuzz campaign: builds the fuzz configuration in a build directory of its own, writes the
# seed corpora, runs every target for a given time (or number of executions) with a given
# number of workers, all targets at once, and writes the figures of each target to a results
# file: executions, executions per second per worker, the coverage of its final corpus, and
# its findings. The workers of a target share its corpus, each taking in the others' new
# inputs every minute (reading a corpus of thousands of files every second, libFuzzer's
# default, costs a worker a twentieth of its time).
#
#   tests/fuzz/campaign.sh [OPTION...]
#     --build DIR        build directory (default: build-fuzz in the source tree)
#     --out DIR          corpora, findings and logs (default: DIR/campaign of the build)
#     --time SECONDS     how long each worker fuzzes (default 600)
#     --runs N           stop each target after about N executions, spread over its workers
#     --workers TARGET=N,...
#                        workers per target, as run=3,report=4,... (a target not named gets 1),
#                        or one number for every target (default 2)
#     --targets LIST     the targets, comma-separated (default: all six)
#     --results FILE     where the figures go (default: OUT/results.md)
#     --no-build         use the build as it is
#
# A finding leaves its input in OUT/findings/TARGET/ and counts in the figures; the script
# exits 1 when any target found something. The corpora stay in OUT/corpus/TARGET and grow
# from one campaign to the next.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=targets.sh
source "$here/targets.sh"

build=$source_dir/build-fuzz
out=
seconds=600
runs=
workers_spec=2
targets_list=$(IFS=,; echo "${fuzz_targets[*]}")
results=
do_build=1

while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --time) seconds=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --workers) workers_spec=$2; shift 2 ;;
        --targets) targets_list=$2; shift 2 ;;
        --results) results=$2; shift 2 ;;
        --no-build) do_build=0; shift ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "campaign.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
out=${out:-$build/campaign}
results=${results:-$out/results.md}
IFS=, read -r -a targets <<<"$targets_list"

workers_of() {
    local target=$1 entry
    if [[ $workers_spec =~ ^[0-9]+$ ]]; then
        echo "$workers_spec"
        return
    fi
    IFS=, read -r -a entries <<<"$workers_spec"
    for entry in "${entries[@]}"; do
        if [ "${entry%%=*}" = "$target" ]; then
            echo "${entry#*=}"
            return
        fi
    done
    echo 1
}

if [ $do_build -eq 1 ]; then
    cmake -S "$source_dir" -B "$build" -DREGEN_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGEN_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" --target fuzz -j"$(nproc)"
fi
seeds=$build/tests/fuzz/seeds

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
commit=$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)
declare -A pids
for target in "${targets[@]}"; do
    options=$(fuzz_target_options "$target")
    workers=$(workers_of "$target")
    mkdir -p "$out/corpus/$target" "$out/findings/$target"
    rm -rf "$out/logs/$target"
    mkdir -p "$out/logs/$target"
    limit=()
    if [ -n "$runs" ]; then
        limit=(-runs=$(((runs + workers - 1) / workers)))
    fi
    echo "campaign: $target with $workers workers for ${seconds}s${runs:+ or $runs executions}"
    (
        cd "$out/logs/$target"
        start=$(date +%s)
        # shellcheck disable=SC2086
        "$build/tests/fuzz/${target}_fuzz" $options -max_total_time="$seconds" "${limit[@]}" \
            -jobs="$workers" -workers="$workers" -reload=60 \
            -artifact_prefix="$out/findings/$target/" \
            "$out/corpus/$target" "$seeds/$target" >campaign.log 2>&1 || true
        echo $(($(date +%s) - start)) >elapsed
    ) &
    pids[$target]=$!
done
for target in "${targets[@]}"; do
    wait "${pids[$target]}"
done

# The figures: executions and speed from every worker's final statistics, coverage and
# features from one pass of the target over its whole final corpus.
total_findings=0
{
    echo "# Fuzz campaign of $started (commit $commit)"
    echo
    echo "\`tests/fuzz/campaign.sh --time $seconds${runs:+ --runs $runs} --workers $workers_spec" \
        "--targets $targets_list\`${REGEN_FUZZ_KNOWN:+ with REGEN_FUZZ_KNOWN=$REGEN_FUZZ_KNOWN}"
    echo
    echo "| target | workers | seconds | executions | exec/s per worker | coverage | features | corpus | findings |"
    echo "|---|---|---|---|---|---|---|---|---|"
} >"$results"
for target in "${targets[@]}"; do
    logs=$out/logs/$target
    workers=$(workers_of "$target")
    elapsed=$(cat "$logs/elapsed")
    executions=$(cat "$logs"/fuzz-*.log 2>/dev/null |
        awk '/^stat::number_of_executed_units:/ {sum += $2} END {print sum + 0}')
    speed=$(cat "$logs"/fuzz-*.log 2>/dev/null |
        awk '/^stat::average_exec_per_sec:/ {sum += $2; n++} END {print n ? int(sum / n) : 0}')
    # shellcheck disable=SC2086
    coverage_line=$("$build/tests/fuzz/${target}_fuzz" $(fuzz_target_options "$target") -runs=0 \
        "$out/corpus/$target" 2>&1 | grep -E '(INITED|DONE) ' | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$coverage_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$coverage_line")
    corpus=$(find "$out/corpus/$target" -type f | wc -l)
    mapfile -t found < <(fuzz_findings "$out/findings/$target")
    total_findings=$((total_findings + ${#found[@]}))
    listed=none
    if [ ${#found[@]} -gt 0 ]; then
        listed="${#found[@]}: $(for f in "${found[@]}"; do basename "$f"; done | tr '\n' ' ')"
    fi
    echo "| $target | $workers | $elapsed | $executions | $speed | ${cov:-?} | ${ft:-?} | $corpus | $listed |" >>"$results"
done
echo >>"$results"
echo "Findings are in $out/findings; worker logs in $out/logs." >>"$results"
cat "$results"
[ $total_findings -eq 0 ]
