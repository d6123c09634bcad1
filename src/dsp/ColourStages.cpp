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
