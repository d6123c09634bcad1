// The one-file page bundle: outer page with thumbnail, status box and loader, the manifest,
// external-resources and template blocks. Pure functions of their inputs, so the same
// sources always give the same bytes.
import { createHash } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// A version-4 UUID in canonical form whose bits come from the asset's name and content,
// so keys are stable across builds yet distinct per asset.
export function assetKey(name, bytes)
{
    const h = createHash('sha256').update(name).update('\0').update(bytes).digest();
    h[6] = (h[6] & 0x0f) | 0x40;
    h[8] = (h[8] & 0x3f) | 0x80;
    const hex = h.subarray(0, 16).toString('hex');
    return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' + hex.slice(16, 20) + '-' + hex.slice(20, 32);
}

// JSON placed inside a <script> block: "<" would let "</script>" end the block early, and
// U+2028 / U+2029 are line terminators to older script parsers.
export function scriptSafeJson(value)
{
    return JSON.stringify(value)
        .replace(/</g, '\\u003c')
        .replace(/\u2028/g, '\\u2028')
        .replace(/\u2029/g, '\\u2029');
}

// Gzip only where it shrinks the asset noticeably; woff2 files are already compressed.
export function encodeAsset({ bytes, mime, buildOnly, compress })
{
    let data = Buffer.from(bytes);
    let compressed = false;
    if (compress !== false)
    {
        const gz = gzipSync(data, { level: 9 });
        if (compress === true || gz.length < data.length * 0.9)
        {
            data = gz;
            compressed = true;
        }
    }
    const entry = { mime, compressed, data: data.toString('base64') };
    if (buildOnly)
        entry.buildOnly = true;
    return entry;
}

export function sriHash(bytes)
{
    return 'sha384-' + createHash('sha384').update(bytes).digest('base64');
}

const OUTER_STYLE = [
    'html,body{margin:0;height:100%}',
    'body{display:flex;align-items:center;justify-content:center;background:#faf9f5;',
    'font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}',
    '#__bundler_loading{position:fixed;right:20px;bottom:20px;font-size:13px;color:#666;background:#fff;',
    'padding:8px 14px;border-radius:8px;box-shadow:0 2px 10px rgba(0,0,0,.12);z-index:10000}',
    '#__bundler_thumbnail{position:fixed;inset:0;background:#faf9f5;display:flex;align-items:center;',
    'justify-content:center;z-index:9999}',
    '#__bundler_thumbnail svg{width:100%;height:100%;max-width:100vw;max-height:100vh}',
].join('');

const THUMBNAIL = '<div id="__bundler_thumbnail"><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" '
    + 'preserveAspectRatio="xMidYMid meet"><rect x="0" y="0" width="100" height="100" fill="#F3EFE3"/>'
    + '<text x="50" y="44" text-anchor="middle" font-family="Helvetica, Arial, sans-serif" font-weight="900" '
    + 'font-size="30" fill="#0E0E0C">C</text>'
    + '<text x="50" y="74" text-anchor="middle" font-family="Helvetica, Arial, sans-serif" font-weight="900" '
    + 'font-size="16" fill="#F5331C">/</text></svg></div>';

const NOSCRIPT = '<noscript><style>#__bundler_loading{display:none}</style>'
    + '<div style="position:fixed;left:20px;bottom:20px;font-size:13px;color:#666;background:#fff;'
    + 'padding:8px 14px;border-radius:8px;z-index:10001">This page requires JavaScript to display.</div></noscript>';

export function loaderSource()
{
    return readFileSync(fileURLToPath(new URL('./loader.js', import.meta.url)), 'utf8');
}

function assertInlineSafe(text, what)
{
    if (/<\/script/i.test(text))
        throw new Error(what + ' must not contain "</script"');
}

// assets: [{ name, bytes, mime, buildOnly?, compress? }] in manifest order;
// makeTemplate(keys) returns the real page's HTML with asset URLs written as keys[name].
export function packBundle({ assets, makeTemplate, extResources = [], loader = loaderSource(), title = 'Rode Tarnwick' })
{
    const manifest = {};
    const keys = {};
    for (const asset of assets)
    {
        const key = assetKey(asset.name, asset.bytes);
        if (manifest[key])
            throw new Error('duplicate asset ' + asset.name);
        keys[asset.name] = key;
        manifest[key] = encodeAsset(asset);
    }
    const template = makeTemplate(keys);
    assertInlineSafe(loader, 'the loader');

    return '<!DOCTYPE html>\n'
        + '<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>' + title + '</title>\n'
        + '<style>' + OUTER_STYLE + '</style>\n'
        + '</head>\n<body>\n'
        + NOSCRIPT + '\n'
        + THUMBNAIL + '\n'
        + '<div id="__bundler_loading">Unpacking...</div>\n'
        + '<script>\n' + loader + '</script>\n'
        + '<script type="__bundler/manifest">' + scriptSafeJson(manifest) + '</script>\n'
        + '<script type="__bundler/ext_resources">' + scriptSafeJson(extResources) + '</script>\n'
        + '<script type="__bundler/template">' + scriptSafeJson(template) + '</script>\n'
        + '</body>\n</html>\n';
}

// Reads the three blocks back out of a bundle (used by tests and tools).
export function readBlocks(html)
{
    const block = (type) =>
    {
        const open = '<script type="' + type + '">';
        const start = html.indexOf(open);
        if (start < 0)
            return undefined;
        const end = html.indexOf('</script>', start + open.length);
        return JSON.parse(html.slice(start + open.length, end));
    };
    return {
        manifest: block('__bundler/manifest'),
        extResources: block('__bundler/ext_resources'),
        template: block('__bundler/template'),
    };
}
