#!/usr/bin/env bash
# A host killed with its editor open leaves nothing behind: the standalone shows the page on a
# private X server, then dies by SIGKILL (no destructor of ours runs). Its web-view helper sees
# its socket close and leaves, and WebKit's web and network processes go with the helper.
#
#   killed_host_test.sh STANDALONE_EXECUTABLE
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
    [ $# -eq 1 ] || { echo "usage: $0 STANDALONE_EXECUTABLE" >&2; exit 2; }
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$1"
fi

standalone="$2"
export HOME="$(mktemp -d)"
app_pid=""
cleanup() {
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
    rm -rf "$HOME"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Whether the process runs (a zombie waiting to be reaped does not).
running() { [ -r "/proc/$1/stat" ] && ! awk '{ sub(/.*\) /, ""); exit ($1 == "Z" ? 0 : 1) }' "/proc/$1/stat"; }

"$standalone" >"$HOME/standalone.log" 2>&1 &
app_pid=$!

helper="" webkit=""
for _ in $(seq 1 300); do
    sleep 0.1
    kill -0 "$app_pid" 2>/dev/null || fail "the standalone exited early: $(cat "$HOME/standalone.log")"
    helper=$(pgrep -P "$app_pid" -f tarnwick-webview-helper || true)
    [ -n "$helper" ] && webkit=$(pgrep -P "$helper" | tr '\n' ' ' || true)
    # The helper starts the web process at once, the network process with the first page load.
    [ -n "$helper" ] && [ "$(wc -w <<<"$webkit")" -ge 2 ] && break
done
[ -n "$helper" ] || fail "no web-view helper runs under the standalone"
[ "$(wc -w <<<"$webkit")" -ge 2 ] || fail "the helper started no WebKit processes (children: $webkit)"

kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""

alive=""
for _ in $(seq 1 50); do
    alive=""
    for pid in $helper $webkit; do running "$pid" && alive="$alive $pid"; done
    [ -z "$alive" ] && break
    sleep 0.1
done
[ -z "$alive" ] || fail "still running 5 s after the host was killed:$(for pid in $alive; do printf ' %s (%s)' "$pid" "$(cat /proc/$pid/comm 2>/dev/null)"; done)"
echo "PASS: helper $helper and WebKit processes $webkit left with the killed host"
