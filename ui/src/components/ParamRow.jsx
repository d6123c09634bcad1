import ParamCard from './ParamCard.jsx';
import ValueText from './ValueText.jsx';
import { ATTACK_NAMES, RELEASE_NAMES, DEFAULTS } from '../lib/tables.js';
import { fmt, thresholdWord, ratioWord, attackSub, releaseSub } from '../lib/format.js';

// `setter(key)` returns the change handler of a key of `p`, `active(uiKey)` its active handler.
export default function ParamRow({ p, setter, active })
{
    const threshold = setter('threshold');
    const ratio = setter('ratio');
    const attack = (v) => setter('attackIndex')(Math.round(v));
    const release = (v) => setter('releaseIndex')(Math.round(v));

    return (
        <div className="param-row">
            <ParamCard
                name="threshold"
                label="THRESHOLD"
                knob={{ value: p.threshold, min: -60, max: 0, def: DEFAULTS.threshold, onChange: threshold, onActive: active('threshold') }}
                value={
                    <ValueText param="threshold" value={p.threshold} min={-60} max={0} def={DEFAULTS.threshold} onChange={threshold} onActive={active('threshold')}>
                        {fmt(p.threshold, 1)}<span className="unit">dB</span>
                    </ValueText>
                }
                sub={thresholdWord(p.threshold)}
            />
            <ParamCard
                name="ratio"
                label="RATIO"
                knob={{ value: p.ratio, min: 1, max: 20, def: DEFAULTS.ratio, onChange: ratio, onActive: active('ratio') }}
                value={
                    <ValueText param="ratio" value={p.ratio} min={1} max={20} def={DEFAULTS.ratio} onChange={ratio} onActive={active('ratio')}>
                        {p.ratio.toFixed(1)}<span className="unit">: 1</span>
                    </ValueText>
                }
                sub={ratioWord(p.ratio)}
            />
            <ParamCard
                name="attack"
                label="ATTACK"
                stepped
                knob={{ value: p.attackIndex, min: 0, max: 5, def: DEFAULTS.attackIndex, onChange: attack, onActive: active('attack') }}
                value={
                    <ValueText param="attack" value={p.attackIndex} min={0} max={5} travel={150} onChange={attack} onActive={active('attack')}>
                        {ATTACK_NAMES[p.attackIndex]}
                    </ValueText>
                }
                sub={attackSub(p.attackIndex)}
            />
            <ParamCard
                name="release"
                label="RELEASE"
                stepped
                knob={{ value: p.releaseIndex, min: 0, max: 5, def: DEFAULTS.releaseIndex, onChange: release, onActive: active('release') }}
                value={
                    <ValueText param="release" value={p.releaseIndex} min={0} max={5} travel={150} onChange={release} onActive={active('release')}>
                        {RELEASE_NAMES[p.releaseIndex]}
                    </ValueText>
                }
                sub={releaseSub(p.releaseIndex)}
            />
        </div>
    );
}
