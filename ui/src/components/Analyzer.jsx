import GraphNode from './GraphNode.jsx';
import { nativeBridge } from '../lib/bridge.js';
import { beginPointerDrag } from '../lib/drag.js';
import { fmt } from '../lib/format.js';
import { eqCurve } from '../lib/eqResponse.js';
import { eqSummary } from '../lib/eqSummary.js';
import { drawGrid, paintGraph, makePaintScratch } from '../lib/graphPaint.js';
import { easeSpectrum, previewSpectrum, MOVEMENT_EPSILON, PREVIEW_STEP, PREVIEW_TICK_MS } from '../lib/bandMotion.js';
import {
    W, H, SPEC_FREQS, SPEC_DB_LINES, xOfFreq, yOfDb, thresholdAtPointer, thresholdGrabOffset, nodePoints, nodeGrab, nodeDragMove,
    nodeEdit, NODE_RESET, Q_WHEEL_KIND, wheelQ, WHEEL_BURST_MS, BAND3_TYPE_LABELS,
} from '../lib/graphAxes.js';

const { useState, useRef, useEffect, useMemo } = React;

// Size changes smaller than this (CSS px) are measurement noise, not a resize.
const SIZE_EPSILON = 0.25;

function measureBox(el, prev)
{
    const r = el.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    if (Math.abs(r.width - prev.w) < SIZE_EPSILON && Math.abs(r.height - prev.h) < SIZE_EPSILON && dpr === prev.dpr)
        return prev;
    return { w: r.width, h: r.height, dpr };
}

