import Header from './Header.jsx';
import ModeHead from './ModeHead.jsx';
import ModeList from './ModeList.jsx';
import SidechainBlock from './SidechainBlock.jsx';
import Headline from './Headline.jsx';
import SpectrumAnalyzer from './Analyzer.jsx';
import ParamRow from './ParamRow.jsx';
import GainReductionMeter from './GainReductionMeter.jsx';
import CharacterSection from './CharacterSection.jsx';
import OutputBlock from './OutputBlock.jsx';
import ColourStrip from './ColourStrip.jsx';
import { nativeBridge } from '../lib/bridge.js';
import { DEFAULTS, MODES, NATIVE_ID, GRAPH_KINDS } from '../lib/tables.js';
import { mirrorControls, MIRRORED_FIELDS, graphEditUpdate, takeSnapshot, clamp } from '../lib/appState.js';
import { uiPercent, viewportSize } from '../lib/fit.js';

const { useState, useRef, useEffect, useMemo } = React;

function initialState()
{
    return {
        mode: 0,
        p: { ...DEFAULTS },
        tame: false,
        tameActive: false,
        routing: 'FF',
        sidechainSource: 'INT',
        externalSidechainAvailable: false,
        sidechainEqSampleRate: 192000,
        bypass: false,
        autoGain: false,
        canUndo: false,
        canRedo: false,
        abSlot: 'A',
        uiPct: uiPercent(viewportSize(window).w),
    };
}

