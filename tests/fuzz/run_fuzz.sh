#!/bin/bash
# tests/fuzz/run_fuzz.sh: runs the fuzz targets and folds what they find into the corpus.
#
#   tests/fuzz/run_fuzz.sh run [SECONDS]   every target at once, one process each (default 600 s),
#                                          starting from corpus/<target> and writing new inputs
#                                          to build/fuzz/found/<target>; crash files and logs go
#                                          to build/fuzz/
#   tests/fuzz/run_fuzz.sh merge           adds to corpus/<target> the inputs of found/<target>
#                                          that reach code it does not; every input already
#                                          there stays, as each is a test the replay runs
#                                          (the linux build's quelm_fuzz_replay)
#
# Each first installs what the build lacks (tools/install-deps.sh) and builds what it runs, so it
# never fuzzes a target older than its source. Extra libFuzzer flags can be given in
# QUELM_FUZZ_FLAGS. A merge keeps only inputs the replay passes, so the corpus never holds an
# input the bridge still fails; those are kept in crashes/ until the bridge is fixed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/fuzz
targets=(fuzz_datagram fuzz_command fuzz_settings)

build_preset() {  # build_preset PRESET [TARGET]
    (cd "$root" && cmake --preset "$1" >/dev/null && cmake --build --preset "$1" ${2:+--target "$2"})
}

case "${1:-run}" in
run)
    seconds=${2:-600}
    "$root/tools/install-deps.sh"
    build_preset fuzz
    for target in "${targets[@]}"; do
        mkdir -p "$build/found/$target"
        "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=5000 -print_final_stats=1 \
            -artifact_prefix="$build/$target-" ${QUELM_FUZZ_FLAGS:-} \
            "$build/found/$target" "$here/corpus/$target" >"$build/$target.log" 2>&1 &
    done
    status=0
    for target in "${targets[@]}"; do
        wait -n || status=1
    done
    for target in "${targets[@]}"; do
        echo "$target: $(grep -E 'stat::number_of_executed_units' "$build/$target.log" || echo 'no stats')"
        grep -E 'fuzz check failed|ERROR: |runtime error' "$build/$target.log" | head -3 || true
    done
    exit $status
    ;;
merge)
    replay=$root/build/linux/tests/quelm_fuzz_replay
    "$root/tools/install-deps.sh"
    build_preset fuzz
    build_preset linux quelm_fuzz_replay
    for target in "${targets[@]}"; do
        fresh=$(mktemp -d)
        cp "$here/corpus/$target"/* "$fresh/"
        # Edges only (-use_counters=0): merging on hit counts as well keeps several hundred files.
        "$build/tests/fuzz/$target" -merge=1 -use_counters=0 "$fresh" "$build/found/$target" \
            >"$build/$target-merge.log" 2>&1
        # Inputs the strict replay fails stay out, however much they cover.
        for file in "$fresh"/*; do
            if ! { "$replay" "${target#fuzz_}" "$file" >/dev/null; } 2>/dev/null; then
                echo "$target: left out $(basename "$file") (fails the replay)"
                rm "$file"
            fi
        done
        rm -f "$here/corpus/$target"/*
        cp "$fresh"/* "$here/corpus/$target/"
        rm -rf "$fresh"
        echo "$target: $(ls "$here/corpus/$target" | wc -l) inputs"
    done
    ;;
*)
    echo "usage: $0 run [SECONDS] | merge" >&2
    exit 2
    ;;
esac
