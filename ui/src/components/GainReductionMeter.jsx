import { nativeBridge } from '../lib/bridge.js';
import { nextFrame } from '../lib/frameTask.js';
import { meterFrame, meterView, writeMeterView, previewGrTarget, previewGrStep, PREVIEW_GR_STEP, METER_SCALE } from '../lib/grMeter.js';

const { useRef, useEffect, useLayoutEffect } = React;

// The right column's head: the reduction read-out, the bar with its falling peak marker, the
// scale and the state word. React draws the frame once; meter frames write the four moving
// parts straight into their elements (text nodes and transforms: no re-render, no layout of
// the bar), and only what changed, so a steady reading costs nothing.
export default function GainReductionMeter({ drive, ratio, bypass, bridge = nativeBridge })
{
    // The reading and the peak marker change together, once per meter frame: the marker
    // falls with the frames, never with renders caused by the rest of the face.
    const frame = useRef({ gr: 0, peak: 0 });
    const written = useRef({});
    const valueRef = useRef(null);
    const fillRef = useRef(null);
    const peakRef = useRef(null);
    const wordRef = useRef(null);
    const barRef = useRef(null);
    const bypassRef = useRef(bypass);
    bypassRef.current = bypass;
    const previewTime = useRef(0);

    const show = useRef(null);
    if (show.current === null)
        show.current = () =>
        {
            if (! valueRef.current)
                return;
            // The bar's inner width in its own (unscaled) pixels; fixed by the 1440 px design.
            const width = barRef.current.clientWidth;
            writeMeterView(
                { value: valueRef.current.firstChild, fill: fillRef.current, peak: peakRef.current, word: wordRef.current.firstChild },
                written.current, meterView(frame.current, bypassRef.current), width);
        };

    // After every render (the first, and a bypass change): the moving parts as they stand.
    useLayoutEffect(() => show.current());

    // Written one animation frame after the graph's step for the same meter frame: the web
    // view then repaints two small areas in two updates instead of one rectangle spanning the
    // graph, the meter and every control between them. A hidden page asks for no frames; it
    // shows the latest reading when it returns.
    useEffect(() =>
    {
        const unsubscribe = bridge.subscribeMeters((m) =>
        {
            frame.current = meterFrame(frame.current, m.gr);
            if (! document.hidden)
                nextFrame(show, () => nextFrame(show, show.current));
        });
        const visibility = () =>
        {
            if (! document.hidden)
                nextFrame(show, show.current);
        };
        document.addEventListener('visibilitychange', visibility);
        return () =>
        {
            unsubscribe();
            document.removeEventListener('visibilitychange', visibility);
        };
    }, [bridge]);

    // Preview without a native side, restarted when the inputs it shows change; once native
    // data has arrived it never runs again.
    useEffect(() =>
    {
        if (bridge.hasNativeState())
            return undefined;
        let raf = 0;
        const tick = () =>
        {
            raf = 0;
            if (bridge.hasNativeState())
                return;
            previewTime.current += PREVIEW_GR_STEP;
            const target = previewGrTarget(previewTime.current, drive, ratio, bypass);
            frame.current = meterFrame(frame.current, previewGrStep(frame.current.gr, target));
            show.current();
            raf = requestAnimationFrame(tick);
        };
        raf = requestAnimationFrame(tick);
        return () =>
        {
            if (raf)
                cancelAnimationFrame(raf);
        };
    }, [bridge, drive, ratio, bypass]);

    // The texts start as placeholders that React never changes again: the writes above own them.
    return (
        <div className="gr-meter">
            <div className="label">GAIN REDUCTION</div>
            <div className="gr-value"><span ref={valueRef}>{'0.0'}</span><span className="gr-unit">dB</span></div>
            <div className="gr-bar" ref={barRef}>
                <div className="gr-fill" ref={fillRef} />
                <div className="gr-peak" ref={peakRef} />
            </div>
            <div className="gr-scale">
                {METER_SCALE.map((s) => <span key={s}>{s}</span>)}
            </div>
            <div className="gr-word" ref={wordRef}>{'BREATHING'}</div>
        </div>
    );
}
