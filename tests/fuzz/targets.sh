# The fuzz targets and the libFuzzer options each is run with, sourced by campaign.sh and
# fuzz_test.sh so that a campaign and the short fuzz tests run the targets alike.
# shellcheck shell=bash

fuzz_targets=(run diskette report script path fat)

# fuzz_target_options TARGET: the options every run of TARGET takes: its dictionary, the
# longest input (a whole 160 KB diskette's stream for the diskette writer, a script past the
# 9,216-byte window, a record path's 241 bytes, the system area and first files of a FAT16
# disk), a time limit per input after which it counts as a hang, and the memory it may take.
fuzz_target_options() {
    local target=$1
    local here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    local dict max_len
    case $target in
        run | report) dict=package.dict max_len=16384 ;;
        diskette) dict=diskette.dict max_len=200000 ;;
        script) dict=script.dict max_len=24576 ;;
        path) dict=path.dict max_len=512 ;;
        fat) dict=fat.dict max_len=65536 ;;
        *)
            echo "unknown fuzz target: $target" >&2
            return 1
            ;;
    esac
    echo "-dict=$here/$dict -max_len=$max_len -timeout=25 -rss_limit_mb=3072 -print_final_stats=1"
}

# UBSan reports show their stack and end the process, as ASan reports do. ASan keeps one
# frame of the stack of every allocation instead of 30, and 4 MB of freed memory poisoned
# instead of 256 MB: the stacks took a third of a whole run's time, and a quarantine larger
# than the caches made every allocation cold. An error's own stack stays whole, and a freed
# block stays poisoned for a few runs' worth of allocations (replay a finding with
# ASAN_OPTIONS= for the full allocation stacks).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=1:quarantine_size_mb=4}

# fuzz_findings DIRECTORY: the inputs libFuzzer kept in DIRECTORY for crashes, leaks, hangs and
# memory exhaustion.
fuzz_findings() {
    find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) 2>/dev/null
}
