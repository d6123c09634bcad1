import TubeCell from './TubeCell.jsx';

export default function ColourStrip({ p, setter, active })
{
    return (
        <div className="strip">
            <TubeCell label="PENTODE" hint="EVEN HARMONICS" value={p.pentode} onChange={setter('pentode')} onActive={active('pentode')} />
            <TubeCell label="TRIODE" hint="ODD / WARM" value={p.triode} onChange={setter('triode')} onActive={active('triode')} />
            <TubeCell label="AIR" hint="TOP-END LIFT" value={p.air} onChange={setter('air')} onActive={active('air')} />
        </div>
    );
}
