import { MODES } from '../lib/tables.js';
import { twoDigits } from '../lib/format.js';

export default function ModeList({ mode, onSelect, onLoadDefaults })
{
    return (
        <div className="mode-list">
            <div className="section-title">TOPOLOGY</div>
            {MODES.map((m, i) => (
                <div
                    key={m.name}
                    className={'mode-row' + (i === mode ? ' selected' : '')}
                    data-mode={i}
                    title="Double-click to load this mode's timing defaults"
                    onClick={() => onSelect(i)}
                    onDoubleClick={() => onLoadDefaults(i)}
                >
                    <span className="mode-row-num">{twoDigits(i)}</span>
                    <span className="mode-row-name">{m.name}</span>
                    {i === mode
                        ? <span className="mode-row-x">×</span>
                        : <span className="mode-row-tag">{m.tag}</span>}
                </div>
            ))}
        </div>
    );
}
