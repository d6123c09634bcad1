import { vDown, vReset } from '../lib/drag.js';

// A numeric read-out that is itself a vertical drag target.
export default function ValueText({ className, value, min, max, onChange, onActive, def, travel = 240, children, param })
{
    return (
        <div
            className={'vtext drag-target ' + (className || '')}
            data-param={param}
            onPointerDown={vDown(value, min, max, onChange, onActive, travel)}
            onDoubleClick={vReset(onChange, def)}
        >
            {children}
        </div>
    );
}
