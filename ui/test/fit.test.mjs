import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fitScale, fitOrigin, uiPercent, zoomCorrectedScale } from '../src/lib/fit.js';

test('fitScale is the smaller of the two axis ratios of the 1440 x 940 design', () =>
{
    const cases = [
        [1440, 940, 1],
        [1080, 705, 0.75],
        [2880, 940, 1],      // wide window: height limits
        [720, 940, 0.5],     // narrow window: width limits
        [2880, 1880, 2],
    ];
    for (const [w, h, want] of cases)
        assert.ok(Math.abs(fitScale(w, h) - want) < 1e-12, `fitScale(${w}, ${h}) = ${fitScale(w, h)}`);
});

test('a window wider than the design aspect centres the face horizontally', () =>
{
    const s = fitScale(1800, 940);
    assert.equal(s, 1);
    assert.deepEqual(fitOrigin(1800, 940, s), { left: 180, top: 0 });
    const tall = fitScale(1440, 1200);
    assert.deepEqual(fitOrigin(1440, 1200, tall), { left: 0, top: 130 });
});

test('scale readout rounds the viewport width against 1440', () =>
{
    assert.equal(uiPercent(1080), 75);
    assert.equal(uiPercent(1440), 100);
    assert.equal(uiPercent(1447), 100);
    assert.equal(uiPercent(1448), 101);
});

test('zoom correction divides out the extra zoom the web view applied, capped at 4', () =>
{
    // The view zoomed by 1.25: a face placed at 0.75 measures 1.25 x larger.
    const s = 0.75;
    const corrected = zoomCorrectedScale(1080, 705, s, 1440 * s * 1.25, 940 * s * 1.25);
    assert.ok(Math.abs(corrected - 0.6) < 1e-12, String(corrected));
    assert.equal(zoomCorrectedScale(1440, 940, 1, 1440, 940), 1);
    assert.equal(zoomCorrectedScale(100000, 100000, 1, 1440 * 0.01, 940 * 0.01), 4);
    assert.equal(zoomCorrectedScale(1440, 940, 1, 0, 0), null);
    assert.equal(zoomCorrectedScale(1440, 940, 1, NaN, 940), null);
});
