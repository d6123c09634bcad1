/*
 * Holds the fixed tables of six attack and six release positions, the conversions from a time or
 * corner frequency to a one-pole smoothing coefficient, and lookups that clamp the index so any
 * int picks a row of the static tables.
 */
#include "TimeConstantProfile.h"

#include <algorithm>
#include <cmath>

namespace dsp
{
    // The names carry an em dash (U+2014) between numeral and word; this file is UTF-8.
    const AttackProfile kAttackProfiles[kNumAttackProfiles] = {
        { 0.1, 0.15, 2.0, 80.0, 0.00005, 4.0, 40.0, 250.0, 50.0, "I \xE2\x80\x94 Snap" },
        { 0.5, 0.18, 2.5, 60.0, 0.0001, 3.2, 50.0, 350.0, 70.0, "II \xE2\x80\x94 Tight" },
        { 1.0, 0.2, 3.0, 45.0, 0.0002, 2.5, 60.0, 700.0, 100.0, "III \xE2\x80\x94 Glue" },
        { 5.0, 0.22, 3.5, 35.0, 0.0005, 2.0, 80.0, 1200.0, 140.0, "IV \xE2\x80\x94 Warm" },
        { 15.0, 0.25, 4.0, 25.0, 0.001, 1.4, 120.0, 1800.0, 180.0, "V \xE2\x80\x94 Thick" },
        { 40.0, 0.3, 5.0, 18.0, 0.003, 1.0, 200.0, 2500.0, 220.0, "VI \xE2\x80\x94 Mastering" },
    };

    const ReleaseProfile kReleaseProfiles[kNumReleaseProfiles] = {
        { 50.0, 0.4, 3.0, 300.0, 0.45, 1.2, 3.0, 0, "I \xE2\x80\x94 Snappy" },
        { 150.0, 0.4, 3.5, 800.0, 0.55, 0.7, 2.0, 0, "II \xE2\x80\x94 Drums" },
        { 300.0, 0.3, 4.0, 1500.0, 0.65, 0.4, 1.2, 0, "III \xE2\x80\x94 Standard" },
        { 600.0, 0.3, 4.5, 3000.0, 0.75, 0.25, 0.8, 0, "IV \xE2\x80\x94 Vocal" },
        { 1200.0, 0.25, 5.0, 6000.0, 0.8, 0.15, 0.45, 0, "V \xE2\x80\x94 Glue" },
        { 250.0, 0.3, 5.0, 2000.0, 0.65, 0.25, 0.7, 1, "VI \xE2\x80\x94 Auto" },
    };

    double timeCoefficient (double ms, double rate) noexcept
    {
        // The 0.01 ms floor keeps the exponent finite for zero or negative times; for example 1 ms
        // at 48000 Hz gives exp(-1/48), about 0.979.
        return std::exp (-1.0 / (std::max (ms, 0.01) * 0.001 * rate));
    }

    double frequencyCoefficient (double hz, double rate) noexcept
    {
        // 0 Hz gives exactly 1; 1000 Hz at 48000 Hz gives exp(-0.1309), about 0.877.
        return std::exp (-2.0 * 3.14159265358979323846 * hz / rate);
    }

    const AttackProfile& attackProfile (int index) noexcept
    {
        // An index of -3 returns row 0 and 9 returns row 5.
        return kAttackProfiles[std::clamp (index, 0, kNumAttackProfiles - 1)];
    }

    const ReleaseProfile& releaseProfile (int index) noexcept
    {
        return kReleaseProfiles[std::clamp (index, 0, kNumReleaseProfiles - 1)];
    }
} // namespace dsp
