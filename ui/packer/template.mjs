// The real page: fonts, stylesheet, root, zoom guard and the three scripts.

export const ARCHIVO_WEIGHTS = [400, 500, 600, 700, 800, 900];
export const ARCHIVO_SUBSETS = ['vietnamese', 'latin-ext', 'latin'];
export const PLEX_WEIGHTS = [400, 500, 600, 700];
export const PLEX_SUBSETS = ['cyrillic-ext', 'cyrillic', 'vietnamese', 'latin-ext', 'latin'];

export const archivoAsset = (subset) => 'archivo-' + subset + '-wght-normal.woff2';
export const plexAsset = (subset, weight) => 'ibm-plex-mono-' + subset + '-' + weight + '-normal.woff2';

function fontFace(family, weight, stretch, key, range)
{
    return '@font-face{font-family:"' + family + '";font-style:normal;font-weight:' + weight + ';'
        + (stretch ? 'font-stretch:100%;' : '')
        + 'font-display:swap;src:url("' + key + '") format("woff2");unicode-range:' + range + '}';
}

// Archivo's variable file of each subset serves every weight; the rules are declared per
// weight so each weight names the subset file explicitly.
export function fontFaceRules(keys, archivoRanges, plexRanges)
{
    const rules = [];
    for (const weight of ARCHIVO_WEIGHTS)
        for (const subset of ARCHIVO_SUBSETS)
            rules.push(fontFace('Archivo', weight, true, keys[archivoAsset(subset)], archivoRanges[subset]));
    for (const weight of PLEX_WEIGHTS)
        for (const subset of PLEX_SUBSETS)
            rules.push(fontFace('IBM Plex Mono', weight, false, keys[plexAsset(subset, weight)], plexRanges[subset]));
    return rules;
}

// Browser zoom would fight the page's own scale-to-fit.
export const ZOOM_GUARD = '(function(){'
    + 'var cap={capture:true,passive:false};'
    + 'window.addEventListener("wheel",function(e){if(e.ctrlKey||e.metaKey)e.preventDefault();},cap);'
    + 'window.addEventListener("keydown",function(e){if((e.ctrlKey||e.metaKey)&&["+","=","-","_","0"].indexOf(e.key)>=0)e.preventDefault();},true);'
    + 'window.addEventListener("gesturestart",function(e){e.preventDefault();},true);'
    + 'window.addEventListener("gesturechange",function(e){e.preventDefault();},true);'
    + '})();';

export function pageTemplate({ keys, fontRules, css, reactIntegrity, reactDomIntegrity })
{
    return '<!DOCTYPE html>\n'
        + '<html lang="en">\n<head>\n<meta charset="UTF-8">\n'
        + '<meta name="viewport" content="width=device-width, initial-scale=1.0">\n'
        + '<title>Rode Tarnwick</title>\n'
        + '<style>\n' + fontRules.join('\n') + '\n</style>\n'
        + '<style>\n' + css + '</style>\n'
        + '</head>\n<body>\n<div id="root"></div>\n'
        + '<script>' + ZOOM_GUARD + '</script>\n'
        + '<script src="' + keys.react + '" integrity="' + reactIntegrity + '" crossorigin="anonymous"></script>\n'
        + '<script src="' + keys.reactDom + '" integrity="' + reactDomIntegrity + '" crossorigin="anonymous"></script>\n'
        + '<script src="' + keys.app + '"></script>\n'
        + '</body>\n</html>\n';
}
