// Axes of the graph and the pointer maths of its overlay. Positions live in a logical
// 1000 x 1000 space so the overlay can place its elements in percent of the box.

export const W = 1000;
export const H = 1000;

// Level axis, dB.
export const SPEC_TOP = 6;
export const SPEC_FLOOR = -72;

export const SPEC_FREQS = Object.freeze([
    { f: 100, label: '100' },
    { f: 1000, label: '1k' },
    { f: 10000, label: '10k' },
]);
export const SPEC_DB_LINES = Object.freeze([0, -12, -24, -36, -48, -60]);

// Unlabelled frequency grid lines between and beyond the labelled decades.
export const GRID_MINOR_FREQS = Object.freeze([30, 50, 70, 200, 300, 500, 700, 2000, 3000, 5000, 7000, 20000]);

// Edge nodes stay this far inside the box so they remain grabbable at 20 Hz and 20 kHz.
export const EDGE_INSET = 18;

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// 20 Hz .. 20 kHz over three decades.
const LN_1000 = Math.log(1000);

export function yOfDb(db)
{
    return clamp((db - SPEC_TOP) / (SPEC_FLOOR - SPEC_TOP), 0, 1) * H;
}

export function xOfFreq(f)
{
    return Math.log(f / 20) / LN_1000 * W;
}

export function freqOfX(x)
{
    return 20 * Math.pow(1000, clamp(x / W, 0, 1));
}

// Equaliser gain axis: +12 dB at the top, -12 dB at the bottom.
export function yOfEqDb(db)
{
    return clamp((12 - db) / 24, 0, 1) * H;
}

// Threshold in dB for a pointer at clientY over a box [top, top + height]: the level axis
// read at the pointer less the grab offset (px), held at the 6 .. -72 dB of the axis ends.
export function thresholdAtPointer(clientY, top, height, grabOffset = 0)
{
    const p = clamp((clientY - grabOffset - top) / Math.max(1, height), 0, 1);
    return SPEC_TOP + p * (SPEC_FLOOR - SPEC_TOP);
}

// How far (px) below the threshold line the strip was pressed. The strip is 22 px tall, so
// the press rarely lands on the line itself; the line keeps this distance to the pointer
// for the whole drag and does not jump on the first move.
export function thresholdGrabOffset(clientY, top, height, threshold)
{
    return clientY - top - yOfDb(threshold) / H * Math.max(1, height);
}

// The five nodes of the detector equaliser in logical coordinates.
export function nodePoints(scEq)
{
    return [
        { kind: 'hpf', x: clamp(xOfFreq(scEq.hpf), EDGE_INSET, W - EDGE_INSET), y: yOfEqDb(0), edge: true },
        { kind: 'bell', x: xOfFreq(scEq.bellFreq), y: yOfEqDb(scEq.bellGain) },
        { kind: 'bell2', x: xOfFreq(scEq.bell2Freq), y: yOfEqDb(scEq.bell2Gain) },
        { kind: 'band3', x: xOfFreq(scEq.band3Freq), y: yOfEqDb(scEq.band3Gain) },
        { kind: 'lpf', x: clamp(xOfFreq(scEq.lpf), EDGE_INSET, W - EDGE_INSET), y: yOfEqDb(0), edge: true },
    ];
}

// Where a node drag starts: the node's frequency and gain. The filters carry no gain of
// their own; they start from the bell gain, which they never send.
export function nodeStart(kind, scEq)
{
    switch (kind)
    {
        case 'hpf': return { freq: scEq.hpf, gain: scEq.bellGain };
        case 'lpf': return { freq: scEq.lpf, gain: scEq.bellGain };
        case 'bell2': return { freq: scEq.bell2Freq, gain: scEq.bell2Gain };
        case 'band3': return { freq: scEq.band3Freq, gain: scEq.band3Gain };
        default: return { freq: scEq.bellFreq, gain: scEq.bellGain };
    }
}

