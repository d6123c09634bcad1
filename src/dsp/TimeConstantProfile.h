#pragma once

#include <cstdint>

namespace dsp
{
    /** One attack position: a cluster of detector, slew and automatic-release values. */
    struct AttackProfile
    {
        double attackMs;               // medium attack time (the value the page shows)
        double fastAttackFactor;       // fast attack = attackMs * factor
        double slowAttackFactor;       // slow attack = attackMs * factor
        double detectorHighPassHz;     // corner of the detector's one-pole high-pass
        double rectifierSoftness;      // epsilon of the soft rectifier
        double attackSlopeDbPerMs;     // largest gain-reduction increase per ms
        double autoReleaseMinMs;       // shortest automatic release
        double autoReleaseMaxMs;       // longest automatic release
        double autoReleaseSmoothingMs; // smoothing of the automatic release's control
        const char* name;              // UTF-8 display name
    };

    /** One release position; the last one is automatic. */
    struct ReleaseProfile
    {
        double releaseMs;           // medium release time (the value the page shows)
        double fastReleaseFactor;   // fast release = releaseMs * factor
        double slowReleaseFactor;   // slow release = releaseMs * factor
        double averagingMs;         // level average that steers the envelope blend
        double slowWeight;          // slow-envelope weight at high level, before the mode factor
        double releaseSlopeDbPerMs; // largest gain-reduction decrease per ms
        double leakDbPerSecond;     // constant drift of gain reduction back to 0
        std::uint64_t isAuto;       // nonzero for the automatic position
        const char* name;           // UTF-8 display name
    };

    constexpr int kNumAttackProfiles = 6;
    constexpr int kNumReleaseProfiles = 6;

    extern const AttackProfile kAttackProfiles[kNumAttackProfiles];
    extern const ReleaseProfile kReleaseProfiles[kNumReleaseProfiles];

    /** One-pole coefficient for a time in ms: exp(-1 / (max(ms, 0.01) * 0.001 * rate)). */
    double timeCoefficient (double ms, double rate) noexcept;

    /** One-pole coefficient for a corner frequency: exp(-2 pi hz / rate). */
    double frequencyCoefficient (double hz, double rate) noexcept;

    /** Row lookups with the index clamped to 0..5. */
    const AttackProfile& attackProfile (int index) noexcept;
    const ReleaseProfile& releaseProfile (int index) noexcept;
} // namespace dsp
