// The gain-reduction meter's read-out rules and its preview animation.

// Full scale of the bar, dB of reduction.
export const METER_FULL_DB = 12;

// The peak marker falls this far per meter frame (~2.1 dB/s at the 30 Hz meter rate).
export const PEAK_FALL_DB = 0.07;

export const METER_SCALE = Object.freeze(['12+', '9', '6', '3', '0']);

export function meterWord(gr, bypass)
{
    if (bypass)
        return '- BYPASSED -';
    if (gr > 6)
        return 'CRUSHING';
    if (gr > 2.5)
        return 'GRABBING';
    return 'BREATHING';
}

// Share of the bar's width, measured from its right edge.
export function barShare(db)
{
    return Math.min(1, Math.max(0, db / METER_FULL_DB));
}

export function nextPeak(peak, gr)
{
    return Math.max(gr, peak - PEAK_FALL_DB);
}

// What the meter shows after one new reading of the reduction (a meter frame, or a preview
// step): the reading itself and the peak marker, which falls only here. Renders for other
// reasons (a knob drag re-renders the whole face) leave both alone.
export function meterFrame(prev, gr)
{
    return { gr, peak: nextPeak(prev.peak, gr) };
}

export const PREVIEW_GR_STEP = 0.045;

// Reduction the preview heads for at time t: a slow double-sine envelope, more with drive
// and ratio, none while bypassed.
export function previewGrTarget(t, drive, ratio, bypass)
{
    if (bypass)
        return 0;
    const env = (0.5 * Math.sin(2.1 * t) + 0.5) * (0.4 * Math.sin(0.9 * t) + 0.6);
    return (1.5 + 5 * env + 3 * drive / 100) * Math.min(2, Math.max(0.4, ratio / 4));
}

// One preview animation frame: the displayed reduction moves 0.18 of the way to the target.
export function previewGrStep(gr, target)
{
    return gr + 0.18 * (target - gr);
}

// What the meter's moving parts show for a frame {gr, peak}: the read-out text, the bar's and
// the marker's shares of the scale, and the state word.
export function meterView(frame, bypass)
{
    return {
        value: frame.gr.toFixed(1),
        fill: barShare(frame.gr),
        peak: barShare(frame.peak),
        word: meterWord(frame.gr, bypass),
    };
}

// Shares are written with this many steps across the bar: finer than a device pixel of the
// widest bar, so a change too small to see writes nothing.
const SHARE_STEPS = 2048;
const quantise = (share) => Math.round(share * SHARE_STEPS) / SHARE_STEPS;

// Writes a view into the meter's elements, touching only what differs from the last write
// (`last` remembers it). Returns the number of properties written: 0 for a frame that looks
// like the one before, which then costs no style change and no paint.
export function writeMeterView(nodes, last, view, barInnerWidth)
{
    let writes = 0;
    if (last.value !== view.value)
    {
        nodes.value.data = view.value;
        last.value = view.value;
        ++writes;
    }
    const fill = quantise(view.fill);
    if (last.fill !== fill)
    {
        nodes.fill.style.transform = 'scaleX(' + fill + ')';
        last.fill = fill;
        ++writes;
    }
    // The 2 px marker stays inside the bar at both ends of the scale.
    const peak = quantise(view.peak);
    if (last.peak !== peak || last.width !== barInnerWidth)
    {
        nodes.peak.style.transform = 'translateX(' + (-peak * Math.max(0, barInnerWidth - 2)) + 'px)';
        last.peak = peak;
        last.width = barInnerWidth;
        ++writes;
    }
    if (last.word !== view.word)
    {
        nodes.word.data = view.word;
        last.word = view.word;
        ++writes;
    }
    return writes;
}
