#!/usr/bin/env bash
# The plug-in in Ardour 7 without its GUI: Ardour's Lua session interpreter (Dummy backend)
# builds a session with one stereo (or mono) track and the plug-in on it, in each format, with settings
# made through the host's own controls; a stereo region is written into the saved session (only
# Ardour's GUI imports audio); ardour7-export renders the session. Checks:
# - compressed, both formats equal tarnwick-render with the same settings, sample for sample
#   (Ardour compensates the latency the plug-in reports, the tool removes it);
# - the plug-in's own Bypass parameter, and Ardour's own switch for the processor (the LV2's
#   lv2:enabled port, the VST3's bypass parameter), each give the input back;
# - reopened, Ardour's controls for the VST3 read the stored values (Ardour 7 keeps no value of
#   an LV2 patch property itself: see the README);
# - Ardour sees the LV2's last two inputs as a sidechain;
# - on a mono track (strict I/O), both formats give the compressed mono signal, panned centre.
#
#   ardour_test.sh ARTEFACT_DIR TARNWICK_RENDER WORK_DIR
#
# ARTEFACT_DIR holds LV2/ and VST3/ of the build; Ardour sees only those (LV2_PATH, VST3_PATH)
# and keeps its configuration and caches in a temporary home.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 ARTEFACT_DIR TARNWICK_RENDER WORK_DIR" >&2; exit 2; }
artefacts="$(cd "$1" && pwd)"
render="$2"
work="$3"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in ardour7-lua ardour7-export sox node; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
scanner=/usr/lib/ardour7/ardour-vst3-scanner
[ -x "$scanner" ] || { echo "missing $scanner" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
export LV2_PATH="$artefacts/LV2"
export VST3_PATH="$artefacts/VST3"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Ardour knows a VST3 only from its scanner's cache.
LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -q -f "$VST3_PATH/Rode Tarnwick.vst3" >"$work/vst3-scan.log" 2>&1 \
    || { cat "$work/vst3-scan.log" >&2; echo "FAIL: the VST3 scan failed" >&2; exit 1; }

# Three seconds of plucked chords over a low thump at 48 kHz, at full level from the first
# sample: peaks to compress, and a sustain that shows the release. Ardour runs the plug-in from
# loading on, so the export starts long after the engine's fade-in; the tool's pre-roll gives
# its render the same start.
input="$work/input.wav"
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$input" synth 3 pluck C3 pluck G3 pluck E4 \
    synth 3 sine 55 fade 0 3 0.1 remix - - gain -n -3
frames=$(soxi -s "$input")

# session NAME FORMAT SETTINGS HOST_BYPASS INPUT: builds the session with a track of INPUT's
# channel count and places INPUT on it.
session() {
    local dir="$work/$1" channels
    channels=$(soxi -c "$5")
    TARNWICK_ACTION=create TARNWICK_SESSION="$dir" TARNWICK_FORMAT="$2" TARNWICK_SET="$3" \
        TARNWICK_HOST_BYPASS="$4" TARNWICK_TRACK_INPUTS="$channels" \
        timeout 120 ardour7-lua "$here/session.lua" >"$dir.create.log" 2>&1 || true
    if grep -q "^Error" "$dir.create.log" || [ ! -f "$dir/$1.ardour" ]; then
        cat "$dir.create.log" >&2
        return 1
    fi
    mkdir -p "$dir/interchange/$1/audiofiles"
    cp "$5" "$dir/interchange/$1/audiofiles/input.wav"
    node "$here/add_region.mjs" "$dir/$1.ardour" T input.wav "$frames" 48000 "$channels"
}

# export NAME OUT: ardour7-export aborts now and then (a heap error in the tool, with or
# without any plug-in), so a failed run is retried.
export_session() {
    local attempt
    for attempt in 1 2 3 4 5; do
        rm -f "$2"
        if timeout 120 ardour7-export -s 48000 -b float -o "$2" "$work/$1" "$1" >"$work/$1.export.log" 2>&1 \
            && [ -s "$2" ]; then
            return 0
        fi
        echo "ardour7-export attempt $attempt for $1 failed, retrying" >&2
    done
    cat "$work/$1.export.log" >&2
    return 1
}

# peak_difference A B: the largest sample difference of two files of equal length.
peak_difference() {
    sox -m -v 1 "$1" -v -1 "$2" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }'
}
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# check NAME FORMAT SETTINGS EXPECTED LIMIT [HOST_BYPASS [INPUT]]: the track plays INPUT (the
# stereo input by default); the export is the master bus, always stereo.
check() {
    local out="$work/$1.wav"
    session "$1" "$2" "$3" "${6:-0}" "${7:-$input}" || { fail "$1: no session"; return; }
    export_session "$1" "$out" || { fail "$1: no export"; return; }
    [ "$(soxi -s "$out")" = "$frames" ] || fail "$1: $(soxi -s "$out") frames exported, $frames expected"
    local diff
    diff=$(peak_difference "$4" "$out")
    echo "$1: peak difference from $(basename "$4") $diff"
    at_most "$diff" "$5" || fail "$1: differs from $(basename "$4") by $diff (at most $5 allowed)"
}

