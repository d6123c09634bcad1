/*
 * Turns a mode, an attack position, a release position and a 4x rate into one ModeConfig. The
 * fixed per-mode row comes from kModeCoefficients and the timing comes from the attack and release
 * profile tables. Mode-specific multipliers, caps and overrides are then applied on top. Every
 * index is clamped before it touches a table, so any int input gives a usable config. The result
 * is a plain value with no shared state, and it is rebuilt whenever one of its four inputs
 * changes.
 */
#include "ModeConfig.h"

#include "TimeConstantProfile.h"

#include <algorithm>

namespace dsp
{
    // Rows are indexed by the integer value of CompressorMode, so their order must stay Vari-Mu,
    // VCA Glue, VCA Punch, Opto, FET, Diode to match the enum's 0..5.
    const ModeCoefficients kModeCoefficients[kNumModes] = {
        //  noise ripple bias  flux  outGr push  bleed symm   analog modeDrive character
        { 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, false, true, 1.0, 0.4 },   // Vari-Mu
        { 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.3, true, false, 0.4, 0.1 },   // VCA Glue
        { 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.3, true, false, 0.7, 0.2 },   // VCA Punch
        { 0.35, 0.4, 0.35, 0.4, 0.5, 0.0, 0.5, false, true, 1.0, 0.4 }, // Opto
        { 0.2, 0.2, 0.3, 0.3, 0.3, 0.0, 0.3, true, true, 0.55, 0.2 },   // FET
        { 0.2, 0.25, 0.6, 0.5, 0.4, 0.0, 0.4, true, true, 0.85, 0.3 },  // Diode
    };

    const ModeCoefficients& modeCoefficients (int mode) noexcept
    {
        // Out-of-range modes fall onto the nearest row: 9 reads the Diode row and -1 reads the
        // Vari-Mu row.
        return kModeCoefficients[std::clamp (mode, 0, kNumModes - 1)];
    }

    bool isPeakTameAllowed (int attackIndex, int releaseIndex) noexcept
    {
        // Only five pairs qualify: attack equal to release, or attack one step above it, within
        // 3..5. For example (4,3) is allowed but (3,4) is not. The indices are not clamped here;
        // makeModeConfig passes clamped ones.
        return (attackIndex == 3 && releaseIndex == 3) || (attackIndex == 4 && releaseIndex == 3)
            || (attackIndex == 4 && releaseIndex == 4) || (attackIndex == 5 && releaseIndex == 4)
            || (attackIndex == 5 && releaseIndex == 5);
    }

