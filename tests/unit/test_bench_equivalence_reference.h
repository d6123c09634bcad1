#pragma once

// Renders of the equivalence configurations by the engine before its per-sample code was
// optimised: every 48th sample (from sample 24 on) of each channel, and each channel's energy.
namespace benchreference
{
    struct Reference
    {
        int count;
        const float* samples[2];
        double energy[2];
    };

    constexpr int kNumReferences = 6;
    extern const Reference kReferences[kNumReferences];
} // namespace benchreference
