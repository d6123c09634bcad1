#pragma once

#include "Detector.h"

namespace dsp
{
    enum class CompressorMode
    {
        variMu = 0,
        vcaGlue = 1,
        vcaPunch = 2,
        opto = 3,
        fet = 4,
        diode = 5
    };

    constexpr int kNumModes = 6;

    /** Fixed per-mode coefficients of the topology, analog model and colour stages. */
    struct ModeCoefficients
    {
        double noiseAmount;
        double rippleAmount;
        double transformerBiasAmount;
        double driveFluxAmount;
        double outputTransformerGrAmount;
        double pushPullOffset;
        double crossBleed;
        bool symmetricDetect;
        bool analogModel;
        double modeDrive;
        double transformerCharacter;
    };

    extern const ModeCoefficients kModeCoefficients[kNumModes];

    /** Row of kModeCoefficients with the mode clamped to 0..5. */
    const ModeCoefficients& modeCoefficients (int mode) noexcept;

    /** Slope limits of the gain-reduction slew limiters, dB per 4x sample. */
    struct SlewSettings
    {
        double upPerSample = 0.0;
        double downPerSample = 0.0;
        double leakPerSample = 0.0;
    };

    /** Times handed to setCellTimes of the active elements (ms). */
    struct CellTimes
    {
        double attackMs = 10.0;
        double releaseMs = 120.0;
        double memoryMs = 900.0;
    };

    /** Everything that depends on (mode, attack position, release position, 4x rate). */
    struct ModeConfig
    {
        int mode = 0;
        int attackIndex = 0;  // clamped 0..5
        int releaseIndex = 0; // clamped 0..5
        ModeCoefficients coefficients {};
        bool autoReleaseEnabled = false;
        bool peakTameAllowed = false;
        EnvelopeTimes envelope;
        PrefilterSettings prefilter;
        AutoReleaseSettings autoRelease;
        SlewSettings slew;
        CellTimes cellTimes;
    };

    /** Pure derivation; no allocation, safe on the audio thread. rate4x <= 0 is read as 48000. */
    ModeConfig makeModeConfig (int mode, int attackIndex, int releaseIndex, double rate4x) noexcept;

    /** (attack, release) pairs on which the transient tamer may act. */
    bool isPeakTameAllowed (int attackIndex, int releaseIndex) noexcept;
} // namespace dsp
