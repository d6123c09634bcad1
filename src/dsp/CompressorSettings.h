#pragma once

namespace dsp
{
    /** Plain snapshot of the 30 parameters in engine units, refreshed once per block.
        Percentages arrive as fractions; everything else keeps its own unit. */
    struct CompressorSettings
    {
        int mode = 0;
        double inputGainDb = 0.0;
        double outputGainDb = 0.0;
        double thresholdDb = -18.0;
        double ratio = 4.0;
        int attackIndex = 2;
        int releaseIndex = 2;
        double mix = 1.0;
        double stereoLink = 1.0;
        double drive = 0.3;
        double pentode = 0.0;
        double triode = 0.0;
        double air = 0.0;
        bool bypass = false;
        bool autoGain = false;
        bool peakTame = false;
        bool feedback = false;
        bool externalSidechain = false;
        double scHpfHz = 20.0;
        double scBellFreqHz = 1000.0;
        double scBellGainDb = 0.0;
        double scBell2FreqHz = 3000.0;
        double scBell2GainDb = 0.0;
        double scLpfHz = 20000.0;
        double scBell3FreqHz = 6000.0;
        double scBell3GainDb = 0.0;
        int scBell3Type = 0;
        double scBellQ = 0.8;
        double scBell2Q = 0.8;
        double scBell3Q = 0.8;
    };
} // namespace dsp
