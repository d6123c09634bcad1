import OutputHalf from './OutputHalf.jsx';
import Chip from './Chip.jsx';
import { DEFAULTS } from '../lib/tables.js';
import { fmt, percentText } from '../lib/format.js';

const AUTO_TITLE = 'Auto makeup gain — gives back the average gain reduction so A/B isn\'t fooled by level. OUTPUT becomes a trim on top.';

export default function OutputBlock({ p, autoGain, setter, active, onAutoGain })
{
    return (
        <div className="output">
            <div className="output-head">
                <span className="label">OUTPUT{autoGain ? ' · TRIM' : ''}</span>
                <Chip label="AUTO" on={autoGain} title={AUTO_TITLE} onClick={() => onAutoGain(! autoGain)} />
            </div>
            <div className="output-halves">
                <OutputHalf
                    name="output" label="OUTPUT" value={p.output} min={-24} max={24} def={DEFAULTS.output}
                    text={fmt(p.output, 1)} unit="dB" onChange={setter('output')} onActive={active('output')}
                />
                <OutputHalf
                    name="mix" label="MIX" value={p.mix} min={0} max={100} def={DEFAULTS.mix}
                    text={percentText(p.mix)} unit="%" onChange={setter('mix')} onActive={active('mix')}
                />
            </div>
        </div>
    );
}
