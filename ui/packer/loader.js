// Unpacks the bundle's assets into blob URLs, swaps the document for the template and
// starts its scripts in order. Runs inline in the outer page.
document.addEventListener('DOMContentLoaded', async function ()
{
    function setStatus(message)
    {
        var el = document.getElementById('__bundler_loading');
        if (el)
            el.textContent = message;
    }

    // Lives on the window, so it keeps reporting after the document swap.
    window.addEventListener('error', function (ev)
    {
        var panel = document.getElementById('__bundler_err');
        if (! panel)
        {
            panel = document.createElement('div');
            panel.id = '__bundler_err';
            panel.style.cssText = 'position:fixed;left:12px;right:12px;bottom:12px;'
                + 'font:12px/1.4 ui-monospace,Menlo,Consolas,monospace;color:#ff8a80;background:#2a1215;'
                + 'padding:10px 14px;border-radius:8px;border:1px solid #5c2b2e;z-index:99999;'
                + 'white-space:pre-wrap;max-height:40vh;overflow:auto;';
            (document.body || document.documentElement).appendChild(panel);
        }
        var line = '[bundle] ' + (ev.message || ev.type);
        if (ev.filename)
            line += ' (' + String(ev.filename).slice(0, 60) + ':' + ev.lineno + ')';
        panel.textContent += (panel.textContent ? '\n' : '') + line;
    }, true);

    try
    {
        var manifestEl = document.querySelector('script[type="__bundler/manifest"]');
        var templateEl = document.querySelector('script[type="__bundler/template"]');
        if (! manifestEl || ! templateEl)
        {
            setStatus('Error: missing bundle data');
            console.error('[bundler] Missing script tags \u2014 manifestEl:', !! manifestEl, 'templateEl:', !! templateEl);
            return;
        }

        var manifest = JSON.parse(manifestEl.textContent);
        var template = JSON.parse(templateEl.textContent);

        var keys = Object.keys(manifest).filter(function (k) { return ! manifest[k].buildOnly; });
        setStatus('Unpacking ' + keys.length + ' assets...');

        var urls = {};
        await Promise.all(keys.map(async function (key)
        {
            var entry = manifest[key];
            try
            {
                var binary = atob(entry.data);
                var bytes = new Uint8Array(binary.length);
                for (var i = 0; i < binary.length; ++i)
                    bytes[i] = binary.charCodeAt(i);

                if (entry.compressed)
                {
                    if (typeof DecompressionStream !== 'undefined')
                    {
                        var stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
                        var reader = stream.getReader();
                        var chunks = [];
                        var total = 0;
                        for (;;)
                        {
                            var r = await reader.read();
                            if (r.done)
                                break;
                            chunks.push(r.value);
                            total += r.value.length;
                        }
                        bytes = new Uint8Array(total);
                        var offset = 0;
                        for (var c = 0; c < chunks.length; ++c)
                        {
                            bytes.set(chunks[c], offset);
                            offset += chunks[c].length;
                        }
                    }
                    else
                    {
                        console.warn('DecompressionStream not available, asset ' + key + ' may not render');
                    }
                }
                urls[key] = URL.createObjectURL(new Blob([bytes], { type: entry.mime }));
            }
            catch (err)
            {
                console.error('Failed to decode asset ' + key + ':', err);
                urls[key] = URL.createObjectURL(new Blob([], { type: entry.mime }));
            }
        }));

        var resources = {};
        var extEl = document.querySelector('script[type="__bundler/ext_resources"]');
        var ext = extEl ? JSON.parse(extEl.textContent) : [];
        if (Array.isArray(ext))
            ext.forEach(function (item)
            {
                if (item && urls[item.uuid])
                    resources[item.id] = urls[item.uuid];
            });

        setStatus('Rendering...');

        keys.forEach(function (key)
        {
            template = template.split(key).join(urls[key]);
        });

        // Blob URLs have an opaque origin: a CORS request or an integrity check would fail.
        template = template.replace(/\s+(?:integrity|crossorigin)="[^"]*"/gi, '');

        var resourceScript = '<script>window.__resources = '
            + JSON.stringify(resources).split('</' + 'script>').join('<\\/' + 'script>') + ';</' + 'script>';
        var guardStyle = '<style id="__plugin_interaction_guard">'
            + 'html,body,#root,#root *{-webkit-user-select:none!important;user-select:none!important;-webkit-touch-callout:none!important}'
            + 'img,svg{-webkit-user-drag:none!important;user-drag:none!important}</style>';

        // Sliced in rather than String.replace'd: the snippets may contain "$" sequences.
        var head = /<head(?:\s[^>]*)?>/i.exec(template);
        if (head)
        {
            var at = head.index + head[0].length;
            template = template.slice(0, at) + resourceScript + guardStyle + template.slice(at);
        }

        var parsed = new DOMParser().parseFromString(template, 'text/html');
        document.replaceChild(parsed.documentElement, document.documentElement);

        ['contextmenu', 'selectstart', 'dragstart'].forEach(function (type)
        {
            document.addEventListener(type, function (e) { e.preventDefault(); }, true);
        });

        // Parsed scripts are inert; re-create them one at a time to keep their order.
        var scripts = Array.prototype.slice.call(document.querySelectorAll('script'));
        for (var s = 0; s < scripts.length; ++s)
        {
            var old = scripts[s];
            var fresh = document.createElement('script');
            for (var a = 0; a < old.attributes.length; ++a)
                fresh.setAttribute(old.attributes[a].name, old.attributes[a].value);
            fresh.textContent = old.textContent;

            var type = (old.getAttribute('type') || '').toLowerCase();
            var src = old.getAttribute('src');
            if ((type === 'text/babel' || type === 'text/jsx') && src)
            {
                fresh.textContent = await (await fetch(src)).text();
                fresh.removeAttribute('src');
                src = null;
            }

            var done = src ? new Promise(function (resolve)
            {
                fresh.addEventListener('load', resolve);
                fresh.addEventListener('error', resolve);
            }) : null;
            old.parentNode.replaceChild(fresh, old);
            if (done)
                await done;
        }

        if (typeof Babel !== 'undefined' && Babel && typeof Babel.transformScriptTags === 'function')
            Babel.transformScriptTags();
    }
    catch (err)
    {
        setStatus('Error unpacking: ' + (err && err.message));
        console.error('Bundle unpack error:', err);
    }
});
