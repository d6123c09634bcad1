// Vertical pointer dragging shared by every control.

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// One move of a vertical drag: dy px upward (positive) over `travel` px covers the range;
// Shift gives a tenth of that resolution.
export function dragStep(v, dy, travel, min, max, fine)
{
    return clamp(v + dy / travel * (max - min) * (fine ? 0.1 : 1), min, max);
}

export function beginPointerDrag(e, onMove, onEnd)
{
    const target = e.currentTarget;
    const pointerId = e.pointerId;
    const win = target.ownerDocument.defaultView;
    const doc = target.ownerDocument;
    let ended = false;

    const move = (ev) =>
    {
        if (ev.pointerId === pointerId)
            onMove(ev);
    };
    const visibility = () =>
    {
        if (doc.visibilityState === 'hidden')
            end();
    };

    function end()
    {
        if (ended)
            return;
        ended = true;
        win.removeEventListener('pointermove', move, true);
        win.removeEventListener('pointerup', end, true);
        win.removeEventListener('pointercancel', end, true);
        win.removeEventListener('blur', end, true);
        doc.removeEventListener('visibilitychange', visibility, true);
        target.removeEventListener('lostpointercapture', end, true);
        try
        {
            if (target.hasPointerCapture && target.hasPointerCapture(pointerId))
                target.releasePointerCapture(pointerId);
        }
        catch (err)
        {
            // The pointer may already be gone; the window listeners have ended the drag anyway.
        }
        onEnd();
    }

    win.addEventListener('pointermove', move, true);
    win.addEventListener('pointerup', end, true);
    win.addEventListener('pointercancel', end, true);
    win.addEventListener('blur', end, true);
    doc.addEventListener('visibilitychange', visibility, true);
    target.addEventListener('lostpointercapture', end, true);
    try
    {
        target.setPointerCapture(pointerId);
    }
    catch (err)
    {
        // Capture is refused when the pointer was already released; the drag still ends.
    }
    return end;
}

export function vDown(value, min, max, change, active, travel = 240)
{
    return (e) =>
    {
        if (e.button !== 0)
            return;
        e.preventDefault();
        active(true);
        let v = value;
        let lastY = e.clientY;
        beginPointerDrag(
            e,
            (ev) =>
            {
                const dy = lastY - ev.clientY;
                lastY = ev.clientY;
                v = dragStep(v, dy, travel, min, max, ev.shiftKey);
                change(v);
            },
            () => active(false));
    };
}

export function vReset(change, def)
{
    return () =>
    {
        if (def !== undefined && def !== null)
            change(def);
    };
}
