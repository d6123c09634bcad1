// Canvas drawing of the graph, in three stacked canvases at device-pixel resolution, each
// drawn in CSS pixels of the box (w x h) under a device-pixel-ratio transform: the grid
// (drawn when the size changes), the moving spectrum (drawn when it visibly moved) and the
// overlay of EQ curve and threshold (drawn when they change).
import { W, H, SPEC_FREQS, SPEC_DB_LINES, GRID_MINOR_FREQS, xOfFreq, yOfDb, yOfEqDb } from './graphAxes.js';
import { smoothBands } from './bandMotion.js';
import { EQ_POINTS } from './eqResponse.js';
import { RED } from './tables.js';

export const INK_RGB = '14,14,12';
const RED_RGB = '245,51,28';

// Draws the grid onto a context scaled to CSS pixels.
export function drawGrid(ctx, w, h)
{
    const vertical = (f, style) =>
    {
        const x = xOfFreq(f) / W * w;
        ctx.strokeStyle = style;
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(x, 0);
        ctx.lineTo(x, h);
        ctx.stroke();
    };
    for (const f of GRID_MINOR_FREQS)
        vertical(f, `rgba(${INK_RGB},0.05)`);
    for (const { f } of SPEC_FREQS)
        vertical(f, `rgba(${INK_RGB},0.12)`);

    for (const db of SPEC_DB_LINES)
    {
        const y = yOfDb(db) / H * h;
        ctx.strokeStyle = db === 0 ? `rgba(${INK_RGB},0.22)` : `rgba(${INK_RGB},0.07)`;
        ctx.lineWidth = db === 0 ? 1.25 : 1;
        ctx.beginPath();
        ctx.moveTo(0, y);
        ctx.lineTo(w, y);
        ctx.stroke();
    }
}

// Band i of n sits at the centre of its share of the width.
export const bandX = (i, n, w) => (i + 0.5) / n * w;
export const levelY = (db, h) => yOfDb(db) / H * h;

function tracePolyline(ctx, values, w, h, sign)
{
    const n = values.length;
    for (let i = 0; i < n; ++i)
        ctx.lineTo(bandX(i, n, w), levelY(sign * values[i], h));
}

// A band spectrum as an area between `baseY` and the level of each value (negated for the
// reduction, which hangs below 0 dB), filled with a vertical gradient and outlined on top.
function bandArea(ctx, values, w, h, grad, { baseY, sign, stroke, width })
{
    const n = values.length;
    if (n === 0)
        return;

    ctx.beginPath();
    ctx.moveTo(bandX(0, n, w), baseY);
    tracePolyline(ctx, values, w, h, sign);
    ctx.lineTo(bandX(n - 1, n, w), baseY);
    ctx.closePath();
    ctx.fillStyle = grad;
    ctx.fill();

    ctx.beginPath();
    ctx.moveTo(bandX(0, n, w), levelY(sign * values[0], h));
    tracePolyline(ctx, values, w, h, sign);
    ctx.strokeStyle = stroke;
    ctx.lineWidth = width;
    ctx.stroke();
}

// Scratch buffers for the display smoothing, the painted rows and the area gradients, reused
// across frames.
export function makePaintScratch(n = 64)
{
    return { n, bands: {}, tmp: new Float64Array(n), gradCtx: null, gradH: NaN, grads: null };
}

// The three area gradients depend only on the height; made once per size and context.
function areaGradients(ctx, h, scratch)
{
    if (scratch.gradCtx === ctx && scratch.gradH === h)
        return scratch.grads;
    const vertical = (top, c0, c1) =>
    {
        const g = ctx.createLinearGradient(0, top, 0, h);
        g.addColorStop(0, c0);
        g.addColorStop(1, c1);
        return g;
    };
    const zeroY = levelY(0, h);
    scratch.grads = {
        pre: vertical(0, `rgba(${INK_RGB},0.05)`, `rgba(${INK_RGB},0.008)`),
        post: vertical(0, `rgba(${INK_RGB},0.11)`, `rgba(${INK_RGB},0.02)`),
        red: vertical(zeroY, `rgba(${RED_RGB},0.28)`, `rgba(${RED_RGB},0.05)`),
    };
    scratch.gradCtx = ctx;
    scratch.gradH = h;
    return scratch.grads;
}

