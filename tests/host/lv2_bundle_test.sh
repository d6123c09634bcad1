#!/usr/bin/env bash
# The LV2 bundle's description as hosts read it: Debian's lv2_validate (sord_validate against the
# installed LV2 specifications) finds no error in its files; lilv's lv2info lists both plug-ins as
# compressors without presets, the audio ports named and grouped with the sidechain marked, one
# control port per parameter with its symbol, range, default, properties and the choices' item
# names as scale points, and the latency, enabled and free-wheeling ports; the units are read
# from the RDF itself (sordi), since lv2info does not print them.
#
#   lv2_bundle_test.sh LV2_DIR PLUGIN_URI
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 LV2_DIR PLUGIN_URI" >&2; exit 2; }
for tool in lv2info lv2_validate sord_validate sordi; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
lv2_dir="$(cd "$1" && pwd)"
bundle="$lv2_dir/Rode Tarnwick.lv2"
uri="$2"
mono_uri="$uri-mono"
[ -f "$bundle/manifest.ttl" ] || { echo "no LV2 bundle in $1" >&2; exit 2; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# lv2_validate splits its arguments at spaces, so it is given the names from inside the bundle.
validation="$(cd "$bundle" && lv2_validate ./*.ttl 2>&1)" || fail "lv2_validate failed: $validation"
grep -q "^Found 0 errors" <<<"$validation" || fail "lv2_validate: $(grep -v '^Skipping' <<<"$validation")"
grep -iE "^(error|warning)" <<<"$validation" && fail "lv2_validate reports problems"
echo "$(grep '^Found' <<<"$validation")"

info="$(LV2_PATH="$lv2_dir:/usr/lib/lv2" lv2info "$uri")"
mono_info="$(LV2_PATH="$lv2_dir:/usr/lib/lv2" lv2info "$mono_uri")"

for listing in "$info" "$mono_info"; do
    grep -q "^	Class: *Compressor Plugin$" <<<"$listing" || fail "class: $(grep "Class:" <<<"$listing" | head -1)"
    presets="$(sed -n '/^	Presets:/,/^$/p' <<<"$listing" | sed '1s/^	Presets: *//' | grep -v '^$' || true)"
    [ -z "$presets" ] || fail "presets listed: $presets"
    grep -q "^	Has latency: *yes" <<<"$listing" || fail "no latency port"
done
grep -q "^	Name: *Rode Tarnwick$" <<<"$info" || fail "name: $(grep "	Name:" <<<"$info" | head -1)"
grep -q "^	Name: *Rode Tarnwick (Mono)$" <<<"$mono_info" || fail "mono name: $(grep "	Name:" <<<"$mono_info" | head -1)"

# port LISTING INDEX: the port's block of lv2info's listing.
port() { awk -v want="	Port $2:" '$0 == want { on = 1; next } /^	Port [0-9]+:$/ { on = 0 } on' <<<"$1"; }
port_count() { grep -c "^	Port [0-9]*:$" <<<"$1"; }
[ "$(port_count "$info")" -eq 39 ] || fail "stereo: $(port_count "$info") ports, 39 expected (6 audio, 30 parameters, 3 more)"
[ "$(port_count "$mono_info")" -eq 36 ] || fail "mono: $(port_count "$mono_info") ports, 36 expected (3 audio, 30 parameters, 3 more)"

# Audio ports: LISTING-NAME INDEX NAME GROUP SIDECHAIN
while IFS='|' read -r which index name group sidechain; do
    if [ "$which" = stereo ]; then listing="$info" group_uri="$uri#$group"; else listing="$mono_info" group_uri="$mono_uri#$group"; fi
    block="$(port "$listing" "$index")"
    grep -q "Name: *$name$" <<<"$block" || fail "$which port $index name: $(grep Name: <<<"$block")"
    grep -q "AudioPort" <<<"$block" || fail "$which port $index is not an audio port"
    grep -qF "Group:       $group_uri" <<<"$block" || fail "$which port $index is not in $group"
    if [ "$sidechain" = yes ]; then
        grep -q "isSideChain" <<<"$block" || fail "$which port $index is not a sidechain"
    else
        grep -q "isSideChain" <<<"$block" && fail "$which port $index is marked as a sidechain"
    fi
done <<'TABLE'
stereo|0|In L|main-in|no
stereo|1|In R|main-in|no
stereo|2|Sidechain L|sidechain-in|yes
stereo|3|Sidechain R|sidechain-in|yes
stereo|4|Out L|main-out|no
stereo|5|Out R|main-out|no
mono|0|In|main-in|no
mono|1|Sidechain|sidechain-in|yes
mono|2|Out|main-out|no
TABLE

# control SYMBOL: the block of the stereo listing's port with that symbol.
control() { awk -v want="$1" '/^	Port [0-9]+:$/ { if (found) exit; block = "" } { block = block $0 "\n" } $1 == "Symbol:" && $2 == want { found = 1 } END { if (found) printf "%s", block }' <<<"$info"; }
prop() { grep -q "Properties:.*#$2\|^		             .*#$2$" <<<"$1"; }

# The units, from the RDF: the object of units:unit on the port with the symbol.
triples="$(cd "$bundle" && sordi -i turtle -o ntriples dsp.ttl 2>/dev/null)"
unit_of() {
    local node
    node="$(awk -v want="\"$1\"" '$2 == "<http://lv2plug.in/ns/lv2core#symbol>" && $3 == want { print $1 }' <<<"$triples")"
    [ -n "$node" ] || return 0
    awk -v node="$node" '$1 == node && $2 == "<http://lv2plug.in/ns/extensions/units#unit>" { print $3 }' <<<"$triples" \
        | sed 's|<http://lv2plug.in/ns/extensions/units#\(.*\)>|\1|'
}

