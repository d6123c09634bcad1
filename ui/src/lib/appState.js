// Pure state rules of the face: mirroring the native state, graph edits, A/B snapshots.
import { pKeyOf, SC_EQ_KEYS } from './tables.js';

// Same-value comparison: NaN equals NaN, -0 differs from 0.
export const sameValue = Object.is;

// `p` after a native state: every key takes the native value except the keys with an
// open gesture, whose native echo lags the drag. Returns `prev` itself when nothing changed
// so the face does not re-render for the ~15 Hz echo of an unchanged state.
export function mirrorControls(prev, nativeP, openUiKeys)
{
    const guarded = new Set();
    for (const uiKey of openUiKeys)
        guarded.add(pKeyOf(uiKey));

    const next = { ...prev };
    for (const key of Object.keys(nativeP))
        if (! guarded.has(key))
            next[key] = nativeP[key];

    const keys = new Set([...Object.keys(prev), ...Object.keys(next)]);
    for (const key of keys)
        if (! sameValue(prev[key], next[key]))
            return next;
    return prev;
}

// Scalar fields the native state sets directly.
export const MIRRORED_FIELDS = Object.freeze([
    'mode', 'tame', 'tameActive', 'canUndo', 'canRedo', 'routing', 'sidechainSource',
    'externalSidechainAvailable', 'sidechainEqSampleRate', 'bypass', 'autoGain',
]);

// The update of `p` for a partial detector-EQ edit from the graph.
export function graphEditUpdate(partial)
{
    const update = {};
    for (const field of Object.keys(SC_EQ_KEYS))
        if (partial && Object.prototype.hasOwnProperty.call(partial, field))
            update[SC_EQ_KEYS[field]] = partial[field];
    return update;
}

// What an A/B slot remembers; bypass is deliberately not part of a comparison.
export function takeSnapshot(st)
{
    return {
        p: { ...st.p },
        mode: st.mode,
        tame: st.tame,
        routing: st.routing,
        sidechainSource: st.sidechainSource,
        autoGain: st.autoGain,
    };
}

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
