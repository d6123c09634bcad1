import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBridge, toWebState, toMeters } from '../src/lib/bridge.js';

function fakeWindow({ withBackend = true } = {})
{
    const listeners = {};
    const sent = [];
    const win = {};
    const backend = {
        addEventListener(name, fn) { (listeners[name] = listeners[name] || []).push(fn); },
        emitEvent(name, payload) { sent.push({ name, payload }); },
    };
    if (withBackend)
        win.__JUCE__ = { backend };
    return {
        win,
        sent,
        install() { win.__JUCE__ = { backend }; },
        deliver(name, payload) { (listeners[name] || []).forEach((fn) => fn(payload)); },
        names() { return sent.map((e) => e.name); },
    };
}

test('toWebState applies defaults, rounding, clamping and the string rules', () =>
{
    const empty = toWebState({});
    assert.equal(empty.mode, 0);
    assert.deepEqual(empty.p, {
        input: 0, threshold: -18, ratio: 4, attackIndex: 2, releaseIndex: 2, drive: 30, mix: 100, link: 100,
        output: 0, pentode: 0, triode: 0, air: 0, scHpf: 20, scBellFreq: 1000, scBellGain: 0, scBell2Freq: 3000,
        scBell2Gain: 0, scLpf: 20000, scBand3Freq: 6000, scBand3Gain: 0, scBand3Type: 0, scBellQ: 0.8,
        scBell2Q: 0.8, scBand3Q: 0.8,
    });
    assert.equal(empty.routing, 'FF');
    assert.equal(empty.sidechainSource, 'INT');
    assert.equal(empty.sidechainEqSampleRate, 192000);
    assert.equal(empty.bypass, false);

    const cases = [
        [{ mode: 2.5 }, (s) => s.mode, 3],
        [{ mode: 2.49 }, (s) => s.mode, 2],
        [{ mode: 9 }, (s) => s.mode, 5],
        [{ attackIndex: -1 }, (s) => s.p.attackIndex, 0],
        [{ releaseIndex: 4.5 }, (s) => s.p.releaseIndex, 5],
        [{ sidechainBell3Type: 7 }, (s) => s.p.scBand3Type, 2],
        [{ sidechainEqSampleRate: 4000 }, (s) => s.sidechainEqSampleRate, 8000],
        [{ sidechainEqSampleRate: 176400 }, (s) => s.sidechainEqSampleRate, 176400],
        [{ sidechainEqSampleRate: Infinity }, (s) => s.sidechainEqSampleRate, 192000],
        [{ threshold: '12' }, (s) => s.p.threshold, -18],
        [{ threshold: NaN }, (s) => s.p.threshold, -18],
        [{ threshold: -33.3 }, (s) => s.p.threshold, -33.3],
        [{ sidechainHpf: 80 }, (s) => s.p.scHpf, 80],
        [{ routing: 'FB' }, (s) => s.routing, 'FB'],
        [{ routing: 'fb' }, (s) => s.routing, 'FF'],
        [{ sidechainSource: 'EXT' }, (s) => s.sidechainSource, 'EXT'],
        [{ sidechainSource: 1 }, (s) => s.sidechainSource, 'INT'],
        [{ bypass: 1 }, (s) => s.bypass, true],
        [{ canUndo: 'yes' }, (s) => s.canUndo, true],
        [{ tameActive: 0 }, (s) => s.tameActive, false],
    ];
    for (const [payload, pick, want] of cases)
        assert.equal(pick(toWebState(payload)), want, JSON.stringify(payload));

    assert.equal(toWebState(null).mode, 0, 'a non-object payload still yields a complete state');
});

test('toMeters clamps gr at 0 and keeps the spectrum only when pre is an array', () =>
{
    assert.deepEqual(toMeters({ gr: -2 }), { gr: 0, spectrum: null });
    assert.deepEqual(toMeters({}), { gr: 0, spectrum: null });
    assert.equal(toMeters({ gr: 3.5 }).gr, 3.5);
    assert.equal(toMeters({ gr: 1, spectrum: { pre: 'x' } }).spectrum, null);
    const pre = [1, 2], post = [0, 1], red = [1, 1];
    assert.deepEqual(toMeters({ gr: 1, spectrum: { pre, post, red } }).spectrum, { pre, post, red, floor: -84 });
    assert.equal(toMeters({ spectrum: { pre, post, red, floor: -90 } }).spectrum.floor, -90);
});

test('attach sends webReady, then every state is acknowledged with its own token', () =>
{
    const f = fakeWindow();
    createBridge(f.win, { setTimer: () => assert.fail('no retry when the channel exists') });
    assert.deepEqual(f.sent, [{ name: 'webReady', payload: {} }]);

    f.deliver('nativeState', { token: 't1', threshold: -20 });
    f.deliver('nativeState', { token: 't2', threshold: -21 });
    f.deliver('nativeState', { threshold: -22 });
    assert.deepEqual(f.sent.slice(1), [
        { name: 'nativeStateAck', payload: { token: 't1' } },
        { name: 'nativeStateAck', payload: { token: 't2' } },
    ], 'a state without a token is not acknowledged');
});

