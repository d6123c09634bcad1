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

    /** The 4x chain's double-precision output: every 233rd sample of each channel (the second null in
        mono) and each channel's energy. */
    struct ChainReference
    {
        int count;
        const double* samples[2];
        double energy[2];
    };

    constexpr int kNumChainReferences = 27;
    extern const ChainReference kChainReferences[kNumChainReferences];
} // namespace benchreference