// Where a running frequency and gain sit in a box of width x height px, unclamped: the
// inverse of the absolute mapping below.
function runPixel(run, width, height)
{
    return {
        x: xOfFreq(run.freq) / W * Math.max(1, width),
        y: (12 - run.gain) / 24 * Math.max(1, height),
    };
}

// Ties a running drag to the pointer at (px, py): remembers how far the pointer is from the
// point its frequency and gain stand for, so the absolute mapping reproduces them there.
function anchor(run, px, py, width, height)
{
    const at = runPixel(run, width, height);
    return { freq: run.freq, gain: run.gain, offX: px - at.x, offY: py - at.y };
}

// The start of a node drag pressed at (px, py) relative to the box's top-left corner. The
// hit box is 40 px wide, so a press is seldom on the node's own point; the node keeps its
// offset to the pointer instead of jumping under it. The filters are measured from their
// frequency's own position, not from where the edge inset draws them.
export function nodeGrab(kind, scEq, px, py, width, height)
{
    return anchor(nodeStart(kind, scEq), px, py, width, height);
}

// One pointer move of a node drag. `run` holds the running (unclamped) frequency and gain
// and the grab offset in px; (dx, dy) is the pointer movement since the previous event in px,
// (px, py) the pointer relative to the box's top-left corner, `box` its size in px.
// Fine (Shift): 1000^(0.1 dx/width) in frequency, 2.4 dB per box height in gain; the offset
// follows, so letting go of Shift mid-drag does not snap the node back under the pointer.
// Absolute: frequency and gain read off the axes at the pointer less the grab offset,
// clamped into the box.
export function nodeDragMove(run, { dx, dy, px, py, width, height, fine })
{
    if (fine)
    {
        const rx = dx / Math.max(1, width);
        const ry = dy / Math.max(1, height);
        const next = { freq: run.freq * Math.pow(1000, 0.1 * rx), gain: run.gain - 2.4 * ry };
        return anchor(next, px, py, width, height);
    }
    const offX = run.offX || 0;
    const offY = run.offY || 0;
    const x = clamp(px - offX, 0, width) / Math.max(1, width) * W;
    const y = clamp(py - offY, 0, height) / Math.max(1, height) * H;
    return { freq: freqOfX(x), gain: 12 - 24 * (y / H), offX, offY };
}

// What a node drag sends, clamped to each parameter's range.
export function nodeEdit(kind, freq, gain)
{
    const f = clamp(freq, 100, 10000);
    const g = clamp(gain, -12, 12);
    switch (kind)
    {
        case 'hpf': return { hpf: clamp(freq, 20, 500) };
        case 'lpf': return { lpf: clamp(freq, 1000, 20000) };
        case 'bell2': return { bell2Freq: f, bell2Gain: g };
        case 'band3': return { band3Freq: f, band3Gain: g };
        default: return { bellFreq: f, bellGain: g };
    }
}

// Double-click targets: the filters to their flat corners, the bands to 0 dB.
export const NODE_RESET = Object.freeze({
    hpf: { hpf: 20 },
    bell: { bellGain: 0 },
    bell2: { bell2Gain: 0 },
    band3: { band3Gain: 0 },
    lpf: { lpf: 20000 },
});

// Wheel on a node edits its Q: exponential in the wheel delta so every tick is the same ratio.
export const Q_WHEEL_KIND = Object.freeze({ bell: 'bellQ', bell2: 'bell2Q', band3: 'band3Q' });

export function wheelQ(base, deltaY)
{
    return clamp(base * Math.exp(-0.0015 * deltaY), 0.3, 8);
}

// A burst of wheel ticks is one gesture that ends this long after the last tick.
export const WHEEL_BURST_MS = 180;

export const BAND3_TYPE_LABELS = Object.freeze(['BELL', 'LOW SHELF', 'HIGH SHELF']);
