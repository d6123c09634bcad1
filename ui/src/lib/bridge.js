// The page's only link to the native side: normalises the native control state and
// meter frames, acknowledges every state, and sends edits, gestures and commands.

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v, def) => (isNum(v) ? v : def);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
// Nearest integer, halves rounded upward.
const roundIndex = (v, def, hi) => (isNum(v) ? clamp(Math.floor(v + 0.5), 0, hi) : def);

export function toWebState(payload)
{
    const s = payload && typeof payload === 'object' ? payload : {};
    return {
        mode: roundIndex(s.mode, 0, 5),
        p: {
            input: num(s.input, 0),
            threshold: num(s.threshold, -18),
            ratio: num(s.ratio, 4),
            attackIndex: roundIndex(s.attackIndex, 2, 5),
            releaseIndex: roundIndex(s.releaseIndex, 2, 5),
            drive: num(s.drive, 30),
            mix: num(s.mix, 100),
            link: num(s.link, 100),
            output: num(s.output, 0),
            pentode: num(s.pentode, 0),
            triode: num(s.triode, 0),
            air: num(s.air, 0),
            scHpf: num(s.sidechainHpf, 20),
            scBellFreq: num(s.sidechainBellFreq, 1000),
            scBellGain: num(s.sidechainBellGain, 0),
            scBell2Freq: num(s.sidechainBell2Freq, 3000),
            scBell2Gain: num(s.sidechainBell2Gain, 0),
            scLpf: num(s.sidechainLpf, 20000),
            scBand3Freq: num(s.sidechainBell3Freq, 6000),
            scBand3Gain: num(s.sidechainBell3Gain, 0),
            scBand3Type: roundIndex(s.sidechainBell3Type, 0, 2),
            scBellQ: num(s.sidechainBellQ, 0.8),
            scBell2Q: num(s.sidechainBell2Q, 0.8),
            scBand3Q: num(s.sidechainBell3Q, 0.8),
        },
        tame: !! s.tame,
        tameActive: !! s.tameActive,
        canUndo: !! s.canUndo,
        canRedo: !! s.canRedo,
        externalSidechainAvailable: !! s.externalSidechainAvailable,
        bypass: !! s.bypass,
        autoGain: !! s.autoGain,
        routing: s.routing === 'FB' ? 'FB' : 'FF',
        sidechainSource: s.sidechainSource === 'EXT' ? 'EXT' : 'INT',
        sidechainEqSampleRate: isNum(s.sidechainEqSampleRate) ? Math.max(8000, s.sidechainEqSampleRate) : 192000,
    };
}

export function toMeters(payload)
{
    const m = payload && typeof payload === 'object' ? payload : {};
    const sp = m.spectrum;
    const hasSpectrum = sp && typeof sp === 'object' && Array.isArray(sp.pre);
    return {
        gr: isNum(m.gr) ? Math.max(0, m.gr) : 0,
        spectrum: hasSpectrum ? { pre: sp.pre, post: sp.post, red: sp.red, floor: num(sp.floor, -84) } : null,
    };
}

// Keys of `p` in the order a diff is sent, with the parameter each one drives.
export const PARAM_DIFF_ORDER = Object.freeze([
    ['input', 'inputGain'],
    ['threshold', 'threshold'],
    ['ratio', 'ratio'],
    ['drive', 'drive'],
    ['mix', 'mix'],
    ['link', 'stereoLink'],
    ['output', 'outputGain'],
    ['pentode', 'pentode'],
    ['triode', 'triode'],
    ['air', 'air'],
    ['scHpf', 'sidechainHpf'],
    ['scBellFreq', 'sidechainBellFreq'],
    ['scBellGain', 'sidechainBellGain'],
    ['scBell2Freq', 'sidechainBell2Freq'],
    ['scBell2Gain', 'sidechainBell2Gain'],
    ['scLpf', 'sidechainLpf'],
    ['scBand3Freq', 'sidechainBell3Freq'],
    ['scBand3Gain', 'sidechainBell3Gain'],
    ['scBellQ', 'sidechainBellQ'],
    ['scBell2Q', 'sidechainBell2Q'],
    ['scBand3Q', 'sidechainBell3Q'],
    ['attackIndex', 'attack'],
    ['releaseIndex', 'release'],
    ['scBand3Type', 'sidechainBell3Type'],
]);

