const { useRef, useEffect } = React;

// One draggable detector-EQ node: an invisible 40 x 40 px hit box centred on its point,
// holding the visible dot and, for band 3, the type badge.
export default function GraphNode({ kind, x, y, edge, badge, onPointerDown, onDoubleClick, onWheel, onBadge })
{
    const ref = useRef(null);
    // The wheel listener must be non-passive to keep the page from scrolling, so it is
    // attached natively; it reads the latest handler through a ref.
    const wheel = useRef(onWheel);
    wheel.current = onWheel;

    useEffect(() =>
    {
        const el = ref.current;
        const listener = (ev) =>
        {
            if (wheel.current)
                wheel.current(ev);
        };
        el.addEventListener('wheel', listener, { passive: false });
        return () => el.removeEventListener('wheel', listener, { passive: false });
    }, []);

    // The badge is its own button: a press on it never starts a node drag.
    const stop = (e) => e.stopPropagation();

    return (
        <div
            ref={ref}
            className="graph-node"
            data-node={kind}
            style={{ left: x / 10 + '%', top: y / 10 + '%' }}
            onPointerDown={onPointerDown}
            onDoubleClick={onDoubleClick}
        >
            <span className={'node-dot' + (edge ? ' edge' : '')} />
            {badge && (
                <span
                    className="node-badge"
                    data-badge={kind}
                    onPointerDown={stop}
                    onDoubleClick={stop}
                    onClick={(e) =>
                    {
                        e.stopPropagation();
                        onBadge();
                    }}
                >
                    {badge}
                </span>
            )}
        </div>
    );
}
