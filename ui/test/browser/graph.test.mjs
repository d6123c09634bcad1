// The graph and the gain-reduction meter in Chromium with a fake native side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { packPage } from '../../pack.mjs';
import { launch, openPage, waitForFace } from '../support/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function nativeState(overrides = {})
{
    return {
        token: 'tok', input: 0, threshold: -18, ratio: 4, attackIndex: 2, releaseIndex: 2, output: 0, mix: 100,
        link: 100, drive: 30, bypass: false, autoGain: false, tame: false, tameActive: false, canUndo: false,
        canRedo: false, routing: 'FF', sidechainSource: 'INT', externalSidechainAvailable: false,
        sidechainHpf: 20, sidechainBellFreq: 1000, sidechainBellGain: 0, sidechainBell2Freq: 3000,
        sidechainBell2Gain: 0, sidechainLpf: 20000, sidechainBell3Freq: 6000, sidechainBell3Gain: 0,
        sidechainBell3Type: 0, sidechainBellQ: 0.8, sidechainBell2Q: 0.8, sidechainBell3Q: 0.8, mode: 0,
        pentode: 0, triode: 0, air: 0, sidechainEqSampleRate: 192000,
        ...overrides,
    };
}

// A plausible 64-band frame: falling input, output pulled down in the low mids.
export function syntheticSpectrum(phase = 0)
{
    const pre = [];
    const post = [];
    const red = [];
    for (let i = 0; i < 64; ++i)
    {
        const k = i / 63;
        const v = -14 - 38 * k + 6 * Math.sin(5 * k + phase) - 14 * Math.max(0, k - 0.75);
        const g = Math.max(0, 7 * Math.exp(-((k - 0.3) ** 2) / 0.02) * (0.8 + 0.2 * Math.sin(phase)));
        pre.push(v);
        post.push(v - g);
        red.push(g);
    }
    return { pre, post, red, floor: -84 };
}

// Stamps every emitted event with its time, and counts the graph's paints and all frame requests.
const INSTRUMENTS = `(() => {
    const backend = window.__JUCE__ && window.__JUCE__.backend;
    if (backend) {
        const emit = backend.emitEvent;
        backend.emitEvent = (name, payload) => { emit(name, payload); window.__sent[window.__sent.length - 1].t = performance.now(); };
    }
    window.__paints = 0;
    window.__overlayPaints = 0;
    window.__gridPaints = 0;
    window.__frameRequests = 0;
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        const list = this.canvas.classList;
        if (list && list.contains('graph-canvas')) window.__paints++;
        if (list && list.contains('graph-overlay')) window.__overlayPaints++;
        return clear.apply(this, args);
    };
    const stroke = CanvasRenderingContext2D.prototype.stroke;
    CanvasRenderingContext2D.prototype.stroke = function (...args) {
        if (this.canvas.classList && this.canvas.classList.contains('graph-grid')) window.__gridPaints++;
        return stroke.apply(this, args);
    };
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => { window.__frameRequests++; return raf(cb); };
    window.__setHidden = (hidden) => {
        if (hidden) {
            Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
            Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        } else {
            delete document.hidden;
            delete document.visibilityState;
        }
        document.dispatchEvent(new Event('visibilitychange'));
    };
})();`;

