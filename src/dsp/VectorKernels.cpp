// The engine's stateless per-sample maths over blocks, compiled once per instruction set.
//
// Highway's foreach_target re-includes this file for each target; every target's code sits in its
// own namespace (dsp::N_AVX2, dsp::N_AVX3; dsp::N_SCALAR is built too but unused, see baseline below) and carries the target's
// instruction-set attributes, so nothing built for AVX2 or AVX-512 can be shared with the baseline at link time. Inside those
// namespaces only Highway operations are used: no inline code from other headers is instantiated with the wider instruction sets.
// The processor is asked which path it supports once, at preparation (vectorKernelsFor).
//
// Exp, Log and Log1p are Highway's vector implementations (a few ulp); the rational tanh, the
// divisions and the square roots are the IEEE operations of the scalar forms, with multiply-adds
// possibly fused on the FMA paths.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dsp/VectorKernels.cpp"
// The baseline (scalar, SSE2), AVX2 + FMA and AVX-512; the SSSE3 / SSE4 and the newer AVX-512 variants
// would add build time for no gain on doubles.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include <hwy/contrib/math/math-inl.h>

#include "dsp/VectorKernels.h"

HWY_BEFORE_NAMESPACE();
namespace dsp
{
    namespace HWY_NAMESPACE
    {
        namespace hn = hwy::HWY_NAMESPACE;
        using D = hn::ScalableTag<double>;
        using V = hn::Vec<D>;

        /** The Padé rational's polynomials grouped as in the scalar fastTanh: x ((x^2 + 378) x^4 + (17325 x^2 +
            135135)) and (28 x^2 + 3150) x^4 + (62370 x^2 + 135135). */
        HWY_INLINE V TanhNumerator (D d, V x, V x2, V x4)
        {
            return hn::Mul (x,
                            hn::Add (hn::Mul (hn::Add (x2, hn::Set (d, 378.0)), x4),
                                     hn::Add (hn::Mul (hn::Set (d, 17325.0), x2), hn::Set (d, 135135.0))));
        }

        HWY_INLINE V TanhDenominator (D d, V x2, V x4)
        {
            return hn::Add (hn::Mul (hn::Add (hn::Mul (hn::Set (d, 28.0), x2), hn::Set (d, 3150.0)), x4),
                            hn::Add (hn::Mul (hn::Set (d, 62370.0), x2), hn::Set (d, 135135.0)));
        }

        /** fastTanh lane-wise: the Padé rational on the argument limited to +-4.9, +-1 outside. */
        HWY_INLINE V Tanh (D d, V x)
        {
            const V limit = hn::Set (d, 4.9);
            const V negLimit = hn::Set (d, -4.9);
            const V xc = hn::Min (limit, hn::Max (negLimit, x));
            const V x2 = hn::Mul (xc, xc);
            const V x4 = hn::Mul (x2, x2);
            const V num = TanhNumerator (d, xc, x2, x4);
            const V den = TanhDenominator (d, x2, x4);
            V r = hn::Div (num, den);
            r = hn::IfThenElse (hn::Gt (x, limit), hn::Set (d, 1.0), r);
            r = hn::IfThenElse (hn::Lt (x, negLimit), hn::Set (d, -1.0), r);
            return r;
        }

        /** fastTanh lane-wise as a fraction num / den (one division saved where fractions are combined):
            the Padé rational's two polynomials on the argument limited to +-4.9, +-1 / 1 outside. */
        HWY_INLINE void TanhFraction (D d, V x, V& num, V& den)
        {
            const V limit = hn::Set (d, 4.9);
            const V negLimit = hn::Set (d, -4.9);
            const V one = hn::Set (d, 1.0);
            const V xc = hn::Min (limit, hn::Max (negLimit, x));
            const V x2 = hn::Mul (xc, xc);
            const V x4 = hn::Mul (x2, x2);
            num = TanhNumerator (d, xc, x2, x4);
            den = TanhDenominator (d, x2, x4);
            const auto above = hn::Gt (x, limit);
            const auto below = hn::Lt (x, negLimit);
            num = hn::IfThenElse (above, one, num);
            num = hn::IfThenElse (below, hn::Set (d, -1.0), num);
            den = hn::IfThenElse (hn::Or (above, below), one, den);
        }

