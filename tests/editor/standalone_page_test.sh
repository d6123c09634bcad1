#!/usr/bin/env bash
# The standalone opens its editor on a private X server and the real page appears in the
# embedded WebKitGTK view: a screenshot of the screen must show the page's own colours
# (cream ground, ink text, red accents) over most of the editor's area. Quitting must leave
# no web-view helper behind and must store the interface scale in the user's settings file.
#
#   standalone_page_test.sh STANDALONE_EXECUTABLE ARTEFACT_DIR
#
# Then it edits through the page as a user would, with the pointer: a click on the FET row of
# the mode column and a click on BYPASS; it closes the window with its close button, and the
# state the standalone stores on closing must hold both edits: they reached the parameters.
#
# The screenshots are kept as ARTEFACT_DIR/standalone-editor.png and standalone-edited.png.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
    [ $# -eq 2 ] || { echo "usage: $0 STANDALONE_EXECUTABLE ARTEFACT_DIR" >&2; exit 2; }
    for tool in xvfb-run import convert xwininfo xdotool node; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
    done
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$1" "$2"
fi

standalone="$2"
artefacts="$3"
mkdir -p "$artefacts"
shot="$artefacts/standalone-editor.png"
rm -f "$shot"

# A home of its own: the standalone's and the editor's settings land here, not in the user's.
export HOME="$(mktemp -d)"
app_pid=""
cleanup() {
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
    rm -rf "$HOME"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/page_on_screen.sh"

"$standalone" >"$artefacts/standalone.log" 2>&1 &
app_pid=$!

shown=0
for _ in $(seq 1 60); do
    sleep 1
    kill -0 "$app_pid" 2>/dev/null || fail "the standalone exited early (log: $artefacts/standalone.log)"
    if page_on_screen "$shot"; then
        shown=1
        break
    fi
done

echo "screenshot: $shot ($(page_colours_text))" >&2
[ "$shown" -eq 1 ] || fail "the page never appeared"

helpers=$(pgrep -P "$app_pid" -f tarnwick-webview-helper || true)
[ -n "$helpers" ] || fail "no web-view helper runs under the standalone"
xwininfo -root -tree | grep -qi '"tarnwick-webview-helper").*1280x836' || fail "the embedded page is not 1280 x 836"

# Where the page and the window sit on the screen.
read -r page_x page_y < <(xwininfo -root -tree | awk '/webview-helper"\).*1280x836/ { split($NF, a, "+"); print a[2], a[3]; exit }')
read -r win_x win_y win_w < <(xwininfo -root -tree | awk '/"Rode Tarnwick": \("Rode Tarnwick"/ { split($(NF-1), g, /[x+]/); split($NF, a, "+"); print a[2], a[3], g[1]; exit }')
[ -n "$page_x" ] && [ -n "$win_x" ] || fail "could not find the page and window on screen"

# The page is laid out at 1440 x 940 and shown at 1280 / 1440 of that. FET is the fifth row of
# the mode column; BYPASS is the last button of the header.
click_page() {
    xdotool mousemove "$((page_x + $1 * 1280 / 1440))" "$((page_y + $2 * 1280 / 1440))" click 1
    sleep 0.6
}
click_page 100 572
click_page 1392 40
sleep 1
import -window root "$artefacts/standalone-edited.png" 2>/dev/null || true

# The close button of the window (drawn by JUCE: there is no window manager here) saves the
# plug-in's state and quits, as a user closing the standalone would.
xdotool mousemove "$((win_x + win_w - 16))" "$((win_y + 14))" click 1
for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
    kill -INT "$app_pid"
    sleep 2
    fail "the close button did not close the standalone"
fi
wait "$app_pid" || true
app_pid=""

for _ in $(seq 1 50); do
    alive=""
    for pid in $helpers; do kill -0 "$pid" 2>/dev/null && alive="$alive $pid"; done
    [ -z "$alive" ] && break
    sleep 0.1
done
[ -z "$alive" ] || fail "web-view helper still running after the standalone quit:$alive"

settings="$HOME/.config/Rode Tarnwick/Rode Tarnwick.settings"
[ -f "$settings" ] || fail "no settings file at $settings"
grep -q '<VALUE name="uiScalePercent" val="89"/>' "$settings" || fail "the default width was not stored as 89 %: $(cat "$settings")"

# The stored plug-in state, in JUCE's own base64 flavour, holds the parameters as XML.
state_xml=$(node -e '
const text = require("fs").readFileSync(process.argv[1], "utf8");
const m = text.match(/name="filterState" val="(\d+)\.([^"]*)"/);
if (!m) process.exit(1);
const table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
const out = Buffer.alloc(Number(m[1]));
let pos = 0;
for (const ch of m[2]) {
    const v = table.indexOf(ch);
    if (v < 0) continue;
    for (let b = 0; b < 6; ++b, ++pos)
        if ((v >> b) & 1 && (pos >> 3) < out.length) out[pos >> 3] |= 1 << (pos & 7);
}
process.stdout.write(out.subarray(8, out.length - 1).toString("utf8"));
' "$HOME/.config/Rode Tarnwick.settings") || fail "the standalone stored no plug-in state"
grep -q '<PARAM id="mode" value="4.0"/>' <<<"$state_xml" || fail "the click on FET did not reach the mode parameter: $state_xml"
grep -q '<PARAM id="bypass" value="1.0"/>' <<<"$state_xml" || fail "the click on BYPASS did not reach the bypass parameter: $state_xml"

echo "PASS"