// The live graph: band spectrum of input and output with the per-band reduction, the
// detector-EQ curve with its five nodes, and the draggable threshold.
export default function SpectrumAnalyzer({ threshold, onThreshold, onActive, scEq, onScEq, onScActive, sampleRate, bridge = nativeBridge })
{
    const [size, setSize] = useState(() => ({ w: 800, h: 460, dpr: window.devicePixelRatio || 1 }));
    const boxRef = useRef(null);
    const canvasRef = useRef(null);

    // What the frame loop reads. Meter frames land here without re-rendering anything.
    const live = useRef(null);
    if (live.current === null)
        live.current = {
            latest: null,
            shown: { pre: null, post: null, red: null },
            grid: null,
            size: null,
            curve: null,
            threshold,
            painted: { curve: null, threshold: NaN, size: null },
            force: true,
            scratch: makePaintScratch(),
        };

    const curve = useMemo(
        () => eqCurve(scEq, sampleRate),
        [scEq.hpf, scEq.bellFreq, scEq.bellGain, scEq.bellQ, scEq.bell2Freq, scEq.bell2Gain, scEq.bell2Q,
            scEq.band3Freq, scEq.band3Gain, scEq.band3Type, scEq.band3Q, scEq.lpf, sampleRate]);
    live.current.curve = curve;
    live.current.threshold = threshold;

    // Handlers created at press time read the newest props through this.
    const props = useRef(null);
    props.current = { threshold, scEq, onScEq, onScActive, onThreshold, onActive };

    // Box measurement, coalesced to one per animation frame.
    useEffect(() =>
    {
        const box = boxRef.current;
        const vv = window.visualViewport;
        let pending = 0;
        const measure = () =>
        {
            pending = 0;
            setSize((prev) => measureBox(box, prev));
        };
        const schedule = () =>
        {
            if (! pending)
                pending = requestAnimationFrame(measure);
        };
        let observer = null;
        if (typeof ResizeObserver === 'function')
        {
            observer = new ResizeObserver(schedule);
            observer.observe(box);
        }
        window.addEventListener('resize', schedule);
        window.addEventListener('comp-fit', schedule);
        if (vv)
            vv.addEventListener('resize', schedule);
        schedule();
        return () =>
        {
            if (pending)
                cancelAnimationFrame(pending);
            if (observer)
                observer.disconnect();
            window.removeEventListener('resize', schedule);
            window.removeEventListener('comp-fit', schedule);
            if (vv)
                vv.removeEventListener('resize', schedule);
        };
    }, []);

    // Backing store and grid cache at device-pixel resolution.
    useEffect(() =>
    {
        const cw = Math.max(1, Math.round(size.w * size.dpr));
        const ch = Math.max(1, Math.round(size.h * size.dpr));
        const canvas = canvasRef.current;
        canvas.width = cw;
        canvas.height = ch;
        const grid = document.createElement('canvas');
        grid.width = cw;
        grid.height = ch;
        const g = grid.getContext('2d');
        g.setTransform(cw / Math.max(1e-6, size.w), 0, 0, ch / Math.max(1e-6, size.h), 0, 0);
        drawGrid(g, size.w, size.h);
        live.current.grid = grid;
        live.current.size = size;
    }, [size]);

    // The one frame loop: eases the spectrum and repaints only when something visible changed.
    useEffect(() =>
    {
        const L = live.current;
        const ctx = canvasRef.current.getContext('2d');
        let raf = 0;
        let running = false;

        const frame = () =>
        {
            raf = 0;
            if (document.hidden)
            {
                running = false;
                return;
            }
            const movement = easeSpectrum(L.shown, L.latest);
            const p = L.painted;
            if (L.size && (L.force || movement > MOVEMENT_EPSILON || p.curve !== L.curve || p.threshold !== L.threshold || p.size !== L.size))
            {
                paintGraph(ctx, {
                    w: L.size.w, h: L.size.h, dpr: L.size.dpr, grid: L.grid,
                    shown: L.shown, curve: L.curve, threshold: L.threshold, scratch: L.scratch,
                });
                p.curve = L.curve;
                p.threshold = L.threshold;
                p.size = L.size;
                L.force = false;
            }
            raf = requestAnimationFrame(frame);
        };
        const start = () =>
        {
            L.force = true;
            if (running)
                return;
            running = true;
            raf = requestAnimationFrame(frame);
        };
        const visibility = () =>
        {
            if (! document.hidden)
                start();
        };
        document.addEventListener('visibilitychange', visibility);
        start();
        return () =>
        {
            document.removeEventListener('visibilitychange', visibility);
            if (raf)
                cancelAnimationFrame(raf);
        };
    }, []);

    // Meter intake: a frame without a spectrum leaves the last one on screen.
    useEffect(() => bridge.subscribeMeters((m) =>
    {
        if (m.spectrum)
            live.current.latest = m.spectrum;
    }), [bridge]);

    // Preview spectrum while no native side has spoken; once it has, the preview is over.
    useEffect(() =>
    {
        if (bridge.hasNativeState())
            return undefined;
        let t = 0;
        const id = setInterval(() =>
        {
            if (bridge.hasNativeState())
            {
                clearInterval(id);
                return;
            }
            if (document.hidden)
                return;
            t += PREVIEW_STEP;
            live.current.latest = previewSpectrum(t);
        }, PREVIEW_TICK_MS);
        return () => clearInterval(id);
    }, [bridge]);

    // Running wheel bursts per Q kind: {value, timer}.
    const bursts = useRef({});
    useEffect(() => () =>
    {
        for (const kind of Object.keys(bursts.current))
        {
            clearTimeout(bursts.current[kind].timer);
            delete bursts.current[kind];
            props.current.onScActive(kind, false);
        }
    }, []);

    const handlers = useMemo(() =>
    {
        const boxRect = () => boxRef.current.getBoundingClientRect();

        const thresholdDown = (e) =>
        {
            if (e.button !== 0)
                return;
            e.preventDefault();
            e.stopPropagation();
            props.current.onActive(true);
            const r0 = boxRect();
            const grab = thresholdGrabOffset(e.clientY, r0.top, r0.height, props.current.threshold);
            beginPointerDrag(
                e,
                (ev) =>
                {
                    const r = boxRect();
                    props.current.onThreshold(thresholdAtPointer(ev.clientY, r.top, r.height, grab));
                },
                () => props.current.onActive(false));
        };

        const nodeDown = (kind) => (e) =>
        {
            if (e.button !== 0)
                return;
            e.preventDefault();
            e.stopPropagation();
            props.current.onScActive(kind, true);
            const r0 = boxRect();
            let run = nodeGrab(kind, props.current.scEq, e.clientX - r0.left, e.clientY - r0.top, r0.width, r0.height);
            let lastX = e.clientX;
            let lastY = e.clientY;
            beginPointerDrag(
                e,
                (ev) =>
                {
                    const r = boxRect();
                    run = nodeDragMove(run, {
                        dx: ev.clientX - lastX, dy: ev.clientY - lastY,
                        px: ev.clientX - r.left, py: ev.clientY - r.top,
                        width: r.width, height: r.height, fine: ev.shiftKey,
                    });
                    lastX = ev.clientX;
                    lastY = ev.clientY;
                    props.current.onScEq(nodeEdit(kind, run.freq, run.gain));
                },
                () => props.current.onScActive(kind, false));
        };

        const wheel = (qKind) => (ev) =>
        {
            ev.preventDefault();
            ev.stopPropagation();
            const { scEq: eq, onScEq: edit, onScActive: activeFor } = props.current;
            activeFor(qKind, true);
            const running = bursts.current[qKind];
            const next = wheelQ(running ? running.value : eq[qKind], ev.deltaY);
            if (running)
                clearTimeout(running.timer);
            bursts.current[qKind] = {
                value: next,
                timer: setTimeout(() =>
                {
                    delete bursts.current[qKind];
                    props.current.onScActive(qKind, false);
                }, WHEEL_BURST_MS),
            };
            edit({ [qKind]: next });
        };

        const byKind = {};
        for (const kind of Object.keys(NODE_RESET))
            byKind[kind] = {
                down: nodeDown(kind),
                reset: () => props.current.onScEq(NODE_RESET[kind]),
                wheel: Q_WHEEL_KIND[kind] ? wheel(Q_WHEEL_KIND[kind]) : null,
            };
        const cycleBand3 = () => props.current.onScEq({ band3Type: ((props.current.scEq.band3Type | 0) + 1) % 3 });

        return { thresholdDown, byKind, cycleBand3 };
    }, []);

    const pct = (v, total) => v / total * 100 + '%';
    const band3IsBell = ! (scEq.band3Type === 1 || scEq.band3Type === 2);

    return (
        <div className="graph-frame">
            <div className="graph-box" ref={boxRef}>
                <canvas className="graph-canvas" ref={canvasRef} />
                {SPEC_FREQS.map(({ f, label }) => (
                    <span key={f} className="graph-label freq-label" style={{ left: pct(xOfFreq(f), W) }}>{label}</span>
                ))}
                {SPEC_DB_LINES.filter((db) => db !== 0).map((db) => (
                    <span key={db} className="graph-label level-label" style={{ top: pct(yOfDb(db), H) }}>{db}</span>
                ))}
                <div className="graph-legend">
                    <span className="legend-in">IN</span>
                    <span className="legend-out">OUT</span>
                    <span className="legend-gr">GR</span>
                </div>
                <div className="eq-summary">{eqSummary(scEq)}</div>
                <div className="thr-strip" style={{ top: pct(yOfDb(threshold), H) }} onPointerDown={handlers.thresholdDown}>
                    <span className="thr-tag">{'THR ' + fmt(threshold, 1)}</span>
                </div>
                {nodePoints(scEq).map((pt) =>
                {
                    const h = handlers.byKind[pt.kind];
                    const isBand3 = pt.kind === 'band3';
                    return (
                        <GraphNode
                            key={pt.kind}
                            kind={pt.kind}
                            x={pt.x}
                            y={pt.y}
                            edge={pt.edge}
                            badge={isBand3 ? BAND3_TYPE_LABELS[band3IsBell ? 0 : scEq.band3Type] : null}
                            onPointerDown={h.down}
                            onDoubleClick={h.reset}
                            onWheel={isBand3 && ! band3IsBell ? null : h.wheel}
                            onBadge={handlers.cycleBand3}
                        />
                    );
                })}
            </div>
        </div>
    );
}