        static void StaticCurveBlock (const StaticCurve& curve, const double* level, const double* threshold, const double* ratio,
                                      const double* transient, double* out, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            constexpr double decibelsPerNeper = 8.6858896380650365530; // 20 / ln 10
            const V dbPerNeper = hn::Set (d, decibelsPerNeper);
            const V floorLevel = hn::Set (d, 1.0e-12);
            const V kneeBase = hn::Set (d, curve.knee);
            const V kneeSlope = hn::Set (d, curve.kneePerTransient);
            const V twenty = hn::Set (d, 20.0);
            const V minusTwenty = hn::Set (d, -20.0);
            const V zero = hn::Zero (d);
            const V one = hn::Set (d, 1.0);
            const V two = hn::Set (d, 2.0);
            const V uScale = hn::Set (d, curve.uScale);
            const V floorShare = hn::Set (d, curve.floorShare);
            const V riseShare = hn::Set (d, 1.0 - curve.floorShare);
            const V tanhLimit = hn::Set (d, 4.9);
            const V negTanhLimit = hn::Set (d, -4.9);

            for (int i = 0; i < n; i += lanes)
            {
                const V lv = hn::LoadU (d, level + i);
                const V thr = hn::LoadU (d, threshold + i);
                const V r = hn::LoadU (d, ratio + i);
                const V knee = hn::Add (kneeBase, hn::Mul (kneeSlope, hn::LoadU (d, transient + i)));

                // Soft knee: w ln (1 + e^(over / w)); exactly over or 0 beyond +-20 knee widths.
                const V over = hn::Sub (hn::Mul (dbPerNeper, hn::Log (d, hn::Max (lv, floorLevel))), thr);
                const V q = hn::Div (over, knee);
                const V qc = hn::Min (twenty, hn::Max (minusTwenty, q));
                // ln (1 + e^q) as the logarithm of the sum: within an ulp of 1 of log1p, absolutely, for the
                // one division log1p adds.
                V s = hn::Mul (knee, hn::Log (d, hn::Add (one, hn::Exp (d, qc))));
                s = hn::IfThenElse (hn::Gt (q, twenty), over, s);
                s = hn::IfThenElse (hn::Lt (q, minusTwenty), zero, s);

                V gr;
                if (curve.tanhRatio)
                {
                    const V k = hn::Sub (curve.atLeastTwo ? hn::Max (r, two) : r, one);
                    const V u = hn::Mul (s, uScale);

                    // Saturated: s (r' - 1) / r' with r' = k (f +- (1 - f)) + 1.
                    const V sign = hn::IfThenElse (hn::Gt (u, zero), one, hn::Set (d, -1.0));
                    const V rSat = hn::Add (hn::Mul (k, hn::Add (floorShare, hn::Mul (riseShare, sign))), one);

                    // Inside: s kT / (kT + Q), kT = k (f Q + (1 - f) P), tanh u = P / Q.
                    V p, qq;
                    TanhFraction (d, u, p, qq);
                    const V kt = hn::Mul (k, hn::Add (hn::Mul (floorShare, qq), hn::Mul (riseShare, p)));

                    // Each lane's fraction is picked before the one division.
                    const auto saturated = hn::Or (hn::Lt (u, negTanhLimit), hn::Gt (u, tanhLimit));
                    const V numerator = hn::IfThenElse (saturated, hn::Mul (s, hn::Sub (rSat, one)), hn::Mul (s, kt));
                    const V denominator = hn::IfThenElse (saturated, rSat, hn::Add (kt, qq));
                    gr = hn::Div (numerator, denominator);
                }
                else
                {
                    gr = hn::Div (hn::Mul (s, hn::Sub (r, one)), r);
                }
                hn::StoreU (gr, d, out + i);
            }
        }

