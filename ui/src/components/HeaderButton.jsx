// A full-height header cell. With `widest`, the cell is always as wide as that label, so a
// label that changes (BYPASS / BYPASSED) never shifts the cells beside it.
export default function HeaderButton({ label, title, onClick, active, disabled, narrow, danger, name, widest })
{
    const cls = 'hbtn'
        + (narrow ? ' narrow' : '')
        + (active ? ' active' : '')
        + (danger ? ' danger' : '')
        + (widest ? ' fixed' : '');
    return (
        <button
            type="button"
            className={cls}
            title={title}
            onClick={onClick}
            disabled={disabled}
            data-name={name}
            data-widest={widest}
        >
            {widest ? <span>{label}</span> : label}
        </button>
    );
}
