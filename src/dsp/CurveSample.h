#pragma once

#include "CodePaths.h"
#include "VectorKernels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace dsp
{
    /** The static curve of one element path for one sample, in a form whose chain of dependent operations
        is short: with feedback detection every sample's level waits for the sample before, so the time
        from the detector's level to the reduction is what the loop costs, not the number of operations.

        The same curve as the staticCurve kernel (and softKneeOvershootDb with the elements' ratio forms):
        - the natural logarithm of the level from a 128-entry table of the mantissa's leading bits and a
          short series on the small rest;
        - ln (1 + e^q) as max (q, 0) + ln (1 + e^-|q|), the second term a polynomial per quarter knee width
          (|q| < 20), fitted when the library loads;
        - the divisions that do not depend on the level (by the knee width and by the ratio) done beside the
          chain. Each part agrees with the library functions to within a few units of 1e-16, absolutely. */
    namespace curvesample
    {
        constexpr int kLogTableBits = 7;
        constexpr int kLogTableSize = 1 << kLogTableBits;

        /** Per mantissa interval: 1 / centre (rounded) and -ln of that rounded value. */
        struct LogEntry
        {
            double inverseCentre, logCentre;
        };
        extern const std::array<LogEntry, kLogTableSize> kLogTable;

        constexpr int kSoftplusIntervals = 81;
        constexpr double kSoftplusIntervalsPerUnit = 4.0;
        constexpr int kSoftplusTerms = 10;

        /** Per interval of |q| (centred on a multiple of a quarter, an eighth either side): the
            coefficients of ln (1 + e^-|q|) in powers of |q| - centre. */
        struct SoftplusEntry
        {
            double c[kSoftplusTerms];
        };
        extern const std::array<SoftplusEntry, kSoftplusIntervals> kSoftplusTable;

        TARNWICK_LOOP_BODY inline std::uint64_t bitsOf (double x) noexcept
        {
            std::uint64_t b;
            std::memcpy (&b, &x, sizeof b);
            return b;
        }

        TARNWICK_LOOP_BODY inline double fromBits (std::uint64_t b) noexcept
        {
            double x;
            std::memcpy (&x, &b, sizeof x);
            return x;
        }

        /** ln x for a positive, normal, finite x. */
        TARNWICK_LOOP_BODY inline double naturalLog (double x) noexcept
        {
            constexpr double ln2 = 0.69314718055994530942;
            const std::uint64_t bits = bitsOf (x);
            const double exponent = (double) ((std::int64_t) (bits >> 52) - 1023);
            const std::uint64_t mantissa = bits & ((std::uint64_t (1) << 52) - 1);
            const auto& entry = kLogTable[(size_t) (mantissa >> (52 - kLogTableBits))];
            const double m = fromBits (mantissa | 0x3ff0000000000000ull); // [1, 2)

            // ln (1 + r) for |r| < 1 / 256: seven terms leave less than 1e-18.
            const double r = m * entry.inverseCentre - 1.0;
            const double r2 = r * r;
            const double r4 = r2 * r2;
            const double low = r + r2 * (-0.5 + r * (1.0 / 3.0));
            const double high = (-0.25 + r * 0.2) + r2 * (-1.0 / 6.0 + r * (1.0 / 7.0));
            return (exponent * ln2 + entry.logCentre) + (low + r4 * high);
        }

        /** ln (1 + e^q) for |q| <= 20. */
        TARNWICK_LOOP_BODY inline double softplus (double q) noexcept
        {
            // The nearest quarter by the rounding of an addition: 1.5 2^52 leaves the integer in the low bits.
            constexpr double roundingShift = 6755399441055744.0;
            const double v = std::min (q < 0.0 ? -q : q, 20.0);
            const double shifted = v * kSoftplusIntervalsPerUnit + roundingShift;
            const auto& e = kSoftplusTable[(size_t) (bitsOf (shifted) & 0x7f)];
            const double u = v - (shifted - roundingShift) * (1.0 / kSoftplusIntervalsPerUnit);
            const double u2 = u * u;
            const double u4 = u2 * u2;
            const double u8 = u4 * u4;
            const double p01 = e.c[0] + u * e.c[1];
            const double p23 = e.c[2] + u * e.c[3];
            const double p45 = e.c[4] + u * e.c[5];
            const double p67 = e.c[6] + u * e.c[7];
            const double p89 = e.c[8] + u * e.c[9];
            const double tail = (p01 + u2 * p23) + u4 * (p45 + u2 * p67);
            return (q > 0.0 ? q : 0.0) + (tail + u8 * p89);
        }

        /** What a path's curve needs besides its level, worked out away from the level's chain. */
        struct PathTerms
        {
            double knee, inverseKnee, threshold, thresholdOverKnee;
            double ratioTerm; // k for the tanh ratio, else (r - 1) / r
        };

        TARNWICK_LOOP_BODY inline PathTerms pathTerms (const StaticCurve& curve, double threshold, double ratio,
                                                       double transient) noexcept
        {
            PathTerms t;
            t.knee = curve.knee + curve.kneePerTransient * transient;
            t.inverseKnee = 1.0 / t.knee;
            t.threshold = threshold;
            t.thresholdOverKnee = threshold * t.inverseKnee;
            if (curve.tanhRatio)
                t.ratioTerm = (curve.atLeastTwo ? std::max (ratio, 2.0) : ratio) - 1.0;
            else
                t.ratioTerm = (ratio - 1.0) / ratio;
            return t;
        }

        /** The reduction in dB of a path at a linear detector level. */
        TARNWICK_LOOP_BODY inline double reduction (const StaticCurve& curve, const PathTerms& t, double level) noexcept
        {
            constexpr double decibelsPerNeper = 8.6858896380650365530; // 20 / ln 10
            const double lnLevel = naturalLog (level > 1.0e-12 ? level : 1.0e-12);

            // q = over / knee, over = 20 log10 (level) - threshold.
            const double q = (decibelsPerNeper * t.inverseKnee) * lnLevel - t.thresholdOverKnee;
            double s = t.knee * softplus (q);
            if (q > 20.0)
                s = decibelsPerNeper * lnLevel - t.threshold;
            if (q < -20.0)
                s = 0.0;

            if (! curve.tanhRatio)
                return s * t.ratioTerm;

            // s kT / (kT + Q), kT = k (f Q + (1 - f) P), tanh u = P / Q (the engine's rational tanh).
            const double u = s * curve.uScale;
            const double k = t.ratioTerm;
            if (u < -4.9 || u > 4.9)
            {
                const double rSat = k * (curve.floorShare + (1.0 - curve.floorShare) * (u > 0.0 ? 1.0 : -1.0)) + 1.0;
                return s * (rSat - 1.0) / rSat;
            }
            // With P = u A and Q = B (polynomials in u^2), kT = k f B + k (1 - f) u A: the numerator s kT and the
            // denominator (1 + k f) B + k (1 - f) u A are each one multiply-add from A and B.
            const double u2 = u * u;
            const double u4 = u2 * u2;
            const double a = (u2 + 378.0) * u4 + (17325.0 * u2 + 135135.0);
            const double b = (28.0 * u2 + 3150.0) * u4 + (62370.0 * u2 + 135135.0);
            const double floorTerm = k * curve.floorShare;
            const double riseTerm = k * (1.0 - curve.floorShare) * u;
            return ((s * riseTerm) * a + (s * floorTerm) * b) / ((1.0 + floorTerm) * b + riseTerm * a);
        }
    } // namespace curvesample
} // namespace dsp
