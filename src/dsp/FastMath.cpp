/*
 * Computes a one-pole smoothing coefficient, giving 0 when the time or rate is not positive.
 */
#include "FastMath.h"

#include <cmath>

namespace dsp
{
    double onePoleCoefficient (double seconds, double rate) noexcept
    {
        if (! (seconds > 0.0) || ! (rate > 0.0))
            return 0.0;
        return std::exp (-1.0 / (seconds * rate));
    }
} // namespace dsp
