// Data tables shared by the face, the bridge and the tests.

export const RED = '#F5331C';

// The face is laid out once at this size and scaled uniformly to the window.
export const DESIGN_W = 1440;
export const DESIGN_H = 940;

// Index = value of the `mode` parameter.
export const MODES = [
    { name: 'VARI-MU', tag: 'TUBE', l1: 'TUBE HEAT.', l2: 'SLOW, MUSICAL GLUE.', atkIx: 4, relIx: 3, ratio: 2.5 },
    { name: 'VCA GLUE', tag: 'BUS', l1: 'BUS GLUE.', l2: 'ZERO MERCY.', atkIx: 2, relIx: 2, ratio: 4 },
    { name: 'VCA PUNCH', tag: 'FAST', l1: 'FAST. LOUD.', l2: 'STRAIGHT FORWARD.', atkIx: 1, relIx: 1, ratio: 6 },
    { name: 'OPTO', tag: 'SMOOTH', l1: 'SMOOTH.', l2: 'OPTICAL, MUSICAL.', atkIx: 3, relIx: 4, ratio: 3 },
    { name: 'FET', tag: 'FAST', l1: 'AGGRESSIVE.', l2: 'PURE ATTITUDE.', atkIx: 0, relIx: 0, ratio: 8 },
    { name: 'DIODE', tag: 'GRIT', l1: 'GRIT.', l2: 'DIODE BITE.', atkIx: 1, relIx: 2, ratio: 10 },
];

// Each position's leading time constant in ms; release position 5 is program-dependent.
export const ATTACK_NAMES = ['SNAP', 'TIGHT', 'GLUE', 'WARM', 'THICK', 'MASTERING'];
export const ATTACK_MS = [0.1, 0.5, 1.0, 5.0, 15.0, 40.0];
export const RELEASE_NAMES = ['SNAPPY', 'DRUMS', 'STANDARD', 'VOCAL', 'GLUE', 'AUTO'];
export const RELEASE_MS = [50, 150, 300, 600, 1200, null];

// Initial control values, also the double-click reset targets.
export const DEFAULTS = Object.freeze({
    input: 0,
    threshold: -18,
    ratio: 4,
    attackIndex: 2,
    releaseIndex: 2,
    drive: 30,
    mix: 100,
    link: 100,
    output: 0,
    pentode: 0,
    triode: 0,
    air: 0,
    scHpf: 20,
    scBellFreq: 1000,
    scBellGain: 0,
    scBell2Freq: 3000,
    scBell2Gain: 0,
    scLpf: 20000,
    scBand3Freq: 6000,
    scBand3Gain: 0,
    scBand3Type: 0,
    scBellQ: 0.8,
    scBell2Q: 0.8,
    scBand3Q: 0.8,
});

// UI key -> parameter ID. The stepped time controls use `attack` / `release` as their
// UI (gesture) keys while their values live in `p.attackIndex` / `p.releaseIndex`.
export const NATIVE_ID = Object.freeze({
    input: 'inputGain',
    threshold: 'threshold',
    ratio: 'ratio',
    attack: 'attack',
    release: 'release',
    drive: 'drive',
    mix: 'mix',
    link: 'stereoLink',
    output: 'outputGain',
    pentode: 'pentode',
    triode: 'triode',
    air: 'air',
    scHpf: 'sidechainHpf',
    scBellFreq: 'sidechainBellFreq',
    scBellGain: 'sidechainBellGain',
    scBell2Freq: 'sidechainBell2Freq',
    scBell2Gain: 'sidechainBell2Gain',
    scLpf: 'sidechainLpf',
    scBand3Freq: 'sidechainBell3Freq',
    scBand3Gain: 'sidechainBell3Gain',
    scBand3Type: 'sidechainBell3Type',
    scBellQ: 'sidechainBellQ',
    scBell2Q: 'sidechainBell2Q',
    scBand3Q: 'sidechainBell3Q',
});

// The key of `p` that a UI key edits.
export function pKeyOf(uiKey)
{
    if (uiKey === 'attack')
        return 'attackIndex';
    if (uiKey === 'release')
        return 'releaseIndex';
    return uiKey;
}

// Keys of `p` the graph's drag kinds edit, opened and closed together as one gesture.
export const GRAPH_KINDS = Object.freeze({
    bell: ['scBellFreq', 'scBellGain'],
    bell2: ['scBell2Freq', 'scBell2Gain'],
    band3: ['scBand3Freq', 'scBand3Gain'],
    bellQ: ['scBellQ'],
    bell2Q: ['scBell2Q'],
    band3Q: ['scBand3Q'],
    hpf: ['scHpf'],
    lpf: ['scLpf'],
});

// Field names of the graph's detector-EQ edits -> keys of `p`.
export const SC_EQ_KEYS = Object.freeze({
    hpf: 'scHpf',
    bellFreq: 'scBellFreq',
    bellGain: 'scBellGain',
    bell2Freq: 'scBell2Freq',
    bell2Gain: 'scBell2Gain',
    lpf: 'scLpf',
    band3Freq: 'scBand3Freq',
    band3Gain: 'scBand3Gain',
    band3Type: 'scBand3Type',
    bellQ: 'scBellQ',
    bell2Q: 'scBell2Q',
    band3Q: 'scBand3Q',
});
