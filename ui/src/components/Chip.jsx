export default function Chip({ label, on, disabled, title, onClick })
{
    return (
        <button
            type="button"
            className={'chip' + (on ? ' on' : '')}
            data-chip={label}
            title={title}
            disabled={disabled}
            onClick={disabled ? undefined : onClick}
        >
            {label}
        </button>
    );
}