        // Per band: gain, envelope gain, bias, envelope bias, mix (the band saturator's constants).
        constexpr double kBandConstants[4][5] = {
            { 0.9, 1.6, 0.08, 0.1, 1.0 },
            { 0.6, 0.7, 0.04, 0.04, 0.75 },
            { 0.45, -0.3, 0.02, 0.0, 0.45 },
            { 0.35, -0.45, 0.0, 0.0, 0.35 },
        };

        static void BandShapeBlock (const BandShape& shape, const double* bands, const double* envelopes, double* out, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            const V amountRoot = hn::Set (d, shape.amountRoot);
            const V gainScale = hn::Set (d, 1.5 * shape.amountRoot + 0.5);
            const V four = hn::Set (d, 4.0);
            const V one = hn::Set (d, 1.0);
            const V minGain = hn::Set (d, 0.05);
            const V maxGain = hn::Set (d, 4.0);

            for (int i = 0; i < n; i += lanes)
            {
                V sum = hn::Zero (d);
                for (int b = 0; b < 4; ++b)
                {
                    const double* c = kBandConstants[b];
                    const V band = hn::LoadU (d, bands + b * kVectorBlock + i);
                    const V env = hn::LoadU (d, envelopes + b * kVectorBlock + i);
                    const V e = Tanh (d, hn::Mul (four, env));
                    const V gain = hn::Mul (
                        hn::Min (maxGain, hn::Max (minGain, hn::Add (hn::Set (d, c[0]), hn::Mul (hn::Set (d, c[1]), e)))),
                        gainScale);
                    const V bias = hn::Mul (hn::Add (hn::Set (d, c[2]), hn::Mul (hn::Set (d, c[3]), e)), amountRoot);
                    // (tanh a - tanh b) / gain = (Pa Qb - Pb Qa) / (Qa Qb gain): one division for three.
                    V pa, qa, pb, qb;
                    TanhFraction (d, hn::Mul (hn::Add (band, bias), gain), pa, qa);
                    TanhFraction (d, hn::Mul (bias, gain), pb, qb);
                    const V sat = hn::Div (hn::Sub (hn::Mul (pa, qb), hn::Mul (pb, qa)), hn::Mul (hn::Mul (qa, qb), gain));
                    const V mix = hn::Mul (hn::Set (d, c[4]), amountRoot);
                    sum = hn::Add (sum, hn::Add (hn::Mul (band, hn::Sub (one, mix)), hn::Mul (sat, mix)));
                }
                hn::StoreU (sum, d, out + i);
            }
        }

