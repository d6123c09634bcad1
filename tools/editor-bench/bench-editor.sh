#!/usr/bin/env bash
# Runs the editor benchmark on a private X server and prints one line per figure.
#
#   bench-editor.sh TARNWICK_EDITOR_BENCH PLUGIN_ARTEFACTS [RUNS] [SECONDS]
#
# PLUGIN_ARTEFACTS is the build's folder holding VST3/ and LV2/.
# For each format: RUNS fresh host processes each open the editor cold and then reopen it (the
# medians of both), then one host measures CPU per second over SECONDS per phase and the memory
# one open editor adds. The VST3 must measure; the LV2 is measured when it loads, and skipped
# with a note otherwise. The figures are for reading, not for pass or fail: the script fails
# only when the VST3 cannot be measured.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
    [ $# -ge 2 ] || { echo "usage: $0 TARNWICK_EDITOR_BENCH PLUGIN_ARTEFACTS [RUNS] [SECONDS]" >&2; exit 2; }
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$@"
fi
shift
bench="$(realpath "$1")"
artefacts="$(realpath "$2")"
runs="${3:-10}"
seconds="${4:-10}"

# A home of its own: the editor opens at its default size, and no user setting changes.
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT

# median FILE: the middle value of the numbers in FILE (the lower middle for an even count).
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] " ms (min " v[1] ", max " v[NR] ", n=" NR ")" }'; }

bench_format() { # FORMAT LOCATION
    local format="$1" location="$2" cold="$HOME/cold-$1" reopen="$HOME/reopen-$1" log="$HOME/log-$1" i
    : >"$cold"
    : >"$reopen"
    for i in $(seq 1 "$runs"); do
        if ! "$bench" open "$format" "$location" >"$log" 2>&1; then
            echo "$format: the open run $i could not measure:" >&2
            cat "$log" >&2
            return 1
        fi
        awk -F': ' '/open-to-controls cold/ { split($2, a, " "); print a[1] }' "$log" >>"$cold"
        awk -F': ' '/open-to-controls reopen/ { split($2, a, " "); print a[1] }' "$log" >>"$reopen"
    done
    echo "$format open-to-controls cold: median $(median "$cold")"
    echo "$format open-to-controls reopen: median $(median "$reopen")"
    "$bench" cpu "$format" "$location" "$seconds"
    bench_views "$format" "$location"
}

# Three instances' editors in one host, a reopen, the idle helper leaving, and nothing left
# once the host exits with the helper still warm.
bench_views() { # FORMAT LOCATION
    local format="$1" location="$2" log="$HOME/views-$1" pids alive waited
    if ! "$bench" views "$format" "$location" >"$log" 2>&1; then
        echo "$format: the views run could not measure:" >&2
        cat "$log" >&2
        return 1
    fi
    grep -v "editor processes at exit" "$log" | grep "^$format " || true
    pids=$(awk -F': ' '/editor processes at exit/ { print $2 }' "$log")
    alive="$pids"
    for waited in $(seq 0 100 3000); do
        alive=""
        for pid in $pids; do
            [ -r "/proc/$pid/stat" ] && ! awk '{ sub(/.*\) /, ""); exit ($1 == "Z" ? 0 : 1) }' "/proc/$pid/stat" && alive="$alive $pid"
        done
        [ -z "$alive" ] && break
        sleep 0.1
    done
    if [ -z "$pids" ]; then
        echo "$format editor processes after the host exited: none were running at its exit"
    elif [ -z "$alive" ]; then
        echo "$format editor processes after the host exited: none (within ${waited} ms of its exit)"
    else
        echo "$format editor processes after the host exited: STILL RUNNING:$alive"
    fi
}

bench_format VST3 "$artefacts/VST3/Rode Tarnwick.vst3" || { echo "the VST3 could not be measured" >&2; exit 1; }
if [ -d "$artefacts/LV2/Rode Tarnwick.lv2" ]; then
    bench_format LV2 "$artefacts/LV2" || echo "LV2: not measured (see above)"
else
    echo "LV2: not measured (no bundle at $artefacts/LV2)"
fi
