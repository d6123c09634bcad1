/*
 * Runs the clipper's recursion on each sample and pushes the result through a ring-buffer delay;
 * DryAlignDelay gives the dry path the same ring delay. Both setters clamp the length to 1..16 and
 * clear all state, so both paths must be set to equal lengths to stay aligned.
 */
#include "SafetyClipper.h"

#include <algorithm>

namespace dsp
{
    void SafetyClipper::setLookahead (int samples) noexcept
    {
        length = std::clamp (samples, 1, maxLookahead);
        clear();
    }

    void SafetyClipper::clear() noexcept
    {
        s = 0.0;
        up = down = false;
        delay.fill (0.0f);
        index = 0;
    }

    float SafetyClipper::process (float input) noexcept
    {
        // The input is held to +-4 before the recursion, which bounds s and y.
        const double x = std::clamp ((double) input, -4.0, 4.0);

        if (up)
            s = x < s ? a * x + b : c * s + d;

        double y;
        if (x > threshold)
        {
            y = a * s + b;
            up = true;
        }
        else
        {
            y = x;
            up = false;
        }

        if (down)
            s = s < y ? a * y - b : c * s - d;

        if (y < -threshold)
        {
            y = a * s - b;
            down = true;
        }
        else
        {
            down = false;
        }

        s = y;

        // Reading before writing gives exactly length samples of delay, so a length of 1 delays by
        // one sample.
        const float out = delay[(size_t) index];
        delay[(size_t) index] = (float) y;
        index = index + 1 >= length ? 0 : index + 1;
        return out;
    }

    void DryAlignDelay::setLength (int samples) noexcept
    {
        length = std::clamp (samples, 1, SafetyClipper::maxLookahead);
        clear();
    }

    void DryAlignDelay::clear() noexcept
    {
        ring.fill (0.0f);
        index = 0;
    }
} // namespace dsp