        static void TransformerShapeBlock (const TransformerShape& t, const double* lo, const double* hi, const double* flux,
                                           const double* highLow, double* sat, double* shapedHigh, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            const V character = hn::Set (d, t.character);
            const V seventenths = hn::Set (d, 0.7);
            const V bias = hn::Set (d, t.bias);
            const V biasMod = hn::Set (d, t.biasMod * 0.6);
            const V lowNorm = hn::Set (d, t.lowNorm);
            const V lowGain = hn::Set (d, t.lowGain);
            const V lowDrive = hn::Set (d, t.lowDrive);
            const V emphasis = hn::Set (d, t.emphasis);
            const V highGain = hn::Set (d, t.highGain);
            const V highGain2 = hn::Set (d, t.highGain * t.highGain);
            const V highDrive = hn::Set (d, t.highDrive);
            const V highNorm = hn::Set (d, t.highNorm);
            const V one = hn::Set (d, 1.0);

            for (int i = 0; i < n; i += lanes)
            {
                const V l = hn::LoadU (d, lo + i);
                const V b =
                    hn::Add (hn::Add (hn::Mul (hn::Mul (hn::LoadU (d, flux + i), character), seventenths), bias), biasMod);
                // tanh a - tanh b = (Pa Qb - Pb Qa) / (Qa Qb): one division for two.
                V pa, qa, pb, qb;
                TanhFraction (d, hn::Mul (hn::Add (hn::Mul (lowGain, l), b), lowDrive), pa, qa);
                TanhFraction (d, hn::Mul (b, lowDrive), pb, qb);
                const V s = hn::Mul (lowNorm, hn::Div (hn::Sub (hn::Mul (pa, qb), hn::Mul (pb, qa)), hn::Mul (qa, qb)));
                hn::StoreU (s, d, sat + i);

                // tanh (u / r), u = highDrive highGain e, r = sqrt (1 + (highGain e)^2), with the rational's
                // numerator and denominator multiplied through by r^7: one division for two. Beyond
                // |u / r| = 4.9 (|u| > 4.9 r, r > 0) the tanh is +-1.
                const V h = hn::LoadU (d, hi + i);
                const V e = hn::Add (h, hn::Mul (emphasis, hn::Sub (h, hn::LoadU (d, highLow + i))));
                const V u = hn::Mul (highDrive, hn::Mul (e, highGain));
                const V r2 = hn::Add (one, hn::Mul (hn::Mul (highGain2, e), e));
                const V r = hn::Sqrt (r2);
                const V u2 = hn::Mul (u, u);
                const V u4 = hn::Mul (u2, u2);
                const V r4 = hn::Mul (r2, r2);
                const V r6 = hn::Mul (r4, r2);
                const V numerator =
                    hn::Mul (u,
                             hn::Add (hn::Add (hn::Add (hn::Mul (u4, u2), hn::Mul (hn::Set (d, 378.0), hn::Mul (u4, r2))),
                                               hn::Mul (hn::Set (d, 17325.0), hn::Mul (u2, r4))),
                                      hn::Mul (hn::Set (d, 135135.0), r6)));
                const V denominator = hn::Mul (r,
                                               hn::Add (hn::Add (hn::Add (hn::Mul (hn::Set (d, 28.0), hn::Mul (u4, u2)),
                                                                          hn::Mul (hn::Set (d, 3150.0), hn::Mul (u4, r2))),
                                                                 hn::Mul (hn::Set (d, 62370.0), hn::Mul (u2, r4))),
                                                        hn::Mul (hn::Set (d, 135135.0), r6)));
                const V limit = hn::Mul (hn::Set (d, 4.9), r);
                V tanhT = hn::Div (numerator, denominator);
                tanhT = hn::IfThenElse (hn::Gt (u, limit), one, tanhT);
                tanhT = hn::IfThenElse (hn::Lt (u, hn::Neg (limit)), hn::Set (d, -1.0), tanhT);
                hn::StoreU (hn::Mul (highNorm, tanhT), d, shapedHigh + i);
            }
        }

        static void TransformerMixBlock (const TransformerMix& m, const double* lo, const double* hi, const double* dcBlocked,
                                         const double* deEmphasised, double* out, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            const V lowDry = hn::Set (d, m.lowDry);
            const V lowMix = hn::Set (d, m.lowMix);
            const V clipDrive = hn::Set (d, m.clipDrive);
            const V clipDrive2 = hn::Set (d, m.clipDrive * m.clipDrive);
            const V highDry = hn::Set (d, m.highDry);
            const V highMix = hn::Set (d, m.highMix);
            const V one = hn::Set (d, 1.0);

            for (int i = 0; i < n; i += lanes)
            {
                const V dc = hn::LoadU (d, dcBlocked + i);
                const V clip =
                    hn::Div (hn::Mul (dc, clipDrive), hn::Sqrt (hn::Add (one, hn::Mul (hn::Mul (clipDrive2, dc), dc))));
                const V lowOut = hn::Add (hn::Mul (hn::LoadU (d, lo + i), lowDry), hn::Mul (lowMix, clip));
                const V y = hn::Add (hn::Add (lowOut, hn::Mul (hn::LoadU (d, hi + i), highDry)),
                                     hn::Mul (hn::LoadU (d, deEmphasised + i), highMix));
                hn::StoreU (y, d, out + i);
            }
        }

        static void ScaledTanhBlock (const double* in, double scale, double* out, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            const V k = hn::Set (d, scale);
            for (int i = 0; i < n; i += lanes)
                hn::StoreU (Tanh (d, hn::Mul (k, hn::LoadU (d, in + i))), d, out + i);
        }

