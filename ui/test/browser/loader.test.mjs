// The loader of the bundle format, in Chromium, on small bundles made by the packer.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { packBundle, assetKey } from '../../packer/bundle.mjs';
import { launch, openPage, STATUS_RECORDER } from '../support/browser.mjs';

const FIRST = 'window.__order = (window.__order || []).concat("first");';
// Repetitive, so the packer gzips it and the loader's decompression path runs.
const SECOND = 'window.__order.push("second");\n' + '/* padding padding padding */\n'.repeat(200);
const THROWER = 'window.__order.push("thrower");\nthrow new Error("boom");\n';
const BUILD_ONLY = 'this is never unpacked';

function testBundle()
{
    const assets = [
        { name: 'first', bytes: Buffer.from(FIRST), mime: 'text/javascript', compress: false },
        { name: 'second', bytes: Buffer.from(SECOND), mime: 'text/javascript' },
        { name: 'thrower', bytes: Buffer.from(THROWER), mime: 'application/javascript', compress: false },
        { name: 'build', bytes: Buffer.from(BUILD_ONLY), mime: 'text/javascript', buildOnly: true, compress: true },
    ];
    const firstKey = assetKey('first', assets[0].bytes);
    return packBundle({
        assets,
        // A resource id containing "</script>" must not end the injected script.
        extResources: [{ id: 'odd</script>$&id', uuid: firstKey }, { id: 'skipped', uuid: 'no-such-key' }],
        makeTemplate: (k) => '<!DOCTYPE html><html lang="en"><head data-x="1" class="h"><meta charset="UTF-8"><title>T</title></head>'
            + '<body><p id="k1">' + k.first + '</p><p id="k2">' + k.first + '</p><p id="b">' + k.build + '</p><div id="root"></div>'
            + '<script src="' + k.first + '" integrity="sha384-AAAA" crossorigin="anonymous"></script>'
            + '<script src="' + k.second + '" CrossOrigin="use-credentials"></script>'
            + '<script src="' + k.thrower + '"></script>'
            + '</body></html>',
    });
}

describe('bundle loader in Chromium', () =>
{
    let browser;
    before(async () => { browser = await launch({ width: 800, height: 600 }); });
    after(async () => { await browser.close(); });

    test('unpacks, swaps the document and runs the scripts in order', async () =>
    {
        const html = testBundle();
        const page = await openPage(browser.context, html, { backend: false, initScripts: [STATUS_RECORDER] });
        await page.waitForFunction(() => window.__order && window.__order.length === 3, null, { timeout: 10000 });

        const r = await page.evaluate(() => ({
            order: window.__order,
            k1: document.getElementById('k1').textContent,
            k2: document.getElementById('k2').textContent,
            b: document.getElementById('b').textContent,
            headAttr: document.head.getAttribute('data-x'),
            headFirst: [document.head.children[0].tagName, document.head.children[1].tagName, document.head.children[1].id],
            resources: window.__resources,
            compatMode: document.compatMode,
            integrity: document.querySelectorAll('[integrity],[crossorigin]').length,
            thumbnail: !! document.getElementById('__bundler_thumbnail'),
            loading: !! document.getElementById('__bundler_loading'),
            scriptSrcs: [...document.scripts].map((s) => s.getAttribute('src')).filter(Boolean),
        }));

        assert.deepEqual(r.order, ['first', 'second', 'thrower'], 'integrity/crossorigin stripped, order kept');
        assert.match(r.k1, /^blob:/);
        assert.equal(r.k2, r.k1, 'a key occurring twice is replaced everywhere');
        assert.equal(r.b, assetKey('build', Buffer.from(BUILD_ONLY)), 'a buildOnly key is left untouched');
        assert.equal(r.headAttr, '1');
        assert.deepEqual(r.headFirst, ['SCRIPT', 'STYLE', '__plugin_interaction_guard'], 'snippets right after the head tag');
        assert.deepEqual(r.resources, { 'odd</script>$&id': r.k1 });
        assert.equal(r.compatMode, 'CSS1Compat', 'standards mode');
        assert.equal(r.integrity, 0);
        assert.equal(r.thumbnail, false);
        assert.equal(r.loading, false);

        const status = await page.evaluate(() => window.__status);
        assert.deepEqual(status, ['Unpacking...', 'Unpacking 3 assets...', 'Rendering...']);

        // The thrown error shows as one line in the error panel.
        const panel = await page.textContent('#__bundler_err');
        const src = r.scriptSrcs[2];
        assert.equal(panel, '[bundle] Uncaught Error: boom (' + src.slice(0, 60) + ':2)');
        assert.ok(src.length > 60, 'the file name is really cut');
        await page.close();
    });

    test('a bundle without its data blocks stays on the thumbnail with an error', async () =>
    {
        const html = testBundle().replace(/<script type="__bundler\/manifest">[^<]*<\/script>/, '');
        const page = await openPage(browser.context, html, { backend: false });
        await page.waitForFunction(() => document.getElementById('__bundler_loading').textContent.startsWith('Error'));
        assert.equal(await page.textContent('#__bundler_loading'), 'Error: missing bundle data');
        assert.ok(await page.$('#__bundler_thumbnail'));
        await page.close();
    });
});
