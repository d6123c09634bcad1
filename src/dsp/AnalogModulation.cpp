#include "AnalogModulation.h"

#include "FastMath.h"

#include <chrono>
#include <random>

namespace dsp
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;

        double usableRate (double rate) noexcept
        {
            return rate > 0.0 ? rate : 48000.0;
        }

        /** splitmix64 finaliser, used only to spread the bits of the fallback entropy. */
        std::uint64_t mix64 (std::uint64_t z) noexcept
        {
            z += 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
        }
    } // namespace

    std::uint64_t drawRandomSeed (std::uint64_t zeroFallback)
    {
        std::uint64_t seed = 0;

        try
        {
            std::random_device device ("/dev/urandom");
            const std::uint64_t high = device();
            const std::uint64_t low = device();
            seed = (high << 32) | (low & 0xFFFFFFFFULL);
        }
        catch (...)
        {
            // No random device: the clock and this call's stack address still differ between
            // instances and preparations, which is all the noise needs.
            const auto ticks = static_cast<std::uint64_t> (std::chrono::high_resolution_clock::now().time_since_epoch().count());
            const auto address = static_cast<std::uint64_t> (reinterpret_cast<std::uintptr_t> (&seed));
            seed = mix64 (ticks ^ mix64 (address));
        }

        return seed != 0 ? seed : zeroFallback;
    }

    //==============================================================================
    void BiasNoise::prepare (double rate)
    {
        prepareWithSeed (rate, drawRandomSeed (zeroSeedFallback));
    }

    void BiasNoise::prepareWithSeed (double rate, std::uint64_t seed) noexcept
    {
        sampleRate = usableRate (rate);
        coef = std::exp (-twoPi * 3.0 / sampleRate);
        clearFilter();
        rngState = seed != 0 ? seed : zeroSeedFallback;
    }

    //==============================================================================
    void PSURipple::prepare (double rate)
    {
        prepareWithSeed (rate, drawRandomSeed (zeroSeedFallback));
    }

    void PSURipple::prepareWithSeed (double rate, std::uint64_t seed) noexcept
    {
        sampleRate = usableRate (rate);
        omega = twoPi * 120.0 / sampleRate;
        jitterCoef = std::exp (-twoPi * 6.4 / sampleRate);
        jitter = 0.0;
        rngState = seed != 0 ? seed : zeroSeedFallback;

        const double r = xorshift64StarNext (rngState);
        const double phase = (0.5 * r + 0.5) * twoPi;
        phasorRe = std::cos (phase);
        phasorIm = std::sin (phase);
        counter = 0;

        const double theta = (1.0 + 0.005 * jitter) * omega;
        stepCos = std::cos (theta);
        stepSin = std::sin (theta);
    }

    void PSURipple::refresh() noexcept
    {
        counter = 32;
        const double r = xorshift64StarNext (rngState);
        jitter = (1.0 - jitterCoef) * r + jitterCoef * jitter;
        const double theta = (1.0 + 0.005 * jitter) * omega;
        stepCos = std::cos (theta);
        stepSin = std::sin (theta);

        const double correction = 1.5 - 0.5 * (phasorRe * phasorRe + phasorIm * phasorIm);
        phasorRe *= correction;
        phasorIm *= correction;
    }

    //==============================================================================
    void GainReductionHistory::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        coef5ms = onePoleCoefficient (0.005, sampleRate);
        coef50ms = onePoleCoefficient (0.05, sampleRate);
        coef200ms = onePoleCoefficient (0.2, sampleRate);
        coef400ms = onePoleCoefficient (0.4, sampleRate);
        coef500ms = onePoleCoefficient (0.5, sampleRate);
        coef2s = onePoleCoefficient (2.0, sampleRate);
        reset();
    }

    //==============================================================================
    void BandBalanceAnalyser::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        lowCoef = std::exp (-twoPi * 200.0 / sampleRate);
        midCoef = std::exp (-twoPi * 2000.0 / sampleRate);
        levelCoef = onePoleCoefficient (0.05, sampleRate);
        shareCoef = onePoleCoefficient (0.08, sampleRate);
        reset();
    }

    void BandBalanceAnalyser::reset() noexcept
    {
        low = mid = 0.0;
        lowLevel = midLevel = highLevel = 0.0;
        lowShare = initialLowShare;
    }

    //==============================================================================
    double analogNoiseLevel (double lowShare, double h10, double noiseAmount) noexcept
    {
        const double level = ((lowShare * 0.5 + 1.0) * h10 * 1.5 + 1.0) * 0.05 * noiseAmount;
        return level > 1.0e-12 ? level : 0.0;
    }

    double analogRippleLevel (double h9, double rippleAmount) noexcept
    {
        const double level = (h9 * 1.6 + 1.0) * 0.015 * rippleAmount;
        return level > 1.0e-12 ? level : 0.0;
    }

    double analogElementBias (double lowShare, double h10) noexcept
    {
        return (lowShare - 0.33) * 0.3 + 1.0 + 0.1 * h10;
    }

    double updateAnalogModulation (BiasNoise& noise, PSURipple& ripple, const GainReductionHistory& history,
                                   const BandBalanceAnalyser& balance, double noiseAmount, double rippleAmount) noexcept
    {
        return updateAnalogModulation (noise, ripple, history, balance.lowShare, noiseAmount, rippleAmount);
    }

    double updateAnalogModulation (BiasNoise& noise, PSURipple& ripple, const GainReductionHistory& history, double lowShare,
                                   double noiseAmount, double rippleAmount) noexcept
    {
        noise.level = analogNoiseLevel (lowShare, history.h10, noiseAmount);

        if (noise.level == 0.0)
            noise.clearFilter();

        ripple.level = analogRippleLevel (history.h9, rippleAmount);
        return analogElementBias (lowShare, history.h10);
    }

    void silenceAnalogModulation (BiasNoise& noise, PSURipple& ripple) noexcept
    {
        noise.level = 0.0;
        noise.clearFilter();
        ripple.level = 0.0;
    }
} // namespace dsp