// React renders an update from outside its own events in a later task: wait two animation
// frames so the page shows the delivered data before the test reads it.
const deliver = (page, name, payload) => page.evaluate(([n, p]) =>
{
    window.__deliver(n, p);
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}, [name, payload]);
const sent = (page, name) => page.evaluate((n) => window.__sent.filter((e) => e.name === n).map((e) => ({ ...e.payload, t: e.t })), name);
const changes = async (page) => (await sent(page, 'paramChange')).map((p) => [p.id, p.value]);
const gestures = async (page) => (await sent(page, 'paramGesture')).map((g) => [g.id, g.begin]);
const clearSent = (page) => page.evaluate(() => { window.__sent.length = 0; });
const counters = (page) => page.evaluate(() => ({
    paints: window.__paints, overlay: window.__overlayPaints, grid: window.__gridPaints, frames: window.__frameRequests,
}));
const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got} vs ${want}`);

// Feeds meter frames at ~30 Hz inside the page, as the native timer would.
const startFeed = (page, { gr = 4, moving = true } = {}) => page.evaluate(([src, gr0, mv]) =>
{
    const make = new Function('return ' + src)();
    let phase = 0;
    window.__feed = setInterval(() =>
    {
        if (mv)
            phase += 0.15;
        window.__deliver('nativeMeters', { gr: gr0, spectrum: make(phase) });
    }, 33);
}, [syntheticSpectrum.toString(), gr, moving]);
const stopFeed = (page) => page.evaluate(() => clearInterval(window.__feed));

async function nodeCentre(page, kind)
{
    const b = await page.locator(`[data-node="${kind}"]`).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

describe('the graph and the meter in Chromium', () =>
{
    let html;
    let browser;

    before(async () =>
    {
        html = process.env.TARNWICK_BUNDLE ? readFileSync(process.env.TARNWICK_BUNDLE, 'utf8') : await packPage();
        browser = await launch();
    });
    after(async () => { await browser.close(); });

    async function openGraph({ state = {}, native = true } = {})
    {
        const page = await openPage(browser.context, html, { initScripts: [INSTRUMENTS] });
        await waitForFace(page);
        await page.waitForSelector('.graph-box canvas');
        if (native)
        {
            await deliver(page, 'nativeState', nativeState(state));
            await clearSent(page);
        }
        return page;
    }

    test('the threshold strip: very top stores 0 dB, very bottom -60 dB, one gesture per drag', async () =>
    {
        const page = await openGraph();
        const box = await page.locator('.graph-box').boundingBox();
        const strip = await page.locator('.thr-strip').boundingBox();
        // The strip is centred on y(-18 dB) = 24 / 78 of the height.
        near(strip.y + strip.height / 2, box.y + box.height * 24 / 78, 1, 'strip centre');
        assert.equal(await page.textContent('.thr-tag'), 'THR -18.0');

        const cases = [[box.y - 40, 0], [box.y + box.height + 40, -60], [box.y + box.height * 36 / 78, -30]];
        for (const [y, want] of cases)
        {
            const s = await page.locator('.thr-strip').boundingBox();
            await page.mouse.move(box.x + box.width * 0.75, s.y + s.height / 2);
            await page.mouse.down();
            await page.mouse.move(box.x + box.width * 0.75, y, { steps: 4 });
            await page.mouse.up();
            const list = await changes(page);
            near(list.at(-1)[1], want, 0.05, `threshold to ${y}`);
            assert.ok(list.every(([id]) => id === 'threshold'));
            assert.deepEqual(await gestures(page), [['threshold', true], ['threshold', false]]);
            await clearSent(page);
        }
        assert.equal(await page.textContent('.thr-tag'), 'THR -30.0');

        // A press on the graph away from the strip and the nodes moves nothing.
        const s = await page.locator('.thr-strip').boundingBox();
        await page.mouse.move(box.x + box.width * 0.6, s.y + s.height + 30);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.6, box.y + 5, { steps: 4 });
        await page.mouse.up();
        assert.deepEqual(await sent(page, 'paramChange'), []);
        assert.deepEqual(await gestures(page), []);
        await page.close();
    });

    test('node drags send their own keys, clamped, inside one gesture per kind', async () =>
    {
        const page = await openGraph({ state: { sidechainBellGain: 3, sidechainBell3Gain: 5, sidechainHpf: 80, sidechainLpf: 9000 } });
        const box = await page.locator('.graph-box').boundingBox();
        const dragTo = async (kind, x, y) =>
        {
            const c = await nodeCentre(page, kind);
            await page.mouse.move(c.x, c.y);
            await page.mouse.down();
            await page.mouse.move(x, y, { steps: 5 });
            await page.mouse.up();
        };
        const last = (list, id) => list.filter(([i]) => i === id).at(-1)?.[1];

        // Out of the box up and left: 20 Hz and +12 dB at the pointer, sent as 100 Hz and +12 dB.
        await dragTo('bell', box.x - 100, box.y - 100);
        let list = await changes(page);
        assert.deepEqual([last(list, 'sidechainBellFreq'), last(list, 'sidechainBellGain')], [100, 12]);
        assert.deepEqual(await gestures(page), [
            ['sidechainBellFreq', true], ['sidechainBellGain', true], ['sidechainBellFreq', false], ['sidechainBellGain', false],
        ]);

        // Band 3 to a point inside the box: frequency and gain read off the axes.
        await clearSent(page);
        const px = box.x + box.width * 0.6;
        const py = box.y + box.height * 0.25;
        await dragTo('band3', px, py);
        list = await changes(page);
        near(last(list, 'sidechainBell3Freq'), 20 * Math.pow(1000, (px - box.x) / box.width), 0.5, 'band 3 frequency');
        near(last(list, 'sidechainBell3Gain'), 12 - 24 * (py - box.y) / box.height, 0.05, 'band 3 gain');
        assert.ok(list.every(([id]) => id.startsWith('sidechainBell3')));

        // The filters: the high-pass stops at 500 Hz, the low-pass at 1 kHz; neither sends a gain.
        await clearSent(page);
        await dragTo('hpf', box.x + box.width + 50, box.y + 10);
        await dragTo('lpf', box.x - 50, box.y + 10);
        assert.deepEqual(await changes(page).then((l) => [l.at(0)[0], last(l, 'sidechainHpf'), last(l, 'sidechainLpf')]),
            ['sidechainHpf', 500, 1000]);
        assert.ok((await changes(page)).every(([id]) => id === 'sidechainHpf' || id === 'sidechainLpf'));
        assert.deepEqual(await gestures(page), [['sidechainHpf', true], ['sidechainHpf', false], ['sidechainLpf', true], ['sidechainLpf', false]]);

        // The nodes follow: the high-pass at 500 Hz sits at x(500) of the box.
        const hpf = await nodeCentre(page, 'hpf');
        near(hpf.x - box.x, box.width * Math.log(25) / Math.log(1000), 1, 'hpf node x');
        near(hpf.y - box.y, box.height / 2, 1, 'hpf node on 0 dB');
        await page.close();
    });

    test('Shift-drag of the bell by a box width multiplies its frequency by 1000^0.1', async () =>
    {
        const page = await openGraph({ state: { sidechainBellGain: 3 } });
        const box = await page.locator('.graph-box').boundingBox();
        const c = await nodeCentre(page, 'bell');
        await page.keyboard.down('Shift');
        await page.mouse.move(c.x, c.y);
        await page.mouse.down();
        await page.mouse.move(c.x + box.width, c.y, { steps: 8 });
        await page.mouse.up();
        await page.keyboard.up('Shift');
        const list = await changes(page);
        near(list.filter(([id]) => id === 'sidechainBellFreq').at(-1)[1], 1000 * Math.pow(1000, 0.1), 0.5, 'frequency');
        assert.ok(list.every(([id]) => id === 'sidechainBellFreq'), 'no vertical movement, no gain change');

        // Shift a whole box height up: +2.4 dB.
        await clearSent(page);
        const c2 = await nodeCentre(page, 'bell');
        await page.keyboard.down('Shift');
        await page.mouse.move(c2.x, c2.y);
        await page.mouse.down();
        await page.mouse.move(c2.x, c2.y - box.height, { steps: 8 });
        await page.mouse.up();
        await page.keyboard.up('Shift');
        near((await changes(page)).filter(([id]) => id === 'sidechainBellGain').at(-1)[1], 5.4, 1e-6, 'gain');
        await page.close();
    });

    test('grabbed off-centre, a node or the threshold line keeps its offset to the pointer', async () =>
    {
        const start = { threshold: -18, sidechainBellGain: 0, sidechainBell2Gain: -6, sidechainBell3Gain: 4, sidechainHpf: 20, sidechainLpf: 4000 };
        const page = await openGraph({ state: start });
        // At the size the fault was seen, with the face scaled down.
        await page.setViewportSize({ width: 1280, height: 837 });
        await page.waitForFunction(() => /scale\(0\.88/.test(document.getElementById('plugin').style.transform));
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const box = await page.locator('.graph-box').boundingBox();
        // Positions on the axes in px from the box's top-left corner.
        const xOf = (f) => Math.log(f / 20) / Math.log(1000) * box.width;
        const yOfGain = (g) => (12 - g) / 24 * box.height;
        const yOfLevel = (db) => (6 - db) / 78 * box.height;
        const last = (list, id) => list.filter(([i]) => i === id).at(-1)?.[1];

        const cases = [
            // what, press offset from its centre (px), then movement (px), [sent id, start value, axis, movement on it]
            ['bell', [15, 0], [1, 0], [['sidechainBellFreq', 1000, xOf, 1], ['sidechainBellGain', 0, yOfGain, 0]]],
            ['bell', [-11, 14], [-1, -2], [['sidechainBellFreq', 1000, xOf, -1], ['sidechainBellGain', 0, yOfGain, -2]]],
            ['bell2', [0, -15], [3, 1], [['sidechainBell2Freq', 3000, xOf, 3], ['sidechainBell2Gain', -6, yOfGain, 1]]],
            ['band3', [-14, 10], [2, -3], [['sidechainBell3Freq', 6000, xOf, 2], ['sidechainBell3Gain', 4, yOfGain, -3]]],
            // The filters are drawn inset from the edges; the drag starts from their own frequency.
            ['hpf', [0, 0], [2, 5], [['sidechainHpf', 20, xOf, 2]]],
            ['lpf', [-12, 8], [-2, 0], [['sidechainLpf', 4000, xOf, -2]]],
            ['threshold', [0, 9], [0, 1], [['threshold', -18, yOfLevel, 1]]],
            ['threshold', [0, -10], [0, -3], [['threshold', -18, yOfLevel, -3]]],
        ];
        for (const [what, [ox, oy], [mx, my], expected] of cases)
        {
            await deliver(page, 'nativeState', nativeState(start));
            await clearSent(page);
            const c = what === 'threshold'
                ? { x: box.x + box.width * 0.7, y: box.y + yOfLevel(-18) }
                : await nodeCentre(page, what);
            await page.mouse.move(c.x + ox, c.y + oy);
            await page.mouse.down();
            await page.mouse.move(c.x + ox + mx, c.y + oy + my);
            await page.mouse.up();
            const list = await changes(page);
            // A value that did not change is not sent.
            for (const [id, from, axis, moved] of expected)
                near(axis(last(list, id) ?? from) - axis(from), moved, 0.5, `${what} pressed at ${ox},${oy} moved ${mx},${my}: ${id} in px`);
        }

        // Shift moves the bell a tenth; letting go of Shift mid-drag does not snap it back under the pointer.
        await deliver(page, 'nativeState', nativeState(start));
        await clearSent(page);
        const c = await nodeCentre(page, 'bell');
        await page.mouse.move(c.x + 12, c.y);
        await page.mouse.down();
        await page.keyboard.down('Shift');
        await page.mouse.move(c.x + 112, c.y, { steps: 4 });
        const fine = last(await changes(page), 'sidechainBellFreq');
        near(fine, 1000 * Math.pow(1000, 0.1 * 100 / box.width), 0.01, 'fine frequency');
        await page.keyboard.up('Shift');
        await page.mouse.move(c.x + 114, c.y);
        await page.mouse.up();
        near(xOf(last(await changes(page), 'sidechainBellFreq')) - xOf(fine), 2, 0.5, 'after Shift, 2 px more');
        assert.equal(last(await changes(page), 'sidechainBellGain'), undefined, 'no gain change');
        await page.close();
    });

    test('ten wheel ticks on a node are one Q gesture that ends 180 ms after the last tick', async () =>
    {
        const page = await openGraph();
        const c = await nodeCentre(page, 'bell2');
        await page.mouse.move(c.x, c.y);
        for (let i = 0; i < 10; ++i)
            await page.mouse.wheel(0, -100);
        await page.waitForTimeout(400);
        const qs = (await sent(page, 'paramChange')).filter((p) => p.id === 'sidechainBell2Q');
        assert.equal(qs.length, 10);
        near(qs.at(-1).value, 0.8 * Math.exp(1.5), 1e-9, 'Q after ten ticks');
        const g = await sent(page, 'paramGesture');
        assert.deepEqual(g.map((e) => [e.id, e.begin]), [['sidechainBell2Q', true], ['sidechainBell2Q', false]]);
        const wait = g[1].t - qs.at(-1).t;
        assert.ok(wait >= 179 && wait < 400, `gesture ended ${wait} ms after the last tick`);
        assert.equal(await page.evaluate(() => window.scrollY), 0);
        await page.close();
    });

    test('the band 3 badge cycles BELL -> LOW SHELF -> HIGH SHELF; as a shelf the wheel does nothing', async () =>
    {
        const page = await openGraph({ state: { sidechainBell3Gain: 6 } });
        const summary = () => page.textContent('.eq-summary');
        assert.equal(await page.textContent('[data-badge="band3"]'), 'BELL');
        assert.match(await summary(), /B3 6000Hz 6\.0dB Q0\.80/);
        const labels = [];
        for (let i = 0; i < 3; ++i)
        {
            await page.click('[data-badge="band3"]');
            labels.push(await page.textContent('[data-badge="band3"]'));
            if (i === 0)
            {
                assert.match(await summary(), /\u00a0 LS 6000Hz 6\.0dB\u00a0 L OFF$/);
                const c = await nodeCentre(page, 'band3');
                await page.mouse.move(c.x, c.y);
                await page.mouse.wheel(0, -100);
                await page.waitForTimeout(250);
                assert.deepEqual(await changes(page), [['sidechainBell3Type', 1]], 'no Q edit on a shelf');
            }
        }
        assert.deepEqual(labels, ['LOW SHELF', 'HIGH SHELF', 'BELL']);
        assert.deepEqual(await changes(page), [['sidechainBell3Type', 1], ['sidechainBell3Type', 2], ['sidechainBell3Type', 0]]);
        assert.deepEqual(await gestures(page), [], 'the badge sends without a gesture and never starts a drag');
        await page.close();
    });

    test('double-clicks reset the filters to their flat corners and the bands to 0 dB', async () =>
    {
        const page = await openGraph({ state: { sidechainHpf: 150, sidechainLpf: 8000, sidechainBellGain: 4, sidechainBell2Gain: -5, sidechainBell3Gain: 7 } });
        for (const kind of ['hpf', 'lpf', 'bell', 'bell2', 'band3'])
        {
            const c = await nodeCentre(page, kind);
            await page.mouse.dblclick(c.x, c.y);
        }
        assert.deepEqual(await changes(page), [
            ['sidechainHpf', 20], ['sidechainLpf', 20000], ['sidechainBellGain', 0], ['sidechainBell2Gain', 0], ['sidechainBell3Gain', 0],
        ]);
        assert.match(await page.textContent('.eq-summary'), /^SC EQ\u00a0 H OFF\u00a0 B 1000Hz 0\.0dB/);
        await page.close();
    });

    test('meter: value, bar, peak marker and state words', async () =>
    {
        const page = await openGraph();
        const read = () => page.evaluate(() =>
        {
            const bar = document.querySelector('.gr-bar').getBoundingClientRect();
            const fill = document.querySelector('.gr-fill').getBoundingClientRect();
            const peak = document.querySelector('.gr-peak').getBoundingClientRect();
            return {
                value: document.querySelector('.gr-value').textContent,
                word: document.querySelector('.gr-word').textContent,
                fill: fill.width / bar.width,
                peakFromRight: (bar.right - peak.right) / bar.width,
                fillRight: bar.right - fill.right,
            };
        });
        const cases = [[7, '7.0dB', 'CRUSHING'], [6, '6.0dB', 'GRABBING'], [2.5, '2.5dB', 'BREATHING'], [2.51, '2.5dB', 'GRABBING']];
        for (const [gr, value, word] of cases)
        {
            await deliver(page, 'nativeMeters', { gr });
            const r = await read();
            assert.equal(r.value, value);
            assert.equal(r.word, word, `gr ${gr}`);
        }
        await deliver(page, 'nativeMeters', { gr: 9 });
        let r = await read();
        near(r.fill, 0.75, 0.02, 'bar fills 9 / 12 from the right');
        near(r.fillRight, 1.5, 0.5, 'fill anchored at the right edge inside the frame');
        // Thirty frames at 3 dB: the peak falls 30 x 0.07 = 2.1 dB from 9 dB.
        for (let i = 0; i < 30; ++i)
            await deliver(page, 'nativeMeters', { gr: 3 });
        r = await read();
        near(r.fill, 0.25, 0.02, 'bar at 3 dB');
        near(r.peakFromRight, (9 - 2.1) / 12, 0.02, 'peak marker');
        assert.deepEqual(await page.$$eval('.gr-scale span', (s) => s.map((e) => e.textContent)), ['12+', '9', '6', '3', '0']);

        await deliver(page, 'nativeState', nativeState({ bypass: true }));
        await deliver(page, 'nativeMeters', { gr: 8 });
        assert.equal((await read()).word, '- BYPASSED -');
        await page.close();
    });

    test('the peak marker falls 0.07 dB per meter frame, not when the face re-renders', async () =>
    {
        const page = await openGraph();
        // The marker's position read back in dB: its right edge sits peak / 12 of the way from
        // the bar's inner right edge, less its own 2 px width over the scale.
        const peakDb = () => page.evaluate(() =>
        {
            const bar = document.querySelector('.gr-bar');
            const cs = getComputedStyle(bar);
            const r = bar.getBoundingClientRect();
            const inner = r.width - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
            const innerRight = r.right - parseFloat(cs.borderRightWidth);
            const m = document.querySelector('.gr-peak').getBoundingClientRect();
            return (innerRight - m.right) / (inner - 2) * 12;
        });
        // 8.84 dB, then the reduction lets go: the marker holds above the reading, falling.
        await deliver(page, 'nativeMeters', { gr: 8.84 });
        near(await peakDb(), 8.84, 0.02, 'peak at the first frame');
        await deliver(page, 'nativeMeters', { gr: 2 });
        near(await peakDb(), 8.77, 0.02, 'peak one frame later');

        // A knob drag of 60 pointer moves re-renders the face 60 times; no meter frame arrives.
        const knob = await page.locator('[data-card="ratio"] .knob').boundingBox();
        await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
        await page.mouse.down();
        for (let i = 1; i <= 60; ++i)
            await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2 - i);
        await page.mouse.up();
        assert.ok((await changes(page)).filter(([id]) => id === 'ratio').length >= 50, 'the drag re-rendered the face');
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        near(await peakDb(), 8.77, 0.02, 'peak after the drag');

        // Ten frames at 2 dB: ten falls of 0.07 dB, then a frame above the marker lifts it at once.
        for (let i = 0; i < 10; ++i)
            await deliver(page, 'nativeMeters', { gr: 2 });
        near(await peakDb(), 8.77 - 0.7, 0.02, 'peak after ten frames');
        // Frames delivered within one task still count one by one.
        await page.evaluate(() => { for (let i = 0; i < 5; ++i) window.__deliver('nativeMeters', { gr: 2 }); });
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        near(await peakDb(), 8.77 - 1.05, 0.02, 'peak after five frames in one task');
        await deliver(page, 'nativeMeters', { gr: 9.5 });
        near(await peakDb(), 9.5, 0.02, 'a higher reading lifts the marker');
        await page.close();
    });

    test('a meter frame without a spectrum keeps the last spectrum on screen', async () =>
    {
        const page = await openGraph();
        await deliver(page, 'nativeMeters', { gr: 4, spectrum: syntheticSpectrum(0) });
        await page.waitForTimeout(800);
        const snap = () => page.evaluate(() => document.querySelector('.graph-canvas').toDataURL());
        const before = await snap();
        const p0 = (await counters(page)).paints;
        for (let i = 0; i < 10; ++i)
        {
            await deliver(page, 'nativeMeters', { gr: 5 + i * 0.1 });
            await page.waitForTimeout(30);
        }
        await page.waitForTimeout(100);
        assert.equal((await counters(page)).paints, p0, 'nothing to repaint');
        assert.equal(await snap(), before);
        assert.equal(await page.textContent('.gr-value'), '5.9dB', 'the meter itself still follows');

        // The spectrum is really on the canvas: the OUT outline darkens the pixel under it.
        const darkPixels = () => page.evaluate(() =>
        {
            const c = document.querySelector('.graph-canvas');
            const ctx = c.getContext('2d');
            const { data } = ctx.getImageData(0, 0, c.width, c.height);
            let n = 0;
            for (let i = 0; i < data.length; i += 4)
                if (data[i + 3] > 200 && data[i] < 60 && data[i + 1] < 60)
                    ++n;
            return n;
        });
        const dark = await darkPixels();
        assert.ok(dark > 500, `${dark} dark pixels of the OUT outline`);

        // A new threshold redraws the layer above the spectrum, and leaves the spectrum as it was.
        const o0 = (await counters(page)).overlay;
        await deliver(page, 'nativeState', nativeState({ threshold: -40 }));
        await page.waitForTimeout(100);
        const after = await counters(page);
        assert.ok(after.overlay > o0, 'the threshold change repainted its layer');
        assert.equal(after.paints, p0, 'and not the spectrum');
        assert.equal(await snap(), before);
        await page.close();
    });

    test('a meter frame touches only the meter and the spectrum: no render of the face, no layout, static layers drawn once', async () =>
    {
        const page = await openGraph();
        // Above anything the preview showed: the peak marker sits on the reading and stays.
        await deliver(page, 'nativeMeters', { gr: 12, spectrum: syntheticSpectrum(0) });
        await page.waitForTimeout(500);
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
        const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
        // Every change to the face's elements from here on, by element class.
        await page.evaluate(() =>
        {
            window.__mutations = [];
            new MutationObserver((records) => records.forEach((r) =>
            {
                let el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
                while (! el.className && el.parentElement)
                    el = el.parentElement;
                window.__mutations.push(String(el.className));
            })).observe(document.getElementById('plugin'), { subtree: true, childList: true, attributes: true, characterData: true });
        });
        const takeMutations = () => page.evaluate(() => window.__mutations.splice(0));
        const c0 = await counters(page);
        const m0 = await metrics();

        // A moving spectrum with a steady reading: the spectrum layer is all that is drawn.
        await startFeed(page, { gr: 12, moving: true });
        await page.waitForTimeout(600);
        await stopFeed(page);
        await page.waitForTimeout(100);
        const c1 = await counters(page);
        const m1 = await metrics();
        assert.ok(c1.paints - c0.paints > 5, `the spectrum repaints (${c1.paints - c0.paints})`);
        assert.deepEqual([c1.overlay - c0.overlay, c1.grid - c0.grid], [0, 0], 'EQ curve, threshold and grid are not redrawn');
        assert.deepEqual(await takeMutations(), [], 'no element of the face changes');
        assert.equal(m1.LayoutCount - m0.LayoutCount, 0, 'no layout');

        // A moving reading: the meter's read-out, bar and marker, nothing else.
        for (let i = 0; i < 10; ++i)
            await deliver(page, 'nativeMeters', { gr: 12 - i * 0.5 });
        const touched = new Set(await takeMutations());
        assert.deepEqual([...touched].sort(), ['gr-fill', 'gr-peak', 'gr-value', 'gr-word'].filter((c) => touched.has(c)).sort());
        assert.ok(touched.has('gr-fill') && touched.has('gr-value'), [...touched].join());
        const m2 = await metrics();
        // Only the read-out's text is laid out again (one line), never more than once per frame.
        assert.ok(m2.LayoutCount - m1.LayoutCount <= 10, `layouts: ${m2.LayoutCount - m1.LayoutCount}`);

        // The same frame again and again (the marker back on a reading at the top) changes nothing at all.
        for (let i = 0; i < 5; ++i)
            await deliver(page, 'nativeMeters', { gr: 12, spectrum: syntheticSpectrum(0) });
        await page.waitForTimeout(1500);
        await takeMutations();
        const c3 = await counters(page);
        for (let i = 0; i < 10; ++i)
            await deliver(page, 'nativeMeters', { gr: 12, spectrum: syntheticSpectrum(0) });
        const c4 = await counters(page);
        assert.deepEqual(await takeMutations(), [], 'an unchanged frame changes no element');
        assert.deepEqual([c4.paints - c3.paints, c4.overlay - c3.overlay], [0, 0], 'and paints no canvas');
        await cdp.detach();
        await page.close();
    });

    test('a steady spectrum stops painting; a hidden page paints nothing and repaints on return', async () =>
    {
        const page = await openGraph();
        await startFeed(page, { moving: false });
        await page.waitForTimeout(1000);
        let a = await counters(page);
        await page.waitForTimeout(500);
        let b = await counters(page);
        assert.equal(b.paints - a.paints, 0, 'steady: no paints');
        assert.ok(b.frames - a.frames > 10, 'while the loop keeps running');
        await stopFeed(page);

        await startFeed(page, { moving: true });
        await page.waitForTimeout(300);
        a = await counters(page);
        await page.waitForTimeout(300);
        b = await counters(page);
        assert.ok(b.paints - a.paints > 3, `moving: ${b.paints - a.paints} paints in 300 ms`);

        await page.evaluate(() => window.__setHidden(true));
        await page.waitForTimeout(100);
        a = await counters(page);
        await page.waitForTimeout(400);
        b = await counters(page);
        assert.deepEqual([b.paints - a.paints, b.frames - a.frames], [0, 0], 'hidden: no paints, no frame requests');

        await stopFeed(page);
        await page.evaluate(() => window.__setHidden(false));
        await page.waitForTimeout(200);
        const c = await counters(page);
        assert.ok(c.paints > b.paints, 'a full repaint on return');
        await page.close();
    });

    test('without a native side both previews run, and stop for good once native data arrives', async () =>
    {
        const page = await openGraph({ native: false });
        const value = () => page.textContent('.gr-value');
        await page.waitForTimeout(300);
        const a = await counters(page);
        const v1 = await value();
        await page.waitForTimeout(300);
        const b = await counters(page);
        assert.ok(b.paints - a.paints > 3, 'the preview spectrum moves');
        assert.notEqual(await value(), v1, 'the preview meter moves');

        await deliver(page, 'nativeMeters', { gr: 4, spectrum: syntheticSpectrum(1) });
        await page.waitForTimeout(900);
        const c = await counters(page);
        await page.waitForTimeout(400);
        const d = await counters(page);
        assert.equal(d.paints - c.paints, 0, 'the preview spectrum has stopped');
        assert.equal(await value(), '4.0dB');
        // A later change of the preview's inputs does not restart it.
        await deliver(page, 'nativeState', nativeState({ drive: 90, ratio: 12 }));
        await page.waitForTimeout(200);
        assert.equal(await value(), '4.0dB');
        await page.close();
    });

    test('the reduction hangs from 0 dB; screenshot of the face with a live spectrum', async () =>
    {
        const page = await openGraph({ state: { sidechainHpf: 60, sidechainBellFreq: 700, sidechainBellGain: 5, sidechainBellQ: 1.2,
            sidechainBell2Freq: 2500, sidechainBell2Gain: -4, sidechainBell3Type: 2, sidechainBell3Gain: 3, sidechainLpf: 14000, threshold: -24 } });
        // Red band 6 dB everywhere: from the 0 dB line (6 / 78 of the height) to -6 dB (12 / 78).
        const flat = (v) => new Array(64).fill(v);
        await deliver(page, 'nativeMeters', { gr: 6, spectrum: { pre: flat(-40), post: flat(-46), red: flat(6), floor: -84 } });
        await page.waitForTimeout(400);
        const px = await page.evaluate(() =>
        {
            const c = document.querySelector('.graph-canvas');
            const ctx = c.getContext('2d');
            const at = (fy) => [...ctx.getImageData(Math.round(c.width * 0.2), Math.round(c.height * fy), 1, 1).data];
            return { inside: at(9 / 78), below: at(15 / 78) };
        });
        // Inside the area the red fill shows (red channel well above green); below it, only grid and IN/OUT ink.
        assert.ok(px.inside[3] > 20 && px.inside[0] > 2 * px.inside[1], `inside ${px.inside}`);
        assert.ok(px.below[3] === 0 || px.below[0] <= px.below[1] + 5, `below ${px.below}`);

        await startFeed(page, { gr: 5.3 });
        await page.waitForTimeout(700);
        await stopFeed(page);
        const out = process.env.TARNWICK_GRAPH_SCREENSHOT || join(here, '..', '..', 'dist', 'face-graph.png');
        mkdirSync(dirname(out), { recursive: true });
        const png = await page.screenshot({ path: out });
        assert.ok(png.length > 10000);
        assert.deepEqual(page.errors, []);
        await page.close();
    });
});
