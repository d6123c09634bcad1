// Work for the next animation frame, coalesced: everything the page changes for one meter frame
// lands in one rendering update of the web view, and a page with nothing to do asks for no
// frames at all.
const pending = new Map();
let requested = 0;

function run(time)
{
    requested = 0;
    const tasks = [...pending.values()];
    pending.clear();
    for (const task of tasks)
        task(time);
}

// Runs `task(time)` in the next animation frame, once however often it is asked for under the
// same key before then.
export function nextFrame(key, task)
{
    pending.set(key, task);
    if (! requested)
        requested = requestAnimationFrame(run);
}

export function cancelFrame(key)
{
    pending.delete(key);
    if (pending.size === 0 && requested)
    {
        cancelAnimationFrame(requested);
        requested = 0;
    }
}
