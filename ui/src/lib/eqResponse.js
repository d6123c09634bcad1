// Magnitude response of the detector equaliser, evaluated with the same section designs
// (cookbook biquads), flat rules and corner limit as the engine's filter, so the page draws
// the curve the detector actually hears.

export const EQ_POINTS = 129;

const DEFAULT_Q = 0.8;
const SQRT2 = Math.SQRT2;

// The equaliser runs at 4x the host rate; a missing or non-finite rate is taken as 192 kHz.
export function detectorRate(sampleRate)
{
    const r = typeof sampleRate === 'number' && Number.isFinite(sampleRate) ? sampleRate : 192000;
    return Math.max(8000, r);
}

export function isFlatSection(kind, fc, gainDb)
{
    if (kind === 'highpass')
        return fc <= 20.001;
    if (kind === 'lowpass')
        return fc >= 19999;
    return Math.abs(gainDb) < 0.001;
}

// Unnormalised coefficients {b0, b1, b2, a0, a1, a2}, or null for a flat section.
// kind: 'highpass', 'lowpass', 'bell', 'lowshelf', 'highshelf'.
export function sectionCoefficients(kind, fc, gainDb, q, rate)
{
    if (isFlatSection(kind, fc, gainDb))
        return null;
    // Corners above 0.45 x rate are designed at 0.45 x rate, where the bilinear warp is still tame.
    const w0 = 2 * Math.PI * Math.min(fc, 0.45 * rate) / rate;
    const c = Math.cos(w0);
    const s = Math.sin(w0);

    if (kind === 'highpass' || kind === 'lowpass')
    {
        const alpha = s / SQRT2; // Q = 1/sqrt(2)
        const a = { a0: 1 + alpha, a1: -2 * c, a2: 1 - alpha };
        if (kind === 'highpass')
            return { b0: (1 + c) / 2, b1: -(1 + c), b2: (1 + c) / 2, ...a };
        return { b0: (1 - c) / 2, b1: 1 - c, b2: (1 - c) / 2, ...a };
    }

    const A = Math.pow(10, gainDb / 40);
    if (kind === 'lowshelf' || kind === 'highshelf')
    {
        // Shelf slope 1: alpha = sin(w0)/2 x sqrt(2).
        const alpha = s / 2 * SQRT2;
        const t = 2 * Math.sqrt(A) * alpha;
        if (kind === 'lowshelf')
            return {
                b0: A * (A + 1 - (A - 1) * c + t),
                b1: 2 * A * (A - 1 - (A + 1) * c),
                b2: A * (A + 1 - (A - 1) * c - t),
                a0: A + 1 + (A - 1) * c + t,
                a1: -2 * (A - 1 + (A + 1) * c),
                a2: A + 1 + (A - 1) * c - t,
            };
        return {
            b0: A * (A + 1 + (A - 1) * c + t),
            b1: -2 * A * (A - 1 + (A + 1) * c),
            b2: A * (A + 1 + (A - 1) * c - t),
            a0: A + 1 - (A - 1) * c + t,
            a1: 2 * (A - 1 - (A + 1) * c),
            a2: A + 1 - (A - 1) * c - t,
        };
    }

    const alpha = s / (2 * (q === undefined ? DEFAULT_Q : q));
    return { b0: 1 + alpha * A, b1: -2 * c, b2: 1 - alpha * A, a0: 1 + alpha / A, a1: -2 * c, a2: 1 - alpha / A };
}

// |H(e^jw)| at f Hz for a rate, from the numerator and denominator evaluated on the unit circle.
export function biquadMagnitude(k, f, rate)
{
    if (! k)
        return 1;
    const w = 2 * Math.PI * f / rate;
    const cw = Math.cos(w);
    const c2w = Math.cos(2 * w);
    const sw = Math.sin(w);
    const s2w = Math.sin(2 * w);
    const nr = k.b0 + k.b1 * cw + k.b2 * c2w;
    const ni = -(k.b1 * sw + k.b2 * s2w);
    const dr = k.a0 + k.a1 * cw + k.a2 * c2w;
    const di = -(k.a1 * sw + k.a2 * s2w);
    return Math.sqrt((nr * nr + ni * ni) / Math.max(1e-20, dr * dr + di * di));
}

export function sectionMagnitude(kind, fc, gainDb, q, f, rate)
{
    return biquadMagnitude(sectionCoefficients(kind, fc, gainDb, q, rate), f, rate);
}

const BAND3_KINDS = ['bell', 'lowshelf', 'highshelf'];

// The five sections in processing order for the page's detector-EQ values.
export function eqSections(scEq, rate)
{
    const band3Kind = BAND3_KINDS[scEq.band3Type] || 'bell';
    return [
        sectionCoefficients('highpass', scEq.hpf, 0, undefined, rate),
        sectionCoefficients('bell', scEq.bellFreq, scEq.bellGain, scEq.bellQ, rate),
        sectionCoefficients('bell', scEq.bell2Freq, scEq.bell2Gain, scEq.bell2Q, rate),
        sectionCoefficients(band3Kind, scEq.band3Freq, scEq.band3Gain, scEq.band3Q, rate),
        sectionCoefficients('lowpass', scEq.lpf, 0, undefined, rate),
    ];
}

// Frequency of curve point i: 20 Hz .. 20 kHz in 128 equal ratios.
export function eqPointFreq(i)
{
    return 20 * Math.pow(1000, i / (EQ_POINTS - 1));
}

// The curve in dB at the 129 points, floored at -120 dB.
export function eqCurve(scEq, sampleRate)
{
    const rate = detectorRate(sampleRate);
    const sections = eqSections(scEq, rate);
    const curve = new Float64Array(EQ_POINTS);
    for (let i = 0; i < EQ_POINTS; ++i)
    {
        const f = eqPointFreq(i);
        let m = 1;
        for (const k of sections)
            m *= biquadMagnitude(k, f, rate);
        curve[i] = 20 * Math.log10(Math.max(1e-6, m));
    }
    return curve;
}
