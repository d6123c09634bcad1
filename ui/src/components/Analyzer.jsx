import GraphNode from './GraphNode.jsx';
import { nativeBridge } from '../lib/bridge.js';
import { beginPointerDrag } from '../lib/drag.js';
import { fmt } from '../lib/format.js';
import { eqCurve } from '../lib/eqResponse.js';
import { eqSummary } from '../lib/eqSummary.js';
import { drawGrid, paintSpectrum, paintOverlay, displayBands, bandRows, rowsMoved, makePaintScratch } from '../lib/graphPaint.js';
import { easeSpectrum, easeFor, previewSpectrum, MOVEMENT_EPSILON, STEP_MS, PREVIEW_STEP, PREVIEW_TICK_MS } from '../lib/bandMotion.js';
import { nextFrame, cancelFrame } from '../lib/frameTask.js';
import {
    W, H, SPEC_FREQS, SPEC_DB_LINES, xOfFreq, yOfDb, thresholdAtPointer, thresholdGrabOffset, nodePoints, nodeGrab, nodeDragMove,
    nodeEdit, NODE_RESET, Q_WHEEL_KIND, wheelQ, WHEEL_BURST_MS, BAND3_TYPE_LABELS,
} from '../lib/graphAxes.js';

const { useState, useRef, useEffect, useMemo } = React;

// Size changes smaller than this (CSS px) are measurement noise, not a resize.
const SIZE_EPSILON = 0.25;

// The spectrum is repainted only when one of its outlines moved by at least this much
// (device px): easing that has all but arrived, or bands moving below the visible floor,
// change nothing a user could see.
const VISIBLE_MOVE_PX = 0.25;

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
    const gridRef = useRef(null);
    const canvasRef = useRef(null);
    const overlayRef = useRef(null);

    // What the frame loop reads. Meter frames land here without re-rendering anything.
    const live = useRef(null);
    if (live.current === null)
        live.current = {
            latest: null,
            shown: { pre: null, post: null, red: null },
            size: null,
            curve: null,
            threshold,
            painted: { curve: null, threshold: NaN, size: null, rows: null },
            rows: null,
            force: true,
            fresh: false,
            wake: () => {},
            scratch: makePaintScratch(),
        };

    const curve = useMemo(
        () => eqCurve(scEq, sampleRate),
        [scEq.hpf, scEq.bellFreq, scEq.bellGain, scEq.bellQ, scEq.bell2Freq, scEq.bell2Gain, scEq.bell2Q,
            scEq.band3Freq, scEq.band3Gain, scEq.band3Type, scEq.band3Q, scEq.lpf, sampleRate]);
    live.current.curve = curve;
    live.current.threshold = threshold;
    useEffect(() => live.current.wake(), [curve, threshold]);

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

    // Backing stores at device-pixel resolution: the box's CSS size times the device scale.
    // The grid is drawn here, once per size, into a canvas of its own.
    useEffect(() =>
    {
        const cw = Math.max(1, Math.round(size.w * size.dpr));
        const ch = Math.max(1, Math.round(size.h * size.dpr));
        for (const canvas of [gridRef.current, canvasRef.current, overlayRef.current])
        {
            canvas.width = cw;
            canvas.height = ch;
        }
        const g = gridRef.current.getContext('2d');
        g.setTransform(cw / Math.max(1e-6, size.w), 0, 0, ch / Math.max(1e-6, size.h), 0, 0);
        drawGrid(g, size.w, size.h);
        live.current.size = size;
        live.current.force = true;
        live.current.wake();
    }, [size]);

    // The frame loop: steps the easing once per meter frame (and, once frames stop coming,
    // every 1.5 meter periods until the display has arrived), repaints a layer only when what it
    // shows changed, and asks for no frame at all while nothing moves.
    useEffect(() =>
    {
        const L = live.current;
        const spectrum = canvasRef.current.getContext('2d');
        const overlay = overlayRef.current.getContext('2d');
        let lastStep = NaN;

        const frame = (time) =>
        {
            if (document.hidden || ! L.size)
                return;
            const since = time - lastStep;
            if (! L.force && ! L.fresh && since < 1.5 * STEP_MS)
            {
                L.wake();
                return;
            }
            const movement = easeSpectrum(L.shown, L.latest, easeFor(Number.isFinite(since) ? Math.min(since, 100) : STEP_MS));
            lastStep = time;
            L.fresh = false;
            const p = L.painted;
            const { w, h, dpr } = L.size;
            const resized = p.size !== L.size;
            if (L.force || resized || movement > MOVEMENT_EPSILON)
            {
                const bands = displayBands(L.shown, L.scratch);
                L.rows = bandRows(bands, h, dpr, L.rows);
                if (L.force || resized || rowsMoved(L.rows, p.rows) >= VISIBLE_MOVE_PX)
                {
                    paintSpectrum(spectrum, { w, h, dpr, bands, scratch: L.scratch });
                    // Keep what was painted; the next frame's rows go into the other buffer.
                    [p.rows, L.rows] = [L.rows, p.rows];
                }
            }
            if (L.force || resized || p.curve !== L.curve || p.threshold !== L.threshold)
            {
                paintOverlay(overlay, { w, h, dpr, curve: L.curve, threshold: L.threshold });
                p.curve = L.curve;
                p.threshold = L.threshold;
            }
            p.size = L.size;
            L.force = false;
            if (movement > MOVEMENT_EPSILON)
                L.wake();
            else
                lastStep = NaN;
        };
        // A hidden page asks for nothing; its return repaints everything.
        L.wake = () =>
        {
            if (! document.hidden)
                nextFrame(L, frame);
        };
        const visibility = () =>
        {
            if (! document.hidden)
            {
                L.force = true;
                L.wake();
            }
        };
        document.addEventListener('visibilitychange', visibility);
        L.force = true;
        L.wake();
        return () =>
        {
            document.removeEventListener('visibilitychange', visibility);
            L.wake = () => {};
            cancelFrame(L);
        };
    }, []);

    // Meter intake: a frame without a spectrum leaves the last one on screen.
    useEffect(() => bridge.subscribeMeters((m) =>
    {
        if (m.spectrum)
        {
            live.current.latest = m.spectrum;
            live.current.fresh = true;
            live.current.wake();
        }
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
            live.current.fresh = true;
            live.current.wake();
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
                <canvas className="graph-layer graph-grid" ref={gridRef} />
                <canvas className="graph-layer graph-canvas" ref={canvasRef} />
                <canvas className="graph-layer graph-overlay" ref={overlayRef} />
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
