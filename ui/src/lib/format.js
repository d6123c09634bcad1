// Text formats of the face.
import { ATTACK_MS, RELEASE_MS } from './tables.js';

// Magnitudes below 0.05 read as zero so a value hovering around 0 never shows "-0.0".
export function fmt(v, d = 1)
{
    const magnitude = Math.abs(v);
    if (magnitude < 0.05)
        return (0).toFixed(d);
    return (v < 0 ? '-' : '') + magnitude.toFixed(d);
}

export function msFmt(ms)
{
    if (ms >= 100)
        return ms.toFixed(0);
    if (ms < 10)
        return ms.toFixed(2);
    return ms.toFixed(1);
}

export function twoDigits(index)
{
    return String(index + 1).padStart(2, '0');
}

export function thresholdWord(db)
{
    if (db < -30)
        return 'DEEP';
    if (db < -12)
        return 'WORKING';
    return 'LIGHT';
}

export function ratioWord(ratio)
{
    if (ratio < 2)
        return 'GENTLE';
    if (ratio < 6)
        return 'BUS';
    if (ratio < 10)
        return 'FIRM';
    return 'LIMIT';
}

export function attackSub(index)
{
    return msFmt(ATTACK_MS[index]) + ' ms';
}

export function releaseSub(index)
{
    const ms = RELEASE_MS[index];
    return ms == null ? 'PROGRAM' : msFmt(ms) + ' ms';
}

export function percentText(v)
{
    return v.toFixed(0);
}
