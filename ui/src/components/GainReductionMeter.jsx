import { nativeBridge } from '../lib/bridge.js';
import { meterWord, barShare, meterFrame, previewGrTarget, previewGrStep, PREVIEW_GR_STEP, METER_SCALE } from '../lib/grMeter.js';

const { useState, useRef, useEffect } = React;

// The 2 px marker stays inside the bar at both ends of the scale.
const peakOffset = (share) => 'calc(' + share * 100 + '% - ' + share * 2 + 'px)';

// The right column's head: the reduction read-out, the bar with its falling peak marker,
// the scale and the state word. Re-renders at the meter rate.
export default function GainReductionMeter({ drive, ratio, bypass, bridge = nativeBridge })
{
    // The reading and the peak marker change together, once per meter frame: the marker
    // falls with the frames, never with renders caused by the rest of the face.
    const [frame, setFrame] = useState({ gr: 0, peak: 0 });
    const previewTime = useRef(0);

    useEffect(() => bridge.subscribeMeters((m) => setFrame((f) => meterFrame(f, m.gr))), [bridge]);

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
            setFrame((f) => meterFrame(f, previewGrStep(f.gr, target)));
            raf = requestAnimationFrame(tick);
        };
        raf = requestAnimationFrame(tick);
        return () =>
        {
            if (raf)
                cancelAnimationFrame(raf);
        };
    }, [bridge, drive, ratio, bypass]);

    const { gr, peak } = frame;

    return (
        <div className="gr-meter">
            <div className="label">GAIN REDUCTION</div>
            <div className="gr-value">{gr.toFixed(1)}<span className="gr-unit">dB</span></div>
            <div className="gr-bar">
                <div className="gr-fill" style={{ width: barShare(gr) * 100 + '%' }} />
                <div className="gr-peak" style={{ right: peakOffset(barShare(peak)) }} />
            </div>
            <div className="gr-scale">
                {METER_SCALE.map((s) => <span key={s}>{s}</span>)}
            </div>
            <div className="gr-word">{meterWord(gr, bypass)}</div>
        </div>
    );
}
