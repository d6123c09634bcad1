// Packs the page sources into the single self-contained "Rode Tarnwick Standalone.html".
// Usage: node pack.mjs [output-file]
import { build } from 'esbuild';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { packBundle, sriHash } from './packer/bundle.mjs';
import {
    ARCHIVO_SUBSETS, PLEX_SUBSETS, PLEX_WEIGHTS, archivoAsset, plexAsset, fontFaceRules, pageTemplate,
} from './packer/template.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, 'node_modules');
const read = (...parts) => readFileSync(join(...parts));

export async function buildAppScript()
{
    const result = await build({
        entryPoints: [join(here, 'src', 'main.jsx')],
        bundle: true,
        format: 'iife',
        minify: true,
        write: false,
        jsx: 'transform',
        jsxFactory: 'React.createElement',
        jsxFragment: 'React.Fragment',
        target: 'es2020',
        legalComments: 'none',
        logLevel: 'silent',
    });
    return Buffer.from(result.outputFiles[0].contents);
}

export async function packPage()
{
    const app = await buildAppScript();
    const react = read(modules, 'react', 'umd', 'react.production.min.js');
    const reactDom = read(modules, 'react-dom', 'umd', 'react-dom.production.min.js');
    const archivoDir = join(modules, '@fontsource-variable', 'archivo');
    const plexDir = join(modules, '@fontsource', 'ibm-plex-mono');
    const archivoRanges = JSON.parse(read(archivoDir, 'unicode.json'));
    const plexRanges = JSON.parse(read(plexDir, 'unicode.json'));

    const assets = [
        { name: 'app', bytes: app, mime: 'application/javascript' },
        { name: 'react', bytes: react, mime: 'text/javascript' },
        { name: 'reactDom', bytes: reactDom, mime: 'text/javascript' },
    ];
    for (const subset of ARCHIVO_SUBSETS)
        assets.push({ name: archivoAsset(subset), bytes: read(archivoDir, 'files', archivoAsset(subset)), mime: 'font/woff2', compress: false });
    for (const weight of PLEX_WEIGHTS)
        for (const subset of PLEX_SUBSETS)
            assets.push({ name: plexAsset(subset, weight), bytes: read(plexDir, 'files', plexAsset(subset, weight)), mime: 'font/woff2', compress: false });

    const css = readFileSync(join(here, 'src', 'styles.css'), 'utf8');
    return packBundle({
        assets,
        makeTemplate: (keys) => pageTemplate({
            keys,
            fontRules: fontFaceRules(keys, archivoRanges, plexRanges),
            css,
            reactIntegrity: sriHash(react),
            reactDomIntegrity: sriHash(reactDom),
        }),
    });
}

async function main()
{
    const out = resolve(process.argv[2] || join(here, 'dist', 'Rode Tarnwick Standalone.html'));
    const html = await packPage();
    mkdirSync(dirname(out), { recursive: true });
    // Leave an unchanged file alone so the build does not re-embed it.
    if (existsSync(out) && readFileSync(out, 'utf8') === html)
        return;
    writeFileSync(out, html);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url))
    main().catch((err) =>
    {
        console.error(err && err.message ? err.message : err);
        process.exit(1);
    });
