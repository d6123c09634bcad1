// JUCE 7.0.5's LV2 wrapper writes the scale points of choice parameters as normalised values
// (0, 0.2, 0.4 ...) while the parameter's range and every patch:Set are in real units (0 .. 5).
// A host offering the scale points as a menu would then select the wrong item ("VCA Punch" would
// arrive as 0.4, which is Vari-Mu). This rewrites each scale point to its real value.
import { readFileSync, writeFileSync } from 'node:fs';

const file = process.argv[2];
const text = readFileSync(file, 'utf8');

const fixed = text.replace(/(lv2:minimum\s+([-\d.eE]+)\s*;\s*lv2:maximum\s+([-\d.eE]+)[\s\S]*?)(?=\n\n|$)/g,
    (block, _whole, minText, maxText) => {
        const min = Number(minText), max = Number(maxText);
        if (!block.includes('lv2:scalePoint') || !(max - min > 1))
            return block;
        return block.replace(/rdf:value\s+([-\d.eE]+)\s*;/g, (_m, v) => {
            const real = Math.round(min + Number(v) * (max - min));
            return `rdf:value ${real} ;`;
        });
    });

if (fixed !== text)
    writeFileSync(file, fixed);
