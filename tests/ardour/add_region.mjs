// Places one mono or stereo audio file on a track of a saved session, from the session's start, and
// makes the session range cover it: what a user's import and drag would leave in the file
// (Ardour imports only from its GUI).
//   node add_region.mjs SESSION_FILE TRACK_NAME AUDIO_FILE_NAME FRAMES SAMPLE_RATE [CHANNELS]
// The audio file must already be in the session's interchange/<name>/audiofiles folder.
import { readFileSync, writeFileSync } from 'node:fs';

const [sessionFile, trackName, audioName, framesText, rateText, channelsText = '2'] = process.argv.slice(2);
const frames = Number(framesText), rate = Number(rateText), channels = Number(channelsText);
if (channels !== 1 && channels !== 2)
    throw new Error(`${channels} channels: only mono and stereo files are placed`);
let xml = readFileSync(sessionFile, 'utf8');

// Ardour 7 keeps audio-time positions in superclock ticks, written with an "a" prefix.
const superclockPerSecond = 282240000;
if (superclockPerSecond % rate !== 0)
    throw new Error(`sample rate ${rate} does not divide the superclock rate`);
const at = (samples) => `a${samples * (superclockPerSecond / rate)}`;
// A duration is written with the position it is measured from.
const span = (samples) => `${at(samples)}@${at(0)}`;

const idCounter = /id-counter="(\d+)"/.exec(xml);
let nextId = Number(idCounter[1]) + 1000;
const ids = { left: nextId++, right: nextId++, whole: nextId++, region: nextId++, range: nextId++ };
xml = xml.replace(/id-counter="\d+"/, `id-counter="${nextId}"`);

const source = (id, channel) =>
    `    <Source name="${audioName}" type="audio" flags="" id="${id}" captured-for="" take-id="" channel="${channel}" origin="" gain="1"/>\n`;
const region = (id, wholeFile) =>
    `<Region name="${audioName.replace(/\.\w+$/, '')}" muted="0" opaque="1" locked="0" video-locked="0" automatic="0" ` +
    `whole-file="${wholeFile}" import="0" external="0" sync-marked="0" left-of-split="0" right-of-split="0" hidden="0" ` +
    `position-locked="0" valid-transients="0" start="${at(0)}" length="${span(frames)}" position="${at(0)}" ` +
    `beat="0" sync-position="${at(0)}" ancestral-start="${at(0)}" ancestral-length="${span(0)}" stretch="1" shift="1" ` +
    `layering-index="0" envelope-active="0" default-fade-in="0" default-fade-out="0" fade-in-active="0" ` +
    `fade-out-active="0" scale-amplitude="1" id="${id}" type="audio" first-edit="nothing" ` +
    (channels === 2
        ? `source-0="${ids.left}" source-1="${ids.right}" master-source-0="${ids.left}" master-source-1="${ids.right}" channels="2"/>`
        : `source-0="${ids.left}" master-source-0="${ids.left}" channels="1"/>`);

function replaceOnce(pattern, replacement) {
    const before = xml;
    xml = xml.replace(pattern, replacement);
    if (xml === before)
        throw new Error(`session file: ${pattern} not found`);
}

replaceOnce('<Sources/>', `<Sources>\n${source(ids.left, 0)}${channels === 2 ? source(ids.right, 1) : ''}  </Sources>`);
replaceOnce('<Regions/>', `<Regions>\n    ${region(ids.whole, 1)}\n  </Regions>`);
replaceOnce(new RegExp(`(<Playlist [^>]*name="${trackName}" type="audio"[^>]*?)/>`),
    `$1>\n      ${region(ids.region, 0)}\n    </Playlist>`);
replaceOnce('<Locations/>',
    `<Locations>\n    <Location id="${ids.range}" name="session" start="${at(0)}" end="${at(frames)}" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>\n  </Locations>`);
xml = xml.replace('session-range-is-free="1"', 'session-range-is-free="0"');

writeFileSync(sessionFile, xml);
