// The packed page itself in Chromium: fonts, controls, gestures, A/B, mirroring, scaling.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { packPage } from '../../pack.mjs';
import { launch, openPage, waitForFace, STATUS_RECORDER } from '../support/browser.mjs';

// A complete `nativeState` payload in the native key names, defaults unless overridden.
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

// React renders an update from outside its own events in a later task: wait two animation
// frames so the face shows the state before the test reads it.
const deliver = (page, payload) => page.evaluate((s) =>
{
    window.__deliver('nativeState', s);
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}, payload);
const sent = (page, name) => page.evaluate((n) => window.__sent.filter((e) => e.name === n).map((e) => e.payload), name);
const changes = async (page) => (await sent(page, 'paramChange')).map((p) => [p.id, p.value]);
const clearSent = (page) => page.evaluate(() => { window.__sent.length = 0; });
const text = (page, selector) => page.textContent(selector);

async function drag(page, selector, dy, { shift = false, steps = 7, release = true } = {})
{
    const box = await page.locator(selector).first().boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    if (shift)
        await page.keyboard.down('Shift');
    await page.mouse.down();
    await page.mouse.move(x, y - dy, { steps });
    if (release)
        await page.mouse.up();
    if (shift)
        await page.keyboard.up('Shift');
}

const lastValue = (list, id) =>
{
    const hits = list.filter(([i]) => i === id);
    return hits.length ? hits[hits.length - 1][1] : undefined;
};

