#pragma once

// Renders of the two equivalence configurations by the engine before its per-sample code was
// optimised: every 48th sample (from sample 24 on) of each channel, and each channel's energy.
namespace benchreference
{
    constexpr int kSamplesPerChannel0 = 1000; // 1 s at 48 kHz
    constexpr int kSamplesPerChannel1 = 919;  // 1 s at 44.1 kHz
    extern const double kEnergy0[2];
    extern const double kEnergy1[2];
    extern const float kSamples0[2][kSamplesPerChannel0];
    extern const float kSamples1[2][kSamplesPerChannel1];
} // namespace benchreference
