// Cost of the graph's frame loop in Chromium at 1440 x 940 with a 30 Hz synthetic meter feed.
// Prints figures only. Usage: node bench/graph-bench.mjs [seconds-per-phase]
import { readFileSync } from 'node:fs';
import { packPage } from '../pack.mjs';
import { launch, openPage, waitForFace } from '../test/support/browser.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 5;

// Times every animation-frame callback and counts the graph's paints (each starts with a clear).
const PROBE = `(() => {
    window.__probe = { frames: 0, scriptMs: 0, paints: 0 };
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf((t) => {
        const t0 = performance.now();
        try { cb(t); } finally { window.__probe.scriptMs += performance.now() - t0; window.__probe.frames++; }
    });
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        if (this.canvas.classList && this.canvas.classList.contains('graph-canvas')) window.__probe.paints++;
        return clear.apply(this, args);
    };
})();`;

// The native side's 30 Hz feed, delivered as JSON text the way the web view hands it over.
// moving: every band drifts; steady: the same frame again and again (a paused host).
function startFeed(page, moving)
{
    return page.evaluate((mv) =>
    {
        clearInterval(window.__feed);
        let phase = 0;
        const frame = () =>
        {
            const pre = [];
            const post = [];
            const red = [];
            for (let i = 0; i < 64; ++i)
            {
                const k = i / 63;
                const v = -14 - 38 * k + 6 * Math.sin(5 * k + phase) + (mv ? 2 * Math.sin(37 * k + 3 * phase) : 0);
                const g = Math.max(0, 6 * Math.exp(-((k - 0.3) ** 2) / 0.02) * (0.7 + 0.3 * Math.sin(phase)));
                pre.push(v);
                post.push(v - g);
                red.push(g);
            }
            return JSON.stringify({ gr: 3 + Math.sin(phase), spectrum: { pre, post, red, floor: -84 } });
        };
        const fixed = frame();
        window.__feed = setInterval(() =>
        {
            if (mv)
                phase += 0.2;
            window.__deliver('nativeMeters', JSON.parse(mv ? frame() : fixed));
        }, 33);
    }, moving);
}

async function measure(page, cdp, ms)
{
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const p0 = await page.evaluate(() => ({ ...window.__probe }));
    const m0 = await metrics();
    const t0 = Date.now();
    await page.waitForTimeout(ms);
    const p1 = await page.evaluate(() => ({ ...window.__probe }));
    const m1 = await metrics();
    const secs = (Date.now() - t0) / 1000;
    const frames = p1.frames - p0.frames;
    const paints = p1.paints - p0.paints;
    return {
        secs,
        framesPerSec: frames / secs,
        paintsPerSec: paints / secs,
        loopMsPerSec: (p1.scriptMs - p0.scriptMs) / secs,
        skipShare: frames > 0 ? 1 - paints / frames : NaN,
        pageScriptMsPerSec: (m1.ScriptDuration - m0.ScriptDuration) * 1000 / secs,
        pageTaskMsPerSec: (m1.TaskDuration - m0.TaskDuration) * 1000 / secs,
    };
}

function print(name, r)
{
    console.log(`${name}:`);
    console.log(`  animation frames/s            ${r.framesPerSec.toFixed(1)}`);
    console.log(`  graph paints/s                ${r.paintsPerSec.toFixed(1)}`);
    console.log(`  frames that skip painting     ${(r.skipShare * 100).toFixed(1)} %`);
    console.log(`  frame-loop scripting          ${r.loopMsPerSec.toFixed(2)} ms/s`);
    console.log(`  page scripting (all, incl. feed and meter renders)  ${r.pageScriptMsPerSec.toFixed(2)} ms/s`);
    console.log(`  page main-thread tasks (all)  ${r.pageTaskMsPerSec.toFixed(2)} ms/s`);
}

const html = process.env.TARNWICK_BUNDLE ? readFileSync(process.env.TARNWICK_BUNDLE, 'utf8') : await packPage();
const browser = await launch({ width: 1440, height: 940 });
try
{
    const page = await openPage(browser.context, html, { initScripts: [PROBE] });
    await waitForFace(page);
    await page.evaluate(() => window.__deliver('nativeState', {
        token: 'bench', threshold: -18, ratio: 4, drive: 30, sidechainHpf: 60, sidechainBellGain: 4, sidechainBell3Type: 2,
        sidechainBell3Gain: 3, sidechainLpf: 14000, sidechainEqSampleRate: 192000,
    }));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');

    console.log(`graph bench, 1440 x 940, 30 Hz meter feed, ${seconds} s per phase`);
    await startFeed(page, true);
    await page.waitForTimeout(1000);
    print('live (every frame moves)', await measure(page, cdp, seconds * 1000));

    await startFeed(page, false);
    await page.waitForTimeout(1500); // the easing settles below 0.01 dB within about a second
    print('steady (same spectrum every frame)', await measure(page, cdp, seconds * 1000));
    await page.close();
}
finally
{
    await browser.close();
}
