#pragma once

namespace dsp
{
    /** Padé approximant of tanh, saturating to +-1 beyond +-4.9. Every tanh in the engine is this one. */
    inline double fastTanh (double x) noexcept
    {
        if (x < -4.9)
            return -1.0;
        if (x > 4.9)
            return 1.0;
        const double x2 = x * x;
        const double x4 = x2 * x2;
        const double x6 = x4 * x2;
        return x * (x6 + 378.0 * x4 + 17325.0 * x2 + 135135.0)
               / (28.0 * x6 + 3150.0 * x4 + 62370.0 * x2 + 135135.0);
    }

    /** One-pole coefficient exp(-1 / (seconds * rate)); 0 for a zero time constant. */
    double onePoleCoefficient (double seconds, double rate) noexcept;
} // namespace dsp
