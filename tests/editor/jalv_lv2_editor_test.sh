#!/usr/bin/env bash
# A third-party LV2 host opens the editor: jalv.gtk3 (GTK 3, embedding our X11 UI through
# suil) runs the built LV2 bundle on a private JACK server with the dummy backend, on a
# private X server. The real page must appear (cream ground, ink text, red accents over most
# of the editor), embedded at the editor's full size, from the helper inside the bundle.
# Quitting jalv must end it normally (no crash signal) and leave neither the web-view helper
# nor the WebKit processes it started behind.
#
#   jalv_lv2_editor_test.sh LV2_DIR PLUGIN_URI ARTEFACT_DIR
#
# LV2_DIR is the folder holding "Rode Tarnwick.lv2"; it becomes the only LV2_PATH entry, so
# the build is tested and never a copy installed under ~/.lv2. The screenshot is kept as
# ARTEFACT_DIR/jalv-editor.png, the logs beside it.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
    [ $# -eq 3 ] || { echo "usage: $0 LV2_DIR PLUGIN_URI ARTEFACT_DIR" >&2; exit 2; }
    for tool in xvfb-run import convert xwininfo jalv.gtk3 jackd jack_wait; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
    done
    [ -f "$1/Rode Tarnwick.lv2/manifest.ttl" ] || { echo "no LV2 bundle in $1" >&2; exit 2; }
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$(cd "$1" && pwd)" "$2" "$3"
fi

lv2_dir="$2"
plugin_uri="$3"
artefacts="$4"
mkdir -p "$artefacts"
shot="$artefacts/jalv-editor.png"
jalv_log="$artefacts/jalv.log"
jack_log="$artefacts/jackd.log"
rm -f "$shot"

# A home of its own (the editor's settings land here, and no ~/.lv2 is seen) and a JACK
# server of its own: its name is unique to this run, and clients must not start another.
export HOME="$(mktemp -d)"
export JACK_DEFAULT_SERVER="tarnwick-test-$$"
export JACK_NO_START_SERVER=1
export LV2_PATH="$lv2_dir"

jack_pid=""
jalv_pid=""
cleanup() {
    for pid in $jalv_pid $jack_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$HOME"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Alive and not merely a zombie waiting for a parent (or a container's init) to reap it.
running() {
    local state
    # The state follows the command name, which is in parentheses and may hold spaces.
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

source "$(dirname "$0")/page_on_screen.sh"

# The dummy backend needs no sound card; 48 kHz in blocks of 256 as a host would run it.
jackd --no-realtime --name "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$jack_log" 2>&1 &
jack_pid=$!
jack_wait --server "$JACK_DEFAULT_SERVER" --wait --timeout 15 >/dev/null 2>&1 \
    || fail "the JACK dummy server did not start within 15 s (log: $jack_log)"
kill -0 "$jack_pid" 2>/dev/null || fail "jackd exited (log: $jack_log)"

jalv.gtk3 "$plugin_uri" >"$jalv_log" 2>&1 &
jalv_pid=$!

shown=0
deadline=$((SECONDS + 40))
while [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.5
    kill -0 "$jalv_pid" 2>/dev/null || break
    if page_on_screen "$shot"; then
        shown=1
        break
    fi
done

if ! kill -0 "$jalv_pid" 2>/dev/null; then
    status=0
    wait "$jalv_pid" || status=$?
    jalv_pid=""
    fail "jalv.gtk3 exited with status $status while the editor was opening (log: $jalv_log)"
fi
echo "screenshot: $shot ($(page_colours_text))" >&2
[ "$shown" -eq 1 ] || fail "the page never appeared in jalv within 40 s"

# jalv loaded the plug-in from the build, and the helper beside it runs as jalv's child.
bundle="$lv2_dir/Rode Tarnwick.lv2"
grep -qF "$bundle/libRode Tarnwick.so" "/proc/$jalv_pid/maps" \
    || fail "jalv did not load the plug-in from $bundle"
helpers=$(pgrep -P "$jalv_pid" -f tarnwick-webview-helper || true)
[ -n "$helpers" ] || fail "no web-view helper runs under jalv"
for pid in $helpers; do
    exe=$(readlink "/proc/$pid/exe" || true)
    [ "$exe" = "$bundle/tarnwick-webview-helper" ] || fail "the helper runs from $exe, not from the bundle"
done
xwininfo -root -tree | grep -qi '"tarnwick-webview-helper").*1280x836' \
    || fail "the embedded page is not 1280 x 836 in jalv's window"

# The helper's own children (WebKit's web and network processes) must go with it.
webkit=""
for pid in $helpers; do webkit="$webkit $(pgrep -P "$pid" || true)"; done
webkit=$(echo $webkit)
[ -n "$webkit" ] || fail "the helper started no WebKit processes"

# Ctrl+C quits jalv normally: it leaves its main loop and frees the plug-in UI (which
# destroys the editor) before it exits.
kill -INT "$jalv_pid"
for _ in $(seq 1 100); do
    kill -0 "$jalv_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$jalv_pid" 2>/dev/null && fail "jalv.gtk3 did not quit within 10 s of SIGINT"
status=0
wait "$jalv_pid" || status=$?
jalv_pid=""
if [ "$status" -gt 128 ]; then
    fail "jalv.gtk3 died from signal $((status - 128)) while quitting (status $status, log: $jalv_log)"
fi
[ "$status" -eq 0 ] || fail "jalv.gtk3 quit with status $status (log: $jalv_log)"

alive=""
for _ in $(seq 1 50); do
    alive=""
    for pid in $helpers $webkit; do running "$pid" && alive="$alive $pid"; done
    [ -z "$alive" ] && break
    sleep 0.1
done
[ -z "$alive" ] || fail "still running after jalv quit:$(for pid in $alive; do printf ' %s (%s)' "$pid" "$(cat /proc/$pid/comm 2>/dev/null)"; done)"

# The interface scale is the plug-in's own setting, kept in the user's config folder in any host.
settings="$HOME/.config/Rode Tarnwick/Rode Tarnwick.settings"
[ -f "$settings" ] || fail "no settings file at $settings"
grep -q '<VALUE name="uiScalePercent" val="89"/>' "$settings" || fail "the default width was not stored as 89 %: $(cat "$settings")"

echo "PASS"
