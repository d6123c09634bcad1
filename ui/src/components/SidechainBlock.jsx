import Chip from './Chip.jsx';

export default function SidechainBlock({ tame, tameActive, sidechainSource, externalSidechainAvailable, routing, onTame, onSource, onRouting })
{
    const tameOn = tame && tameActive;
    const ext = sidechainSource === 'EXT';
    return (
        <div className="sidechain">
            <div className="section-title strong">SIDECHAIN</div>
            <div
                className="chip-row"
                data-row="tame"
                title={tameActive ? 'Parallel transient tamer' : 'Only active on WARM/THICK/MASTERING × VOCAL/GLUE/AUTO combos'}
            >
                <Chip label="TAME" on={tameOn} disabled={! tameActive} onClick={() => onTame(! tame)} />
                <Chip label="CLEAN" on={! tameOn} onClick={() => onTame(false)} />
            </div>
            <div className="chip-row" data-row="source">
                <Chip label="INT" on={! ext} onClick={() => onSource('INT')} />
                {/* A disabled chip ignores the pointer, so its hint sits on a slot around it. */}
                <span
                    className="chip-slot"
                    data-hint="EXT"
                    title={externalSidechainAvailable ? 'External sidechain input' : 'Route a host sidechain signal to enable'}
                >
                    <Chip
                        label="EXT"
                        on={ext}
                        disabled={! externalSidechainAvailable && ! ext}
                        onClick={() =>
                        {
                            if (externalSidechainAvailable)
                                onSource('EXT');
                        }}
                    />
                </span>
            </div>
            <div className="chip-row" data-row="routing">
                <Chip label="FWD" on={routing === 'FF'} disabled={ext} onClick={() => onRouting('FF')} />
                <Chip label="BACK" on={routing === 'FB'} disabled={ext} onClick={() => onRouting('FB')} />
            </div>
        </div>
    );
}