test('handshake: edits before a token become webReady; with a token they carry it', () =>
{
    const f = fakeWindow();
    const bridge = createBridge(f.win);
    f.sent.length = 0;

    bridge.emitParam('threshold', -30);
    bridge.emitGesture('threshold', true);
    bridge.emitCommand('undo');
    assert.deepEqual(f.sent, [
        { name: 'webReady', payload: {} },
        { name: 'webReady', payload: {} },
        { name: 'uiCommand', payload: { cmd: 'undo', ready: false, token: '' } },
    ]);

    f.deliver('nativeState', { token: 'abc' });
    f.sent.length = 0;
    bridge.emitParam('threshold', -30);
    bridge.emitParam('bypass', true);
    bridge.emitParam('attack', 3.0000001);
    bridge.emitGesture('ratio', true);
    bridge.emitCommand('cycleScale');
    assert.deepEqual(f.sent, [
        { name: 'paramChange', payload: { id: 'threshold', value: -30, ready: true, token: 'abc' } },
        { name: 'paramChange', payload: { id: 'bypass', value: 1, ready: true, token: 'abc' } },
        { name: 'paramChange', payload: { id: 'attack', value: 3, ready: true, token: 'abc' } },
        { name: 'paramGesture', payload: { id: 'ratio', begin: true, ready: true, token: 'abc' } },
        { name: 'uiCommand', payload: { cmd: 'cycleScale', ready: true, token: 'abc' } },
    ]);

    // A later state without a token takes the token away again.
    f.deliver('nativeState', { token: 42 });
    f.sent.length = 0;
    bridge.emitParam('mix', 50);
    assert.deepEqual(f.names(), ['webReady']);
});

test('subscribers get every state; a late subscriber gets the latest one at once, once', () =>
{
    const f = fakeWindow();
    const bridge = createBridge(f.win);
    const early = [];
    const unsubscribe = bridge.subscribe((s) => early.push(s.p.threshold));
    assert.equal(bridge.hasNativeState(), false);
    f.deliver('nativeState', { token: 't', threshold: -10 });
    f.deliver('nativeState', { token: 't', threshold: -11 });
    assert.deepEqual(early, [-10, -11]);

    const late = [];
    bridge.subscribe((s) => late.push(s.p.threshold));
    assert.deepEqual(late, [-11]);

    unsubscribe();
    f.deliver('nativeState', { token: 't', threshold: -12 });
    assert.deepEqual(early, [-10, -11]);
    assert.deepEqual(late, [-11, -12]);
});

test('a meter frame alone marks the host live and reaches meter subscribers', () =>
{
    const f = fakeWindow();
    const bridge = createBridge(f.win);
    const frames = [];
    bridge.subscribeMeters((m) => frames.push(m.gr));
    f.deliver('nativeMeters', { gr: 4 });
    assert.equal(bridge.hasNativeState(), true);
    assert.deepEqual(frames, [4]);
    const late = [];
    bridge.subscribeMeters((m) => late.push(m.gr));
    assert.deepEqual(late, [4]);
});

test('emitParamDiff sends one change per differing key, in the stated order', () =>
{
    const f = fakeWindow();
    const bridge = createBridge(f.win);
    f.deliver('nativeState', { token: 't' });
    const base = toWebState({}).p;

    f.sent.length = 0;
    bridge.emitParamDiff(base, { ...base, scBand3Type: 1 });
    assert.deepEqual(f.sent, [{ name: 'paramChange', payload: { id: 'sidechainBell3Type', value: 1, ready: true, token: 't' } }]);

    f.sent.length = 0;
    bridge.emitParamDiff(base, { ...base, scBand3Type: 2, releaseIndex: 0, attackIndex: 5, scBand3Q: 2, input: 3, link: 50, output: -1 });
    assert.deepEqual(f.sent.map((e) => e.payload.id),
        ['inputGain', 'stereoLink', 'outputGain', 'sidechainBell3Q', 'attack', 'release', 'sidechainBell3Type']);

    f.sent.length = 0;
    bridge.emitParamDiff(base, { ...base });
    assert.deepEqual(f.sent, []);
});

test('without a channel attach backs off 32, 64, ... 500 ms, then attaches when one appears', () =>
{
    const f = fakeWindow({ withBackend: false });
    const delays = [];
    let pending = null;
    const bridge = createBridge(f.win, { setTimer: (fn, ms) => { delays.push(ms); pending = fn; } });

    bridge.emitParam('threshold', -1);
    bridge.emitCommand('undo');
    assert.deepEqual(f.sent, [], 'nothing is sent without a channel');

    for (let i = 0; i < 6; ++i)
        pending();
    assert.deepEqual(delays, [32, 64, 128, 256, 500, 500, 500]);

    f.install();
    pending();
    assert.equal(delays.length, 7, 'no further retry once attached');
    assert.deepEqual(f.names(), ['webReady']);
    f.deliver('nativeState', { token: 'z' });
    assert.deepEqual(f.names(), ['webReady', 'nativeStateAck']);
});
