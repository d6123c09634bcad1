#pragma once

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsp
{
    /** Padé approximant of tanh, saturating to +-1 beyond +-4.9. Every tanh in the engine is this one. */
    inline double fastTanh (double x) noexcept
    {
        if (x < -4.9)
            return -1.0;
        if (x > 4.9)
            return 1.0;
        // The polynomials grouped in pairs of terms, so x^6 is never waited for.
        const double x2 = x * x;
        const double x4 = x2 * x2;
        return x * ((x2 + 378.0) * x4 + (17325.0 * x2 + 135135.0)) / ((28.0 * x2 + 3150.0) * x4 + (62370.0 * x2 + 135135.0));
    }

    /** Two doubles processed side by side (one SSE2 register where available, else a plain pair).
        Every operation is the lane-wise IEEE operation, so a computation written with Double2 gives,
        in each lane, exactly what the same computation gives on a double. */
    struct Double2
    {
#if defined(__SSE2__)
        __m128d v;

        Double2() noexcept : v (_mm_setzero_pd()) {}
        explicit Double2 (__m128d value) noexcept : v (value) {}
        Double2 (double a, double b) noexcept : v (_mm_set_pd (b, a)) {}
        static Double2 broadcast (double x) noexcept
        {
            return Double2 (_mm_set1_pd (x));
        }

        double first() const noexcept
        {
            return _mm_cvtsd_f64 (v);
        }
        double second() const noexcept
        {
            return _mm_cvtsd_f64 (_mm_unpackhi_pd (v, v));
        }

        friend Double2 operator+ (Double2 a, Double2 b) noexcept
        {
            return Double2 (_mm_add_pd (a.v, b.v));
        }
        friend Double2 operator- (Double2 a, Double2 b) noexcept
        {
            return Double2 (_mm_sub_pd (a.v, b.v));
        }
        friend Double2 operator* (Double2 a, Double2 b) noexcept
        {
            return Double2 (_mm_mul_pd (a.v, b.v));
        }
        friend Double2 operator/ (Double2 a, Double2 b) noexcept
        {
            return Double2 (_mm_div_pd (a.v, b.v));
        }

        /** |x| (clears the sign bit, as std::abs does). */
        friend Double2 abs (Double2 x) noexcept
        {
            return Double2 (_mm_andnot_pd (_mm_set1_pd (-0.0), x.v));
        }

        /** std::clamp (x, low, high) for low < high: NaN stays NaN (maxpd / minpd return their
            second operand when either is NaN). */
        friend Double2 clamp (Double2 x, double low, double high) noexcept
        {
            return Double2 (_mm_min_pd (_mm_set1_pd (high), _mm_max_pd (_mm_set1_pd (low), x.v)));
        }

        /** Lane-wise x > threshold ? ifAbove : (x < -threshold ? ifBelow : otherwise). */
        friend Double2 selectOutside (Double2 x, double threshold, double ifAbove, double ifBelow, Double2 otherwise) noexcept
        {
            const __m128d above = _mm_cmpgt_pd (x.v, _mm_set1_pd (threshold));
            const __m128d below = _mm_cmplt_pd (x.v, _mm_set1_pd (-threshold));
            __m128d y = _mm_or_pd (_mm_andnot_pd (above, otherwise.v), _mm_and_pd (above, _mm_set1_pd (ifAbove)));
            y = _mm_or_pd (_mm_andnot_pd (below, y), _mm_and_pd (below, _mm_set1_pd (ifBelow)));
            return Double2 (y);
        }

        friend Double2 sqrt (Double2 x) noexcept
        {
            return Double2 (_mm_sqrt_pd (x.v));
        }

        /** The two lanes exchanged. */
        Double2 swapped() const noexcept
        {
            return Double2 (_mm_shuffle_pd (v, v, 1));
        }

        /** Writes the lanes to destination[0] and destination[1]. */
        void store (double* destination) const noexcept
        {
            _mm_storeu_pd (destination, v);
        }

        /** The first lane in both. */
        Double2 firstTwice() const noexcept
        {
            return Double2 (_mm_unpacklo_pd (v, v));
        }

        /** std::max (x, y) lane-wise (x where the two are unordered). */
        friend Double2 max (Double2 x, Double2 y) noexcept
        {
            return Double2 (_mm_max_pd (y.v, x.v));
        }

        /** std::min (x, y) lane-wise (x where the two are unordered). */
        friend Double2 min (Double2 x, Double2 y) noexcept
        {
            return Double2 (_mm_min_pd (y.v, x.v));
        }

        /** Lane-wise x > y ? ifGreater : otherwise. */
        friend Double2 selectGreater (Double2 x, Double2 y, Double2 ifGreater, Double2 otherwise) noexcept
        {
            const __m128d mask = _mm_cmpgt_pd (x.v, y.v);
            return Double2 (_mm_or_pd (_mm_and_pd (mask, ifGreater.v), _mm_andnot_pd (mask, otherwise.v)));
        }
#else
        double a = 0.0, b = 0.0;

        Double2() noexcept = default;
        Double2 (double first, double second) noexcept : a (first), b (second) {}
        static Double2 broadcast (double x) noexcept
        {
            return { x, x };
        }

        double first() const noexcept
        {
            return a;
        }
        double second() const noexcept
        {
            return b;
        }

        friend Double2 operator+ (Double2 x, Double2 y) noexcept
        {
            return { x.a + y.a, x.b + y.b };
        }
        friend Double2 operator- (Double2 x, Double2 y) noexcept
        {
            return { x.a - y.a, x.b - y.b };
        }
        friend Double2 operator* (Double2 x, Double2 y) noexcept
        {
            return { x.a * y.a, x.b * y.b };
        }
        friend Double2 operator/ (Double2 x, Double2 y) noexcept
        {
            return { x.a / y.a, x.b / y.b };
        }
        friend Double2 abs (Double2 x) noexcept
        {
            return { std::abs (x.a), std::abs (x.b) };
        }

        friend Double2 clamp (Double2 x, double low, double high) noexcept
        {
            const auto one = [=] (double v) { return v < low ? low : (high < v ? high : v); };
            return { one (x.a), one (x.b) };
        }

        friend Double2 selectOutside (Double2 x, double threshold, double ifAbove, double ifBelow, Double2 otherwise) noexcept
        {
            const auto one = [=] (double v, double o) { return v < -threshold ? ifBelow : (v > threshold ? ifAbove : o); };
            return { one (x.a, otherwise.a), one (x.b, otherwise.b) };
        }

        friend Double2 sqrt (Double2 x) noexcept
        {
            return { std::sqrt (x.a), std::sqrt (x.b) };
        }
        Double2 swapped() const noexcept
        {
            return { b, a };
        }
        void store (double* destination) const noexcept
        {
            destination[0] = a;
            destination[1] = b;
        }
        Double2 firstTwice() const noexcept
        {
            return { a, a };
        }
        friend Double2 max (Double2 x, Double2 y) noexcept
        {
            return { std::max (x.a, y.a), std::max (x.b, y.b) };
        }
        friend Double2 min (Double2 x, Double2 y) noexcept
        {
            return { std::min (x.a, y.a), std::min (x.b, y.b) };
        }
        friend Double2 selectGreater (Double2 x, Double2 y, Double2 ifGreater, Double2 otherwise) noexcept
        {
            return { x.a > y.a ? ifGreater.a : otherwise.a, x.b > y.b ? ifGreater.b : otherwise.b };
        }
#endif
    };

    /** fastTanh of both lanes as a fraction num / den, for combining several fractions before one
        division: the rational's two polynomials on the argument limited to +-4.9 (inside that range the
        limited argument is the argument itself), +-1 / 1 selected outside it. */
    inline void tanhFraction (Double2 x, Double2& num, Double2& den) noexcept
    {
        const Double2 xc = clamp (x, -4.9, 4.9);
        const Double2 x2 = xc * xc;
        const Double2 x4 = x2 * x2;
        const auto k = [] (double c) { return Double2::broadcast (c); };
        num = selectOutside (x, 4.9, 1.0, -1.0, xc * ((x2 + k (378.0)) * x4 + (k (17325.0) * x2 + k (135135.0))));
        den = selectOutside (x, 4.9, 1.0, 1.0, (k (28.0) * x2 + k (3150.0)) * x4 + (k (62370.0) * x2 + k (135135.0)));
    }

    /** fastTanh of both lanes: exactly fastTanh in each lane, NaN included. */
    inline Double2 fastTanh (Double2 x) noexcept
    {
        Double2 num, den;
        tanhFraction (x, num, den);
        return num / den;
    }

    /** The same stage of two channels, a double member of both read into the two lanes of a Double2
        (the first channel's in the first lane) and written back from them. */
    template <typename Stage>
    struct LanePair
    {
        Stage& first;
        Stage& second;

        Double2 load (double Stage::*member) const noexcept { return Double2 (first.*member, second.*member); }

        void store (double Stage::*member, Double2 value) const noexcept
        {
            first.*member = value.first();
            second.*member = value.second();
        }
    };

    /** Writes the first lane to rows[0][i] and the second to rows[1][i] (a sample of two channels). */
    template <typename Rows>
    inline void storeLanes (Rows&& rows, int i, Double2 value) noexcept
    {
        rows[0][i] = value.first();
        rows[1][i] = value.second();
    }

    /** One-pole coefficient exp(-1 / (seconds * rate)); 0 for a zero time constant. */
    double onePoleCoefficient (double seconds, double rate) noexcept;
} // namespace dsp
