// PLACEHOLDER: the gain-reduction read-out, bar, scale and state word are not built yet.
// This box only holds the meter's place at the head of the right column.
export default function GainReductionMeter(props)
{
    return (
        <div className="gr-meter placeholder" data-placeholder="GainReductionMeter">
            <span className="placeholder-label">GAIN REDUCTION METER — PLACEHOLDER</span>
        </div>
    );
}
