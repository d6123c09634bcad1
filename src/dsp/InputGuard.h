#pragma once

#include <cmath>

namespace dsp
{
    /** +120 dBFS: far above any real signal, yet after +24 dB of input gain and the oversamplers' filter gain
        still many orders of magnitude below the float range, so no filter state can overflow to infinity. */
    inline constexpr float inputLimit = 1.0e6f;

    /** What the engine reads of a host sample: NaN and infinities become silence, anything else is held
        within +-inputLimit, so a broken upstream plug-in cannot latch filter or oversampler state into NaN. */
    inline float cleanInputSample (float x) noexcept
    {
        if (! std::isfinite (x))
            return 0.0f;
        return x > inputLimit ? inputLimit : (x < -inputLimit ? -inputLimit : x);
    }
} // namespace dsp
