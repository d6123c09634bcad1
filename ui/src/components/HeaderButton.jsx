export default function HeaderButton({ label, title, onClick, active, disabled, narrow, danger, name })
{
    const cls = 'hbtn'
        + (narrow ? ' narrow' : '')
        + (active ? ' active' : '')
        + (danger ? ' danger' : '');
    return (
        <button type="button" className={cls} title={title} onClick={onClick} disabled={disabled} data-name={name}>
            {label}
        </button>
    );
}
