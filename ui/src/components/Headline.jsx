import { MODES } from '../lib/tables.js';

export default function Headline({ mode })
{
    const m = MODES[mode];
    return (
        <h1 className="headline">
            {m.l1} <span className="red">{m.l2}</span>
        </h1>
    );
}
