import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gunzipSync } from 'node:zlib';
import { assetKey, scriptSafeJson, encodeAsset, packBundle, readBlocks } from '../packer/bundle.mjs';
import { fontFaceRules, ARCHIVO_SUBSETS, PLEX_SUBSETS, PLEX_WEIGHTS, archivoAsset, plexAsset } from '../packer/template.mjs';
import { packPage } from '../pack.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('asset keys are version-4 UUIDs derived from name and content', () =>
{
    const a = assetKey('app', Buffer.from('x'));
    assert.match(a, UUID_V4);
    assert.equal(assetKey('app', Buffer.from('x')), a, 'stable');
    assert.notEqual(assetKey('app', Buffer.from('y')), a, 'content changes the key');
    assert.notEqual(assetKey('other', Buffer.from('x')), a, 'name changes the key');
});

test('JSON in a script block cannot end the block or break on U+2028/U+2029', () =>
{
    const value = { t: '</script><script>alert(1)</script>', ls: 'a\u2028b\u2029c' };
    const text = scriptSafeJson(value);
    assert.ok(! text.includes('<'), text);
    assert.ok(! /[\u2028\u2029]/.test(text));
    assert.deepEqual(JSON.parse(text), value, 'the escapes decode back to the same data');

    const html = packBundle({
        assets: [{ name: 'a', bytes: Buffer.from('var s = "</script>\u2028";'), mime: 'text/javascript', compress: false }],
        makeTemplate: (keys) => '<html><head></head><body><script src="' + keys.a + '"></script>\u2028</script></body></html>',
        loader: '/* loader */',
    });
    // Exactly the one loader script and the three data blocks close in the outer page.
    assert.equal(html.split('</script>').length - 1, 4);
    const blocks = readBlocks(html);
    assert.ok(blocks.template.endsWith('\u2028</script></body></html>'));
    const [entry] = Object.values(blocks.manifest);
    assert.equal(Buffer.from(entry.data, 'base64').toString(), 'var s = "</script>\u2028";');
});

test('assets are gzipped only where it pays, and round-trip', () =>
{
    const text = Buffer.from('function f(){return 1}\n'.repeat(200));
    const gz = encodeAsset({ bytes: text, mime: 'text/javascript' });
    assert.equal(gz.compressed, true);
    assert.deepEqual(gunzipSync(Buffer.from(gz.data, 'base64')), text);

    const random = Buffer.from(Array.from({ length: 512 }, (_, i) => (i * 2654435761) >>> 24));
    const plain = encodeAsset({ bytes: random, mime: 'font/woff2' });
    assert.equal(plain.compressed, false);
    assert.deepEqual(Buffer.from(plain.data, 'base64'), random);

    assert.equal(encodeAsset({ bytes: text, mime: 'x', buildOnly: true }).buildOnly, true);
    assert.equal('buildOnly' in encodeAsset({ bytes: text, mime: 'x' }), false);
});

test('38 font-face rules: Archivo 6 weights x 3 subsets, Plex Mono 4 weights x 5 subsets', () =>
{
    const keys = {};
    for (const s of ARCHIVO_SUBSETS)
        keys[archivoAsset(s)] = 'A-' + s;
    for (const w of PLEX_WEIGHTS)
        for (const s of PLEX_SUBSETS)
            keys[plexAsset(s, w)] = 'P-' + s + '-' + w;
    const ranges = (subsets) => Object.fromEntries(subsets.map((s) => [s, 'U+' + s]));
    const rules = fontFaceRules(keys, ranges(ARCHIVO_SUBSETS), ranges(PLEX_SUBSETS));
    assert.equal(rules.length, 38);
    const archivo = rules.filter((r) => r.includes('"Archivo"'));
    assert.equal(archivo.length, 18);
    assert.ok(archivo.every((r) => r.includes('font-stretch:100%') && r.includes('font-style:normal') && r.includes('font-display:swap')));
    assert.ok(rules.includes('@font-face{font-family:"Archivo";font-style:normal;font-weight:800;font-stretch:100%;font-display:swap;src:url("A-latin-ext") format("woff2");unicode-range:U+latin-ext}'));
    assert.ok(rules.includes('@font-face{font-family:"IBM Plex Mono";font-style:normal;font-weight:600;font-display:swap;src:url("P-cyrillic-600") format("woff2");unicode-range:U+cyrillic}'));
});

test('the real page packs reproducibly into the bundle format', async () =>
{
    const first = await packPage();
    const second = await packPage();
    assert.equal(first, second, 'same sources, same bytes');

    const { manifest, extResources, template } = readBlocks(first);
    const keys = Object.keys(manifest);
    assert.equal(keys.length, 26);
    assert.ok(keys.every((k) => UUID_V4.test(k)));
    assert.deepEqual(extResources, []);
    assert.equal(keys.filter((k) => manifest[k].mime === 'font/woff2').length, 23);
    assert.ok(keys.filter((k) => manifest[k].mime === 'font/woff2').every((k) => manifest[k].compressed === false));
    // Every key appears in the template, where its URL belongs.
    assert.ok(keys.every((k) => template.includes(k)));
    assert.equal((template.match(/@font-face\{/g) || []).length, 38);
    assert.match(template, /^<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="UTF-8">/);
    assert.equal((template.match(/integrity="sha384-/g) || []).length, 2);
    assert.ok(first.includes('<title>Rode Tarnwick</title>'));
    assert.ok(first.includes('<div id="__bundler_loading">Unpacking...</div>'));
});
