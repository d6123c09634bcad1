#include "CompressorCore.h"

#include "CodePaths.h"
#include "CurveSample.h"
#include "InputGuard.h"

#include <cmath>
#include <utility>

namespace dsp
{
    namespace
    {
        constexpr int oversamplingStages = 2; // 2 half-band stages: 4x
        constexpr int oversamplingFactor = 1 << oversamplingStages;

        std::unique_ptr<juce::dsp::Oversampling<float>> makeOversampler()
        {
            return std::make_unique<juce::dsp::Oversampling<float>> (
                2, oversamplingStages, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true);
        }

        /** Multiplies sample i of every channel by start + i (end - start) / n. */
        void applyGainRamp (juce::AudioBuffer<float>& buffer, int numChannels, int n, float start, float end)
        {
            const float step = (end - start) / (float) n;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto* data = buffer.getWritePointer (ch);
                for (int i = 0; i < n; ++i)
                    data[i] *= start + (float) i * step;
            }
        }

        bool differsFromUnity (float start, float end)
        {
            return std::abs (start - 1.0f) > 1.0e-6f || std::abs (end - 1.0f) > 1.0e-6f;
        }

        /** Ramp position for sample i of n when the ramp must land on its end value at the last sample. */
        float inclusiveRamp (float start, float end, int i, int n)
        {
            return n <= 1 ? start : start + (float) i * (end - start) / (float) (n - 1);
        }
    } // namespace

    CompressorCore::CompressorCore() : wetOversampler (makeOversampler()), dryOversampler (makeOversampler()) {}

    CompressorCore::~CompressorCore() = default;

    void CompressorCore::prepare (double newSampleRate, int samplesPerBlock, int totalOutputChannels)
    {
        // A host that reports no rate still gets a working engine.
        sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
        numChannels = juce::jlimit (0, 2, totalOutputChannels);
        maxChunk = juce::jmax (samplesPerBlock, 1);

        buildGainTable();
        buildKorenTable();

        // The instruction set is chosen once, here: the widest the processor and system support.
        kernels = &vectorKernelsFor (vectorPathLimit);

        const double rate4x = oversamplingFactor * sampleRate;
        for (int c = 0; c < 2; ++c)
        {
            for (int m = 0; m < kNumModes; ++m)
            {
                elementsA[(size_t) c][(size_t) m] = createGainElement (m);
                elementsB[(size_t) c][(size_t) m] = createGainElement (m);
                elementsA[(size_t) c][(size_t) m]->prepare (rate4x);
                elementsB[(size_t) c][(size_t) m]->prepare (rate4x);
            }
        }
        activeA = {};
        activeB = {};
        modeGlideTicks = 0;
        lastMode = settings.mode;
        lastAttackIndex = lastReleaseIndex = -1;

        prepareChannelStages();
        prepareModulation();
        resetChannelStates();

        wetOversampler->initProcessing ((size_t) maxChunk);
        dryOversampler->initProcessing ((size_t) maxChunk);
        wetOversampler->reset();
        dryOversampler->reset();

        sidechainBuffer4x.setSize (2, oversamplingFactor * maxChunk);
        dryBuffer.setSize (juce::jmax (numChannels, 1), maxChunk);
        dryAlignedBuffer.setSize (juce::jmax (numChannels, 1), maxChunk);
        bypassDryBuffer.setSize (2, maxChunk);
        sidechainBuffer4x.clear();
        dryBuffer.clear();
        dryAlignedBuffer.clear();
        bypassDryBuffer.clear();
        sidechainHoldValid = false;

        clipLookahead =
            newSampleRate > 0.0 ? juce::jlimit (1, SafetyClipper::maxLookahead, (int) std::floor (newSampleRate / 44100.0)) : 1;
        for (auto& ch : channels)
        {
            ch.clipper.setLookahead (clipLookahead);
            ch.dryAlignDelay.setLength (clipLookahead);
        }

        latencySamples = (int) std::lround (wetOversampler->getLatencyInSamples()) + clipLookahead;
        for (auto& line : bypassDelay)
            line.assign ((size_t) juce::jmax (latencySamples, 0) + 1, 0.0f);
        bypassWriteIndex = 0;

        prepared = true;
        startFromSettings();
    }

    void CompressorCore::startFromSettings()
    {
        startPending = true;
        rebuildGainElement();
        // Settings that reach the engine before its first block (a host that sends the stored values
        // right after preparing) are a starting point too, not a change to glide to.
        startPending = true;
    }

    void CompressorCore::prepareChannelStages()
    {
        const double rate4x = oversamplingFactor * sampleRate;
        for (auto& ch : channels)
        {
            ch.transient.prepare (rate4x);
            ch.sidechainEQ.prepare (rate4x); // also sets the default response at once
            ch.detector.prepare (rate4x);
            ch.autoRelease.prepare (rate4x);
            ch.slewA.prepare (rate4x);
            ch.slewB.prepare (rate4x);
            ch.peakTamer.prepare (rate4x);

            ch.inputShaper.prepare (rate4x, 0);
            ch.outputShaper.prepare (rate4x, 1);
            ch.inputTransformer.prepare (rate4x, TransformerStage::inputType);
            ch.outputTransformer.prepare (rate4x, TransformerStage::outputType);
            ch.bandSaturator.prepare (rate4x);
            ch.hg2.prepare (rate4x);
            ch.dcBlocker.prepare (rate4x);

            ch.grHistory.prepare (rate4x);
            ch.bandBalance.prepare (rate4x);
        }
    }

    void CompressorCore::prepareModulation()
    {
        // Seeds come from the random device here, never on the audio thread.
        const double rate4x = oversamplingFactor * sampleRate;
        for (size_t c = 0; c < channels.size(); ++c)
        {
            auto& ch = channels[c];
            if (modulationSeed == 0)
            {
                ch.noise.prepare (rate4x);
                ch.ripple.prepare (rate4x);
            }
            else
            {
                // Distinct, fixed streams per channel and source.
                ch.noise.prepareWithSeed (rate4x, modulationSeed + 2 * c + 1);
                ch.ripple.prepareWithSeed (rate4x, (modulationSeed + 2 * c + 2) * 0x9E3779B97F4A7C15ULL);
            }
        }
    }

    void CompressorCore::resetChannelStates()
    {
        for (auto& ch : channels)
        {
            ch.transient.reset();
            ch.sidechainEQ.reset();
            ch.detector.reset();
            ch.autoRelease.reset();
            ch.slewA.reset();
            ch.slewB.reset();
            ch.peakTamer.reset();
            ch.inputShaper.reset();
            ch.outputShaper.reset();
            ch.inputTransformer.reset();
            ch.outputTransformer.reset();
            ch.bandSaturator.reset();
            ch.hg2.reset();
            ch.dcBlocker.reset();
            ch.grHistory.reset();
            ch.bandBalance.reset();
            ch.clipper.clear();
            ch.dryAlignDelay.clear();
            ch.feedbackSample = 0.0;
            ch.sidechainHold = 0.0f;
        }
        sidechainHoldValid = false;
        sampleCounter = 0;
    }

    void CompressorCore::reset()
    {
        resetChannelStates();
        prepareModulation();
        for (int c = 0; c < 2; ++c)
        {
            if (activeA[(size_t) c] != nullptr)
                activeA[(size_t) c]->reset();
            if (activeB[(size_t) c] != nullptr)
                activeB[(size_t) c]->reset();
        }

        wetOversampler->reset();
        dryOversampler->reset();
        sidechainBuffer4x.clear();
        dryBuffer.clear();
        dryAlignedBuffer.clear();
        bypassDryBuffer.clear();
        for (auto& line : bypassDelay)
            std::fill (line.begin(), line.end(), 0.0f);
        bypassWriteIndex = 0;

        lastAttackIndex = lastReleaseIndex = -1;
        modeGlideTicks = 0;
        grMeterDb.store (0.0f);
        startFromSettings();
    }

    void CompressorCore::initSmoothers()
    {
        const double rate4x = oversamplingFactor * sampleRate;
        const int baseSteps30ms = (int) std::floor (0.03 * sampleRate);
        const int steps30ms4x = (int) std::floor (0.03 * rate4x);
        const int steps10ms4x = (int) std::floor (0.01 * rate4x);

        auto initFloat = [] (juce::SmoothedValue<float>& smoother, int steps, float value)
        {
            smoother.reset (steps);
            smoother.setCurrentAndTargetValue (value);
        };
        auto initDouble = [] (juce::SmoothedValue<double>& smoother, int steps, double value)
        {
            smoother.reset (steps);
            smoother.setCurrentAndTargetValue (value);
        };

        initFloat (inputGainSmoother, baseSteps30ms, std::pow (10.0f, 0.05f * (float) settings.inputGainDb));
        initFloat (outputGainSmoother, baseSteps30ms, std::pow (10.0f, 0.05f * (float) settings.outputGainDb));
        initFloat (mixSmoother, baseSteps30ms, (float) settings.mix);
        initFloat (makeupSmoother, baseSteps30ms, 1.0f);

        initDouble (thresholdSmoother, steps30ms4x, settings.thresholdDb);
        initDouble (ratioSmoother, steps30ms4x, settings.ratio);
        initDouble (driveSmoother, steps30ms4x, settings.drive);
        initDouble (linkSmoother, steps30ms4x, settings.stereoLink);
        initDouble (pentodeSmoother, steps30ms4x, settings.pentode);
        initDouble (triodeSmoother, steps30ms4x, settings.triode);
        initDouble (airSmoother, steps30ms4x, settings.air);
        initDouble (sourceSmoother, steps10ms4x, settings.externalSidechain ? 1.0 : 0.0);
        initDouble (sidechainPresentSmoother, steps10ms4x, 0.0);

        // Bypass starts where the settings are: a project saved bypassed opens bypassed, with no crossfade.
        initFloat (bypassSmoother, (int) std::floor (0.01 * sampleRate), settings.bypass ? 1.0f : 0.0f);

        const int fadeSteps = (int) std::floor (0.02 * sampleRate);
        startFade.reset (fadeSteps);
        if (fadeSteps < 1)
        {
            startFade.setCurrentAndTargetValue (1.0f);
        }
        else
        {
            startFade.setCurrentAndTargetValue (0.0f);
            startFade.setTargetValue (1.0f);
        }

        avgGrDb = 0.0;
    }

    void CompressorCore::rebuildGainElement()
    {
        if (! prepared)
            return;

        // At the start every value is taken over at once: smoothers, bypass and detector EQ.
        const bool starting = std::exchange (startPending, false);

        const int mode = juce::jlimit (0, kNumModes - 1, settings.mode);
        bool modeChanged = false;
        if (mode != lastMode || activeA[0] == nullptr)
        {
            // Switching a running engine: the new elements start from no reduction, and the
            // reduction may only move at a limited rate until the new mode has taken hold.
            modeGlideTicks = 0;
            if (activeA[0] != nullptr && ! starting)
                modeGlideTicks = (int) std::ceil (kModeGlideSeconds * oversamplingFactor * sampleRate / 32.0);
            for (size_t c = 0; c < 2; ++c)
            {
                activeA[c] = elementsA[c][(size_t) mode].get();
                activeB[c] = elementsB[c][(size_t) mode].get();
                activeA[c]->reset();
                activeB[c]->reset();
            }
            lastMode = mode;
            modeChanged = true;
        }

        inputGainSmoother.setTargetValue (std::pow (10.0f, 0.05f * (float) settings.inputGainDb));
        outputGainSmoother.setTargetValue (std::pow (10.0f, 0.05f * (float) settings.outputGainDb));
        mixSmoother.setTargetValue ((float) settings.mix);
        thresholdSmoother.setTargetValue (settings.thresholdDb);
        ratioSmoother.setTargetValue (settings.ratio);
        driveSmoother.setTargetValue (settings.drive);
        linkSmoother.setTargetValue (settings.stereoLink);
        pentodeSmoother.setTargetValue (settings.pentode);
        triodeSmoother.setTargetValue (settings.triode);
        airSmoother.setTargetValue (settings.air);

        for (auto& ch : channels)
            ch.sidechainEQ.setParameters (settings.scHpfHz, settings.scBellFreqHz, settings.scBellGainDb, settings.scBell2FreqHz,
                                          settings.scBell2GainDb, settings.scLpfHz, settings.scBell3FreqHz,
                                          settings.scBell3GainDb, settings.scBell3Type, settings.scBellQ, settings.scBell2Q,
                                          settings.scBell3Q, starting);
        if (starting)
        {
            initSmoothers();
            // Nothing has run yet: the detector's and auto release's gliding values start on the
            // new mode's targets when they are configured below.
            for (auto& ch : channels)
            {
                ch.detector.reset();
                ch.autoRelease.reset();
            }
            lastAttackIndex = -1;
        }

        const int attackIndex = juce::jlimit (0, 5, settings.attackIndex);
        const int releaseIndex = juce::jlimit (0, 5, settings.releaseIndex);
        if (modeChanged || attackIndex != lastAttackIndex || releaseIndex != lastReleaseIndex)
        {
            lastAttackIndex = attackIndex;
            lastReleaseIndex = releaseIndex;
            modeConfig = makeModeConfig (mode, attackIndex, releaseIndex, oversamplingFactor * sampleRate);
            applyTimeConstants();
        }
    }

    void CompressorCore::applySlewSlopes()
    {
        auto slopes = modeConfig.slew;
        if (modeGlideTicks > 0)
        {
            // Opto has no slope limit of its own: without this, entering it would drop the reduction
            // in one step.
            const double limit = kModeGlideDbPerMs * 1000.0 / (oversamplingFactor * sampleRate);
            slopes.upPerSample = std::min (slopes.upPerSample, limit);
            slopes.downPerSample = std::min (slopes.downPerSample, limit);
        }
        for (auto& ch : channels)
        {
            ch.slewA.setSlopes (slopes);
            ch.slewB.setSlopes (slopes);
        }
    }

    void CompressorCore::applyTimeConstants()
    {
        applySlewSlopes();
        const auto& coefficients = modeConfig.coefficients;
        for (size_t c = 0; c < 2; ++c)
        {
            auto& ch = channels[c];
            ch.detector.configure (modeConfig.prefilter, modeConfig.envelope);
            ch.autoRelease.configure (modeConfig.autoRelease);
            const auto& cell = modeConfig.cellTimes;
            activeA[c]->setCellTimes (cell.attackMs, cell.releaseMs, cell.memoryMs);
            activeB[c]->setCellTimes (cell.attackMs, cell.releaseMs, cell.memoryMs);
            setTransformersFromDrive (ch.inputTransformer, ch.outputTransformer, settings.drive,
                                      coefficients.transformerCharacter);
            if (! coefficients.analogModel)
                silenceAnalogModulation (ch.noise, ch.ripple);
        }
    }

    void CompressorCore::process (juce::AudioBuffer<float>& main, const juce::AudioBuffer<float>* sidechain,
                                  juce::AudioBuffer<float>* postTap)
    {
        // Before prepare nothing is sized (the bypass delay is empty): the audio passes through untouched.
        const int n = main.getNumSamples();
        if (n < 1 || maxChunk < 1 || ! prepared)
            return;
        startPending = false;

        if (postTap != nullptr && (postTap->getNumChannels() < main.getNumChannels() || postTap->getNumSamples() < n))
            postTap = nullptr;

        if (n <= maxChunk)
        {
            processChunk (main, sidechain, postTap, 0);
            return;
        }

        for (int start = 0; start < n; start += maxChunk)
        {
            const int length = juce::jmin (maxChunk, n - start);
            juce::AudioBuffer<float> mainView (main.getArrayOfWritePointers(), main.getNumChannels(), start, length);
            if (postTap != nullptr)
            {
                juce::AudioBuffer<float> tapView (postTap->getArrayOfWritePointers(), postTap->getNumChannels(), start, length);
                processChunk (mainView, sidechain, &tapView, start);
            }
            else
            {
                processChunk (mainView, sidechain, nullptr, start);
            }
        }
    }

    void CompressorCore::processFullBypass (juce::AudioBuffer<float>& main, juce::AudioBuffer<float>* postTap, int n)
    {
        const int numCh = juce::jmin (main.getNumChannels(), 2);
        const int length = (int) bypassDelay[0].size();
        const int delay = juce::jmin (latencySamples, length - 1);

        for (int ch = 0; ch < numCh; ++ch)
        {
            auto* data = main.getWritePointer (ch);
            auto& line = bypassDelay[(size_t) ch];
            int write = bypassWriteIndex;
            for (int i = 0; i < n; ++i)
            {
                line[(size_t) write] = data[i];
                int read = write - delay;
                if (read < 0)
                    read += length;
                data[i] = line[(size_t) read];
                if (++write >= length)
                    write = 0;
            }
        }
        bypassWriteIndex = (bypassWriteIndex + n) % length;

        bypassSmoother.skip (n);
        // The wet path's start-up is hidden by the bypass crossfade when it comes back.
        startFade.skip (n);
        grMeterDb.store (grMeterDb.load() * (float) std::exp (-n / (0.25 * sampleRate)));

        if (postTap != nullptr)
        {
            for (int ch = 0; ch < main.getNumChannels(); ++ch)
            {
                if (main.hasBeenCleared())
                    postTap->clear (ch, 0, n);
                else
                    postTap->copyFrom (ch, 0, main, ch, 0, n);
            }
        }
    }

    void CompressorCore::captureDry (const juce::AudioBuffer<float>& main, int numCh, int n)
    {
        dryBuffer.setSize (numCh, n, false, false, true);
        for (int ch = 0; ch < numCh; ++ch)
            dryBuffer.copyFrom (ch, 0, main, ch, 0, n);

        // The dry copy takes the wet path's phase response and latency through an identical oversampler.
        juce::dsp::AudioBlock<float> dryBlock (dryBuffer);
        auto dryChunk = dryBlock.getSubsetChannelBlock (0, (size_t) numCh).getSubBlock (0, (size_t) n);
        dryOversampler->processSamplesUp (dryChunk);
        dryOversampler->processSamplesDown (dryChunk);

        dryAlignedBuffer.setSize (numCh, n, false, false, true);
        for (int ch = 0; ch < numCh; ++ch)
        {
            const auto* in = dryBuffer.getReadPointer (ch);
            auto* out = dryAlignedBuffer.getWritePointer (ch);
            auto& delay = channels[(size_t) ch].dryAlignDelay;
            for (int i = 0; i < n; ++i)
                out[i] = delay.process (in[i]);
        }
    }

    void CompressorCore::fillSidechain4x (const juce::AudioBuffer<float>& sidechain, int chunkOffset, int n, int engineChannels)
    {
        const int scChannels = sidechain.getNumChannels();
        sidechainBuffer4x.setSize (2, oversamplingFactor * n, false, false, true);

        for (int c = 0; c < engineChannels; ++c)
        {
            const bool meanOfPair = engineChannels == 1 && scChannels >= 2;
            const float* first = sidechain.getReadPointer (meanOfPair ? 0 : juce::jmin (c, scChannels - 1), chunkOffset);
            const float* second = meanOfPair ? sidechain.getReadPointer (1, chunkOffset) : nullptr;
            auto* out = sidechainBuffer4x.getWritePointer (c);

            auto& hold = channels[(size_t) c].sidechainHold;
            float previous = 0.0f;
            for (int k = 0; k < n; ++k)
            {
                const float s = meanOfPair ? 0.5f * (cleanInputSample (first[k]) + cleanInputSample (second[k]))
                                           : cleanInputSample (first[k]);
                if (k == 0)
                    previous = sidechainHoldValid ? hold : s;
                // Linear interpolation to 4x: the previous base-rate sample leads into this one.
                const float delta = s - previous;
                out[4 * k + 0] = previous + delta * 0.25f;
                out[4 * k + 1] = previous + delta * 0.5f;
                out[4 * k + 2] = previous + delta * 0.75f;
                out[4 * k + 3] = s;
                previous = s;
            }
            hold = previous;
        }
        sidechainHoldValid = true;
    }

    void CompressorCore::runPerSampleStages (juce::dsp::AudioBlock<float>& block4x, int numCh, bool readSidechain, double& maxGr,
                                             double& sumMeanGr)
    {
        if (numCh >= 2)
            runPerSampleStagesForChannels<2> (block4x, readSidechain, maxGr, sumMeanGr);
        else if (numCh == 1)
            runPerSampleStagesForChannels<1> (block4x, readSidechain, maxGr, sumMeanGr);
    }

    // The active model is fixed for the whole chunk, so the loop is compiled once per model class:
    // the element calls are then direct calls (the classes are final), not a virtual call per sample.
    template <int numCh>
    void CompressorCore::runPerSampleStagesForChannels (juce::dsp::AudioBlock<float>& block4x, bool readSidechain, double& maxGr,
                                                        double& sumMeanGr)
    {
        const auto run = [&] (auto* elementType)
        {
            using Element = std::remove_pointer_t<decltype (elementType)>;
            runBlockStagesFor<numCh, Element> (block4x, readSidechain, maxGr, sumMeanGr);
        };
        switch (static_cast<CompressorMode> (lastMode))
        {
            case CompressorMode::variMu: run ((VariMuGainElement*) nullptr); break;
            case CompressorMode::vcaGlue:
            case CompressorMode::vcaPunch: run ((VCAGainElement*) nullptr); break;
            case CompressorMode::opto: run ((OptoGainElement*) nullptr); break;
            case CompressorMode::fet: run ((FETGainElement*) nullptr); break;
            case CompressorMode::diode:
            default: run ((DiodeBridgeGainElement*) nullptr); break;
        }
    }

    void CompressorCore::recordChainOutput (const double* left, const double* right, int n) noexcept
    {
        const int count = std::min (n, captureCapacity - captured);
        for (int i = 0; i < count; ++i)
        {
            capture[0][captured + i] = left[i];
            if (capture[1] != nullptr)
                capture[1][captured + i] = right[i];
        }
        captured += std::max (count, 0);
    }

    namespace
    {
        /** The next m values of a smoother; a smoother at rest is not stepped (it would return its target). */
        template <typename Smoother>
        void fillSmoothed (Smoother& smoother, double* out, int m) noexcept
        {
            if (! smoother.isSmoothing())
            {
                const double v = smoother.getTargetValue();
                for (int i = 0; i < m; ++i)
                    out[i] = v;
                return;
            }
            for (int i = 0; i < m; ++i)
                out[i] = smoother.getNextValue();
        }
    } // namespace

    // Processing in passes over sub-blocks of at most 32 4x samples, each ending where the 32-sample
    // control tick falls (a tick is always a sub-block's first sample), so every control-rate update
    // happens between the same samples as in a per-sample loop. Within a sub-block each stage runs over
    // all samples before the next starts: the recurrences (filters, followers, slew, element smoothing) in
    // sample loops with the two channels side by side in the lanes of one register, the stateless maths in
    // vector kernels whose iterations are independent. With feed-forward detection the only feedback
    // inside a sub-block is the automatic release, which hands new release targets to the detector
    // envelopes every 32 of its samples: the detector and gain passes are split after the sample where it
    // does so. With feedback detection the detector hears the output of the sample before, so the stages
    // from the detector to the output transformer run sample by sample inside the pass; the drive stages
    // before them and the output shaper after them still run over the sub-block. Per sample, the
    // arithmetic is that of each stage's per-sample form (on the AVX2 path with multiply-adds fused, and
    // in the kernels with some fractions combined, so the two agree to rounding, not to the bit).
    template <int numCh, typename Element>
    void CompressorCore::runBlockStagesFor (juce::dsp::AudioBlock<float>& block4x, bool readSidechain, double& maxGr,
                                            double& sumMeanGr)
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            const int numSamples4x = (int) block4x.getNumSamples();
            const auto& coefficients = modeConfig.coefficients;
            const bool analog = coefficients.analogModel;
            const bool peakTameActive = settings.peakTame && modeConfig.peakTameAllowed;
            const bool autoReleaseEnabled = modeConfig.autoReleaseEnabled;
            const bool feedback = settings.feedback;
            const double modeDrive = coefficients.modeDrive;
            const double meanScale = numCh > 1 ? 0.5 : 1.0;
            const double offset = 0.6 * coefficients.pushPullOffset;
            const bool noOffset = ! (offset < 0.0) && ! (offset > 0.0);
            const bool sharedPath = coefficients.symmetricDetect && noOffset;
            const auto& k = *kernels;

            const bool colourActive = pentodeSmoother.isSmoothing() || triodeSmoother.isSmoothing() || airSmoother.isSmoothing()
                || pentodeSmoother.getCurrentValue() > 1.0e-6 || triodeSmoother.getCurrentValue() > 1.0e-6
                || airSmoother.getCurrentValue() > 1.0e-6 || settings.pentode > 1.0e-6 || settings.triode > 1.0e-6
                || settings.air > 1.0e-6;

            std::array<Element*, 2> elementA {}, elementB {};
            std::array<float*, 2> samples {};
            std::array<const float*, 2> sidechain4x {};
            for (int c = 0; c < numCh; ++c)
            {
                elementA[(size_t) c] = static_cast<Element*> (activeA[(size_t) c]);
                elementB[(size_t) c] = static_cast<Element*> (activeB[(size_t) c]);
                samples[(size_t) c] = block4x.getChannelPointer ((size_t) c);
                sidechain4x[(size_t) c] = readSidechain ? sidechainBuffer4x.getReadPointer (c) : nullptr;
            }
            const StaticCurve curve = elementA[0]->getStaticCurve();

            auto& w = blockScratch;

            for (int pos = 0; pos < numSamples4x;)
            {
                const auto phase = (int) (sampleCounter & 31u);
                const bool tick = phase == 0;
                const int m = std::min (numSamples4x - pos, 32 - phase);

                // 1. Control values.
                bool harmonicsSteady = false, harmonicsOn = false;
                const auto controlValues = [&]() TARNWICK_LOOP_BODY
                {
                    fillSmoothed (driveSmoother, w.drive, m);
                    fillSmoothed (thresholdSmoother, w.threshold, m);
                    fillSmoothed (ratioSmoother, w.ratio, m);
                    fillSmoothed (linkSmoother, w.link, m);
                    fillSmoothed (sourceSmoother, w.source, m);
                    fillSmoothed (sidechainPresentSmoother, w.present, m);
                    if (colourActive)
                    {
                        fillSmoothed (pentodeSmoother, w.pentode, m);
                        fillSmoothed (triodeSmoother, w.triode, m);
                        fillSmoothed (airSmoother, w.air, m);
                    }
                    for (int i = 0; i < m; ++i)
                        w.curveRatio[i] = Element::curveRatio (w.ratio[i]);

                    harmonicsSteady = colourActive && w.pentode[0] == w.pentode[m - 1] && w.triode[0] == w.triode[m - 1]
                        && w.air[0] == w.air[m - 1];
                    harmonicsOn = w.pentode[0] > 1.0e-6 || w.triode[0] > 1.0e-6 || w.air[0] > 1.0e-6;
                    if (harmonicsSteady && harmonicsOn)
                    {
                        // Controls at rest for the whole sub-block (a linear ramp that starts and ends on the same
                        // value has not moved): one setting, and the saturations as a vector pass.
                        for (int c = 0; c < numCh; ++c)
                            channels[(size_t) c].hg2.setControls (w.pentode[0], w.triode[0], w.air[0]);
                    }

                    // 2. Bias noise and supply ripple of the first sample (their levels may change at the tick, below).
                    for (int c = 0; c < numCh; ++c)
                    {
                        auto& ch = channels[(size_t) c];
                        auto& cw = w.channel[(size_t) c];
                        cw.noise[0] = analog ? ch.noise.process() : 0.0;
                        cw.ripple[0] = analog ? ch.ripple.process() : 0.0;
                    }

                    // A mode change's slope limit ends on a tick, where the new mode's own slopes take over.
                    if (tick && modeGlideTicks > 0 && --modeGlideTicks == 0)
                        applySlewSlopes();
                };

                // 4-8 with feedback detection: the loop from the detector's input to the output transformer
                // closes within one sample, so it runs sample by sample, and what a sample costs is the length of
                // its chain of dependent operations from the detector's input to the output transformer's output.
                // The stages on that chain are in forms that keep it short (the static curve's table logarithm
                // and fitted softplus, the equaliser and detector with their states in registers, the colour
                // stages' regrouped sums), each step runs for both channels before the next, and what does not
                // depend on the sample's level is worked out beside the chain. The stages before the loop ran
                // over the sub-block above, the output shaper runs over it below.
                const auto closedLoop = [&]() TARNWICK_LOOP_BODY
                {
                    // A channel's element paths' static curves in the short per-sample form: the terms that do not
                    // depend on the level (one knee width and ratio for both paths) are worked out beside the chain.
                    const auto pathCurves = [&] (const DetectorLevels& level, double thresholdA, double thresholdB, double ratio,
                                                 double transient, double& reductionA, double& reductionB) TARNWICK_LOOP_BODY
                    {
                        auto terms = curvesample::pathTerms (curve, thresholdA, ratio, transient);
                        reductionA = curvesample::reduction (curve, terms, level.positive);
                        if (! sharedPath)
                        {
                            terms.threshold = thresholdB;
                            terms.thresholdOverKnee = thresholdB * terms.inverseKnee;
                            reductionB = curvesample::reduction (curve, terms, level.negative);
                        }
                    };

                    // The two channels' detector equalisers and detectors side by side, their states in registers
                    // over the sub-block (one channel runs in both lanes, which then hold the same values).
                    constexpr size_t last = (size_t) numCh - 1;
                    auto& eq0 = channels[0].sidechainEQ;
                    auto& eq1 = channels[last].sidechainEQ;
                    auto& detector0 = channels[0].detector;
                    auto& detector1 = channels[last].detector;
                    DetectorPairStep detectorPair;
                    const bool pairedDetectors = DetectorPairStep::sameEmphasis (detector0, detector1);
                    if (pairedDetectors)
                        detectorPair.load (detector0, detector1);
                    SidechainEQPairStep equaliserPair;
                    const bool pairedEqualisers = SidechainEQPairStep::canRun (eq0, eq1);
                    if (pairedEqualisers)
                        equaliserPair.load (eq0, eq1);

                    for (int i = 0; i < m; ++i)
                    {
                        // 3-4. The detector hears the chain's output of the sample before.
                        std::array<DetectorLevels, 2> levels {};
                        std::array<double, 2> in {};
                        for (int c = 0; c < numCh; ++c)
                        {
                            const auto& ch = channels[(size_t) c];
                            const double ext = sidechain4x[(size_t) c] != nullptr ? (double) sidechain4x[(size_t) c][pos + i]
                                                                                  : (double) ch.sidechainHold;
                            in[(size_t) c] = detectorSource (ch.feedbackSample, ext, w.source[i], w.present[i]);
                        }
                        if (pairedEqualisers)
                        {
                            const Double2 equalised = equaliserPair.process (Double2 (in[0], in[last]));
                            in[0] = equalised.first();
                            in[last] = equalised.second();
                        }
                        else
                        {
                            for (int c = 0; c < numCh; ++c)
                                in[(size_t) c] = channels[(size_t) c].sidechainEQ.processSample (in[(size_t) c]);
                        }
                        if (pairedDetectors)
                        {
                            Double2 positive, negative;
                            detectorPair.process (Double2 (in[0], in[last]), positive, negative);
                            if constexpr (numCh == 2)
                                coupleChannelLanes (positive, negative, coefficients.crossBleed, w.link[i],
                                                    coefficients.symmetricDetect);
                            else if (coefficients.symmetricDetect)
                                positive = negative = max (positive, negative);
                            levels[0] = { positive.first(), negative.first() };
                            levels[last] = { positive.second(), negative.second() };
                        }
                        else
                        {
                            for (int c = 0; c < numCh; ++c)
                                levels[(size_t) c] = channels[(size_t) c].detector.process (in[(size_t) c]);
                            coupleChannels (levels, numCh, coefficients.crossBleed, w.link[i], coefficients.symmetricDetect);
                        }

                        // 6. Every path's static curve and the elements' own dynamics, then slew, push-pull and
                        // peak tame. Each step runs for both channels before the next, so that the processor sees
                        // the two channels' chains side by side.
                        std::array<double, 2> grA {}, grB {}, pathA {}, pathB {};
                        for (int c = 0; c < numCh; ++c)
                        {
                            const auto& cw = w.channel[(size_t) c];
                            pathCurves (levels[(size_t) c], cw.thresholdA[i], cw.thresholdB[i], w.curveRatio[i], cw.transient[i],
                                        grA[(size_t) c], grB[(size_t) c]);
                        }
                        if constexpr (Element::followsStaticCurve)
                        {
                            for (int c = 0; c < numCh; ++c)
                            {
                                const double t = w.channel[(size_t) c].transient[i];
                                grA[(size_t) c] = elementA[(size_t) c]->followStaticCurve (grA[(size_t) c], t);
                                if (! sharedPath)
                                    grB[(size_t) c] = elementB[(size_t) c]->followStaticCurve (grB[(size_t) c], t);
                            }
                        }
                        double sampleMaxGr = 0.0, sampleMeanGr = 0.0;
                        std::array<double, 2> reductionDb {}, gain {};
                        for (int c = 0; c < numCh; ++c)
                        {
                            auto& ch = channels[(size_t) c];
                            auto& cw = w.channel[(size_t) c];
                            pathA[(size_t) c] = ch.slewA.process (grA[(size_t) c]);
                            pathB[(size_t) c] = ch.slewB.process (sharedPath ? grA[(size_t) c] : grB[(size_t) c]);
                            double grDb = pushPullCombine (pathA[(size_t) c], pathB[(size_t) c], cw.x[i]);
                            if (peakTameActive)
                                grDb += ch.peakTamer.process (cw.x[i]);
                            reductionDb[(size_t) c] = cw.grDb[i] = grDb;
                            gain[(size_t) c] = cw.gain[i] = reductionDbToGain (grDb);
                            sampleMaxGr = std::max (sampleMaxGr, grDb);
                            sampleMeanGr += std::abs (grDb);
                        }
                        maxGr = std::max (maxGr, sampleMaxGr);
                        sumMeanGr += sampleMeanGr * meanScale;

                        // The output transformer's retune reads h9 as it was after the sub-block's first sample; the
                        // history of the other samples is taken over the sub-block below.
                        if (i == 0)
                            for (int c = 0; c < numCh; ++c)
                            {
                                auto& ch = channels[(size_t) c];
                                ch.grHistory.process (std::abs (w.channel[(size_t) c].grDb[0]));
                                w.channel[(size_t) c].h9First = ch.grHistory.h9;
                            }

                        // 7-8. The element's own colour, harmonics, DC blocker and output transformer, each for
                        // both channels before the next.
                        std::array<double, 2> y {};
                        for (int c = 0; c < numCh; ++c)
                        {
                            auto& ch = channels[(size_t) c];
                            auto& cw = w.channel[(size_t) c];
                            if (tick && i == 0)
                                retuneOutputTransformer (ch.outputTransformer, w.drive[0], modeDrive,
                                                         coefficients.outputTransformerGrAmount, cw.h9First, cw.lowShareFirst);
                            y[(size_t) c] = elementA[(size_t) c]->colorSample (cw.x[i] * gain[(size_t) c],
                                                                               std::abs (reductionDb[(size_t) c]), w.drive[i]);
                        }
                        if (colourActive && (w.pentode[i] > 1.0e-6 || w.triode[i] > 1.0e-6 || w.air[i] > 1.0e-6))
                        {
                            for (int c = 0; c < numCh; ++c)
                            {
                                auto& hg2 = channels[(size_t) c].hg2;
                                hg2.setControls (w.pentode[i], w.triode[i], w.air[i]);
                                y[(size_t) c] = hg2.process (y[(size_t) c]);
                            }
                        }
                        for (int c = 0; c < numCh; ++c)
                            y[(size_t) c] = channels[(size_t) c].dcBlocker.process (y[(size_t) c]);
                        for (int c = 0; c < numCh; ++c)
                            y[(size_t) c] = channels[(size_t) c].outputTransformer.process (y[(size_t) c]);
                        for (int c = 0; c < numCh; ++c)
                        {
                            channels[(size_t) c].feedbackSample = y[(size_t) c];
                            w.channel[(size_t) c].y[i] = y[(size_t) c];
                        }

                        // The automatic release hands the envelopes new targets for the next sample.
                        if (autoReleaseEnabled)
                        {
                            for (int c = 0; c < numCh; ++c)
                            {
                                auto& ch = channels[(size_t) c];
                                ch.autoRelease.process (w.channel[(size_t) c].x[i],
                                                        std::max (pathA[(size_t) c], pathB[(size_t) c]), ch.detector.positive,
                                                        ch.detector.negative);
                            }
                            if (pairedDetectors)
                                detectorPair.reloadTargets (detector0, detector1);
                        }
                    }

                    if (pairedDetectors)
                        detectorPair.store (detector0, detector1);
                    if (pairedEqualisers)
                        equaliserPair.store (eq0, eq1);

                    if constexpr (numCh == 2)
                    {
                        const double* const reductions[2] = { w.channel[0].grDb + 1, w.channel[1].grDb + 1 };
                        double unused[2] {};
                        GainReductionHistory::processBlockPair (channels[0].grHistory, channels[1].grHistory, reductions, m - 1,
                                                                unused, k);
                    }
                    else
                    {
                        for (int i = 1; i < m; ++i)
                            channels[0].grHistory.process (std::abs (w.channel[0].grDb[i]));
                    }
                };

                // 4-6. Detection, coupling, gain: in segments that end where an automatic release retunes the
                // envelopes.
                const auto detectionAndGain = [&]() TARNWICK_LOOP_BODY
                {
                    for (int a = 0; a < m;)
                    {
                        int b = m;
                        if (autoReleaseEnabled)
                            for (int c = 0; c < numCh; ++c)
                                b = std::min (b, a + channels[(size_t) c].autoRelease.samplesToNextUpdate() + 1);

                        runDetectorBlock<numCh> (channels, w, a, b, k);
                        runCouplingBlock<numCh> (w, a, b, coefficients.crossBleed, coefficients.symmetricDetect);

                        // 6. Static curves (vector), the elements' own dynamics, slew, push-pull, peak tame.
                        std::array<const double*, 2> grA {}, grB {};
                        runStaticCurvesBlock<numCh> (w, elementA, elementB, curve, a, b, sharedPath, grA, grB, k);
                        runGainComputerBlock<numCh> (channels, w, grA, grB, a, b, peakTameActive, k);
                        if (autoReleaseEnabled)
                            runAutoReleaseBlock<numCh> (channels, w, a, b, k);

                        for (int i = a; i < b; ++i)
                        {
                            double sampleMaxGr = 0.0, sampleMeanGr = 0.0;
                            for (int c = 0; c < numCh; ++c)
                            {
                                const double grDb = w.channel[(size_t) c].grDb[i];
                                sampleMaxGr = std::max (sampleMaxGr, grDb);
                                sampleMeanGr += std::abs (grDb);
                            }
                            maxGr = std::max (maxGr, sampleMaxGr);
                            sumMeanGr += sampleMeanGr * meanScale;
                        }
                        runGrHistoryBlock<numCh> (channels, w, a, b, k);
                        a = b;
                    }
                };

                // The chain, in order. With feedback detection the detector hears the output of the sample
                // before, so the stages from the detector to the output transformer run as one loop over the
                // samples; otherwise each runs over the sub-block in turn.
                controlValues();

                // 3. Drive stages: shaper, input transformer, band saturator; the band balance and the
                // transient detector follow their output.
                runInputColourBlock<numCh> (channels, w, samples, pos, m, tick, modeDrive, coefficients, k);
                runBandBalanceBlock<numCh> (channels, w, m, analog, k);
                runTransientBlock<numCh> (channels, w, m, k);

                // 5. The analogue modulation follows what the compressor has been doing.
                runAnalogueModulationBlock<numCh> (channels, w, elementA, elementB, m, tick, analog, offset, coefficients, k);

                if (feedback)
                {
                    closedLoop();
                }
                else
                {
                    // 4. The detector's input; 4-6. detection, coupling and gain; 7-8. the element's colour,
                    // harmonics, DC blocker and output transformer.
                    runDetectorInputBlock<numCh> (channels, w, sidechain4x, pos, 0, m, k);
                    detectionAndGain();
                    runOutputColourBlock<numCh> (channels, w, elementA, 0, m, tick, colourActive, harmonicsSteady, harmonicsOn,
                                                 modeDrive, coefficients, k);
                }

                // 9. The output shaper, the chain's output rounded to float, and its capture.
                runOutputShaperBlock<numCh> (channels, w, samples, pos, m, k);
                if (capture[0] != nullptr)
                    recordChainOutput (w.channel[0].y, w.channel[numCh - 1].y, m);

                sampleCounter += (uint32_t) m;
                pos += m;
            }
        };
        runOnPath (*kernels, loop);
    }

    void CompressorCore::applyMakeup (juce::AudioBuffer<float>& main, int numCh, int n, double meanGr)
    {
        // One-pole average of the reduction with a 1 s time constant; the makeup restores it in full.
        avgGrDb = (avgGrDb - meanGr) * std::exp (-n / sampleRate) + meanGr;
        makeupSmoother.setTargetValue (makeupTargetGain (avgGrDb, settings.autoGain));
        const float start = makeupSmoother.getCurrentValue();
        const float end = makeupSmoother.skip (n);
        if (differsFromUnity (start, end))
            applyGainRamp (main, numCh, n, start, end);
    }

    void CompressorCore::processChunk (juce::AudioBuffer<float>& main, const juce::AudioBuffer<float>* sidechain,
                                       juce::AudioBuffer<float>* postTap, int chunkOffset)
    {
        const int C = juce::jmin (main.getNumChannels(), 2);
        const int n = main.getNumSamples();
        if (C == 0 || n < 1)
            return;

        // A broken upstream plug-in must not latch any filter or oversampler state into NaN or infinity.
        for (int ch = 0; ch < C; ++ch)
        {
            auto* data = main.getWritePointer (ch);
            for (int i = 0; i < n; ++i)
                data[i] = cleanInputSample (data[i]);
        }

        // 1-2. Bypass target, and the frozen full bypass.
        bypassSmoother.setTargetValue (settings.bypass ? 1.0f : 0.0f);
        const float b0 = bypassSmoother.getCurrentValue();
        const int bypassStepsLeft = bypassSmoother.isSmoothing() ? 1 : 0;
        if (b0 >= 0.9999f && bypassStepsLeft < 1)
        {
            processFullBypass (main, postTap, n);
            return;
        }

        // 3. Latency-matched copy of the input for the bypass crossfade.
        const bool crossfading = bypassStepsLeft > 0 || b0 > 0.0001f;
        {
            const int length = (int) bypassDelay[0].size();
            const int delay = juce::jmin (latencySamples, length - 1);
            for (int ch = 0; ch < C; ++ch)
            {
                const auto* in = main.getReadPointer (ch);
                auto* dryOut = bypassDryBuffer.getWritePointer (ch);
                auto& line = bypassDelay[(size_t) ch];
                int write = bypassWriteIndex;
                for (int i = 0; i < n; ++i)
                {
                    line[(size_t) write] = in[i];
                    if (crossfading)
                    {
                        int read = write - delay;
                        if (read < 0)
                            read += length;
                        dryOut[i] = line[(size_t) read];
                    }
                    if (++write >= length)
                        write = 0;
                }
            }
            bypassWriteIndex = (bypassWriteIndex + n) % length;
        }

        // 4-5. Dry path for the mix, aligned with the wet path.
        const bool fullyDry = ! mixSmoother.isSmoothing() && mixSmoother.getCurrentValue() <= 0.0001f && settings.mix <= 0.0001;
        const bool dryCaptured = mixSmoother.isSmoothing() || mixSmoother.getCurrentValue() < 0.9999f || settings.mix < 0.9999;
        if (dryCaptured)
            captureDry (main, C, n);

        // 6. Input gain.
        {
            const float start = inputGainSmoother.getCurrentValue();
            const float end = inputGainSmoother.skip (n);
            if (differsFromUnity (start, end))
                applyGainRamp (main, C, n, start, end);
        }

        // 7. Sidechain availability.
        const bool sidechainUsable =
            sidechain != nullptr && sidechain->getNumChannels() > 0 && sidechain->getNumSamples() >= chunkOffset + n;
        sourceSmoother.setTargetValue (settings.externalSidechain ? 1.0 : 0.0);
        sidechainPresentSmoother.setTargetValue (sidechainUsable ? 1.0 : 0.0);
        const bool readSidechain = sidechainUsable && (settings.externalSidechain || sourceSmoother.getCurrentValue() > 1.0e-6);

        // 8-9. Up to 4x, with the sidechain interpolated alongside.
        juce::dsp::AudioBlock<float> mainBlock (main);
        auto block4x = wetOversampler->processSamplesUp (mainBlock.getSubsetChannelBlock (0, (size_t) C));
        if (readSidechain)
            fillSidechain4x (*sidechain, chunkOffset, n, C);

        // 10. The per-sample chain at 4x.
        double maxGr = 0.0, sumMeanGr = 0.0;
        runPerSampleStages (block4x, C, readSidechain, maxGr, sumMeanGr);

        // 11. Back to the host rate.
        auto mainChannels = mainBlock.getSubsetChannelBlock (0, (size_t) C);
        wetOversampler->processSamplesDown (mainChannels);

        // 12. Post tap: compressed and coloured, before output gain, makeup, mix and clipper.
        if (postTap != nullptr)
        {
            for (int ch = 0; ch < C; ++ch)
            {
                if (main.hasBeenCleared())
                    postTap->clear (ch, 0, n);
                else
                    postTap->copyFrom (ch, 0, main, ch, 0, n);
            }
        }

        // 13. Output gain.
        {
            const float start = outputGainSmoother.getCurrentValue();
            const float end = outputGainSmoother.skip (n);
            if (differsFromUnity (start, end))
                applyGainRamp (main, C, n, start, end);
        }

        // 14. Automatic makeup from the mean reduction of the last second.
        const int n4x = oversamplingFactor * n;
        applyMakeup (main, C, n, n4x > 0 ? sumMeanGr / n4x : 0.0);

        // 15. Dry/wet mix and the output ceiling.
        if (fullyDry)
        {
            for (int ch = 0; ch < C; ++ch)
            {
                if (dryAlignedBuffer.hasBeenCleared())
                    main.clear (ch, 0, n);
                else
                    main.copyFrom (ch, 0, dryAlignedBuffer, ch, 0, n);

                // Keep the clipper's state moving with the dry signal so a later return to wet is seamless.
                auto& clipper = channels[(size_t) ch].clipper;
                const auto* dry = dryBuffer.getReadPointer (ch);
                for (int i = 0; i < n; ++i)
                    clipper.process (dry[i]);
            }
        }
        else
        {
            float m0 = 1.0f, m1 = 1.0f;
            if (dryCaptured)
            {
                m0 = mixSmoother.getCurrentValue();
                m1 = mixSmoother.skip (n);
            }
            for (int ch = 0; ch < C; ++ch)
            {
                auto* out = main.getWritePointer (ch);
                auto& clipper = channels[(size_t) ch].clipper;
                if (dryCaptured)
                {
                    const auto* dry = dryBuffer.getReadPointer (ch);
                    for (int i = 0; i < n; ++i)
                    {
                        const float m = inclusiveRamp (m0, m1, i, n);
                        out[i] = m * out[i] + (1.0f - m) * dry[i];
                    }
                }
                for (int i = 0; i < n; ++i)
                    out[i] = clipper.process (out[i]);
            }
        }

        // 16. Fade in after preparation and reset, advancing per sample so it lasts 20 ms at any block size.
        if (startFade.isSmoothing())
        {
            auto* const* out = main.getArrayOfWritePointers();
            for (int i = 0; i < n; ++i)
            {
                const float fade = startFade.getNextValue();
                if (! fullyDry)
                    for (int ch = 0; ch < C; ++ch)
                        out[ch][i] *= fade;
            }
        }

        // 17. Bypass crossfade against the latency-matched input. The ramp advances per sample so the
        // crossfade lasts 10 ms whatever the block size (a per-block ramp would stretch it over a whole
        // large block).
        if (crossfading)
        {
            auto* out0 = main.getWritePointer (0);
            auto* out1 = C > 1 ? main.getWritePointer (1) : nullptr;
            const auto* dry0 = bypassDryBuffer.getReadPointer (0);
            const auto* dry1 = bypassDryBuffer.getReadPointer (1);
            for (int i = 0; i < n; ++i)
            {
                const float b = bypassSmoother.getNextValue();
                out0[i] = (1.0f - b) * out0[i] + b * dry0[i];
                if (out1 != nullptr)
                    out1[i] = (1.0f - b) * out1[i] + b * dry1[i];
            }
        }
        else
        {
            bypassSmoother.skip (n);
        }

        // 18. Meter: instant rise, 250 ms exponential fall.
        const float g = (float) maxGr;
        const float current = grMeterDb.load();
        if (current > g)
            grMeterDb.store (g + (current - g) * (float) std::exp (-n / (0.25 * sampleRate)));
        else
            grMeterDb.store (g);
    }
} // namespace dsp
