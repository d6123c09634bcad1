import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mirrorControls, graphEditUpdate, takeSnapshot } from '../src/lib/appState.js';
import { DEFAULTS } from '../src/lib/tables.js';

test('mirroring an unchanged native state keeps the same object (no re-render)', () =>
{
    const prev = { ...DEFAULTS, threshold: NaN };
    const same = mirrorControls(prev, { ...prev }, new Set());
    assert.equal(same, prev, 'NaN counts as equal to NaN');

    const zero = { ...DEFAULTS, input: 0 };
    const negZero = mirrorControls(zero, { ...zero, input: -0 }, new Set());
    assert.notEqual(negZero, zero, '-0 differs from 0');
    assert.ok(Object.is(negZero.input, -0));
});

test('the drag guard keeps every open key local and takes the rest from native', () =>
{
    const prev = { ...DEFAULTS, threshold: -40, attackIndex: 4 };
    const native = { ...DEFAULTS, threshold: -10, ratio: 8, attackIndex: 0, drive: 70 };
    const next = mirrorControls(prev, native, new Set(['threshold', 'attack']));
    assert.equal(next.threshold, -40);
    assert.equal(next.attackIndex, 4, 'UI key "attack" guards p.attackIndex');
    assert.equal(next.ratio, 8);
    assert.equal(next.drive, 70);
});

test('graph edits map their fields onto the sidechain keys of p', () =>
{
    assert.deepEqual(graphEditUpdate({ bellFreq: 800, bellGain: -3 }), { scBellFreq: 800, scBellGain: -3 });
    assert.deepEqual(graphEditUpdate({ hpf: 120, band3Type: 2, lpf: 9000, band3Q: 2 }), { scHpf: 120, scBand3Type: 2, scLpf: 9000, scBand3Q: 2 });
    assert.deepEqual(graphEditUpdate({ unknown: 1 }), {});
});

test('an A/B snapshot copies p and leaves bypass out', () =>
{
    const st = { p: { ...DEFAULTS }, mode: 3, tame: true, routing: 'FB', sidechainSource: 'EXT', autoGain: true, bypass: true };
    const snap = takeSnapshot(st);
    assert.deepEqual(Object.keys(snap).sort(), ['autoGain', 'mode', 'p', 'routing', 'sidechainSource', 'tame']);
    assert.notEqual(snap.p, st.p);
    st.p.threshold = -50;
    assert.equal(snap.p.threshold, -18);
});