const INTEGER_PARAMS = new Set(['attack', 'release', 'sidechainBell3Type', 'mode']);

function wireValue(id, value)
{
    if (typeof value === 'boolean')
        return value ? 1 : 0;
    if (INTEGER_PARAMS.has(id))
        return Math.round(value);
    return value;
}

// `win` is the page's window; `setTimer` is injectable so tests can drive the attach back-off.
export function createBridge(win, { setTimer } = {})
{
    const schedule = setTimer || ((fn, ms) => win.setTimeout(fn, ms));

    let latestControls = null;
    let latestMeters = null;
    let hasHostData = false;
    let hasControls = false;
    let bridgeToken = null;
    const controlListeners = new Set();
    const meterListeners = new Set();
    let attachDelay = 16;

    const channel = () =>
    {
        const juce = win.__JUCE__;
        const backend = juce && juce.backend;
        return backend && typeof backend.emitEvent === 'function' ? backend : null;
    };

    const send = (name, payload) =>
    {
        const backend = channel();
        if (backend)
            backend.emitEvent(name, payload);
    };

    function publishControls(payload)
    {
        const token = payload && typeof payload.token === 'string' ? payload.token : null;
        bridgeToken = token;
        latestControls = toWebState(payload);
        hasControls = token !== null;
        hasHostData = true;
        for (const listener of [...controlListeners])
            listener(latestControls);
        if (token !== null)
            send('nativeStateAck', { token });
    }

    function publishMeters(payload)
    {
        latestMeters = toMeters(payload);
        hasHostData = true;
        for (const listener of [...meterListeners])
            listener(latestMeters);
    }

    function attach()
    {
        const juce = win.__JUCE__;
        const backend = juce && juce.backend;
        if (! backend || typeof backend.addEventListener !== 'function')
        {
            // A page opened without a native side keeps checking at 2 Hz instead of spinning.
            attachDelay = Math.min(attachDelay * 2, 500);
            schedule(attach, attachDelay);
            return;
        }
        backend.addEventListener('nativeState', publishControls);
        backend.addEventListener('nativeMeters', publishMeters);
        send('webReady', {});
    }

    // Edits before the page knows this editor's token are dropped; the announcement makes
    // the native side send a state (with the token) that also restores the native values.
    function sendEdit(name, payload)
    {
        if (! channel())
            return;
        if (! hasControls)
        {
            send('webReady', {});
            return;
        }
        send(name, { ...payload, ready: true, token: bridgeToken });
    }

    const bridge = {
        subscribe(listener)
        {
            controlListeners.add(listener);
            if (latestControls)
                listener(latestControls);
            return () => controlListeners.delete(listener);
        },
        subscribeMeters(listener)
        {
            meterListeners.add(listener);
            if (latestMeters)
                listener(latestMeters);
            return () => meterListeners.delete(listener);
        },
        hasNativeState: () => hasHostData,
        emitParam(id, value)
        {
            sendEdit('paramChange', { id, value: wireValue(id, value) });
        },
        emitParamDiff(previous, next)
        {
            for (const [key, id] of PARAM_DIFF_ORDER)
                if (previous[key] !== next[key])
                    bridge.emitParam(id, next[key]);
        },
        emitGesture(id, begin)
        {
            sendEdit('paramGesture', { id, begin: !! begin });
        },
        emitCommand(cmd)
        {
            send('uiCommand', { cmd, ready: hasControls, token: hasControls ? bridgeToken : '' });
        },
    };

    attach();
    return bridge;
}

export const nativeBridge = typeof window !== 'undefined' ? createBridge(window) : null;
