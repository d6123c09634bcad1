import { test } from 'node:test';
import assert from 'node:assert/strict';
import { meterWord, barShare, nextPeak, meterFrame, previewGrTarget, previewGrStep, meterView, writeMeterView } from '../src/lib/grMeter.js';

test('state words: CRUSHING above 6 dB, GRABBING above 2.5 dB, bypass wins', () =>
{
    const cases = [
        [7, false, 'CRUSHING'], [6.01, false, 'CRUSHING'], [6, false, 'GRABBING'], [2.51, false, 'GRABBING'],
        [2.5, false, 'BREATHING'], [0, false, 'BREATHING'], [7, true, '- BYPASSED -'], [0, true, '- BYPASSED -'],
    ];
    for (const [gr, bypass, want] of cases)
        assert.equal(meterWord(gr, bypass), want, `gr ${gr} bypass ${bypass}`);
});

test('the bar covers gr / 12 of its width, clamped', () =>
{
    const cases = [[0, 0], [3, 0.25], [6, 0.5], [12, 1], [30, 1], [-2, 0]];
    for (const [db, want] of cases)
        assert.equal(barShare(db), want, `${db} dB`);
});

test('the peak marker jumps up at once and falls 0.07 dB per step', () =>
{
    let peak = 0;
    peak = nextPeak(peak, 8);
    assert.equal(peak, 8);
    for (let i = 0; i < 30; ++i)
        peak = nextPeak(peak, 2);
    assert.ok(Math.abs(peak - (8 - 30 * 0.07)) < 1e-9, `${peak}`);
    assert.equal(nextPeak(peak, 7), 7);
    assert.equal(nextPeak(2.03, 2), 2, 'never below the current reduction');
});

test('each meter reading moves the peak once: up to a higher reading, else 0.07 dB down', () =>
{
    const cases = [
        // readings in order -> peak after the last
        [[8.84], 8.84],
        [[8.84, 2], 8.77],
        [[8.84, 2, 2, 2, 2, 2], 8.84 - 5 * 0.07],
        [[8.84, 8.8], 8.8],
        [[8.84, 2, 9.5], 9.5],
        [[1, 0, 0], 0.86],
        [[0.1, 0, 0], 0],
    ];
    for (const [readings, want] of cases)
    {
        let f = { gr: 0, peak: 0 };
        for (const gr of readings)
            f = meterFrame(f, gr);
        assert.equal(f.gr, readings.at(-1));
        assert.ok(Math.abs(f.peak - want) < 1e-9, `${readings}: ${f.peak} vs ${want}`);
    }
    const f = { gr: 3, peak: 5 };
    meterFrame(f, 1);
    assert.deepEqual(f, { gr: 3, peak: 5 }, 'the previous frame is left as it was');
});

test('preview: target follows drive and ratio, none when bypassed; 0.18 of the way per frame', () =>
{
    // At t = 0: env = 0.5 x 0.6 = 0.3.
    const cases = [
        [0, 30, 4, false, (1.5 + 1.5 + 0.9) * 1],
        [0, 0, 1, false, 3 * 0.4],
        [0, 100, 20, false, (1.5 + 1.5 + 3) * 2],
        [0, 100, 20, true, 0],
    ];
    for (const [t, drive, ratio, bypass, want] of cases)
        assert.ok(Math.abs(previewGrTarget(t, drive, ratio, bypass) - want) < 1e-12, `${drive}% ${ratio}:1 bypass ${bypass}`);
    const envAt = (t) => (0.5 * Math.sin(2.1 * t) + 0.5) * (0.4 * Math.sin(0.9 * t) + 0.6);
    assert.ok(Math.abs(previewGrTarget(1.3, 50, 8, false) - (1.5 + 5 * envAt(1.3) + 1.5) * 2) < 1e-12);
    assert.ok(Math.abs(previewGrStep(2, 12) - 3.8) < 1e-12);
});

test('a meter frame writes only the parts that changed, and nothing for a frame that looks the same', () =>
{
    const log = [];
    const text = (name) => ({ set data(v) { log.push([name, v]); } });
    const styled = (name) => ({ style: { set transform(v) { log.push([name, v]); } } });
    const nodes = { value: text('value'), fill: styled('fill'), peak: styled('peak'), word: text('word') };
    const last = {};
    const write = (gr, peak, bypass = false) =>
    {
        log.length = 0;
        const n = writeMeterView(nodes, last, meterView({ gr, peak }, bypass), 202);
        assert.equal(n, log.length);
        return Object.fromEntries(log);
    };
    assert.deepEqual(write(3, 6), { value: '3.0', fill: 'scaleX(0.25)', peak: 'translateX(-100px)', word: 'GRABBING' });
    assert.deepEqual(write(3, 6), {}, 'the same frame again');
    assert.deepEqual(write(3.01, 6), { fill: 'scaleX(' + Math.round(3.01 / 12 * 2048) / 2048 + ')' }, 'a change of the bar alone');
    assert.deepEqual(write(3.0100001, 6), {}, 'too small to show on the bar');
    assert.deepEqual(write(3.01, 6, true), { word: '- BYPASSED -' });
    assert.deepEqual(write(7, 7, true), { value: '7.0', fill: 'scaleX(' + Math.round(7 / 12 * 2048) / 2048 + ')', peak: 'translateX(-' + Math.round(7 / 12 * 2048) / 2048 * 200 + 'px)' });
});