describe('the face in Chromium', () =>
{
    let html;
    let browser;

    before(async () =>
    {
        html = process.env.TARNWICK_BUNDLE ? readFileSync(process.env.TARNWICK_BUNDLE, 'utf8') : await packPage();
        browser = await launch();
    });
    after(async () => { await browser.close(); });

    async function openFace({ native = true, state = {} } = {})
    {
        const page = await openPage(browser.context, html, { backend: native, initScripts: [STATUS_RECORDER] });
        await waitForFace(page);
        if (native)
        {
            await deliver(page, nativeState(state));
            await clearSent(page);
        }
        return page;
    }

    test('loads through the status sequence with both font families loaded', async () =>
    {
        const page = await openFace({ native: false });
        assert.deepEqual(await page.evaluate(() => window.__status), ['Unpacking...', 'Unpacking 26 assets...', 'Rendering...']);
        await page.waitForFunction(() =>
        {
            const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
            return loaded.includes('Archivo') && loaded.includes('IBM Plex Mono');
        }, null, { timeout: 10000 });
        const families = await page.evaluate(() => [getComputedStyle(document.querySelector('.brand')).fontFamily,
            getComputedStyle(document.querySelector('.card-sub')).fontFamily]);
        assert.match(families[0], /^"?Archivo"?,/);
        assert.match(families[1], /^"?IBM Plex Mono"?,/);
        assert.equal(await page.$('#__bundler_err'), null, 'no script errors');
        assert.deepEqual(page.errors, []);
        await page.close();
    });

    test('without a native side the face shows the initial values', async () =>
    {
        const page = await openFace({ native: false });
        assert.equal(await text(page, '.mode-number'), '01');
        assert.equal(await text(page, '.mode-name'), 'VARI-MU');
        assert.equal(await text(page, '.headline'), 'TUBE HEAT. SLOW, MUSICAL GLUE.');
        assert.equal(await text(page, '[data-card="threshold"] .card-value'), '-18.0dB');
        assert.equal(await text(page, '[data-card="threshold"] .card-sub'), 'WORKING');
        assert.equal(await text(page, '[data-card="ratio"] .card-value'), '4.0: 1');
        assert.equal(await text(page, '[data-card="attack"] .card-value'), 'GLUE');
        assert.equal(await text(page, '[data-card="attack"] .card-sub'), '1.00 ms');
        assert.equal(await text(page, '[data-card="release"] .card-value'), 'STANDARD');
        assert.equal(await text(page, '[data-card="release"] .card-sub'), '300 ms');
        assert.equal(await text(page, '[data-card="drive"] .char-value'), '30%');
        assert.equal(await text(page, '[data-card="link"] .char-value'), '100%');
        assert.equal(await text(page, '[data-card="input"] .char-value'), '0.0dB');
        assert.equal(await text(page, '[data-card="output"] .out-value'), '0.0dB');
        assert.equal(await text(page, '[data-card="mix"] .out-value'), '100%');
        assert.equal(await page.isDisabled('[data-name="undo"]'), true);
        assert.equal(await page.isDisabled('[data-name="redo"]'), true);
        assert.equal(await page.isDisabled('[data-chip="TAME"]'), true);
        assert.equal(await page.isDisabled('[data-chip="EXT"]'), true);
        assert.equal(await text(page, '[data-name="scale"]'), 'UI 100%');
        assert.equal(await text(page, '[data-name="copy"]'), 'A→B');
        await page.close();
    });

    test('drags: knob 210 px and value text 240 px cover the range, Shift a tenth', async () =>
    {
        const cases = [
            // selector, starting state, dy, shift, parameter, expected value
            ['[data-card="threshold"] .knob', { threshold: -60 }, 210, false, 'threshold', 0],
            ['[data-card="threshold"] .knob', { threshold: -60 }, 210, true, 'threshold', -54],
            ['[data-card="threshold"] .vtext', { threshold: -60 }, 240, false, 'threshold', 0],
            ['[data-card="ratio"] .knob', { ratio: 20 }, -105, false, 'ratio', 10.5],
            ['[data-card="input"] .knob', { input: 0 }, 105, false, 'inputGain', 24],
            ['[data-card="mix"] .vtext', { mix: 100 }, -120, false, 'mix', 50],
            ['.tube-cell[data-param="PENTODE"]', { pentode: 0 }, 90, false, 'pentode', 50],
        ];
        for (const [selector, state, dy, shift, id, want] of cases)
        {
            const page = await openFace({ state });
            await drag(page, selector, dy, { shift });
            const list = await changes(page);
            assert.ok(Math.abs(lastValue(list, id) - want) < 1e-6, `${selector} ${dy}px shift=${shift}: ${JSON.stringify(list)}`);
            // One gesture around the drag.
            const gestures = await sent(page, 'paramGesture');
            assert.deepEqual(gestures.map((g) => [g.id, g.begin, g.token]), [[id, true, 'tok'], [id, false, 'tok']], selector);
            await page.close();
        }
    });

    test('stepped controls move one index after 21 px and show the step', async () =>
    {
        const page = await openFace();
        await drag(page, '[data-card="attack"] .knob', 20, { steps: 1 });
        assert.equal(lastValue(await changes(page), 'attack'), undefined, '20 px stays on GLUE');
        assert.deepEqual((await sent(page, 'paramGesture')).map((g) => [g.id, g.begin]), [['attack', true], ['attack', false]],
            'a drag without a change still opens and closes its gesture');

        await drag(page, '[data-card="attack"] .knob', 21, { steps: 1 });
        assert.deepEqual((await changes(page)).filter(([id]) => id === 'attack'), [['attack', 3]]);
        assert.equal(await text(page, '[data-card="attack"] .card-value'), 'WARM');
        assert.equal(await text(page, '[data-card="attack"] .card-sub'), '5.00 ms');

        // The release name drags over 150 px: 30 px per index.
        await clearSent(page);
        await drag(page, '[data-card="release"] .vtext', 90, { steps: 6 });
        assert.equal(lastValue(await changes(page), 'release'), 5);
        assert.equal(await text(page, '[data-card="release"] .card-value'), 'AUTO');
        assert.equal(await text(page, '[data-card="release"] .card-sub'), 'PROGRAM');
        await page.close();
    });

    test('double-click resets to the default; attack name and default-less controls do not', async () =>
    {
        const page = await openFace({ state: { threshold: -40, drive: 80, attackIndex: 5, pentode: 40 } });
        await page.dblclick('[data-card="threshold"] .knob');
        await page.dblclick('[data-card="drive"] .vtext');
        await page.dblclick('[data-card="attack"] .vtext');
        await page.dblclick('.tube-cell[data-param="PENTODE"]');
        assert.deepEqual(await changes(page), [['threshold', -18], ['drive', 30], ['pentode', 0]]);
        assert.equal(await text(page, '[data-card="threshold"] .card-value'), '-18.0dB');
        await page.close();
    });

    test('mode rows: click selects only, double-click loads the timing defaults', async () =>
    {
        const page = await openFace();
        await page.click('.mode-row[data-mode="3"]');
        assert.deepEqual(await changes(page), [['mode', 3]]);
        assert.equal(await text(page, '.mode-number'), '04');
        assert.equal(await text(page, '.mode-name'), 'OPTO');

        await clearSent(page);
        await page.dblclick('.mode-row[data-mode="4"]');
        assert.deepEqual(await changes(page), [['mode', 4], ['ratio', 8], ['attack', 0], ['release', 0]]);
        assert.equal(await text(page, '[data-card="attack"] .card-value'), 'SNAP');
        assert.equal(await text(page, '[data-card="release"] .card-value'), 'SNAPPY');
        assert.equal(await text(page, '[data-card="ratio"] .card-value'), '8.0: 1');
        assert.equal(await text(page, '.headline'), 'AGGRESSIVE. PURE ATTITUDE.');
        assert.equal(await text(page, '.mode-row.selected .mode-row-x'), '×');
        await page.close();
    });

    test('A -> B -> A sends only the parameters that differ between the slots', async () =>
    {
        const page = await openFace();
        await page.click('[data-name="B"]');
        assert.deepEqual(await changes(page), [], 'a fresh B starts as a copy of A');
        assert.equal(await text(page, '[data-name="copy"]'), 'B→A');

        await page.click('.mode-row[data-mode="5"]');
        await drag(page, '[data-card="drive"] .knob', 42);  // 30 -> 50 %
        await page.click('[data-name="bypass"]');           // not part of a snapshot
        await clearSent(page);

        await page.click('[data-name="A"]');
        assert.deepEqual(await changes(page), [['drive', 30], ['mode', 0]]);
        assert.equal(await text(page, '[data-name="bypass"]'), 'BYPASSED');

        await clearSent(page);
        await page.click('[data-name="B"]');
        const back = await changes(page);
        assert.deepEqual(back.map(([id]) => id), ['drive', 'mode']);
        assert.ok(Math.abs(back[0][1] - 50) < 1e-9);
        assert.equal(back[1][1], 5);

        // Copy B -> A, change B, switch: A now holds the copied settings.
        await page.click('[data-name="copy"]');
        await page.click('.mode-row[data-mode="1"]');
        await clearSent(page);
        await page.click('[data-name="A"]');
        assert.deepEqual(await changes(page), [['mode', 5]]);
        await page.close();
    });

    test('a native state during a threshold drag changes every control but the threshold', async () =>
    {
        const page = await openFace();
        await drag(page, '[data-card="threshold"] .knob', -70, { release: false }); // -18 dB - 70/210 x 60 dB = -38 dB
        await deliver(page, nativeState({
            threshold: -5, ratio: 10, mode: 3, drive: 80, attackIndex: 4, releaseIndex: 1, input: 6, mix: 50, air: 25,
        }));
        assert.equal(await text(page, '[data-card="threshold"] .card-value'), '-38.0dB');
        assert.equal(await text(page, '[data-card="ratio"] .card-value'), '10.0: 1');
        assert.equal(await text(page, '.mode-number'), '04');
        assert.equal(await text(page, '[data-card="drive"] .char-value'), '80%');
        assert.equal(await text(page, '[data-card="attack"] .card-value'), 'THICK');
        assert.equal(await text(page, '[data-card="release"] .card-value'), 'DRUMS');
        assert.equal(await text(page, '[data-card="input"] .char-value'), '6.0dB');
        assert.equal(await text(page, '[data-card="mix"] .out-value'), '50%');
        assert.equal(await text(page, '.tube-cell[data-param="AIR"] .tube-value'), '25%');
        await page.mouse.up();

        // After the drag the native state is the source of truth again.
        await deliver(page, nativeState({ threshold: -5 }));
        assert.equal(await text(page, '[data-card="threshold"] .card-value'), '-5.0dB');
        assert.deepEqual((await sent(page, 'nativeStateAck')).length, 2);
        await page.close();
    });

    test('chips: TAME, EXT and FWD/BACK disabled rules, titles and sends', async () =>
    {
        const page = await openFace();
        // The hint the browser shows with the pointer over a chip's centre: the title of the
        // element hit there or of its nearest ancestor with one. A disabled chip takes no
        // pointer, so its hint has to sit on something around it.
        const hintAt = (chip) => page.evaluate((sel) =>
        {
            const r = document.querySelector(sel).getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            const titled = hit && hit.closest('[title]');
            return titled ? titled.title : null;
        }, `[data-chip="${chip}"]`);
        const hints = async () => Promise.all(['TAME', 'CLEAN', 'INT', 'EXT'].map(hintAt));
        const tameOff = 'Only active on WARM/THICK/MASTERING × VOCAL/GLUE/AUTO combos';
        assert.deepEqual(await hints(), [tameOff, tameOff, null, 'Route a host sidechain signal to enable']);
        // Six chips of one size in two columns, whatever holds the hints.
        const boxes = await page.$$eval('.chip-row .chip', (els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.width, r.height]));
        assert.equal(boxes.length, 6);
        boxes.forEach(([left, width, height], i) => assert.deepEqual([left, width, height], [boxes[i % 2][0], boxes[0][1], boxes[0][2]], `chip ${i}`));
        await page.click('[data-chip="TAME"]', { force: true });
        await page.click('[data-chip="EXT"]', { force: true });
        assert.deepEqual(await changes(page), [], 'disabled chips ignore clicks');

        await deliver(page, nativeState({ tameActive: true, externalSidechainAvailable: true }));
        assert.deepEqual(await hints(), ['Parallel transient tamer', 'Parallel transient tamer', null, 'External sidechain input']);
        await page.click('[data-chip="TAME"]');
        await page.click('[data-chip="BACK"]');
        await page.click('[data-chip="EXT"]');
        assert.deepEqual(await changes(page), [['peakTame', 1], ['feedback', 1], ['sidechainSource', 1]]);
        assert.match(await page.getAttribute('[data-chip="TAME"]', 'class'), /\bon\b/);

        // Source EXT: the routing row is dimmed, ignores clicks and keeps its choice.
        await clearSent(page);
        await deliver(page, nativeState({ sidechainSource: 'EXT', routing: 'FB', externalSidechainAvailable: false, tame: true, tameActive: false }));
        assert.equal(await page.isDisabled('[data-chip="FWD"]'), true);
        assert.equal(await page.isDisabled('[data-chip="BACK"]'), true);
        assert.match(await page.getAttribute('[data-chip="BACK"]', 'class'), /\bon\b/);
        assert.equal(await page.isDisabled('[data-chip="EXT"]'), false, 'EXT stays usable while selected');
        assert.doesNotMatch(await page.getAttribute('[data-chip="TAME"]', 'class'), /\bon\b/, 'TAME is off while not active');
        assert.match(await page.getAttribute('[data-chip="CLEAN"]', 'class'), /\bon\b/);
        await page.click('[data-chip="FWD"]', { force: true });
        assert.deepEqual(await changes(page), []);
        await page.click('[data-chip="INT"]');
        assert.deepEqual(await changes(page), [['sidechainSource', 0]]);
        await page.close();
    });

    test('header: undo/redo commands, bypass and AUTO', async () =>
    {
        const page = await openFace({ state: { canUndo: true } });
        await page.click('[data-name="undo"]');
        await page.click('[data-name="redo"]', { force: true });
        await page.click('[data-name="scale"]');
        assert.deepEqual(await sent(page, 'uiCommand'), [
            { cmd: 'undo', ready: true, token: 'tok' },
            { cmd: 'cycleScale', ready: true, token: 'tok' },
        ]);
        await page.click('[data-name="bypass"]');
        await page.click('.output-head [data-chip="AUTO"]');
        assert.deepEqual(await changes(page), [['bypass', 1], ['autoGain', 1]]);
        assert.equal(await text(page, '[data-name="bypass"]'), 'BYPASSED');
        assert.equal(await text(page, '.output-head .label'), 'OUTPUT · TRIM');
        await page.close();
    });

    test('BYPASSED is as wide as BYPASS: the header stays put, and the bypassed button answers hover', async () =>
    {
        const page = await openFace();
        const cells = () => page.$$eval('.header > *', (els) => els.map((e) =>
        {
            const r = e.getBoundingClientRect();
            return [e.dataset.name || e.className, r.left, r.width];
        }));
        const bypass = '[data-name="bypass"]';
        // The label fits inside the button, padding included, in both states.
        const fits = () => page.$eval(bypass, (b) =>
        {
            const range = document.createRange();
            range.selectNodeContents(b);
            const lr = range.getBoundingClientRect();
            const br = b.getBoundingClientRect();
            const pad = parseFloat(getComputedStyle(b).paddingLeft);
            return lr.left >= br.left + pad - 0.5 && lr.right <= br.right - pad + 0.5 && b.scrollWidth <= b.clientWidth;
        });
        const look = () => page.$eval(bypass, (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
        const away = async () => { await page.mouse.move(700, 500); };

        const before = await cells();
        assert.equal(await text(page, bypass), 'BYPASS');
        assert.equal(await fits(), true, 'BYPASS fits');
        await page.hover(bypass);
        const hoverOff = await look();
        await away();
        const idleOff = await look();
        assert.notDeepEqual(hoverOff, idleOff, 'BYPASS changes on hover');

        await deliver(page, nativeState({ bypass: true }));
        assert.equal(await text(page, bypass), 'BYPASSED');
        assert.deepEqual(await cells(), before, 'no header cell moved or changed width');
        assert.equal(await fits(), true, 'BYPASSED fits');
        const idleOn = await look();
        assert.deepEqual(idleOn, ['rgb(245, 51, 28)', 'rgb(243, 239, 227)'], 'bypassed: cream on red');
        await page.hover(bypass);
        const hoverOn = await look();
        assert.notDeepEqual(hoverOn, idleOn, 'BYPASSED changes on hover');
        assert.notDeepEqual(hoverOn, hoverOff, 'and still reads as bypassed');
        await away();
        await page.close();
    });

    test('a 1080 x 705 window gives scale 0.75 and "UI 75%"; a wide one centres the face', async () =>
    {
        const page = await openFace({ native: false });
        await page.setViewportSize({ width: 1080, height: 705 });
        await page.waitForFunction(() => document.getElementById('plugin').style.transform === 'scale(0.75)');
        assert.equal(await text(page, '[data-name="scale"]'), 'UI 75%');
        const box = await page.locator('#plugin').boundingBox();
        assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 1080, 705]);

        await page.setViewportSize({ width: 1800, height: 940 });
        await page.waitForFunction(() => document.getElementById('plugin').style.left === '180px');
        const wide = await page.locator('#plugin').boundingBox();
        assert.deepEqual([wide.x, wide.width], [180, 1440]);
        await page.close();
    });

    test('screenshot of the face at 1440 x 940', async () =>
    {
        const out = process.env.TARNWICK_SCREENSHOT;
        const page = await openFace({ native: false });
        await page.waitForTimeout(300);
        const png = await page.screenshot({ fullPage: false });
        assert.ok(png.length > 10000);
        if (out)
        {
            mkdirSync(dirname(out), { recursive: true });
            await page.screenshot({ path: out });
        }
        await page.close();
    });
});
