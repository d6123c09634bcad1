// Runs after JUCE 7.0.5's LV2 build step has written the bundle's description, and corrects
// what its generator gets wrong or cannot express:
//   node fix-lv2-ttl.mjs BUNDLE_DIR PARAMETER_LAYOUT_SOURCE
//
// dsp.ttl
// - Scale points of choices are written normalised (0, 0.2, 0.4 ...) while the range and every
//   patch:Set are in real units (0 .. 5): a host offering them as a menu would select the wrong
//   item ("VCA Punch" would arrive as 0.4, which is Vari-Mu). Each becomes its real value.
// - Every parameter is typed atom:Float. Switches become atom:Bool and choices atom:Int, so a
//   host shows a switch as a toggle and steps a choice by whole items. The wrapper reads Bool,
//   Int, Long, Float and Double values in patch:Set alike.
// - No units: dB, Hz and % parameters get units:db, units:hz and units:pc, read from the
//   parameter layout's labels.
// - The sidechain bus is an ordinary second input group: its ports get lv2:isSideChain, its
//   group is declared pg:sideChainOf the main input, and ports and groups get readable names,
//   so a host can route it as a sidechain.
// - The plug-in class is the generic lv2:Plugin; it is declared a lv2:CompressorPlugin.
// manifest.ttl
// - One preset per program is written, named after the program; our single program has no
//   name, so that empty-named preset is removed.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [bundle, layoutSource] = process.argv.slice(2);
if (!bundle || !layoutSource) {
    console.error('usage: fix-lv2-ttl.mjs BUNDLE_DIR PARAMETER_LAYOUT_SOURCE');
    process.exit(2);
}

function rewrite(file, transform) {
    const text = readFileSync(file, 'utf8');
    const fixed = transform(text);
    if (fixed !== text)
        writeFileSync(file, fixed);
}

// addFloat (layout, id::mix, 1, "Mix", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
const lv2Units = { dB: 'units:db', Hz: 'units:hz', '%': 'units:pc' };
const unitOf = new Map();
for (const m of readFileSync(layoutSource, 'utf8').matchAll(/addFloat\s*\(\s*layout\s*,\s*id::(\w+)\s*,[^;]*"([^"]*)"\s*\)\s*;/g))
    if (lv2Units[m[2]])
        unitOf.set(m[1], lv2Units[m[2]]);

function fixParameter(block, id) {
    const min = Number(/lv2:minimum\s+([-\d.eE]+)/.exec(block)?.[1]);
    const max = Number(/lv2:maximum\s+([-\d.eE]+)/.exec(block)?.[1]);
    const isSwitch = /lv2:portProperty[^;]*lv2:toggled/.test(block);
    const isChoice = !isSwitch && /lv2:portProperty[^;]*lv2:enumeration/.test(block);

    const values = [...block.matchAll(/rdf:value\s+([-\d.eE]+)\s*;/g)].map((m) => Number(m[1]));
    const normalised = values.every((v) => v >= 0 && v <= 1);
    if (isChoice && max - min > 1 && normalised)
        block = block.replace(/rdf:value\s+([-\d.eE]+)\s*;/g,
            (_m, v) => `rdf:value ${Math.round(min + Number(v) * (max - min))} ;`);
    if (isSwitch)
        block = block.replace('rdfs:range atom:Float', 'rdfs:range atom:Bool');
    else if (isChoice)
        block = block.replace('rdfs:range atom:Float', 'rdfs:range atom:Int');
    if (unitOf.has(id) && !block.includes('units:unit'))
        block = block.replace(/(rdfs:range atom:\w+ ;\n)/, `$1\tunits:unit ${unitOf.get(id)} ;\n`);
    return block;
}

rewrite(join(bundle, 'dsp.ttl'), (text) => {
    // Parameter descriptions: "plug:ID\n\ta lv2:Parameter ; ... ." up to the blank line.
    text = text.replace(/^plug:(\w+)\n\ta lv2:Parameter ;[\s\S]*?(?=\n\n)/gm, (block, id) => fixParameter(block, id));

    // Groups: JUCE names them with lv2:name, which hosts do not read for groups; rdfs:label they do.
    text = text.replace(/^(plug:(\w+)\n\ta pg:(?:Input|Output)Group ;\n\tlv2:name "([^"]*)" ;)(?!\n\trdfs:label)/gm,
        (_m, head, _sym, name) => `${head}\n\trdfs:label "${name}" ;`);
    text = text.replace(/^(plug:input_group_2\n\ta pg:InputGroup ;\n)(?!\tpg:sideChainOf)/m,
        '$1\tpg:sideChainOf plug:input_group_1 ;\n');

    // Audio ports: names after their group and channel, sidechain ports marked as such.
    const channel = { left: 'L', right: 'R', center: 'C' };
    text = text.replace(/\[\n(\t\ta lv2:(Input|Output)Port , lv2:AudioPort ;[\s\S]*?)(?=\t\])/g, (whole, body, dir) => {
        const group = /pg:group plug:(\w+)/.exec(body)?.[1] ?? '';
        const side = /lv2:designation <http:\/\/lv2plug\.in\/ns\/ext\/port-groups#(\w+)>/.exec(body)?.[1];
        const groupName = { input_group_1: 'In', input_group_2: 'Sidechain', output_group_1: 'Out' }[group];
        if (groupName && side && channel[side])
            body = body.replace(/lv2:name "[^"]*"/, `lv2:name "${groupName} ${channel[side]}"`);
        if (group === 'input_group_2' && !body.includes('lv2:isSideChain'))
            body += '\t\tlv2:portProperty lv2:isSideChain ;\n';
        return `[\n${body}`;
    });

    return text.replace(/(<[^>]+>\n(?:\t[^\n]*\n)*?)\ta lv2:Plugin ;/, '$1\ta lv2:Plugin , lv2:CompressorPlugin ;');
});

rewrite(join(bundle, 'manifest.ttl'), (text) =>
    text.replace(/<[^>]+>\n\ta pset:Preset ;\n(?:\t[^\n]*\n)*?\trdfs:label "" ;\n(?:\t[^\n]*\n)*?\tstate:state \[[^\]]*\] \.\n\n?/g, ''));
