// Scale-to-fit of the fixed 1440 x 940 face.
import { DESIGN_W, DESIGN_H } from './tables.js';

export function fitScale(w, h)
{
    return Math.min(w / DESIGN_W, h / DESIGN_H);
}

// Top-left corner of the scaled face, centred in the free direction.
export function fitOrigin(w, h, s)
{
    return {
        left: Math.max(0, (w - DESIGN_W * s) / 2),
        top: Math.max(0, (h - DESIGN_H * s) / 2),
    };
}

export function uiPercent(width)
{
    return Math.round(width / DESIGN_W * 100);
}

// Some web views apply their own zoom on top of ours; measure it from the laid-out box.
// Returns the corrected scale, or null when the measurement is unusable.
export function zoomCorrectedScale(w, h, s, boxWidth, boxHeight)
{
    const z = Math.min(boxWidth / (DESIGN_W * s), boxHeight / (DESIGN_H * s));
    if (! (z > 0) || ! Number.isFinite(z))
        return null;
    return Math.min(fitScale(w / z, h / z), 4);
}

export function viewportSize(win)
{
    const vv = win.visualViewport;
    if (vv)
        return { w: vv.width, h: vv.height };
    return { w: win.innerWidth, h: win.innerHeight };
}

function place(el, win, w, h, s)
{
    const { left, top } = fitOrigin(w, h, s);
    el.style.left = left + 'px';
    el.style.top = top + 'px';
    el.style.transform = 'scale(' + s + ')';
    el.style.setProperty('--circle-fix', '1');
    win.dispatchEvent(new win.Event('comp-fit'));
}

export function fit(win)
{
    const el = win.document.getElementById('plugin');
    if (! el)
        return;
    const { w, h } = viewportSize(win);
    const s = fitScale(w, h);
    place(el, win, w, h, s);

    win.requestAnimationFrame(() =>
    {
        const box = el.getBoundingClientRect();
        const s2 = zoomCorrectedScale(w, h, s, box.width, box.height);
        if (s2 !== null)
            place(el, win, w, h, s2);
    });
}