    ModeConfig makeModeConfig (int modeIndex, int attackIndex, int releaseIndex, double rate) noexcept
    {
        // Written as a negated "greater than" so that NaN, as well as zero and negative rates,
        // falls back to 48000.
        if (! (rate > 0.0))
            rate = 48000.0;

        ModeConfig config;
        config.mode = std::clamp (modeIndex, 0, kNumModes - 1);
        config.attackIndex = std::clamp (attackIndex, 0, kNumAttackProfiles - 1);
        config.releaseIndex = std::clamp (releaseIndex, 0, kNumReleaseProfiles - 1);
        config.coefficients = kModeCoefficients[config.mode];

        const auto mode = static_cast<CompressorMode> (config.mode);
        const bool isOpto = mode == CompressorMode::opto;
        const bool isPunchOrFet = mode == CompressorMode::vcaPunch || mode == CompressorMode::fet;
        const auto& attack = kAttackProfiles[config.attackIndex];
        const auto& release = kReleaseProfiles[config.releaseIndex];

        // Opto never runs auto release, even when the release profile is marked auto.
        config.autoReleaseEnabled = release.isAuto != 0 && ! isOpto;
        config.peakTameAllowed = isPeakTameAllowed (config.attackIndex, config.releaseIndex);

        // Mode factors on the profile times and on the slow-envelope weight.
        double attackMul = 1.0, releaseMul = 1.0, modeWeight = 1.0;
        // Each enumerator has a case and there is no default. Vari-Mu keeps all three factors at
        // 1.0, and Diode and Opto change only the slow weight.
        switch (mode)
        {
            case CompressorMode::vcaGlue:
                attackMul = 1.3;
                releaseMul = 1.15;
                modeWeight = 0.55;
                break;
            case CompressorMode::vcaPunch:
                attackMul = 0.9;
                releaseMul = 0.6;
                modeWeight = 0.2;
                break;
            case CompressorMode::fet:
                attackMul = 0.45;
                releaseMul = 0.55;
                modeWeight = 0.2;
                break;
            case CompressorMode::diode: modeWeight = 0.8; break;
            case CompressorMode::opto: modeWeight = 0.0; break;
            case CompressorMode::variMu: break;
        }

        // The Opto cell supplies the profile timing itself; its detector stays fixed.
        auto& env = config.envelope;
        // Opto's detector ignores both the profile times and the mode factors and is pinned to 1
        // ms attack and 30 ms release.
        env.attackMs = isOpto ? 1.0 : attackMul * attack.attackMs;
        env.releaseMs = isOpto ? 30.0 : releaseMul * release.releaseMs;
        env.fastAttackFactor = attack.fastAttackFactor;
        env.slowAttackFactor = attack.slowAttackFactor;
        env.fastReleaseFactor = release.fastReleaseFactor;
        env.slowReleaseFactor = release.slowReleaseFactor;
        env.averagingMs = release.averagingMs;
        // Opto's weight of 0 removes the slow envelope entirely. For VCA Glue, a release
        // slowWeight of 0.5 becomes 0.55 * 0.5 = 0.275.
        env.slowWeight = modeWeight * release.slowWeight;

        auto& autoRelease = config.autoRelease;
        // The auto-release bounds come from the attack profile but are scaled by releaseMul, not
        // attackMul.
        autoRelease.minMs = releaseMul * attack.autoReleaseMinMs;
        autoRelease.maxMs = releaseMul * attack.autoReleaseMaxMs;
        autoRelease.smoothingMs = attack.autoReleaseSmoothingMs;
        if (isPunchOrFet)
        {
            // VCA Punch and FET cap the auto-release maximum at 250 ms. The minimum is then pulled
            // down to that maximum so that min <= max still holds; for example, min 300 and max
            // 400 become 250 and 250.
            autoRelease.maxMs = std::min (autoRelease.maxMs, 250.0);
            autoRelease.minMs = std::min (autoRelease.minMs, autoRelease.maxMs);
            autoRelease.smoothingMs = std::min (autoRelease.smoothingMs, 50.0);
        }
        // Copies the slow weight after the mode factor has been applied, so auto release starts
        // from the same weight the envelope uses.
        autoRelease.baseWeight = env.slowWeight;

        auto& pre = config.prefilter;
        // VCA Punch keeps its detector high-pass at 150 Hz or above, whatever the attack profile
        // asks for.
        pre.highPassHz =
            mode == CompressorMode::vcaPunch ? std::max (150.0, attack.detectorHighPassHz) : attack.detectorHighPassHz;
        // These floors keep the high-pass frequency and the rectifier softness strictly positive,
        // even for a profile entry of zero.
        pre.highPassHz = std::max (pre.highPassHz, 0.001);
        pre.rectifierSoftness = std::max (attack.rectifierSoftness, 1.0e-12);
        // Opto gets 0.8 emphasis, VCA Punch 0.25 and FET 0.6; every other mode gets no emphasis,
        // so its emphasisHz of 1500 has no audible effect.
        pre.emphasisAmount = isOpto ? 0.8 : mode == CompressorMode::vcaPunch ? 0.25 : mode == CompressorMode::fet ? 0.6 : 0.0;
        pre.emphasisHz = mode == CompressorMode::vcaPunch ? 2500.0 : mode == CompressorMode::fet ? 3000.0 : 1500.0;

        // Slopes in dB per 4x sample; Opto is effectively unlimited and does not leak.
        auto& slew = config.slew;
        if (isOpto)
        {
            // 200 dB/ms in both directions is converted to dB per sample: at a 192000 Hz rate that
            // is 200 * 1000 / 192000, about 1.04 dB per sample.
            slew.upPerSample = slew.downPerSample = 200.0 * 1000.0 / rate;
            slew.leakPerSample = 0.0;
        }
        else
        {
            // Profile slopes given per millisecond become per-sample values through * 1000 / rate;
            // the leak, given per second, is divided by rate alone. For example, 10 dB/ms at
            // 192000 Hz gives about 0.052 dB per sample.
            slew.upPerSample = attack.attackSlopeDbPerMs * 1000.0 / rate;
            slew.downPerSample = release.releaseSlopeDbPerMs * 1000.0 / rate;
            slew.leakPerSample = release.leakDbPerSecond / rate;
        }

        if (isOpto)
        {
            // The Opto cell takes the profile times, clamped to 3..40 ms for attack and 40..400 ms
            // for release. Memory is eight times the clamped release, so a 1000 ms release profile
            // gives 400 ms and 3200 ms.
            config.cellTimes.attackMs = std::clamp (attack.attackMs, 3.0, 40.0);
            config.cellTimes.releaseMs = std::clamp (release.releaseMs, 40.0, 400.0);
            config.cellTimes.memoryMs = 8.0 * config.cellTimes.releaseMs;
        }
        else
        {
            // Non-Opto modes hand the cells the same fixed times as the CellTimes defaults.
            config.cellTimes = { 10.0, 120.0, 900.0 };
        }

        return config;
    }
} // namespace dsp
