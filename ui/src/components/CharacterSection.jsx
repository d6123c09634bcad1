import CharacterRow from './CharacterRow.jsx';
import { DEFAULTS } from '../lib/tables.js';
import { fmt, percentText } from '../lib/format.js';

export default function CharacterSection({ p, setter, active })
{
    return (
        <div className="character">
            <div className="section-title">CHARACTER</div>
            <CharacterRow
                name="drive" label="DRIVE" value={p.drive} min={0} max={100} def={DEFAULTS.drive}
                text={percentText(p.drive)} unit="%" onChange={setter('drive')} onActive={active('drive')}
            />
            <CharacterRow
                name="link" label="STEREO LINK" value={p.link} min={0} max={100} def={DEFAULTS.link}
                text={percentText(p.link)} unit="%" onChange={setter('link')} onActive={active('link')}
            />
            <CharacterRow
                name="input" label="INPUT" value={p.input} min={-24} max={24} def={DEFAULTS.input}
                text={fmt(p.input, 1)} unit="dB" onChange={setter('input')} onActive={active('input')}
            />
        </div>
    );
}
