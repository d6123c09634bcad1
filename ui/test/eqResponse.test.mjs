import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eqCurve, eqPointFreq, sectionMagnitude, detectorRate, EQ_POINTS } from '../src/lib/eqResponse.js';
import { eqSummary } from '../src/lib/eqSummary.js';

const FLAT = Object.freeze({
    hpf: 20, bellFreq: 1000, bellGain: 0, bellQ: 0.8, bell2Freq: 3000, bell2Gain: 0, bell2Q: 0.8,
    band3Freq: 6000, band3Gain: 0, band3Type: 0, band3Q: 0.8, lpf: 20000,
});
const dB = (m) => 20 * Math.log10(m);
const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got} vs ${want}`);

test('a flat equaliser is the straight 0 dB line at every one of the 129 points', () =>
{
    for (const rate of [192000, 176400, 8000, NaN])
    {
        const curve = eqCurve(FLAT, rate);
        assert.equal(curve.length, EQ_POINTS);
        assert.ok(curve.every((v) => v === 0), `rate ${rate}`);
    }
    // The flat rules: hpf up to 20.001 Hz, lpf from 19999 Hz, gains below 0.001 dB in magnitude.
    assert.ok(eqCurve({ ...FLAT, hpf: 20.001, lpf: 19999, bellGain: 0.0009, bell2Gain: -0.0009, band3Gain: 0.0009, band3Type: 1 }, 192000)
        .every((v) => v === 0));
    assert.ok(eqCurve({ ...FLAT, hpf: 20.01 }, 192000)[0] < -2.5, 'a 20.01 Hz high-pass is real: about -3 dB at 20 Hz');
    assert.ok(eqCurve({ ...FLAT, bellGain: 0.001 }, 192000).some((v) => v > 0), 'a 0.001 dB bell is designed');
});

test('the points run from 20 Hz to 20 kHz in equal ratios', () =>
{
    near(eqPointFreq(0), 20, 1e-12, 'first');
    near(eqPointFreq(64), 20 * Math.sqrt(1000), 1e-9, 'middle');
    near(eqPointFreq(128), 20000, 1e-9, 'last');
});

test('a +12 dB bell at 1 kHz, Q 0.8, at 192 kHz peaks within 0.1 dB of +12 dB near 1 kHz', () =>
{
    const curve = eqCurve({ ...FLAT, bellGain: 12 }, 192000);
    let top = 0;
    for (let i = 1; i < EQ_POINTS; ++i)
        if (curve[i] > curve[top])
            top = i;
    near(curve[top], 12, 0.1, 'peak height');
    assert.ok(curve[top] <= 12 + 1e-9, 'a bell never overshoots its gain');
    // Points are 1000^(1/128) (5.5 %) apart: the peak is the point next to 1 kHz.
    const f = eqPointFreq(top);
    assert.ok(f > 1000 / 1.056 && f < 1000 * 1.056, `peak at ${f} Hz`);
    assert.ok(curve[0] < 0.5 && curve[128] < 0.5, 'both ends return near 0 dB');
});

test('sections at their corners and at the band edges', () =>
{
    const R = 192000;
    const cases = [
        // kind, fc, gain, Q, evaluated at, expected dB, tolerance
        ['highpass', 100, 0, undefined, 100, dB(Math.SQRT1_2), 1e-9],
        ['lowpass', 5000, 0, undefined, 5000, dB(Math.SQRT1_2), 1e-9],
        ['bell', 2000, -9, 2, 2000, -9, 1e-9],
        ['bell', 2000, 6, 0.3, 2000, 6, 1e-9],
        // Cookbook shelves reach half their gain at the corner, all of it at DC (low) or Nyquist (high).
        ['lowshelf', 1000, 12, undefined, 1000, 6, 1e-9],
        ['lowshelf', 1000, 12, undefined, 1e-3, 12, 1e-6],
        ['lowshelf', 1000, 12, undefined, R / 2, 0, 1e-6],
        ['highshelf', 4000, -10, undefined, 4000, -5, 1e-9],
        ['highshelf', 4000, -10, undefined, R / 2, -10, 1e-6],
        ['highshelf', 4000, -10, undefined, 1e-3, 0, 1e-6],
        // High-pass falls 12 dB per octave well below its corner: 20 Hz for 400 Hz is ~ -52 dB.
        ['highpass', 400, 0, undefined, 20, 40 * Math.log10(20 / 400), 0.05],
    ];
    for (const [kind, fc, g, q, f, want, tol] of cases)
        near(dB(sectionMagnitude(kind, fc, g, q, f, R)), want, tol, `${kind} ${fc} Hz ${g} dB at ${f} Hz`);
    // The shelves ignore Q.
    assert.equal(sectionMagnitude('lowshelf', 1000, 12, 5, 700, R), sectionMagnitude('lowshelf', 1000, 12, 0.3, 700, R));
});

test('band 3 is a bell, a low shelf or a high shelf by its type', () =>
{
    const eq = { ...FLAT, band3Freq: 1000, band3Gain: 12, band3Q: 4 };
    const lo = eqCurve({ ...eq, band3Type: 1 }, 192000);
    const hi = eqCurve({ ...eq, band3Type: 2 }, 192000);
    const bell = eqCurve({ ...eq, band3Type: 0 }, 192000);
    near(lo[0], 12, 0.1, 'low shelf at 20 Hz');
    near(lo[128], 0, 0.1, 'low shelf at 20 kHz');
    near(hi[0], 0, 0.1, 'high shelf at 20 Hz');
    near(hi[128], 12, 0.2, 'high shelf at 20 kHz');
    near(bell[0], 0, 0.1, 'bell at 20 Hz');
    // Only the bell uses band 3's Q: at Q 4 the curve is much narrower than at Q 0.8.
    const wide = eqCurve({ ...eq, band3Type: 0, band3Q: 0.8 }, 192000);
    const octaveUp = Math.round(128 * Math.log(2000 / 20) / Math.log(1000)); // the point nearest 2 kHz
    assert.ok(wide[octaveUp] > 4 && bell[octaveUp] < 1, `${wide[octaveUp]} / ${bell[octaveUp]} dB an octave up`);
    assert.deepEqual(eqCurve({ ...eq, band3Type: 1, band3Q: 0.3 }, 192000), lo, 'the shelves ignore Q');
});

test('corners above 0.45 x the detector rate are designed at 0.45 x the rate', () =>
{
    // 4 kHz is raised to the 8 kHz minimum rate, where 0.45 x 8 kHz = 3.6 kHz.
    assert.equal(detectorRate(4000), 8000);
    assert.equal(detectorRate(NaN), 192000);
    assert.equal(detectorRate(undefined), 192000);
    assert.equal(detectorRate(Infinity), 192000);
    assert.equal(detectorRate(96000), 96000);
    near(dB(sectionMagnitude('lowpass', 5000, 0, undefined, 3600, 8000)), dB(Math.SQRT1_2), 1e-9, 'low-pass at the limit');
    near(dB(sectionMagnitude('bell', 10000, 6, 1, 3600, 8000)), 6, 1e-9, 'bell at the limit');
    assert.deepEqual(eqCurve({ ...FLAT, lpf: 19000 }, 4000), eqCurve({ ...FLAT, lpf: 3600 }, 8000));
    // Below the limit the rate does not move the corner.
    near(dB(sectionMagnitude('lowpass', 5000, 0, undefined, 5000, 48000)), dB(Math.SQRT1_2), 1e-9, 'unlimited corner');
});

test('the detector-EQ summary', () =>
{
    const NB = '\u00a0';
    const cases = [
        [FLAT, `SC EQ${NB} H OFF${NB} B 1000Hz 0.0dB Q0.80${NB} B2 3000Hz 0.0dB Q0.80${NB} B3 6000Hz 0.0dB Q0.80${NB} L OFF`],
        [{ ...FLAT, hpf: 20.1, lpf: 1500 }, `SC EQ${NB} H OFF${NB} B 1000Hz 0.0dB Q0.80${NB} B2 3000Hz 0.0dB Q0.80${NB} B3 6000Hz 0.0dB Q0.80${NB} L 1.5k`],
        [{ ...FLAT, hpf: 21, lpf: 19999 }, `SC EQ${NB} H 21Hz${NB} B 1000Hz 0.0dB Q0.80${NB} B2 3000Hz 0.0dB Q0.80${NB} B3 6000Hz 0.0dB Q0.80${NB} L OFF`],
        [{ ...FLAT, hpf: 120.6, bellFreq: 812.4, bellGain: -3.26, bellQ: 2.345, bell2Gain: 0.04, bell2Q: 8, band3Type: 1, band3Freq: 250, band3Gain: 6, lpf: 18000 },
            `SC EQ${NB} H 121Hz${NB} B 812Hz -3.3dB Q2.35${NB} B2 3000Hz 0.0dB Q8.00${NB} LS 250Hz 6.0dB${NB} L 18.0k`],
        [{ ...FLAT, band3Type: 2, band3Gain: -12, lpf: 19998.6 }, `SC EQ${NB} H OFF${NB} B 1000Hz 0.0dB Q0.80${NB} B2 3000Hz 0.0dB Q0.80${NB} HS 6000Hz -12.0dB${NB} L 20.0k`],
    ];
    for (const [eq, want] of cases)
        assert.equal(eqSummary(eq), want);
});
