// Motion of the 64-band spectrum on screen: easing between the ~30 Hz frames, display
// smoothing across bands, and the preview animation shown without a native side.

export const SPECTRUM_KEYS = Object.freeze(['pre', 'post', 'red']);

// Each displayed value moves this share of the way to its target per 60 Hz frame.
export const EASE = 0.3;

// The graph steps its easing at most this often (ms): one step per meter frame (~30 Hz)
// instead of two per meter frame at the screen's rate halves what the page paints.
export const STEP_MS = 1000 / 30;

// The share of the way a value moves in `ms` milliseconds: the 60 Hz easing compounded, so
// the glide has the same speed in time whatever the step rate (two 60 Hz steps = 0.51).
export function easeFor(ms)
{
    return 1 - Math.pow(1 - EASE, Math.max(0, ms) / (1000 / 60));
}

// Painting is skipped while no displayed value moved by more than this (dB).
export const MOVEMENT_EPSILON = 0.01;

// A value the native side could not measure reads as its analysis floor, so one bad number
// never sticks in the eased display.
const UNMEASURED_DB = -84;

// Eases `shown` (a Float64Array or null) toward `target` (array of dB). Returns the array to
// display from now on and the largest single change; a missing or resized display takes
// the target over at once and counts as movement 1.
export function easeArray(shown, target, ease = EASE)
{
    const n = target.length;
    if (! shown || shown.length !== n)
    {
        const copy = new Float64Array(n);
        for (let i = 0; i < n; ++i)
            copy[i] = Number.isFinite(target[i]) ? target[i] : UNMEASURED_DB;
        return { values: copy, movement: 1 };
    }
    let movement = 0;
    for (let i = 0; i < n; ++i)
    {
        const t = Number.isFinite(target[i]) ? target[i] : UNMEASURED_DB;
        const step = (t - shown[i]) * ease;
        shown[i] += step;
        const a = Math.abs(step);
        if (a > movement)
            movement = a;
    }
    return { values: shown, movement };
}

// Eases every array of a displayed spectrum {pre, post, red} toward the latest received one,
// in place where it can. Returns the frame's movement (0 when there is nothing to show).
export function easeSpectrum(shown, latest, ease = EASE)
{
    if (! latest)
        return 0;
    let movement = 0;
    for (const key of SPECTRUM_KEYS)
    {
        const target = latest[key];
        if (! target || typeof target.length !== 'number')
            continue;
        const r = easeArray(shown[key], target, ease);
        shown[key] = r.values;
        if (r.movement > movement)
            movement = r.movement;
    }
    return movement;
}

// Two passes of the kernel 0.25, 0.5, 0.25 with the end values repeated beyond the edges.
// Writes into `out` (length n) using `scratch` (length n); returns `out`.
export function smoothBands(values, out, scratch)
{
    const n = values.length;
    const pass = (src, dst) =>
    {
        for (let i = 0; i < n; ++i)
        {
            const l = src[i > 0 ? i - 1 : 0];
            const r = src[i < n - 1 ? i + 1 : n - 1];
            dst[i] = 0.25 * l + 0.5 * src[i] + 0.25 * r;
        }
    };
    pass(values, scratch);
    pass(scratch, out);
    return out;
}

export const PREVIEW_BANDS = 64;
export const PREVIEW_TICK_MS = 33;
export const PREVIEW_STEP = 0.08;

// The preview spectrum at animation time t: a falling, drifting input with a moving
// gain-reduction hump.
export function previewSpectrum(t)
{
    const pre = new Array(PREVIEW_BANDS);
    const post = new Array(PREVIEW_BANDS);
    const red = new Array(PREVIEW_BANDS);
    for (let i = 0; i < PREVIEW_BANDS; ++i)
    {
        const k = i / (PREVIEW_BANDS - 1);
        const v = -8 - 40 * k + 7 * Math.sin(6.2 * k + t) + 4 * Math.sin(15 * k - 0.7 * t) - 18 * Math.max(0, k - 0.7);
        const g = Math.max(0, 4 * Math.sin(3 * k + 0.9 * t) + 2);
        pre[i] = v;
        post[i] = v - g;
        red[i] = g;
    }
    return { pre, post, red };
}
