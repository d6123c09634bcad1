#!/usr/bin/env bash
# The LV2 bundle's description as a host reads it (lilv's lv2info, with the LV2 specifications
# installed beside it): a compressor, no preset with an empty name, the last two of the four
# audio inputs a sidechain in a group of its own, switches and choices typed so hosts show them
# as such, units on the dB, Hz and % parameters, and choice scale points in real values.
#
#   lv2_bundle_test.sh LV2_DIR PLUGIN_URI
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 LV2_DIR PLUGIN_URI" >&2; exit 2; }
command -v lv2info >/dev/null || { echo "missing tool: lv2info" >&2; exit 2; }
lv2_dir="$(cd "$1" && pwd)"
bundle="$lv2_dir/Rode Tarnwick.lv2"
uri="$2"
[ -f "$bundle/dsp.ttl" ] || { echo "no LV2 bundle in $1" >&2; exit 2; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

info="$(LV2_PATH="$lv2_dir:/usr/lib/lv2" lv2info "$uri")"

grep -q "^	Class: *Compressor Plugin$" <<<"$info" || fail "class: $(grep "Class:" <<<"$info" | head -1)"
presets="$(sed -n '/^	Presets:/,/^$/p' <<<"$info" | sed '1s/^	Presets: *//' | grep -v '^$' || true)"
[ -z "$presets" ] || fail "presets listed: $presets"
grep -q 'rdfs:label ""' "$bundle/manifest.ttl" "$bundle/dsp.ttl" && fail "an empty label is left in the bundle"

# port INDEX: the port's block of lv2info's listing.
port() { awk -v want="	Port $1:" '$0 == want { on = 1; next } /^	Port [0-9]+:$/ { on = 0 } on' <<<"$info"; }
for index in 0 1; do
    port "$index" | grep -q "isSideChain" && fail "main input port $index is marked as a sidechain"
done
for index in 2 3; do
    block="$(port "$index")"
    grep -q "Properties: *http://lv2plug.in/ns/lv2core#isSideChain" <<<"$block" || fail "port $index is not a sidechain: $block"
    grep -q "Group: *$uri:input_group_2$" <<<"$block" || fail "port $index is not in the sidechain group"
    grep -q "Name: *Sidechain [LR]$" <<<"$block" || fail "port $index name: $(grep Name: <<<"$block")"
done
for index in 4 5; do
    port "$index" | grep -q "Name: *Out [LR]$" || fail "output port $index name: $(port "$index" | grep Name:)"
done

# parameter ID: the parameter's description in dsp.ttl.
parameter() { awk -v want="plug:$1" '$0 == want { on = 1 } on && /^$/ { exit } on' "$bundle/dsp.ttl"; }
sidechain_group="$(awk '$0 == "plug:input_group_2" { on = 1 } on && /^$/ { exit } on' "$bundle/dsp.ttl")"
grep -q "pg:sideChainOf plug:input_group_1 ;" <<<"$sidechain_group" || fail "sidechain group is not of the main input"
grep -q 'rdfs:label "Sidechain" ;' <<<"$sidechain_group" || fail "sidechain group has no label"

while read -r id range unit; do
    block="$(parameter "$id")"
    [ -n "$block" ] || { fail "no parameter $id"; continue; }
    grep -q "rdfs:range atom:$range ;" <<<"$block" || fail "$id: $(grep rdfs:range <<<"$block") (atom:$range expected)"
    if [ "$unit" = "-" ]; then
        grep -q "units:unit" <<<"$block" && fail "$id has a unit"
    else
        grep -q "units:unit units:$unit ;" <<<"$block" || fail "$id: no units:$unit"
    fi
done <<'TABLE'
threshold Float db
ratio Float -
mix Float pc
sidechainHpf Float hz
bypass Bool -
autoGain Bool -
mode Int -
attack Int -
sidechainBell3Type Int -
TABLE

# A choice's scale points carry its item indices, as every patch:Set does.
values="$(parameter mode | sed -n 's/.*rdf:value \([-0-9.eE]*\) ;.*/\1/p' | tr '\n' ' ')"
[ "$values" = "0 1 2 3 4 5 " ] || fail "mode scale points: $values"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "LV2 description checks passed"
