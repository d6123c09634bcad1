import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmt, msFmt, twoDigits, thresholdWord, ratioWord, attackSub, releaseSub, percentText } from '../src/lib/format.js';

test('fmt shows values below 0.05 in magnitude as zero and never "-0"', () =>
{
    const cases = [
        [-0.04, 1, '0.0'],
        [0.049, 1, '0.0'],
        [-0.0, 1, '0.0'],
        [0.04, 0, '0'],
        [-18, 1, '-18.0'],
        [-0.05, 1, '-0.1'], // 0.05 is not below 0.05; toFixed rounds the magnitude
        [3.25, 2, '3.25'],
        [24, 1, '24.0'],
        [-60, 1, '-60.0'],
    ];
    for (const [v, d, want] of cases)
        assert.equal(fmt(v, d), want, `fmt(${v}, ${d})`);
    assert.equal(fmt(-7.26), '-7.3', 'one decimal by default');
});

test('msFmt: two decimals below 10 ms, one below 100 ms, none from 100 ms', () =>
{
    const cases = [[0.1, '0.10'], [0.5, '0.50'], [5, '5.00'], [9.99, '9.99'], [10, '10.0'], [15, '15.0'], [99.9, '99.9'], [100, '100'], [150, '150'], [1200, '1200']];
    for (const [ms, want] of cases)
        assert.equal(msFmt(ms), want, `msFmt(${ms})`);
});

test('sub-line words switch at their thresholds', () =>
{
    const thresholds = [[-60, 'DEEP'], [-30.01, 'DEEP'], [-30, 'WORKING'], [-18, 'WORKING'], [-12.01, 'WORKING'], [-12, 'LIGHT'], [0, 'LIGHT']];
    for (const [db, want] of thresholds)
        assert.equal(thresholdWord(db), want, `threshold ${db}`);

    const ratios = [[1, 'GENTLE'], [1.99, 'GENTLE'], [2, 'BUS'], [5.9, 'BUS'], [6, 'FIRM'], [9.99, 'FIRM'], [10, 'LIMIT'], [20, 'LIMIT']];
    for (const [r, want] of ratios)
        assert.equal(ratioWord(r), want, `ratio ${r}`);
});

test('attack and release sub lines come from the time tables', () =>
{
    assert.deepEqual([0, 1, 2, 3, 4, 5].map(attackSub), ['0.10 ms', '0.50 ms', '1.00 ms', '5.00 ms', '15.0 ms', '40.0 ms']);
    assert.deepEqual([0, 1, 2, 3, 4, 5].map(releaseSub), ['50.0 ms', '150 ms', '300 ms', '600 ms', '1200 ms', 'PROGRAM']);
});

test('two-digit mode numbers and whole percentages', () =>
{
    assert.deepEqual([0, 5].map(twoDigits), ['01', '06']);
    assert.equal(percentText(29.6), '30');
    assert.equal(percentText(100), '100');
});