        static void EnvelopeBlendBlock (const double* fast, const double* medium, const double* slow, const double* average,
                                        const double* slowWeight, double* out, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            const V four = hn::Set (d, 4.0);
            const V fifth = hn::Set (d, 0.2);
            const V one = hn::Set (d, 1.0);
            for (int i = 0; i < n; i += lanes)
            {
                const V b = Tanh (d, hn::Mul (four, hn::LoadU (d, average + i)));
                const V wSlow = hn::Add (hn::Mul (hn::Sub (hn::LoadU (d, slowWeight + i), fifth), b), fifth);
                const V wFast = hn::Mul (hn::Sub (one, b), fifth);
                const V wMedium = hn::Sub (hn::Sub (one, wFast), wSlow);
                const V y =
                    hn::Add (hn::Add (hn::Mul (wFast, hn::LoadU (d, fast + i)), hn::Mul (wMedium, hn::LoadU (d, medium + i))),
                             hn::Mul (wSlow, hn::LoadU (d, slow + i)));
                hn::StoreU (y, d, out + i);
            }
        }

        static void HarmonicShapeBlock (const HarmonicShape& h, const double* lo, const double* hi, double* out, int n)
        {
            const D d;
            const int lanes = (int) hn::Lanes (d);
            const V one = hn::Set (d, 1.0);
            const V pentodeBias = hn::Set (d, h.pentodeBias);
            const V pentodeK = hn::Set (d, h.pentodeK);
            const V pentodeRest = hn::Set (d, h.pentodeRest);
            const V pentodeInvK = hn::Set (d, h.pentodeInvK);
            const V pentodeMix = hn::Set (d, h.pentodeMix);
            const V triodeK = hn::Set (d, h.triodeK);
            const V triodeInvK = hn::Set (d, h.triodeInvK);
            const V triodeMix = hn::Set (d, h.triodeMix);
            for (int i = 0; i < n; i += lanes)
            {
                V l = hn::LoadU (d, lo + i);
                if (h.pentodeOn)
                {
                    const V sat =
                        hn::Mul (hn::Sub (Tanh (d, hn::Mul (hn::Add (l, pentodeBias), pentodeK)), pentodeRest), pentodeInvK);
                    l = hn::Add (hn::Mul (l, hn::Sub (one, pentodeMix)), hn::Mul (sat, pentodeMix));
                }
                if (h.triodeOn)
                {
                    const V sat = hn::Mul (Tanh (d, hn::Mul (l, triodeK)), triodeInvK);
                    l = hn::Add (hn::Mul (l, hn::Sub (one, triodeMix)), hn::Mul (sat, triodeMix));
                }
                hn::StoreU (hn::Add (hn::LoadU (d, hi + i), l), d, out + i);
            }
        }

