import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    W, H, yOfDb, xOfFreq, freqOfX, yOfEqDb, thresholdAtPointer, thresholdGrabOffset, nodePoints, nodeStart, nodeGrab,
    nodeDragMove, nodeEdit, wheelQ,
} from '../src/lib/graphAxes.js';
import { easeSpectrum, easeArray, easeFor, smoothBands, previewSpectrum } from '../src/lib/bandMotion.js';
import { paintSpectrum, paintOverlay, displayBands, bandRows, rowsMoved, drawGrid, makePaintScratch } from '../src/lib/graphPaint.js';

const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got} vs ${want}`);

const EQ = Object.freeze({
    hpf: 20, bellFreq: 1000, bellGain: 3, bellQ: 0.8, bell2Freq: 3000, bell2Gain: -6, bell2Q: 0.8,
    band3Freq: 6000, band3Gain: 9, band3Type: 0, band3Q: 0.8, lpf: 20000,
});

test('axes: level 6 .. -72 dB, 20 Hz .. 20 kHz logarithmic, EQ gain +12 .. -12 dB', () =>
{
    const cases = [
        [yOfDb(6), 0], [yOfDb(-72), H], [yOfDb(-33), H / 2], [yOfDb(20), 0], [yOfDb(-100), H], [yOfDb(0), 6 / 78 * H],
        [xOfFreq(20), 0], [xOfFreq(20000), W], [xOfFreq(632.4555320336759), W / 2], [xOfFreq(200), W / 3],
        [freqOfX(0), 20], [freqOfX(W), 20000], [freqOfX(W / 3), 200], [freqOfX(-50), 20], [freqOfX(2 * W), 20000],
        [yOfEqDb(12), 0], [yOfEqDb(0), H / 2], [yOfEqDb(-12), H], [yOfEqDb(-6), 0.75 * H], [yOfEqDb(30), 0],
    ];
    cases.forEach(([got, want], i) => near(got, want, 1e-9, `case ${i}`));
});

test('the threshold strip reads the level axis at the pointer, ends included', () =>
{
    // Box from y = 100 to 500 px.
    const cases = [[100, 6], [40, 6], [500, -72], [900, -72], [300, -33], [200, 6 - 19.5]];
    for (const [y, want] of cases)
        near(thresholdAtPointer(y, 100, 400), want, 1e-9, `pointer at ${y}`);
});

test('the threshold keeps its distance to the pointer from the press on', () =>
{
    // Box from y = 100 to 500 px: -18 dB sits 24 / 78 of the way down, at 223.08 px.
    const line = 100 + 24 / 78 * 400;
    const cases = [
        // pressed at, pointer now -> threshold
        [line, line, -18],
        [line + 10, line + 10, -18],
        [line - 11, line - 11, -18],
        [line + 10, line + 11, -18 - 78 / 400],
        [line - 11, line - 31, -18 + 20 * 78 / 400],
        [line + 10, 0, 6],
        [line - 11, 900, -72],
    ];
    for (const [press, now, want] of cases)
    {
        const grab = thresholdGrabOffset(press, 100, 400, -18);
        near(grab, press - line, 1e-9, `offset pressed at ${press}`);
        near(thresholdAtPointer(now, 100, 400, grab), want, 1e-9, `pressed at ${press}, pointer at ${now}`);
    }
});

test('a node grabbed off its point stays put on the press and follows the pointer at that offset', () =>
{
    const box = { width: 640, height: 400 };
    const at = (f, g) => ({ x: Math.log(f / 20) / Math.log(1000) * 640, y: (12 - g) / 24 * 400 });
    const perPx = Math.pow(1000, 1 / 640);
    const bell = at(1000, 3);
    const cases = [
        // kind, pressed at, pointer now -> frequency, gain (gain null for the filters)
        ['bell', [bell.x + 15, bell.y], [bell.x + 15, bell.y], 1000, 3],
        ['bell', [bell.x + 15, bell.y], [bell.x + 16, bell.y], 1000 * perPx, 3],
        ['bell', [bell.x - 12, bell.y + 14], [bell.x - 12, bell.y + 4], 1000, 3 + 24 * 10 / 400],
        ['bell', [bell.x + 15, bell.y - 9], [-500, -500], 20, 12],
        ['bell', [bell.x + 15, bell.y - 9], [9999, 9999], 20000, -12],
        ['bell2', [at(3000, -6).x, at(3000, -6).y - 15], [at(3000, -6).x + 3, at(3000, -6).y - 14], 3000 * perPx ** 3, -6 - 24 / 400],
        // The high-pass at 20 Hz is drawn 18 / 1000 of the width in; its own point is the edge.
        ['hpf', [640 * 0.018, 200], [640 * 0.018, 200], 20, null],
        ['hpf', [640 * 0.018, 200], [640 * 0.018 + 2, 230], 20 * perPx ** 2, null],
        ['lpf', [640 * 0.982, 200], [640 * 0.982 - 1, 200], 20000 / perPx, null],
    ];
    const eq = { ...EQ, bellGain: 3, bell2Gain: -6 };
    for (const [kind, [x0, y0], [x1, y1], f, g] of cases)
    {
        const run = nodeGrab(kind, eq, x0, y0, box.width, box.height);
        const r = nodeDragMove(run, { dx: x1 - x0, dy: y1 - y0, px: x1, py: y1, ...box, fine: false });
        near(r.freq / f, 1, 1e-12, `${kind} ${x0},${y0} -> ${x1},${y1}: frequency`);
        if (g !== null)
            near(r.gain, g, 1e-9, `${kind} ${x0},${y0} -> ${x1},${y1}: gain`);
    }

    // Shift for 100 px, then without Shift: the node carries on from where the fine drag left it.
    let run = nodeGrab('bell', eq, bell.x + 15, bell.y, box.width, box.height);
    run = nodeDragMove(run, { dx: 100, dy: 40, px: bell.x + 115, py: bell.y + 40, ...box, fine: true });
    const fineF = 1000 * Math.pow(1000, 0.1 * 100 / 640);
    const fineG = 3 - 2.4 * 40 / 400;
    near(run.freq / fineF, 1, 1e-12, 'fine frequency');
    near(run.gain, fineG, 1e-12, 'fine gain');
    const still = nodeDragMove(run, { dx: 0, dy: 0, px: bell.x + 115, py: bell.y + 40, ...box, fine: false });
    near(still.freq / fineF, 1, 1e-12, 'no snap back in frequency');
    near(still.gain, fineG, 1e-9, 'no snap back in gain');
    const on = nodeDragMove(still, { dx: 1, dy: 2, px: bell.x + 116, py: bell.y + 42, ...box, fine: false });
    near(on.freq / (fineF * perPx), 1, 1e-12, 'then one px to the right');
    near(on.gain, fineG - 24 * 2 / 400, 1e-9, 'and two down');
});

test('nodes sit on their frequencies and gains, the filters held 18 units inside the edges', () =>
{
    const pts = Object.fromEntries(nodePoints({ ...EQ, hpf: 20, lpf: 20000 }).map((p) => [p.kind, p]));
    assert.deepEqual(Object.keys(pts), ['hpf', 'bell', 'bell2', 'band3', 'lpf']);
    near(pts.hpf.x, 18, 1e-9, 'hpf at 20 Hz');
    near(pts.lpf.x, W - 18, 1e-9, 'lpf at 20 kHz');
    near(pts.hpf.y, H / 2, 1e-9, 'filters on the 0 dB line');
    near(pts.bell.x, W * Math.log(50) / Math.log(1000), 1e-9, 'bell x');
    near(pts.bell.y, (12 - 3) / 24 * H, 1e-9, 'bell y');
    near(pts.bell2.y, (12 + 6) / 24 * H, 1e-9, 'bell 2 y');
    near(pts.band3.y, (12 - 9) / 24 * H, 1e-9, 'band 3 y');
    const mid = Object.fromEntries(nodePoints({ ...EQ, hpf: 200, lpf: 2000 }).map((p) => [p.kind, p]));
    near(mid.hpf.x, W / 3, 1e-9, 'hpf at 200 Hz');
    near(mid.lpf.x, 2 * W / 3, 1e-9, 'lpf at 2 kHz');
});

test('node drags: Shift is relative and fine, otherwise absolute; only what is sent is clamped', () =>
{
    const box = { width: 640, height: 400 };
    // A whole box width to the right with Shift: x 1000^0.1 (about 2); a box height down: -2.4 dB.
    const fine = nodeDragMove({ freq: 1000, gain: 3 }, { dx: 640, dy: 400, px: 9999, py: -9999, ...box, fine: true });
    near(fine.freq, 1000 * Math.pow(1000, 0.1), 1e-9, 'fine frequency');
    near(fine.freq, 1995.26, 0.01, 'about x2');
    near(fine.gain, 3 - 2.4, 1e-12, 'fine gain');

    const cases = [
        // px, py -> frequency, gain
        [0, 0, 20, 12],
        [320, 200, 20 * Math.sqrt(1000), 0],
        [640, 400, 20000, -12],
        [-50, 500, 20, -12],
        [640 / 3, 100, 200, 6],
    ];
    for (const [px, py, f, g] of cases)
    {
        const r = nodeDragMove({ freq: 1, gain: 99 }, { dx: 5, dy: 5, px, py, ...box, fine: false });
        near(r.freq, f, 1e-9, `f at ${px},${py}`);
        near(r.gain, g, 1e-9, `g at ${px},${py}`);
    }

    // The running values are not clamped: dragging out and back lands where it started.
    let run = { freq: 8000, gain: 11 };
    for (let i = 0; i < 3; ++i)
        run = nodeDragMove(run, { dx: 640, dy: -400, px: 0, py: 0, ...box, fine: true });
    for (let i = 0; i < 3; ++i)
        run = nodeDragMove(run, { dx: -640, dy: 400, px: 0, py: 0, ...box, fine: true });
    near(run.freq, 8000, 1e-6, 'back to 8 kHz');
    near(run.gain, 11, 1e-9, 'back to 11 dB');

    const sends = [
        ['hpf', 10, 0, { hpf: 20 }], ['hpf', 900, 0, { hpf: 500 }], ['hpf', 120, 40, { hpf: 120 }],
        ['lpf', 500, 0, { lpf: 1000 }], ['lpf', 30000, 0, { lpf: 20000 }],
        ['bell', 50, 20, { bellFreq: 100, bellGain: 12 }],
        ['bell2', 20000, -20, { bell2Freq: 10000, bell2Gain: -12 }],
        ['band3', 440, 4.5, { band3Freq: 440, band3Gain: 4.5 }],
    ];
    for (const [kind, f, g, want] of sends)
        assert.deepEqual(nodeEdit(kind, f, g), want, kind);

    assert.deepEqual(nodeStart('bell2', EQ), { freq: 3000, gain: -6 });
    assert.deepEqual(nodeStart('band3', EQ), { freq: 6000, gain: 9 });
    assert.deepEqual(nodeStart('hpf', EQ), { freq: 20, gain: 3 }, 'filters start from the bell gain');
});

test('wheel on Q: exp(-0.0015 x delta) per tick, clamped to 0.3 .. 8', () =>
{
    near(wheelQ(0.8, -100), 0.8 * Math.exp(0.15), 1e-12, 'up');
    near(wheelQ(0.8, 100), 0.8 * Math.exp(-0.15), 1e-12, 'down');
    let q = 0.8;
    for (let i = 0; i < 10; ++i)
        q = wheelQ(q, -100);
    near(q, 0.8 * Math.exp(1.5), 1e-9, 'ten ticks compound');
    assert.equal(wheelQ(7.9, -500), 8);
    assert.equal(wheelQ(0.31, 500), 0.3);
});

test('easing: first frame and length changes copy, then 0.3 of the way per frame', () =>
{
    const shown = { pre: null, post: null, red: null };
    assert.equal(easeSpectrum(shown, null), 0, 'nothing to show');
    assert.equal(easeSpectrum(shown, { pre: [-10, -20], post: [-12, -22], red: [2, 2] }), 1);
    assert.deepEqual([...shown.pre], [-10, -20]);

    const moved = easeSpectrum(shown, { pre: [0, -20], post: [-12, -22], red: [2, 2] });
    near(moved, 3, 1e-12, 'largest change');
    near(shown.pre[0], -7, 1e-12, 'moved 0.3 of 10 dB');
    near(easeSpectrum(shown, { pre: [0, -20], post: [-12, -22], red: [2, 2] }), 2.1, 1e-12, 'then 0.3 of the remaining 7 dB');

    // Converges below the repaint threshold and keeps arrays it was not given.
    let m = 1;
    let frames = 0;
    while (m > 0.01 && frames < 100)
    {
        m = easeSpectrum(shown, { pre: [0, -20] });
        ++frames;
    }
    // Frame k moves 0.3 x 4.9 dB x 0.7^(k-1); that first drops to 0.01 dB or less at k = 15.
    assert.equal(frames, 15);
    assert.deepEqual([...shown.post], [-12, -22]);

    assert.equal(easeSpectrum(shown, { pre: [1, 2, 3] }), 1, 'a length change is taken over without easing');
    assert.deepEqual([...shown.pre], [1, 2, 3]);

    // A non-finite value reads as the -84 dB floor instead of latching NaN into the display.
    const r = easeArray(new Float64Array([-30, -30]), [NaN, -30]);
    near(r.values[0], -30 + 0.3 * (-84 + 30), 1e-12, 'NaN target');
    easeArray(r.values, [-30, -30]);
    assert.ok(Number.isFinite(r.values[0]));
});

test('display smoothing: two passes of 0.25 / 0.5 / 0.25 with the ends repeated', () =>
{
    const n = 9;
    const out = new Float64Array(n);
    const tmp = new Float64Array(n);
    const impulse = new Float64Array(n);
    impulse[4] = 16;
    assert.deepEqual([...smoothBands(impulse, out, tmp)], [0, 0, 1, 4, 6, 4, 1, 0, 0]);

    const edge = new Float64Array(n);
    edge[0] = 16;
    // First pass: 12, 4; second: 0.25 x 12 + 0.5 x 12 + 0.25 x 4 = 10, 0.25 x 12 + 0.5 x 4 = 5, 0.25 x 4 = 1.
    assert.deepEqual([...smoothBands(edge, out, tmp)], [10, 5, 1, 0, 0, 0, 0, 0, 0]);

    const flat = new Float64Array(n).fill(-30);
    assert.ok([...smoothBands(flat, out, tmp)].every((v) => v === -30));
});

test('preview spectrum: 64 bands, post = pre - red, red >= 0', () =>
{
    const t = 0.08;
    const s = previewSpectrum(t);
    assert.equal(s.pre.length, 64);
    const v0 = -8 + 7 * Math.sin(t) + 4 * Math.sin(-0.7 * t);
    near(s.pre[0], v0, 1e-12, 'band 0');
    near(s.red[0], 4 * Math.sin(0.9 * t) + 2, 1e-12, 'red band 0');
    const v63 = -48 + 7 * Math.sin(6.2 + t) + 4 * Math.sin(15 - 0.7 * t) - 18 * 0.3;
    near(s.pre[63], v63, 1e-12, 'band 63');
    for (let i = 0; i < 64; ++i)
    {
        assert.ok(s.red[i] >= 0);
        near(s.post[i], s.pre[i] - s.red[i], 1e-12, `post ${i}`);
    }
    // Where 4 sin(.) + 2 goes negative the reduction is 0: k = 1 at t = 2 gives sin(4.8) < -0.5.
    assert.equal(previewSpectrum(2).red[63], 0);
});

// Records the drawing calls a canvas context receives.
function recordingContext(width, height)
{
    const calls = [];
    const ctx = { canvas: { width, height }, calls };
    const state = { strokeStyle: null, fillStyle: null, lineWidth: 1, lineJoin: 'miter', dash: [] };
    for (const name of ['setTransform', 'clearRect', 'drawImage', 'beginPath', 'moveTo', 'lineTo', 'closePath'])
        ctx[name] = (...args) => calls.push([name, ...args]);
    ctx.setLineDash = (d) => { state.dash = [...d]; };
    ctx.fill = () => calls.push(['fill', state.fillStyle]);
    ctx.stroke = () => calls.push(['stroke', state.strokeStyle, state.lineWidth, [...state.dash], state.lineJoin]);
    ctx.createLinearGradient = (x0, y0, x1, y1) =>
    {
        const g = { y0, y1, stops: [], addColorStop: (o, c) => g.stops.push([o, c]) };
        return g;
    };
    for (const key of Object.keys(state).filter((k) => k !== 'dash'))
        Object.defineProperty(ctx, key, { get: () => state[key], set: (v) => { state[key] = v; } });
    return ctx;
}

// Splits the recorded calls into paths: the points of each, and how it was finished.
function paths(calls)
{
    const out = [];
    let cur = null;
    for (const c of calls)
    {
        if (c[0] === 'beginPath')
            out.push(cur = { points: [], closed: false });
        else if (c[0] === 'moveTo' || c[0] === 'lineTo')
            cur.points.push([c[1], c[2]]);
        else if (c[0] === 'closePath')
            cur.closed = true;
        else if (c[0] === 'fill')
            cur.fill = c[1];
        else if (c[0] === 'stroke')
            cur.stroke = { style: c[1], width: c[2], dash: c[3], join: c[4] };
    }
    return out;
}

test('the spectrum layer paints IN, OUT and GR; the layer above it the EQ zero line, EQ curve and threshold', () =>
{
    // A 780 px high box puts 0 dB at 60 px and every 6 dB 60 px further down.
    const w = 640;
    const h = 780;
    const ctx = recordingContext(1280, 1560);
    const n = 64;
    const shown = {
        pre: new Float64Array(n).fill(-12),
        post: new Float64Array(n).fill(-18),
        red: new Float64Array(n).fill(6),
    };
    const curve = new Float64Array(129).fill(6);
    const scratch = makePaintScratch();
    paintSpectrum(ctx, { w, h, dpr: 2, bands: displayBands(shown, scratch), scratch });
    const top = recordingContext(1280, 1560);
    paintOverlay(top, { w, h, dpr: 2, curve, threshold: -30 });

    for (const layer of [ctx, top])
        assert.deepEqual(layer.calls.slice(0, 3), [['setTransform', 1, 0, 0, 1, 0, 0], ['clearRect', 0, 0, 1280, 1560], ['setTransform', 2, 0, 0, 2, 0, 0]]);
    const ps = [...paths(ctx.calls), ...paths(top.calls)];
    assert.equal(ps.length, 9, 'three areas with outlines, zero line, curve, threshold');
    const [inFill, inLine, outFill, outLine, grFill, grLine, zero, eq, thr] = ps;
    const x0 = 0.5 / n * w;
    const xN = (n - 0.5) / n * w;

    // IN and OUT: areas from the bottom edge.
    assert.deepEqual(inFill.points[0], [x0, h]);
    assert.deepEqual(inFill.points[1], [x0, 180]);
    assert.deepEqual(inFill.points.at(-1), [xN, h]);
    assert.ok(inFill.closed);
    assert.deepEqual(inFill.fill.stops, [[0, 'rgba(14,14,12,0.05)'], [1, 'rgba(14,14,12,0.008)']]);
    assert.deepEqual([inLine.stroke.style, inLine.stroke.width], ['rgba(14,14,12,0.20)', 1]);
    assert.ok(inLine.points.every(([, y]) => y === 180));
    assert.ok(outLine.points.every(([, y]) => y === 240));
    assert.deepEqual(outFill.fill.stops, [[0, 'rgba(14,14,12,0.11)'], [1, 'rgba(14,14,12,0.02)']]);
    assert.deepEqual([outLine.stroke.style, outLine.stroke.width], ['rgb(14,14,12)', 1.75]);

    // GR of 6 dB: an area hanging from the 0 dB line (60 px) down to -6 dB (120 px).
    assert.deepEqual(grFill.points[0], [x0, 60]);
    assert.ok(grFill.points.slice(1, -1).every(([, y]) => y === 120));
    assert.deepEqual(grFill.points.at(-1), [xN, 60]);
    assert.deepEqual([grFill.fill.y0, grFill.fill.y1], [60, h]);
    assert.deepEqual(grFill.fill.stops, [[0, 'rgba(245,51,28,0.28)'], [1, 'rgba(245,51,28,0.05)']]);
    assert.deepEqual([grLine.stroke.style, grLine.stroke.width], ['#F5331C', 2]);

    assert.deepEqual(zero.points, [[0, h / 2], [w, h / 2]]);
    assert.deepEqual([zero.stroke.style, zero.stroke.width], ['rgba(245,51,28,0.14)', 1]);
    assert.equal(eq.points.length, 129);
    assert.deepEqual(eq.points[0], [0, h / 4]);
    assert.deepEqual(eq.points[128], [w, h / 4]);
    assert.deepEqual(eq.points[64], [w / 2, h / 4]);
    assert.deepEqual([eq.stroke.style, eq.stroke.width, eq.stroke.dash], ['rgba(245,51,28,0.95)', 2.5, []]);
    // -30 dB is 36 dB below the top: 36 / 78 of the height.
    assert.deepEqual(thr.points, [[0, 360], [w, 360]]);
    assert.deepEqual([thr.stroke.style, thr.stroke.width, thr.stroke.dash], ['#F5331C', 2, [8, 6]]);
    assert.ok(ps.every((p) => p.stroke === undefined || p.stroke.join === 'round'));
});

test('without a spectrum the spectrum layer is only cleared; the overlay still has its three lines', () =>
{
    const ctx = recordingContext(100, 100);
    const scratch = makePaintScratch();
    paintSpectrum(ctx, { w: 100, h: 100, dpr: 1, bands: displayBands({ pre: null, post: null, red: null }, scratch), scratch });
    assert.equal(paths(ctx.calls).length, 0);
    const top = recordingContext(100, 100);
    paintOverlay(top, { w: 100, h: 100, dpr: 1, curve: new Float64Array(129), threshold: -18 });
    assert.equal(paths(top.calls).length, 3);
});

test('what counts as visible movement: outline rows in device pixels, clamped to the box', () =>
{
    // 780 px box at 2 device px per CSS px: 1 dB = 20 device px; -72 dB and below sit on the bottom edge.
    const scratch = makePaintScratch(4);
    const rowsOf = (pre, post, red) => bandRows(displayBands({ pre, post, red }, scratch), 780, 2, null);
    const base = rowsOf([-12, -12, -12, -12], [-18, -18, -18, -18], [6, 6, 6, 6]);
    near(base[0], 18 / 78 * 1560, 1e-9, 'IN at -12 dB');
    near(base[8], 12 / 78 * 1560, 1e-9, 'GR of 6 dB hangs to -6 dB');
    const cases = [
        // what changed -> device px moved
        [rowsOf([-12, -12, -12, -12], [-18, -18, -18, -18], [6, 6, 6, 6]), 0],
        [rowsOf([-12.005, -12.005, -12.005, -12.005], [-18, -18, -18, -18], [6, 6, 6, 6]), 0.1],
        [rowsOf([-12, -12, -12, -12], [-18.5, -18.5, -18.5, -18.5], [6, 6, 6, 6]), 10],
        [rowsOf([-12, -12, -12, -12], [-18, -18, -18, -18], [7, 7, 7, 7]), 20],
    ];
    for (const [rows, want] of cases)
        near(rowsMoved(base, rows), want, 1e-6, `moved ${want}`);
    // Below the floor nothing moves on screen, however far the values go.
    const deep = rowsOf([-90, -90, -90, -90], [-95, -95, -95, -95], [0, 0, 0, 0]);
    const deeper = rowsOf([-84, -84, -84, -84], [-100, -100, -100, -100], [0, 0, 0, 0]);
    assert.equal(rowsMoved(deep, deeper), 0);
    // A spectrum that appears, goes or changes its band count always counts as moved.
    assert.equal(rowsMoved(base, rowsOf([-12, -12, -12, -12], [-18, -18, -18, -18], null)), Infinity);
    assert.equal(rowsMoved(base, null), Infinity);
    assert.equal(rowsMoved(base, bandRows(displayBands({ pre: [-12, -12], post: [-18, -18], red: [6, 6] }, makePaintScratch(2)), 780, 2, null)), Infinity);
});

test('the grid: minor and labelled frequencies, the level lines with 0 dB strongest', () =>
{
    const ctx = recordingContext(600, 780);
    drawGrid(ctx, 600, 780);
    const ps = paths(ctx.calls);
    const vertical = ps.filter((p) => p.points[0][0] === p.points[1][0]);
    const horizontal = ps.filter((p) => p.points[0][1] === p.points[1][1]);
    assert.equal(vertical.length, 15);
    assert.equal(horizontal.length, 6);
    const at = (f) => vertical.find((p) => Math.abs(p.points[0][0] - Math.log(f / 20) / Math.log(1000) * 600) < 1e-9);
    assert.equal(at(1000).stroke.style, 'rgba(14,14,12,0.12)');
    assert.equal(at(300).stroke.style, 'rgba(14,14,12,0.05)');
    assert.equal(at(20000).stroke.style, 'rgba(14,14,12,0.05)');
    const zero = horizontal.find((p) => p.points[0][1] === 60);
    assert.deepEqual([zero.stroke.style, zero.stroke.width], ['rgba(14,14,12,0.22)', 1.25]);
    const minus60 = horizontal.find((p) => Math.abs(p.points[0][1] - 66 / 78 * 780) < 1e-9);
    assert.deepEqual([minus60.stroke.style, minus60.stroke.width], ['rgba(14,14,12,0.07)', 1]);
});

test('easing by time: one step over a meter period glides as far as two steps at the screen rate', () =>
{
    near(easeFor(1000 / 60), 0.3, 1e-12, 'one 60 Hz frame');
    near(easeFor(1000 / 30), 0.51, 1e-12, 'one 30 Hz frame');
    assert.equal(easeFor(0), 0);
    const twice = easeArray(easeArray(new Float64Array([0]), [10]).values, [10]).values[0];
    const once = easeArray(new Float64Array([0]), [10], easeFor(1000 / 30)).values[0];
    near(once, twice, 1e-9, 'same place after one meter period');
});
