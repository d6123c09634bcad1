// Debian's Chromium through playwright-core, with a fresh profile per launch. Pages are
// served from memory through request interception, as the plug-in serves its bundle.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PAGE_URL = 'http://tarnwick.test/index.html';

const ARGS = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launch({ width = 1440, height = 940 } = {})
{
    const profile = mkdtempSync(join(tmpdir(), 'tarnwick-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ARGS,
        viewport: { width, height },
    });
    return {
        context,
        async close()
        {
            await context.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// A fake of the web view's event channel: records what the page emits and lets the test
// deliver native events. Installed before any page script runs, like the real one.
export const FAKE_BACKEND = `(() => {
    const listeners = {};
    window.__sent = [];
    window.__JUCE__ = { backend: {
        addEventListener(name, fn) { (listeners[name] = listeners[name] || []).push(fn); return () => {}; },
        emitEvent(name, payload) { window.__sent.push({ name, payload: JSON.parse(JSON.stringify(payload)) }); },
    } };
    window.__deliver = (name, payload) => (listeners[name] || []).forEach((fn) => fn(payload));
})();`;

// Records every text the loader's status box shows.
export const STATUS_RECORDER = `(() => {
    window.__status = [];
    document.addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('__bundler_loading');
        if (! el) return;
        window.__status.push(el.textContent);
        new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => window.__status.push(n.textContent))))
            .observe(el, { childList: true, characterData: true, subtree: true });
    });
})();`;

export async function openPage(context, html, { backend = true, initScripts = [] } = {})
{
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    if (backend)
        await page.addInitScript(FAKE_BACKEND);
    for (const script of initScripts)
        await page.addInitScript(script);
    await page.route('http://tarnwick.test/**', (route) =>
    {
        const path = new URL(route.request().url()).pathname;
        if (path === '/' || path === '/index.html')
            return route.fulfill({ status: 200, contentType: 'text/html', body: html });
        return route.fulfill({ status: 404, body: '' });
    });
    await page.goto(PAGE_URL);
    page.errors = errors;
    return page;
}

// Waits until the face has mounted and its fonts are in.
export async function waitForFace(page)
{
    await page.waitForSelector('#plugin .mode-row', { timeout: 15000 });
    await page.evaluate(() => document.fonts.ready);
}
