import { vDown, vReset } from '../lib/drag.js';
import { knobGeometry, nextGradientId } from '../lib/knob.js';
import { RED } from '../lib/tables.js';

const INK = '#0E0E0C';
const CREAM = '#F3EFE3';

export default function Knob({ value, min, max, onChange, onActive, size = 60, def })
{
    const [gradientId] = React.useState(nextGradientId);
    const g = knobGeometry(size, value, min, max);
    const fill = 'url(#' + gradientId + ')';

    return (
        <div
            className="knob drag-target"
            style={{ width: size, height: size }}
            onPointerDown={vDown(value, min, max, onChange, onActive, 210)}
            onDoubleClick={vReset(onChange, def)}
        >
            <svg width={size} height={size} viewBox={'0 0 ' + size + ' ' + size}>
                <defs>
                    <radialGradient id={gradientId} cx="36%" cy="30%" r="75%">
                        <stop offset="0%" stopColor="#26261f" />
                        <stop offset="55%" stopColor="#151512" />
                        <stop offset="100%" stopColor="#0a0a09" />
                    </radialGradient>
                </defs>
                {g.ticks.map((t, i) => (
                    <line
                        key={i}
                        x1={t.x1} y1={t.y1} x2={t.x2} y2={t.y2}
                        stroke={INK}
                        strokeOpacity={t.major ? 0.6 : 0.3}
                        strokeWidth={t.major ? 1.4 : 1}
                    />
                ))}
                <path d={g.track} fill="none" stroke={INK} strokeOpacity={0.16} strokeWidth={2} strokeLinecap="round" />
                {g.valueArc && <path className="knob-value" d={g.valueArc} fill="none" stroke={RED} strokeWidth={3} strokeLinecap="round" />}
                <circle cx={g.r} cy={g.r} r={g.d} fill={fill} />
                <circle cx={g.r} cy={g.r} r={g.d} fill="none" stroke={INK} strokeOpacity={0.5} strokeWidth={1} />
                <circle cx={g.r} cy={g.r} r={g.d - 0.6} fill="none" stroke={CREAM} strokeOpacity={0.16} strokeWidth={1} />
                <circle cx={g.r} cy={g.r} r={0.56 * g.d} fill="none" stroke={CREAM} strokeOpacity={0.07} strokeWidth={1} />
                <line
                    className="knob-pointer"
                    x1={g.pointer.x1} y1={g.pointer.y1} x2={g.pointer.x2} y2={g.pointer.y2}
                    stroke={CREAM} strokeWidth={2.4} strokeLinecap="round"
                />
                <circle cx={g.tip.x} cy={g.tip.y} r={1.6} fill={RED} />
            </svg>
        </div>
    );
}
