import HeaderButton from './HeaderButton.jsx';

export default function Header({ abSlot, uiPct, canUndo, canRedo, bypass, onSlot, onCopy, onCommand, onBypass })
{
    return (
        <header className="header">
            <div className="hcell brand">
                COMP<span className="brand-slash">/</span>TARNWICK
            </div>
            <div className="hcell sub">
                <span>CHARACTER</span>
                <span className="mute">COMPRESSOR</span>
            </div>
            <div className="hspacer" />
            <HeaderButton name="A" label="A" title="A/B compare — slot A" narrow active={abSlot === 'A'} onClick={() => onSlot('A')} />
            <HeaderButton name="B" label="B" title="A/B compare — slot B" narrow active={abSlot === 'B'} onClick={() => onSlot('B')} />
            <HeaderButton
                name="copy"
                label={abSlot === 'A' ? 'A→B' : 'B→A'}
                title="Copy current settings to the other slot"
                narrow
                onClick={onCopy}
            />
            <HeaderButton name="scale" label={'UI ' + uiPct + '%'} title="Cycle UI size: 75 / 100%" narrow onClick={() => onCommand('cycleScale')} />
            <HeaderButton name="undo" label="UNDO" disabled={! canUndo} onClick={() => onCommand('undo')} />
            <HeaderButton name="redo" label="REDO" disabled={! canRedo} onClick={() => onCommand('redo')} />
            <HeaderButton name="bypass" label={bypass ? 'BYPASSED' : 'BYPASS'} widest="BYPASSED" danger={bypass} onClick={onBypass} />
        </header>
    );
}
