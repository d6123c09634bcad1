#!/usr/bin/env bash
# jalv, the LV2 reference host, on a private JACK server with the dummy backend, takes control
# values by port symbol from its command line (as users script it) and lists them as the
# plug-in's controls, for the stereo and the mono plug-in.
#
#   jalv_controls_test.sh LV2_DIR PLUGIN_URI WORK_DIR
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 LV2_DIR PLUGIN_URI WORK_DIR" >&2; exit 2; }
for tool in jalv jackd jack_wait; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
export LV2_PATH="$(cd "$1" && pwd)"
uri="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work"
export HOME="$work/home"
mkdir -p "$HOME"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# jalv: controls by symbol on its command line, on a JACK server of its own.
export JACK_DEFAULT_SERVER="tarnwick-hosts-$$"
export JACK_NO_START_SERVER=1
jackd --no-realtime --name "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
jack_pid=$!
trap 'kill "$jack_pid" 2>/dev/null || true' EXIT
jack_wait --server "$JACK_DEFAULT_SERVER" --wait --timeout 15 >/dev/null 2>&1 || fail "the JACK dummy server did not start"
# The console reads commands from its input: "controls" lists every control with its value.
for plugin in "$uri" "$uri-mono"; do
    log="$work/jalv-${plugin##*/}.log"
    (sleep 2; echo controls; sleep 1) | timeout 20 jalv -c threshold=-30 -c mode=4 -c sidechainBell3Type=2 -c autoGain=1 \
        "$plugin" >"$log" 2>&1 || true
    grep -q "^Plugin: *$plugin$" "$log" || { fail "jalv did not run $plugin: $(cat "$log")"; continue; }
    listing="$(sed -n '/^> /,$p' "$log" | sed 's/^> //')"
    for expected in "threshold = -30.000000" "mode = 4.000000" "sidechainBell3Type = 2.000000" "autoGain = 1.000000" \
        "ratio = 4.000000"; do
        grep -qx "$expected" <<<"$listing" || fail "$plugin: '$expected' not listed: $(grep "^${expected%% *} " <<<"$listing")"
    done
    [ "$(grep -c " = " <<<"$listing")" -eq 30 ] || fail "$plugin: $(grep -c " = " <<<"$listing") controls listed, 30 expected"
    grep -q "unknown control" "$log" && fail "$plugin: jalv did not know a control: $(grep "unknown control" "$log")"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; files in $work" >&2
    exit 1
fi
echo "jalv control checks passed"
