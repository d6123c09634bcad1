#include "ColourStages.h"

namespace dsp
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;

        double usableRate (double rate) noexcept
        {
            return rate > 0.0 ? rate : 48000.0;
        }

        /** exp (-2 pi f / rate): the one-pole coefficient for a corner at f Hz. */
        double cornerCoefficient (double frequency, double rate) noexcept
        {
            return std::exp (-twoPi * frequency / rate);
        }
    } // namespace

    //==============================================================================
    void SineShaper::prepare (double rate, int inverseFlag) noexcept
    {
        sampleRate = usableRate (rate);
        inverse = inverseFlag;
        reset();
    }

    //==============================================================================
    void TransformerStage::prepare (double rate, int transformerType) noexcept
    {
        sampleRate = usableRate (rate);
        type = transformerType;
        lowCoef = cornerCoefficient (180.0, sampleRate);
        lowGainIn = 1.0 - lowCoef;
        highCoef = cornerCoefficient (3000.0, sampleRate);
        highGainIn = 1.0 - highCoef;
        dcCoef = cornerCoefficient (12.0, sampleRate);
        fluxCoef = onePoleCoefficient (0.03, sampleRate);
        character = 0.0;
        biasMod = 0.0;
        reset();
        derivedAmount = std::numeric_limits<double>::quiet_NaN(); // the type may have changed
        setAmount (0.0);
    }

    void TransformerStage::reset() noexcept
    {
        low1 = low2 = 0.0;
        highLow = highOut = 0.0;
        lastSat = dcState = 0.0;
        lastHigh = 0.0;
        flux = 0.0;
        biasMod = 0.0;
    }

    void TransformerStage::processBlockPair (TransformerStage& first, TransformerStage& second, double* const* data, int n,
                                             const VectorKernels& kernels) noexcept
    {
        TransformerStage* const t[2] = { &first, &second };
        const bool idle[2] = { first.amount <= 1.0e-6, second.amount <= 1.0e-6 };
        if (idle[0] != idle[1])
        {
            first.processBlock (data[0], data[0], n, kernels);
            second.processBlock (data[1], data[1], n, kernels);
            return;
        }

        // The filter states in locals, so they stay in registers through the loops.
        double low1[2], low2[2], flux[2], highLow[2], highOut[2], lowCoef[2], lowGainIn[2], fluxCoef[2], highCoef[2],
            highGainIn[2];
        for (int c = 0; c < 2; ++c)
        {
            low1[c] = t[c]->low1;
            low2[c] = t[c]->low2;
            flux[c] = t[c]->flux;
            highLow[c] = t[c]->highLow;
            highOut[c] = t[c]->highOut;
            lowCoef[c] = t[c]->lowCoef;
            lowGainIn[c] = t[c]->lowGainIn;
            fluxCoef[c] = t[c]->fluxCoef;
            highCoef[c] = t[c]->highCoef;
            highGainIn[c] = t[c]->highGainIn;
        }

        if (idle[0])
        {
            // Idle: the input passes, only the filters keep following it (as process() does).
            for (int i = 0; i < n; ++i)
            {
#pragma GCC unroll 2
                for (int c = 0; c < 2; ++c)
                {
                    const double x = data[c][i];
                    low1[c] = low1[c] * lowCoef[c] + x * lowGainIn[c];
                    low2[c] = low2[c] * lowCoef[c] + low1[c] * lowGainIn[c];
                    const double lo = low2[c];
                    const double hi = x - lo;
                    flux[c] = (flux[c] - lo) * fluxCoef[c] + lo;
                    highLow[c] = highLow[c] * highCoef[c] + hi * highGainIn[c];
                    highOut[c] = highOut[c] * highCoef[c] + hi * highGainIn[c];
                }
            }
            for (int c = 0; c < 2; ++c)
            {
                t[c]->low1 = low1[c];
                t[c]->low2 = low2[c];
                t[c]->flux = flux[c];
                t[c]->highLow = highLow[c];
                t[c]->highOut = highOut[c];
            }
            return;
        }

        alignas (64) double lo[2][kVectorBlock] {}, hi[2][kVectorBlock] {}, fluxes[2][kVectorBlock] {},
            highLows[2][kVectorBlock] {};
        for (int i = 0; i < n; ++i)
        {
#pragma GCC unroll 2
            for (int c = 0; c < 2; ++c)
            {
                const double x = data[c][i];
                low1[c] = low1[c] * lowCoef[c] + x * lowGainIn[c];
                low2[c] = low2[c] * lowCoef[c] + low1[c] * lowGainIn[c];
                lo[c][i] = low2[c];
                hi[c][i] = x - low2[c];
                flux[c] = (flux[c] - low2[c]) * fluxCoef[c] + low2[c];
                fluxes[c][i] = flux[c];
                highLow[c] = highLow[c] * highCoef[c] + hi[c][i] * highGainIn[c];
                highLows[c][i] = highLow[c];
            }
        }

        alignas (64) double sat[2][kVectorBlock] {}, shapedHigh[2][kVectorBlock] {};
        for (int c = 0; c < 2; ++c)
        {
            const auto& x = *t[c];
            kernels.transformerShape ({ x.character, x.bias, x.biasMod, x.lowNorm, x.lowGain, x.lowDrive, x.emphasis, x.highGain,
                                        x.highDrive, x.highNorm },
                                      lo[c], hi[c], fluxes[c], highLows[c], sat[c], shapedHigh[c], n);
        }

        double dcState[2], lastSat[2], lastHigh[2], dcCoef[2], emphasisNorm[2];
        for (int c = 0; c < 2; ++c)
        {
            dcState[c] = t[c]->dcState;
            lastSat[c] = t[c]->lastSat;
            lastHigh[c] = t[c]->lastHigh;
            dcCoef[c] = t[c]->dcCoef;
            emphasisNorm[c] = t[c]->emphasisNorm;
        }
        alignas (64) double dcBlocked[2][kVectorBlock] {}, deEmphasised[2][kVectorBlock] {};
        for (int i = 0; i < n; ++i)
        {
#pragma GCC unroll 2
            for (int c = 0; c < 2; ++c)
            {
                // 12 Hz DC blocker on the saturated low band; the smoothed, de-emphasised high band.
                dcState[c] = dcState[c] * dcCoef[c] + (sat[c][i] - lastSat[c]);
                lastSat[c] = sat[c][i];
                dcBlocked[c][i] = dcState[c];

                const double hs = shapedHigh[c][i];
                const double smoothed = 0.94 * hs + 0.06 * lastHigh[c];
                lastHigh[c] = hs;
                highOut[c] = highOut[c] * highCoef[c] + smoothed * highGainIn[c];
                deEmphasised[c][i] = smoothed - (smoothed - highOut[c]) * emphasisNorm[c];
            }
        }

        for (int c = 0; c < 2; ++c)
        {
            auto& x = *t[c];
            x.low1 = low1[c];
            x.low2 = low2[c];
            x.flux = flux[c];
            x.highLow = highLow[c];
            x.highOut = highOut[c];
            x.dcState = dcState[c];
            x.lastSat = lastSat[c];
            x.lastHigh = lastHigh[c];
            kernels.transformerMix ({ x.lowDry, x.lowMix, x.clipDrive, x.highDry, x.highMix }, lo[c], hi[c], dcBlocked[c],
                                    deEmphasised[c], data[c], n);
        }
    }

    void TransformerStage::setAmount (double newAmount) noexcept
    {
        const bool isInput = type == inputType;
        const double scale = isInput ? 1.0 : 0.75;
        const double highFactor = isInput ? 0.22 : 0.18;
        const double highOffset = isInput ? 0.3 : 0.34;

        amount = newAmount;
        if (newAmount == derivedAmount)
            return;
        derivedAmount = newAmount;
        bias = isInput ? 0.06 : 0.03;
        const double a = amount * scale;

        lowGain = 1.0 + 0.85 * a;
        lowDrive = 0.42 + 0.12 * a;
        lowNorm = 1.0 / fastTanh (lowDrive);
        clipDrive = 1.0 + 0.55 * a;
        lowMix = std::min (0.75 * a, 0.65);
        lowDry = 1.0 - lowMix;

        const double h = amount * highFactor;
        emphasis = 0.35 * h;
        emphasisNorm = emphasis / (1.0 + emphasis);
        highGain = 1.0 + 0.25 * h;
        highDrive = highOffset + 0.15 * h;
        highNorm = 1.0 / fastTanh (highDrive);
        highMix = std::min (0.32 * h, 0.22);
        highDry = 1.0 - highMix;
    }

    //==============================================================================
    void TrapezoidalLowPass::setup (double frequency, double rate) noexcept
    {
        constexpr double pi = 3.141592653589793;
        g = std::tan (pi * frequency / rate);
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    void BandSaturator::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);

        for (size_t i = 0; i < sections.size(); ++i)
            sections[i].setup (kCrossovers[i / 2], sampleRate);

        envCoef = onePoleCoefficient (0.025, sampleRate);
        reset();
        setAmount (0.0);
    }

    void BandSaturator::reset() noexcept
    {
        for (auto& s : sections)
            s.reset();

        envelopes.fill (0.0);
    }

    void BandSaturator::processBlockPair (BandSaturator& first, BandSaturator& second, double* const* data, int n,
                                          const VectorKernels& kernels) noexcept
    {
        const bool active[2] = { first.amount > 1.0e-6, second.amount > 1.0e-6 };
        if (! active[0] || ! active[1])
        {
            // A saturator at rest passes its input and keeps no state moving.
            if (active[0])
                first.processBlock (data[0], data[0], n, kernels);
            if (active[1])
                second.processBlock (data[1], data[1], n, kernels);
            return;
        }

        BandSaturator* const s[2] = { &first, &second };
        constexpr int numSections = 6;
        double ic1[2][numSections], ic2[2][numSections], a1[2][numSections], a2[2][numSections], a3[2][numSections];
        double envelopes[2][4], envCoef[2];
        for (int c = 0; c < 2; ++c)
        {
            for (int k = 0; k < numSections; ++k)
            {
                const auto& section = s[c]->sections[(size_t) k];
                ic1[c][k] = section.ic1;
                ic2[c][k] = section.ic2;
                a1[c][k] = section.a1;
                a2[c][k] = section.a2;
                a3[c][k] = section.a3;
            }
            for (int b = 0; b < 4; ++b)
                envelopes[c][b] = s[c]->envelopes[(size_t) b];
            envCoef[c] = s[c]->envCoef;
        }

        // TrapezoidalLowPass::process on the local state.
        const auto lowPass = [&] (int c, int k, double in) noexcept
        {
            const double r = in - ic2[c][k];
            const double bp = a1[c][k] * ic1[c][k] + a2[c][k] * r;
            const double lp = ic2[c][k] + a2[c][k] * ic1[c][k] + a3[c][k] * r;
            ic1[c][k] = 2.0 * bp - ic1[c][k];
            ic2[c][k] = 2.0 * lp - ic2[c][k];
            return lp;
        };

        alignas (64) double bands[2][4 * kVectorBlock] {}, levels[2][4 * kVectorBlock] {};
        for (int i = 0; i < n; ++i)
        {
#pragma GCC unroll 2
            for (int c = 0; c < 2; ++c)
            {
                const double x = data[c][i];
                const double l120 = lowPass (c, 1, lowPass (c, 0, x));
                const double l700 = lowPass (c, 3, lowPass (c, 2, x));
                const double l4k = lowPass (c, 5, lowPass (c, 4, x));
                const double split[4] = { l120, l700 - l120, l4k - l700, x - l4k };
#pragma GCC unroll 4
                for (int b = 0; b < 4; ++b)
                {
                    const double level = std::abs (split[b]);
                    envelopes[c][b] = (envelopes[c][b] - level) * envCoef[c] + level;
                    bands[c][b * kVectorBlock + i] = split[b];
                    levels[c][b * kVectorBlock + i] = envelopes[c][b];
                }
            }
        }

        for (int c = 0; c < 2; ++c)
        {
            for (int k = 0; k < numSections; ++k)
            {
                s[c]->sections[(size_t) k].ic1 = ic1[c][k];
                s[c]->sections[(size_t) k].ic2 = ic2[c][k];
            }
            for (int b = 0; b < 4; ++b)
                s[c]->envelopes[(size_t) b] = envelopes[c][b];
            kernels.bandShape ({ s[c]->amountRoot }, bands[c], levels[c], data[c], n);
        }
    }

    void BandSaturator::setAmount (double newAmount) noexcept
    {
        amount = std::clamp (newAmount, 0.0, 1.0);
        if (amount == derivedAmount)
            return;
        derivedAmount = amount;
        amountRoot = std::sqrt (amount);
    }

    //==============================================================================
    void HG2Color::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        lowCoef = cornerCoefficient (2200.0, sampleRate);
        airCoef = cornerCoefficient (10000.0, sampleRate);
        reset();
    }

    void DcBlocker::prepare (double rate) noexcept
    {
        coef = cornerCoefficient (5.0, usableRate (rate));
        reset();
    }

    //==============================================================================
    double inputTransformerAmount (double drive, double modeDrive, double driveFluxAmount, double h11) noexcept
    {
        return 0.85 * std::sqrt (std::clamp ((1.0 + 0.35 * driveFluxAmount * h11) * modeDrive * drive, 0.0, 1.0));
    }

    double inputTransformerBiasModulation (double h11, double transformerBiasAmount, double noise) noexcept
    {
        return 0.05 * h11 * transformerBiasAmount + 0.15 * noise;
    }

    double bandSaturatorAmount (double drive, double modeDrive, double h11) noexcept
    {
        return std::clamp ((1.0 + 0.2 * h11) * 0.8 * modeDrive * drive, 0.0, 1.0);
    }

    double outputTransformerAmount (double drive, double modeDrive, double outputTransformerGrAmount, double h9,
                                    double lowShare) noexcept
    {
        const double o = outputTransformerGrAmount * h9 * (1.0 + 0.4 * lowShare);
        return 0.85 * std::sqrt (std::clamp ((1.0 - 0.3 * o) * 0.7 * modeDrive * drive, 0.0, 1.0));
    }

    void retuneInputColour (TransformerStage& inputTransformer, BandSaturator& saturator, double drive, double modeDrive,
                            double driveFluxAmount, double transformerBiasAmount, double h11, double noise) noexcept
    {
        inputTransformer.setAmount (inputTransformerAmount (drive, modeDrive, driveFluxAmount, h11));
        inputTransformer.biasMod = inputTransformerBiasModulation (h11, transformerBiasAmount, noise);
        saturator.setAmount (bandSaturatorAmount (drive, modeDrive, h11));
    }

    void retuneOutputTransformer (TransformerStage& outputTransformer, double drive, double modeDrive,
                                  double outputTransformerGrAmount, double h9, double lowShare) noexcept
    {
        outputTransformer.setAmount (outputTransformerAmount (drive, modeDrive, outputTransformerGrAmount, h9, lowShare));
    }

    void setTransformersFromDrive (TransformerStage& inputTransformer, TransformerStage& outputTransformer, double drive,
                                   double transformerCharacter) noexcept
    {
        inputTransformer.setAmount (0.85 * std::sqrt (std::clamp (drive, 0.0, 1.0)));
        inputTransformer.character = transformerCharacter;
        outputTransformer.setAmount (0.85 * std::sqrt (std::clamp (0.7 * drive, 0.0, 1.0)));
        outputTransformer.character = 0.0;
    }
} // namespace dsp