        [[maybe_unused]] static VectorKernels MakeKernels (VectorPath path)
        {
            return { path,
                     &StaticCurveBlock,
                     &BandShapeBlock,
                     &TransformerShapeBlock,
                     &TransformerMixBlock,
                     &ScaledTanhBlock,
                     &EnvelopeBlendBlock,
                     &HarmonicShapeBlock };
        }
    } // namespace HWY_NAMESPACE
} // namespace dsp
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "dsp/CurveSample.h"
#include "dsp/FastMath.h"
#include "dsp/GainElements.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace dsp
{
    // The baseline path: the same kernels in plain C++ with glibc's exp, log and log1p and the scalar
    // fastTanh, built for the x86-64 baseline (SSE2). Highway 1.0.3 has no SSE2 target; its portable
    // one-lane fallback computes the logarithms and exponentials several times slower than glibc, so
    // the baseline keeps the engine's scalar forms (their independent iterations still overlap).
    namespace
    {
        namespace baseline
        {
            void staticCurve (const StaticCurve& curve, const double* level, const double* threshold, const double* ratio,
                              const double* transient, double* out, int n)
            {
                // The per-sample form of the feedback loop: its table logarithm and fitted softplus cost a
                // fraction of the library's log, exp and log1p, and its iterations overlap.
                for (int i = 0; i < n; ++i)
                    out[i] = curvesample::reduction (curve, curvesample::pathTerms (curve, threshold[i], ratio[i], transient[i]),
                                                     level[i]);
            }

            // Per band: gain, envelope gain, bias, envelope bias, mix.
            constexpr double kBands[4][5] = {
                { 0.9, 1.6, 0.08, 0.1, 1.0 },
                { 0.6, 0.7, 0.04, 0.04, 0.75 },
                { 0.45, -0.3, 0.02, 0.0, 0.45 },
                { 0.35, -0.45, 0.0, 0.0, 0.35 },
            };

            void bandShape (const BandShape& shape, const double* bands, const double* envelopes, double* out, int n)
            {
                // Bands 0 and 1, and 2 and 3, side by side in the two SSE2 lanes of a Double2.
                const Double2 amountRoot = Double2::broadcast (shape.amountRoot);
                const Double2 gainScale = Double2::broadcast (1.5 * shape.amountRoot + 0.5);
                const auto k = [] (double c) { return Double2::broadcast (c); };
                for (int i = 0; i < n; ++i)
                {
                    double contribution[4];
                    for (int first = 0; first < 4; first += 2)
                    {
                        const double* c0 = kBands[first];
                        const double* c1 = kBands[first + 1];
                        const Double2 band (bands[first * kVectorBlock + i], bands[(first + 1) * kVectorBlock + i]);
                        const Double2 env (envelopes[first * kVectorBlock + i], envelopes[(first + 1) * kVectorBlock + i]);
                        const Double2 e = fastTanh (k (4.0) * env);
                        const Double2 gain = clamp (Double2 (c0[0], c1[0]) + Double2 (c0[1], c1[1]) * e, 0.05, 4.0) * gainScale;
                        const Double2 b = (Double2 (c0[2], c1[2]) + Double2 (c0[3], c1[3]) * e) * amountRoot;
                        Double2 pa, qa, pb, qb;
                        tanhFraction ((band + b) * gain, pa, qa);
                        tanhFraction (b * gain, pb, qb);
                        const Double2 sat = (pa * qb - pb * qa) / (qa * qb * gain);
                        const Double2 mix = Double2 (c0[4], c1[4]) * amountRoot;
                        const Double2 part = band * (k (1.0) - mix) + sat * mix;
                        contribution[first] = part.first();
                        contribution[first + 1] = part.second();
                    }
                    double sum = 0.0;
                    for (double part : contribution)
                        sum += part;
                    out[i] = sum;
                }
            }

            void transformerShape (const TransformerShape& t, const double* lo, const double* hi, const double* flux,
                                   const double* highLow, double* sat, double* shapedHigh, int n)
            {
                for (int i = 0; i < n; ++i)
                {
                    const double b = flux[i] * t.character * 0.7 + t.bias + t.biasMod * 0.6;
                    sat[i] = t.lowNorm * (fastTanh ((t.lowGain * lo[i] + b) * t.lowDrive) - fastTanh (b * t.lowDrive));
                    const double e = hi[i] + t.emphasis * (hi[i] - highLow[i]);
                    const double c = t.highDrive * (e * t.highGain / std::sqrt (1.0 + t.highGain * t.highGain * e * e));
                    shapedHigh[i] = t.highNorm * fastTanh (c);
                }
            }

            void transformerMix (const TransformerMix& m, const double* lo, const double* hi, const double* dcBlocked,
                                 const double* deEmphasised, double* out, int n)
            {
                for (int i = 0; i < n; ++i)
                {
                    const double d = dcBlocked[i];
                    const double lowOut =
                        lo[i] * m.lowDry + m.lowMix * (d * m.clipDrive / std::sqrt (1.0 + m.clipDrive * m.clipDrive * d * d));
                    out[i] = lowOut + hi[i] * m.highDry + deEmphasised[i] * m.highMix;
                }
            }

            void scaledTanh (const double* in, double scale, double* out, int n)
            {
                for (int i = 0; i < n; ++i)
                    out[i] = fastTanh (scale * in[i]);
            }

            void envelopeBlend (const double* fast, const double* medium, const double* slow, const double* average,
                                const double* slowWeight, double* out, int n)
            {
                for (int i = 0; i < n; ++i)
                {
                    const double b = fastTanh (4.0 * average[i]);
                    const double wSlow = (slowWeight[i] - 0.2) * b + 0.2;
                    const double wFast = (1.0 - b) * 0.2;
                    const double wMedium = 1.0 - wFast - wSlow;
                    out[i] = wFast * fast[i] + wMedium * medium[i] + wSlow * slow[i];
                }
            }

            void harmonicShape (const HarmonicShape& h, const double* lo, const double* hi, double* out, int n)
            {
                for (int i = 0; i < n; ++i)
                {
                    double l = lo[i];
                    if (h.pentodeOn)
                    {
                        const double sat = (fastTanh ((l + h.pentodeBias) * h.pentodeK) - h.pentodeRest) * h.pentodeInvK;
                        l = l * (1.0 - h.pentodeMix) + sat * h.pentodeMix;
                    }
                    if (h.triodeOn)
                    {
                        const double sat = fastTanh (l * h.triodeK) * h.triodeInvK;
                        l = l * (1.0 - h.triodeMix) + sat * h.triodeMix;
                    }
                    out[i] = hi[i] + l;
                }
            }
        } // namespace baseline
    }     // namespace

    const char* vectorPathName (VectorPath path) noexcept
    {
        switch (path)
        {
            case VectorPath::avx512: return "AVX-512";
            case VectorPath::avx2: return "AVX2+FMA";
            case VectorPath::baseline:
            default: return "baseline (SSE2)";
        }
    }

    VectorPath bestSupportedVectorPath() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        // The compiler runtime's feature bits include the operating system's consent (XCR0) for the AVX
        // states. F16C (part of Highway's AVX2 target) is read from CPUID leaf 1 directly: not every
        // compiler's __builtin_cpu_supports knows it.
        __builtin_cpu_init();
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid (1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
        const bool avx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") && __builtin_cpu_supports ("bmi")
            && __builtin_cpu_supports ("bmi2") && f16c;
        const bool avx512 = avx2 && __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512vl")
            && __builtin_cpu_supports ("avx512dq") && __builtin_cpu_supports ("avx512bw");
#if HWY_TARGETS & HWY_AVX3
        if (avx512)
            return VectorPath::avx512;
#endif
#if HWY_TARGETS & HWY_AVX2
        if (avx2)
            return VectorPath::avx2;
#endif
        (void) avx512;
        (void) avx2;
#endif
        return VectorPath::baseline;
    }

    namespace
    {
        const VectorKernels baselineKernels { VectorPath::baseline,        &baseline::staticCurve,    &baseline::bandShape,
                                              &baseline::transformerShape, &baseline::transformerMix, &baseline::scaledTanh,
                                              &baseline::envelopeBlend,    &baseline::harmonicShape };
#if HWY_TARGETS & HWY_AVX2
        const VectorKernels avx2Kernels = N_AVX2::MakeKernels (VectorPath::avx2);
#endif
#if HWY_TARGETS & HWY_AVX3
        const VectorKernels avx512Kernels = N_AVX3::MakeKernels (VectorPath::avx512);
#endif
    } // namespace

    namespace
    {
        std::atomic<int> processLimit { (int) VectorPath::avx512 };
    }

    void setProcessVectorPathLimit (VectorPath widest) noexcept
    {
        processLimit.store ((int) widest);
    }

    VectorPath getProcessVectorPathLimit() noexcept
    {
        return (VectorPath) processLimit.load();
    }

    const VectorKernels& vectorKernelsFor (VectorPath widest) noexcept
    {
        const int supported = (int) bestSupportedVectorPath();
        const auto path = (VectorPath) std::min ({ (int) widest, supported, processLimit.load() });
#if HWY_TARGETS & HWY_AVX3
        if (path == VectorPath::avx512)
            return avx512Kernels;
#endif
#if HWY_TARGETS & HWY_AVX2
        if (path >= VectorPath::avx2)
            return avx2Kernels;
#endif
        return baselineKernels;
    }
} // namespace dsp
#endif