export default function App({ bridge = nativeBridge })
{
    const [st, setSt] = useState(initialState);
    // The latest state, readable synchronously by handlers created once.
    const ref = useRef(st);
    // UI keys whose gesture is open.
    const openKeys = useRef(new Set());
    // Parked snapshot of the inactive A/B slot.
    const slots = useRef({ A: null, B: null });

    const actions = useMemo(() =>
    {
        const commit = (patch) =>
        {
            const next = { ...ref.current, ...patch };
            ref.current = next;
            setSt(next);
        };

        const setP = (update) =>
        {
            const prev = ref.current.p;
            const next = { ...prev, ...update };
            if (Object.keys(update).every((k) => Object.is(prev[k], next[k])))
                return;
            bridge.emitParamDiff(prev, next);
            commit({ p: next });
        };
        const set = (key, value) => setP({ [key]: value });

        const setMode = (x) =>
        {
            const next = clamp(Math.round(x), 0, 5);
            if (next === ref.current.mode)
                return;
            bridge.emitParam('mode', next);
            commit({ mode: next });
        };
        const switchSetter = (field, paramId) => (on) =>
        {
            const next = !! on;
            if (next === ref.current[field])
                return;
            bridge.emitParam(paramId, next ? 1 : 0);
            commit({ [field]: next });
        };
        const setTame = switchSetter('tame', 'peakTame');
        const setBypass = switchSetter('bypass', 'bypass');
        const setAutoGain = switchSetter('autoGain', 'autoGain');
        const setRouting = (r) =>
        {
            const next = r === 'FB' ? 'FB' : 'FF';
            if (next === ref.current.routing)
                return;
            bridge.emitParam('feedback', next === 'FB' ? 1 : 0);
            commit({ routing: next });
        };
        const setSidechainSource = (s) =>
        {
            const next = s === 'EXT' ? 'EXT' : 'INT';
            if (next === ref.current.sidechainSource)
                return;
            bridge.emitParam('sidechainSource', next === 'EXT' ? 1 : 0);
            commit({ sidechainSource: next });
        };

        const openKey = (uiKey) =>
        {
            if (openKeys.current.has(uiKey))
                return;
            openKeys.current.add(uiKey);
            bridge.emitGesture(NATIVE_ID[uiKey], true);
        };
        const closeKey = (uiKey) =>
        {
            if (! openKeys.current.has(uiKey))
                return;
            openKeys.current.delete(uiKey);
            bridge.emitGesture(NATIVE_ID[uiKey], false);
        };
        const closeAll = () =>
        {
            for (const uiKey of [...openKeys.current])
                closeKey(uiKey);
        };

        const setterCache = new Map();
        const setter = (key) =>
        {
            if (! setterCache.has(key))
                setterCache.set(key, (v) => set(key, v));
            return setterCache.get(key);
        };
        const activeCache = new Map();
        const active = (uiKey) =>
        {
            if (! activeCache.has(uiKey))
                activeCache.set(uiKey, (on) => (on ? openKey(uiKey) : closeAll()));
            return activeCache.get(uiKey);
        };

        const loadModeDefaults = (i) =>
        {
            setMode(i);
            setP({ attackIndex: MODES[i].atkIx, releaseIndex: MODES[i].relIx, ratio: MODES[i].ratio });
        };

        const applySnapshot = (snap) =>
        {
            setP(snap.p);
            setMode(snap.mode);
            setTame(snap.tame);
            setRouting(snap.routing);
            setSidechainSource(snap.sidechainSource);
            setAutoGain(snap.autoGain);
        };
        const switchSlot = (target) =>
        {
            const current = ref.current.abSlot;
            if (target === current)
                return;
            slots.current[current] = takeSnapshot(ref.current);
            const stored = slots.current[target];
            // An empty slot keeps the current settings, so a fresh B starts as a copy of A.
            if (stored)
                applySnapshot(stored);
            commit({ abSlot: target });
        };
        const copyToOther = () =>
        {
            const other = ref.current.abSlot === 'A' ? 'B' : 'A';
            slots.current[other] = takeSnapshot(ref.current);
        };

        const mirrorNative = (s) =>
        {
            const prev = ref.current;
            const p = mirrorControls(prev.p, s.p, openKeys.current);
            if (p === prev.p && MIRRORED_FIELDS.every((f) => Object.is(prev[f], s[f])))
                return;
            const patch = { p };
            for (const f of MIRRORED_FIELDS)
                patch[f] = s[f];
            commit(patch);
        };

        const updateUiPct = () =>
        {
            const pct = uiPercent(viewportSize(window).w);
            if (pct !== ref.current.uiPct)
                commit({ uiPct: pct });
        };

        return {
            setP,
            set,
            setter,
            active,
            setMode,
            setTame,
            setBypass,
            setAutoGain,
            setRouting,
            setSidechainSource,
            loadModeDefaults,
            switchSlot,
            copyToOther,
            closeAll,
            mirrorNative,
            updateUiPct,
            command: (cmd) => bridge.emitCommand(cmd),
            threshold: (db) => set('threshold', clamp(db, -60, 0)),
            thresholdActive: (on) => (on ? openKey('threshold') : closeKey('threshold')),
            scEq: (partial) => setP(graphEditUpdate(partial)),
            scActive: (kind, on) =>
            {
                for (const key of GRAPH_KINDS[kind] || [])
                    on ? openKey(key) : closeKey(key);
            },
        };
    }, [bridge]);

    useEffect(() =>
    {
        const unsubscribe = bridge.subscribe(actions.mirrorNative);
        return () =>
        {
            unsubscribe();
            actions.closeAll();
        };
    }, [bridge, actions]);

    useEffect(() =>
    {
        const vv = window.visualViewport;
        window.addEventListener('resize', actions.updateUiPct);
        if (vv)
            vv.addEventListener('resize', actions.updateUiPct);
        return () =>
        {
            window.removeEventListener('resize', actions.updateUiPct);
            if (vv)
                vv.removeEventListener('resize', actions.updateUiPct);
        };
    }, [actions]);

    const { p } = st;
    const scEq = {
        hpf: p.scHpf,
        bellFreq: p.scBellFreq,
        bellGain: p.scBellGain,
        bellQ: p.scBellQ,
        bell2Freq: p.scBell2Freq,
        bell2Gain: p.scBell2Gain,
        bell2Q: p.scBell2Q,
        band3Freq: p.scBand3Freq,
        band3Gain: p.scBand3Gain,
        band3Type: p.scBand3Type,
        band3Q: p.scBand3Q,
        lpf: p.scLpf,
    };

    return (
        <div className="stage">
            <div id="plugin">
                <Header
                    abSlot={st.abSlot}
                    uiPct={st.uiPct}
                    canUndo={st.canUndo}
                    canRedo={st.canRedo}
                    bypass={st.bypass}
                    onSlot={actions.switchSlot}
                    onCopy={actions.copyToOther}
                    onCommand={actions.command}
                    onBypass={() => actions.setBypass(! st.bypass)}
                />
                <div className="body">
                    <div className="col col-left">
                        <ModeHead mode={st.mode} />
                        <ModeList mode={st.mode} onSelect={actions.setMode} onLoadDefaults={actions.loadModeDefaults} />
                        <SidechainBlock
                            tame={st.tame}
                            tameActive={st.tameActive}
                            sidechainSource={st.sidechainSource}
                            externalSidechainAvailable={st.externalSidechainAvailable}
                            routing={st.routing}
                            onTame={(on) =>
                            {
                                if (! on || ref.current.tameActive)
                                    actions.setTame(on);
                            }}
                            onSource={actions.setSidechainSource}
                            onRouting={actions.setRouting}
                        />
                    </div>
                    <div className="col col-mid">
                        <Headline mode={st.mode} />
                        <div className="graph-wrap">
                            <SpectrumAnalyzer
                                threshold={p.threshold}
                                onThreshold={actions.threshold}
                                onActive={actions.thresholdActive}
                                scEq={scEq}
                                onScEq={actions.scEq}
                                onScActive={actions.scActive}
                                sampleRate={st.sidechainEqSampleRate}
                                bridge={bridge}
                            />
                        </div>
                        <ParamRow p={p} setter={actions.setter} active={actions.active} />
                    </div>
                    <div className="col col-right">
                        <GainReductionMeter drive={p.drive} ratio={p.ratio} bypass={st.bypass} bridge={bridge} />
                        <CharacterSection p={p} setter={actions.setter} active={actions.active} />
                        <OutputBlock p={p} autoGain={st.autoGain} setter={actions.setter} active={actions.active} onAutoGain={actions.setAutoGain} />
                    </div>
                </div>
                <ColourStrip p={p} setter={actions.setter} active={actions.active} />
            </div>
        </div>
    );
}
