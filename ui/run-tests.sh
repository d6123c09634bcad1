#!/usr/bin/env bash
# Runs every page test: pure modules with node's test runner, then the packed bundle in
# Debian's Chromium. Assumes `npm ci --ignore-scripts` has been run in this directory.
set -euo pipefail

cd "$(dirname "$0")"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-ui-tests.XXXXXX")"
trap 'rm -rf "$work"' EXIT

bundle="$work/Rode Tarnwick Standalone.html"
node pack.mjs "$bundle"

export TARNWICK_BUNDLE="$bundle"
export TARNWICK_SCREENSHOT="${TARNWICK_SCREENSHOT:-$PWD/dist/face.png}"

# One file at a time: the browser tests each start their own Chromium, and the machine is small.
node --test --test-concurrency=1 test/*.test.mjs test/browser/*.test.mjs
