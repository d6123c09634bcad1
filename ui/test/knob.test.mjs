import { test } from 'node:test';
import assert from 'node:assert/strict';
import { polar, arcPath, valueAngle, knobGeometry, nextGradientId } from '../src/lib/knob.js';
import { dragStep } from '../src/lib/drag.js';

const near = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;

test('polar puts 0 degrees at twelve o\'clock and turns clockwise', () =>
{
    const top = polar(30, 30, 10, 0);
    assert.ok(near(top.x, 30) && near(top.y, 20));
    const right = polar(30, 30, 10, 90);
    assert.ok(near(right.x, 40) && near(right.y, 30));
    const left = polar(30, 30, 10, -90);
    assert.ok(near(left.x, 20) && near(left.y, 30));
});

test('arcPath writes two decimals and flags arcs over 180 degrees as large', () =>
{
    assert.equal(arcPath(30, 30, 10, -90, 90), 'M20.00 30.00 A10 10 0 0 1 40.00 30.00');
    const s = polar(26, 26, 20.6, -138);
    const e = polar(26, 26, 20.6, 138);
    assert.equal(arcPath(26, 26, 20.6, -138, 138),
        `M${s.x.toFixed(2)} ${s.y.toFixed(2)} A20.6 20.6 0 1 1 ${e.x.toFixed(2)} ${e.y.toFixed(2)}`);
});

test('value angle sweeps -138..+138 degrees and clamps outside the range', () =>
{
    const cases = [[-60, -138], [0, 138], [-30, 0], [-90, -138], [10, 138], [-18, -138 + 276 * 0.7]];
    for (const [v, want] of cases)
        assert.ok(near(valueAngle(v, -60, 0), want), `angle(${v})`);
});

test('knob geometry follows the size: radii, ticks and pointer', () =>
{
    const g = knobGeometry(60, 0, -60, 0);
    assert.equal(g.r, 30);
    assert.ok(near(g.d, 20.4));
    assert.equal(g.ticks.length, 11);
    assert.deepEqual(g.ticks.map((t) => t.major), [true, false, false, false, false, true, false, false, false, false, true]);
    // Major ticks are 3.4 long, minor 2.2, from radius r - 0.8 inward.
    const len = (t) => Math.hypot(t.x2 - t.x1, t.y2 - t.y1);
    assert.ok(near(len(g.ticks[0]), 3.4) && near(len(g.ticks[1]), 2.2));
    // At the maximum the pointer points at +138 degrees from 0.42 d to 0.86 d.
    const p1 = polar(30, 30, 0.86 * 20.4, 138);
    assert.ok(near(g.pointer.x2, p1.x) && near(g.pointer.y2, p1.y));
    assert.ok(near(g.tip.x, p1.x));
    assert.equal(knobGeometry(52, -60, -60, 0).valueArc, null, 'no value arc at the minimum');
});

test('gradient ids are unique per knob instance', () =>
{
    const a = nextGradientId();
    const b = nextGradientId();
    assert.match(a, /^kg\d+$/);
    assert.notEqual(a, b);
    assert.equal(Number(b.slice(2)), Number(a.slice(2)) + 1);
});

test('drag step: travel covers the range, Shift a tenth, clamped with no dead zone', () =>
{
    assert.equal(dragStep(-60, 210, 210, -60, 0, false), 0);
    assert.ok(near(dragStep(-60, 210, 210, -60, 0, true), -54));
    assert.equal(dragStep(-10, 100, 210, -60, 0, false), 0, 'held at the limit');
    // Reversing right after the limit moves back at once.
    assert.ok(near(dragStep(0, -21, 210, -60, 0, false), -6));
    // A stepped control over 0..5 with 210 px travel: 42 px per index.
    assert.ok(near(dragStep(2, 42, 210, 0, 5, false), 3));
});