# SYMBOL|NAME|MIN|MAX|DEFAULT|PROPERTY|UNIT ("-": none; "custom": a unit of the bundle's own)
while IFS='|' read -r symbol name min max default property unit; do
    block="$(control "$symbol")"
    [ -n "$block" ] || { fail "no control port $symbol"; continue; }
    grep -q "ControlPort" <<<"$block" && grep -q "InputPort" <<<"$block" || fail "$symbol is not a control input"
    grep -q "Name: *$name$" <<<"$block" || fail "$symbol name: $(grep Name: <<<"$block")"
    grep -q "Minimum: *$min$" <<<"$block" || fail "$symbol minimum: $(grep Minimum: <<<"$block")"
    grep -q "Maximum: *$max$" <<<"$block" || fail "$symbol maximum: $(grep Maximum: <<<"$block")"
    grep -q "Default: *$default$" <<<"$block" || fail "$symbol default: $(grep Default: <<<"$block")"
    if [ "$property" != - ]; then
        prop "$block" "$property" || fail "$symbol is not $property"
    fi
    got="$(unit_of "$symbol")"
    case "$unit" in
        -) [ -z "$got" ] || fail "$symbol has a unit ($got)" ;;
        custom) [[ "$got" == _:* ]] || fail "$symbol: a unit of its own expected, got '$got'" ;;
        *) [ "$got" = "$unit" ] || fail "$symbol unit: '$got' ($unit expected)" ;;
    esac
done <<'TABLE'
inputGain|Input|-24.000000|24.000000|0.000000|-|db
threshold|Threshold|-60.000000|0.000000|-18.000000|-|db
ratio|Ratio|1.000000|20.000000|4.000000|logarithmic|custom
attack|Attack|0.000000|5.000000|2.000000|enumeration|-
mix|Mix|0.000000|100.000000|100.000000|-|pc
bypass|Bypass|0.000000|1.000000|0.000000|toggled|-
mode|Mode|0.000000|5.000000|0.000000|enumeration|-
sidechainSource|Sidechain Source|0.000000|1.000000|0.000000|enumeration|-
sidechainHpf|Sidechain HPF|20.000000|500.000000|20.000000|logarithmic|hz
sidechainLpf|Sidechain LPF|1000.000000|20000.000000|20000.000000|logarithmic|hz
autoGain|Auto Gain|0.000000|1.000000|0.000000|toggled|-
sidechainBell3Type|Sidechain Band 3 Type|0.000000|2.000000|0.000000|enumeration|-
sidechainBell3Q|Sidechain Band 3 Q|0.300000|8.000000|0.800000|logarithmic|-
TABLE

# A choice's scale points are its item names at their indices.
scale_points() { control "$1" | sed -n 's/^			\([0-9]*\) = "\(.*\)"$/\1=\2/p' | sort -n | tr '\n' '|'; }
while IFS='#' read -r symbol expected; do
    got="$(scale_points "$symbol")"
    [ "$got" = "$expected" ] || fail "$symbol scale points: '$got' ('$expected' expected)"
done <<'TABLE'
mode#0=Vari-Mu|1=VCA Glue|2=VCA Punch|3=Opto|4=FET|5=Diode|
attack#0=I Snap|1=II Tight|2=III Glue|3=IV Warm|4=V Thick|5=VI Mastering|
sidechainBell3Type#0=Bell|1=Low Shelf|2=High Shelf|
sidechainSource#0=Internal|1=External|
TABLE

# The host-facing ports that are not parameters.
latency="$(control latency)"
grep -q "OutputPort" <<<"$latency" && prop "$latency" reportsLatency || fail "latency port: $latency"
enabled="$(control enabled)"
grep -q "Designation: *http://lv2plug.in/ns/lv2core#enabled" <<<"$enabled" && prop "$enabled" toggled \
    && grep -q "Default: *1.000000" <<<"$enabled" || fail "enabled port: $enabled"
grep -q "Designation: *http://lv2plug.in/ns/lv2core#freeWheeling" <<<"$(control freeWheeling)" || fail "no free-wheeling port"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "LV2 description checks passed"
