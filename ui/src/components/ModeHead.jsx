import { MODES } from '../lib/tables.js';
import { twoDigits } from '../lib/format.js';

export default function ModeHead({ mode })
{
    return (
        <div className="mode-head">
            <div className="label">MODE</div>
            <div className="mode-number">{twoDigits(mode)}</div>
            <div className="mode-name">{MODES[mode].name}</div>
        </div>
    );
}
