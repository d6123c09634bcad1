import { nativeBridge } from '../lib/bridge.js';
import { meterWord, barShare, nextPeak, previewGrTarget, previewGrStep, PREVIEW_GR_STEP, METER_SCALE } from '../lib/grMeter.js';

const { useState, useRef, useEffect } = React;

// The 2 px marker stays inside the bar at both ends of the scale.
const peakOffset = (share) => 'calc(' + share * 100 + '% - ' + share * 2 + 'px)';

// The right column's head: the reduction read-out, the bar with its falling peak marker,
// the scale and the state word. Re-renders at the meter rate.
export default function GainReductionMeter({ drive, ratio, bypass, bridge = nativeBridge })
{
    // A fresh object per frame so every meter frame renders, even an unchanged one: the
    // peak marker falls per render.
    const [frame, setFrame] = useState({ gr: 0 });
    const peak = useRef(0);
    const previewTime = useRef(0);

    useEffect(() => bridge.subscribeMeters((m) => setFrame({ gr: m.gr })), [bridge]);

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
            setFrame((f) => ({ gr: previewGrStep(f.gr, target) }));
            raf = requestAnimationFrame(tick);
        };
        raf = requestAnimationFrame(tick);
        return () =>
        {
            if (raf)
                cancelAnimationFrame(raf);
        };
    }, [bridge, drive, ratio, bypass]);

    const gr = frame.gr;
    peak.current = nextPeak(peak.current, gr);

    return (
        <div className="gr-meter">
            <div className="label">GAIN REDUCTION</div>
            <div className="gr-value">{gr.toFixed(1)}<span className="gr-unit">dB</span></div>
            <div className="gr-bar">
                <div className="gr-fill" style={{ width: barShare(gr) * 100 + '%' }} />
                <div className="gr-peak" style={{ right: peakOffset(barShare(peak.current)) }} />
            </div>
            <div className="gr-scale">
                {METER_SCALE.map((s) => <span key={s}>{s}</span>)}
            </div>
            <div className="gr-word">{meterWord(gr, bypass)}</div>
        </div>
    );
}
