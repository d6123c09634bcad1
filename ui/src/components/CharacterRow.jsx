import Knob from './Knob.jsx';
import ValueText from './ValueText.jsx';

export default function CharacterRow({ name, label, value, min, max, def, text, unit, onChange, onActive })
{
    return (
        <div className="char-row" data-card={name}>
            <Knob size={64} value={value} min={min} max={max} def={def} onChange={onChange} onActive={onActive} />
            <div className="char-text">
                <div className="char-name">{label}</div>
                <ValueText className="char-value" param={name} value={value} min={min} max={max} def={def} onChange={onChange} onActive={onActive}>
                    {text}<span className="unit">{unit}</span>
                </ValueText>
            </div>
        </div>
    );
}
