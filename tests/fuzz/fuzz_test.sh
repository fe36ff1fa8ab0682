#!/usr/bin/env bash
# The short fuzz test of one target: every saved regression input of the target once, then the
# target fuzzing from its seeds for a few seconds. Fails on any finding, printing its input and
# log. Registered with CTest by tests/fuzz/CMakeLists.txt (label "fuzz"); ci.sh runs them all.
#
#   fuzz_test.sh TARGET-EXECUTABLE TARGET SEEDS-DIRECTORY WORK-DIRECTORY SECONDS
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=targets.sh
source "$here/targets.sh"

executable=$1 target=$2 seeds=$3 work=$4 seconds=$5
options=$(fuzz_target_options "$target") || exit 2
regressions=$here/regressions/$target

rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
status=0

mapfile -t saved < <(find "$regressions" -maxdepth 1 -type f 2>/dev/null | sort)
if [ ${#saved[@]} -gt 0 ]; then
    # shellcheck disable=SC2086
    if ! "$executable" $options -artifact_prefix="$work/findings/" "${saved[@]}" \
        >"$work/regressions.log" 2>&1; then
        echo "$target: a saved regression input fails:"
        tail -n 60 "$work/regressions.log"
        status=1
    fi
fi

# shellcheck disable=SC2086
"$executable" $options -max_total_time="$seconds" -artifact_prefix="$work/findings/" \
    "$work/corpus" "$seeds" >"$work/fuzz.log" 2>&1
fuzzed=$?
mapfile -t found < <(fuzz_findings "$work/findings")
if [ $fuzzed -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
    echo "$target: fuzzing found something (libFuzzer exit $fuzzed): ${found[*]}"
    tail -n 60 "$work/fuzz.log"
    status=1
fi
grep -E '^stat::(number_of_executed_units|average_exec_per_sec)|DONE' "$work/fuzz.log" |
    sed "s/^/$target: /"
exit $status
