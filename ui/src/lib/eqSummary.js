// The one-line description of the detector equaliser shown in the graph's corner.
import { fmt } from './format.js';

const NBSP = '\u00a0';
const BAND3_TAGS = ['B3', 'LS', 'HS'];

const hz = (f) => Math.round(f) + 'Hz';
const band = (freq, gain) => hz(freq) + ' ' + fmt(gain, 1) + 'dB';

function lowPassText(lpf)
{
    if (lpf >= 19999)
        return 'OFF';
    if (lpf >= 1000)
        return (lpf / 1000).toFixed(1) + 'k';
    return hz(lpf);
}

export function eqSummary(eq)
{
    const type = eq.band3Type === 1 || eq.band3Type === 2 ? eq.band3Type : 0;
    return 'SC EQ'
        + NBSP + ' H ' + (eq.hpf <= 20.1 ? 'OFF' : hz(eq.hpf))
        + NBSP + ' B ' + band(eq.bellFreq, eq.bellGain) + ' Q' + eq.bellQ.toFixed(2)
        + NBSP + ' B2 ' + band(eq.bell2Freq, eq.bell2Gain) + ' Q' + eq.bell2Q.toFixed(2)
        + NBSP + ' ' + BAND3_TAGS[type] + ' ' + band(eq.band3Freq, eq.band3Gain) + (type === 0 ? ' Q' + eq.band3Q.toFixed(2) : '')
        + NBSP + ' L ' + lowPassText(eq.lpf);
}
