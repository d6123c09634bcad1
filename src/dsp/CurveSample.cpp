#include "CurveSample.h"

#include <cmath>

namespace dsp::curvesample
{
    namespace
    {
        std::array<LogEntry, kLogTableSize> makeLogTable()
        {
            std::array<LogEntry, kLogTableSize> table {};
            for (int i = 0; i < kLogTableSize; ++i)
            {
                // The interval [1 + i / 128, 1 + (i + 1) / 128) around its centre; the logarithm is that of the
                // rounded inverse, so m * inverse - 1 carries the rest exactly up to the product's rounding.
                const double inverse = 1.0 / (1.0 + (i + 0.5) / kLogTableSize);
                table[(size_t) i] = { inverse, (double) -std::log ((long double) inverse) };
            }
            return table;
        }

        std::array<SoftplusEntry, kSoftplusIntervals> makeSoftplusTable()
        {
            // Per interval (centred on i / 4, i = 0 .. 80), the Chebyshev interpolant of degree 9 of
            // ln (1 + e^-v), rewritten in powers of v - centre. The function's nearest complex singularities lie pi away from the
            // real axis, so over an eighth either side of the centre the interpolant is within about 1e-15 of it.
            constexpr int n = kSoftplusTerms;
            constexpr long double pi = 3.14159265358979323846264338327950288L;
            const long double halfWidth = 0.5L / kSoftplusIntervalsPerUnit;

            // Monomial coefficients of the Chebyshev polynomials T0 .. T9.
            long double t[n][n] {};
            t[0][0] = 1.0L;
            t[1][1] = 1.0L;
            for (int j = 2; j < n; ++j)
                for (int k = 0; k < n; ++k)
                    t[j][k] = (k > 0 ? 2.0L * t[j - 1][k - 1] : 0.0L) - t[j - 2][k];

            std::array<SoftplusEntry, kSoftplusIntervals> table {};
            for (int i = 0; i < kSoftplusIntervals; ++i)
            {
                const long double centre = i / (long double) kSoftplusIntervalsPerUnit;
                long double values[n];
                for (int m = 0; m < n; ++m)
                {
                    const long double x = std::cos (pi * (m + 0.5L) / n);
                    values[m] = std::log1p (std::exp (-(centre + halfWidth * x)));
                }
                long double monomial[n] {};
                for (int j = 0; j < n; ++j)
                {
                    long double c = 0.0L;
                    for (int m = 0; m < n; ++m)
                        c += values[m] * std::cos (pi * j * (m + 0.5L) / n);
                    c *= (j == 0 ? 1.0L : 2.0L) / n;
                    for (int k = 0; k < n; ++k)
                        monomial[k] += c * t[j][k];
                }
                auto& entry = table[(size_t) i];
                long double scale = 1.0L;
                for (int k = 0; k < n; ++k)
                {
                    entry.c[k] = (double) (monomial[k] / scale);
                    scale *= halfWidth;
                }
            }
            return table;
        }
    } // namespace

    // Built when the library loads: the audio thread only reads them.
    const std::array<LogEntry, kLogTableSize> kLogTable = makeLogTable();
    const std::array<SoftplusEntry, kSoftplusIntervals> kSoftplusTable = makeSoftplusTable();
} // namespace dsp::curvesample
