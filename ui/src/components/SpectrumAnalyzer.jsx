// PLACEHOLDER: the live spectrum, detector-EQ curve with its nodes and the threshold line
// are not built yet. This box only holds the graph's place in the layout and accepts the
// inputs the finished component will take, so App's wiring stays as it will be.
export default function SpectrumAnalyzer(props)
{
    return (
        <div className="graph-frame placeholder" data-placeholder="SpectrumAnalyzer">
            <span className="placeholder-label">SPECTRUM ANALYZER — PLACEHOLDER</span>
        </div>
    );
}
