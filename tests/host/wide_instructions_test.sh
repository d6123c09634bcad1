#!/usr/bin/env bash
# The shipped binaries run on any x86-64 processor: AVX2 and AVX-512 instructions may appear only in
# the functions built for those instruction sets (the engine's vector kernels and its fused loops),
# which the engine calls only after asking the processor. An AVX instruction anywhere else (a
# translation unit built with wider flags, or an inline function from a shared header compiled for
# AVX2 and picked by the linker for everyone) would crash the plug-in on an older processor.
#   wide_instructions_test.sh ARTEFACTS_DIR
set -euo pipefail

artefacts="$1"
binaries=()
while IFS= read -r -d '' f; do binaries+=("$f"); done < <(find "$artefacts" -type f -name '*Rode Tarnwick*' \( -name '*.so' -o -path '*/Standalone/*' \) -print0)
[ "${#binaries[@]}" -gt 0 ] || { echo "no binaries under $artefacts"; exit 1; }

# Functions allowed to hold VEX / EVEX instructions: Highway's per-target namespaces and the fused loops.
allowed='^(dsp::N_AVX2::|dsp::N_AVX3::|hwy::N_AVX2::|hwy::N_AVX3::|void dsp::runFused<|dsp::runFused<)'

status=0
for bin in "${binaries[@]}"; do
    report="$(objdump -d --no-show-raw-insn -C "$bin" | awk '
        /^[0-9a-f]+ <.*>:$/ { name = substr ($0, index ($0, "<") + 1); sub (/>:$/, "", name); next }
        NF >= 2 {
            m = $2
            # VEX- and EVEX-encoded instructions are the ones whose mnemonics start with v (the VMX and
            # segment-verification instructions excepted).
            if (m ~ /^v/ && m !~ /^(verr|verw|vmcall|vmlaunch|vmresume|vmxoff|vmxon|vmread|vmwrite|vmptrld|vmptrst|vmclear|vmfunc)$/) {
                wide[name]++
                if (m ~ /^vfn?m(add|sub)/) fused[name]++
            }
        }
        END { for (n in wide) printf "%s\t%d\t%d\n", n, wide[n], fused[n] + 0 }')"

    offenders="$(printf '%s\n' "$report" | awk -F '\t' -v allowed="$allowed" 'NF == 3 && $1 !~ allowed { print $1 }')"
    kernels="$(printf '%s\n' "$report" | awk -F '\t' '$1 ~ /^dsp::N_AVX2::/ { n++ } END { print n + 0 }')"
    fusedLoops="$(printf '%s\n' "$report" | awk -F '\t' '$1 ~ /runFused</ && $3 > 0 { n++ } END { print n + 0 }')"

    echo "$(basename "$bin"): $kernels AVX2 kernels, $fusedLoops fused loops with multiply-adds"
    if [ -n "$offenders" ]; then
        echo "AVX instructions outside the wide paths in $bin:"
        printf '%s\n' "$offenders" | head -20 | sed 's/^/  /'
        status=1
    fi
    # The wide paths must be there at all (a build without them would pass the check above vacuously).
    if [ "$kernels" -lt 5 ] || [ "$fusedLoops" -lt 5 ]; then
        echo "the AVX2 kernels or the fused loops are missing from $bin"
        status=1
    fi
done
exit $status