# The reference: VCA Punch (a mode without the analogue model's random drift, so two runs are
# equal), -30 dB threshold, 80 % mix, everything else at its default.
reference="$work/reference.wav"
"$render" "$input" "$reference" mode="VCA Punch" threshold=-30 mix=80 >/dev/null
compression=$(peak_difference "$input" "$reference")
echo "reference: peak difference from the input $compression"
at_most 0.05 "$compression" || fail "the reference is hardly compressed ($compression)"

# The same settings in each host's terms: the LV2's properties take real values and choice
# indices, the VST3's parameters normalised values (-30 dB of -60..0 is 0.5, VCA Punch is item 2
# of 0..5, 80 % is 0.8).
lv2_settings="threshold=-30;mode=2;mix=80"
vst3_settings="Threshold=0.5;Mode=0.4;Mix=0.8"

# Ardour's float path (fader, panner, master bus) leaves the samples as they are; the limit
# of -100 dB only allows for the last bit of float rounding.
check lv2-compressed LV2 "$lv2_settings" "$reference" 0.00001
check vst3-compressed VST3 "$vst3_settings" "$reference" 0.00001
check lv2-bypass LV2 "$lv2_settings;bypass=1" "$input" 0.00001
check vst3-bypass VST3 "$vst3_settings;Bypass=1" "$input" 0.00001
check lv2-host-bypass LV2 "$lv2_settings" "$input" 0.00001 1
check vst3-host-bypass VST3 "$vst3_settings" "$input" 0.00001 1

# A mono track as Ardour makes one (one input, strict I/O, a panner to the stereo master): the
# plug-in compresses the track's channel as the tool compresses the mono file, and the centred
# panner puts it at -3 dB (a gain of 10^(-3/20)) on both master channels.
mono_input="$work/input-mono.wav"
sox -q "$input" "$mono_input" remix 1
mono_reference="$work/reference-mono.wav"
"$render" "$mono_input" "$mono_reference" mode="VCA Punch" threshold=-30 mix=80 >/dev/null
mono_panned="$work/reference-mono-panned.wav"
sox -q "$mono_reference" -e floating-point -b 32 "$mono_panned" remix 1v0.7079457844 1v0.7079457844
check lv2-mono LV2 "$lv2_settings" "$mono_panned" 0.00001 0 "$mono_input"
check vst3-mono VST3 "$vst3_settings" "$mono_panned" 0.00001 0 "$mono_input"

# Reopened, Ardour's controls read what was stored.
values="$work/vst3-compressed.values"
TARNWICK_ACTION=read TARNWICK_SESSION="$work/vst3-compressed" TARNWICK_FORMAT=VST3 \
    timeout 120 ardour7-lua "$here/session.lua" >"$values" 2>&1 || true
for expected in "Threshold 0.500000" "Mode 0.400000" "Mix 0.800000" "Ratio 0.477911"; do
    grep -q "^value $expected\$" "$values" || fail "reopened VST3: '$expected' expected, got: $(grep "^value ${expected%% *} " "$values")"
done

# Ardour takes the LV2's last two inputs as a sidechain, named as such, as it does the VST3's.
inputs="$work/lv2-compressed.values"
TARNWICK_ACTION=read TARNWICK_SESSION="$work/lv2-compressed" TARNWICK_FORMAT=LV2 \
    timeout 120 ardour7-lua "$here/session.lua" >"$inputs" 2>&1 || true
for expected in "0 In L|Input|false" "1 In R|Input|false" "2 Sidechain L|Sidechain|true" "3 Sidechain R|Sidechain|true"; do
    grep -qF "input $expected" "$inputs" || fail "LV2 input: '$expected' expected, got: $(grep "^input ${expected%% *} " "$inputs")"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; logs in $work" >&2
    exit 1
fi
echo "all Ardour checks passed"
