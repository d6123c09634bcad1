import Knob from './Knob.jsx';

// One card of the parameter row: label with its knob, a draggable value line, a sub line.
export default function ParamCard({ name, label, knob, value, sub, stepped })
{
    return (
        <div className="card" data-card={name}>
            <div className="card-top">
                <span className="label">{label}</span>
                <Knob size={52} {...knob} />
            </div>
            <div className={'card-value' + (stepped ? ' stepped' : '')}>{value}</div>
            <div className="card-sub">{sub}</div>
        </div>
    );
}
