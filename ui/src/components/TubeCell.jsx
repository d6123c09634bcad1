import { vDown } from '../lib/drag.js';

export default function TubeCell({ label, hint, value, onChange, onActive })
{
    const engaged = value > 0.5;
    const bar = Math.min(100, Math.max(0, value));

    return (
        <div
            className={'tube-cell drag-target' + (engaged ? ' engaged' : '')}
            data-param={label}
            onPointerDown={vDown(value, 0, 100, onChange, onActive, 180)}
            onDoubleClick={() => onChange(0)}
        >
            <div className="tube-top">
                <span className="tube-colour">COLOUR</span>
                <span className="tube-label">{label}</span>
            </div>
            <div className="tube-hint">{hint}</div>
            {engaged && <span className="tube-dot" />}
            <div className="tube-value">
                {Math.round(value)}
                <span className="tube-unit">%</span>
            </div>
            <div className="tube-bar">
                <div className="tube-bar-fill" style={{ width: bar + '%' }} />
            </div>
        </div>
    );
}
