import Knob from './Knob.jsx';
import ValueText from './ValueText.jsx';

export default function OutputHalf({ name, label, value, min, max, def, text, unit, onChange, onActive })
{
    return (
        <div className="out-half" data-card={name}>
            <div className="out-name">{label}</div>
            <div className="out-body">
                <Knob size={58} value={value} min={min} max={max} def={def} onChange={onChange} onActive={onActive} />
                <ValueText className="out-value" param={name} value={value} min={min} max={max} def={def} onChange={onChange} onActive={onActive}>
                    {text}<span className="unit">{unit}</span>
                </ValueText>
            </div>
        </div>
    );
}
