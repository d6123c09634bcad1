// Knob geometry. Angles in degrees, 0 at twelve o'clock, clockwise.

export const SWEEP_START = -138;
export const SWEEP = 276;

export function polar(cx, cy, r, deg)
{
    const a = (deg - 90) * Math.PI / 180;
    return { x: cx + r * Math.cos(a), y: cy + r * Math.sin(a) };
}

export function arcPath(cx, cy, r, a0, a1)
{
    const s = polar(cx, cy, r, a0);
    const e = polar(cx, cy, r, a1);
    const large = a1 - a0 <= 180 ? 0 : 1;
    return 'M' + s.x.toFixed(2) + ' ' + s.y.toFixed(2)
        + ' A' + r + ' ' + r + ' 0 ' + large + ' 1 ' + e.x.toFixed(2) + ' ' + e.y.toFixed(2);
}

export function valueAngle(value, min, max)
{
    const t = Math.min(1, Math.max(0, (value - min) / (max - min)));
    return SWEEP_START + SWEEP * t;
}

export function knobGeometry(size, value, min, max)
{
    const r = size / 2;
    const tickR = r - 0.8;
    const trackR = r - 5.4;
    const d = r - 9.6;
    const angle = valueAngle(value, min, max);
    const ticks = [];
    for (let i = 0; i <= 10; ++i)
    {
        const major = i % 5 === 0;
        const deg = SWEEP_START + i * 27.6;
        const outer = polar(r, r, tickR, deg);
        const inner = polar(r, r, tickR - (major ? 3.4 : 2.2), deg);
        ticks.push({ major, x1: outer.x, y1: outer.y, x2: inner.x, y2: inner.y });
    }
    const p0 = polar(r, r, 0.42 * d, angle);
    const p1 = polar(r, r, 0.86 * d, angle);
    return {
        r,
        d,
        angle,
        ticks,
        track: arcPath(r, r, trackR, SWEEP_START, SWEEP_START + SWEEP),
        // A zero-length arc draws nothing useful; at the minimum the value arc is omitted.
        valueArc: angle > SWEEP_START ? arcPath(r, r, trackR, SWEEP_START, angle) : null,
        pointer: { x1: p0.x, y1: p0.y, x2: p1.x, y2: p1.y },
        tip: p1,
    };
}

let gradientCounter = 0;

// Each knob owns its own gradient id so gradients of different knobs never collide.
export function nextGradientId()
{
    gradientCounter += 1;
    return 'kg' + gradientCounter;
}