const SIGN = { pre: 1, post: 1, red: -1 };

// The display-smoothed values of each array of `shown` ({pre, post, red}, any may be missing),
// in scratch arrays of their own: what a paint draws.
export function displayBands(shown, scratch)
{
    const out = {};
    for (const key of ['pre', 'post', 'red'])
    {
        const values = shown && shown[key];
        if (! values)
        {
            out[key] = null;
            continue;
        }
        const n = values.length;
        if (! scratch.bands[key] || scratch.bands[key].length !== n)
            scratch.bands[key] = new Float64Array(n);
        if (scratch.tmp.length !== n)
            scratch.tmp = new Float64Array(n);
        out[key] = smoothBands(values, scratch.bands[key], scratch.tmp);
    }
    return out;
}

// Where the three outlines cross each band, in device pixels from the top of the box (the
// level axis clamps to the box, so values beyond it sit on its edge). Writes into `rows`
// (reallocated when the band count changes) and returns it; a missing array leaves NaN.
export function bandRows(bands, h, dpr, rows)
{
    const n = (bands.pre || bands.post || bands.red || { length: 0 }).length;
    if (! rows || rows.length !== 3 * n)
        rows = new Float64Array(3 * n);
    let offset = 0;
    for (const key of ['pre', 'post', 'red'])
    {
        const values = bands[key];
        for (let i = 0; i < n; ++i)
            rows[offset + i] = values && values.length === n ? levelY(SIGN[key] * values[i], h) * dpr : NaN;
        offset += n;
    }
    return rows;
}

// The largest distance, in device pixels, between two sets of rows; Infinity when they cannot
// be compared (another band count, an array appearing or going).
export function rowsMoved(a, b)
{
    if (! a || ! b || a.length !== b.length)
        return Infinity;
    let moved = 0;
    for (let i = 0; i < a.length; ++i)
    {
        const d = Math.abs(a[i] - b[i]);
        if (d > moved)
            moved = d;
        else if (Number.isNaN(a[i]) !== Number.isNaN(b[i]))
            return Infinity;
    }
    return moved;
}

// The moving layer: clear, then IN, OUT and GR from display-smoothed bands (displayBands).
export function paintSpectrum(ctx, { w, h, dpr, bands, scratch })
{
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.lineJoin = 'round';
    ctx.setLineDash([]);

    const grads = areaGradients(ctx, h, scratch);
    if (bands.pre)
        bandArea(ctx, bands.pre, w, h, grads.pre,
            { baseY: h, sign: 1, stroke: `rgba(${INK_RGB},0.20)`, width: 1 });
    if (bands.post)
        bandArea(ctx, bands.post, w, h, grads.post,
            { baseY: h, sign: 1, stroke: `rgb(${INK_RGB})`, width: 1.75 });
    if (bands.red)
        bandArea(ctx, bands.red, w, h, grads.red,
            { baseY: levelY(0, h), sign: -1, stroke: RED, width: 2 });
}

// The layer above the spectrum, redrawn only when the EQ or the threshold changes: the EQ
// zero line, the EQ curve (`curve` = 129 dB values) and the dashed threshold.
export function paintOverlay(ctx, { w, h, dpr, curve, threshold })
{
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.lineJoin = 'round';
    ctx.setLineDash([]);

    // The EQ's 0 dB sits in the middle of the graph.
    ctx.strokeStyle = `rgba(${RED_RGB},0.14)`;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, h / 2);
    ctx.lineTo(w, h / 2);
    ctx.stroke();

    if (curve)
    {
        ctx.strokeStyle = `rgba(${RED_RGB},0.95)`;
        ctx.lineWidth = 2.5;
        ctx.beginPath();
        for (let i = 0; i < curve.length; ++i)
        {
            const x = i / (EQ_POINTS - 1) * w;
            const y = yOfEqDb(curve[i]) / H * h;
            if (i === 0)
                ctx.moveTo(x, y);
            else
                ctx.lineTo(x, y);
        }
        ctx.stroke();
    }

    const ty = levelY(threshold, h);
    ctx.strokeStyle = RED;
    ctx.lineWidth = 2;
    ctx.setLineDash([8, 6]);
    ctx.beginPath();
    ctx.moveTo(0, ty);
    ctx.lineTo(w, ty);
    ctx.stroke();
    ctx.setLineDash([]);
}
