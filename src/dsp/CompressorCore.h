#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "AnalogModulation.h"
#include "ColourStages.h"
#include "CompressorSettings.h"
#include "Detector.h"
#include "FastMath.h"
#include "GainComputer.h"
#include "GainElements.h"
#include "ModeConfig.h"
#include "SafetyClipper.h"
#include "SidechainEQ.h"
#include "VectorKernels.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace dsp
{
    /** The whole audio engine: a stereo (or mono) compressor whose detector, gain computer and
        colour stages run in double precision at four times the host rate, with a latency-aligned
        dry path, a click-free bypass, an external sidechain and a gain-reduction meter. */
    class CompressorCore
    {
    public:
        CompressorCore();
        ~CompressorCore();

        /** Settings record, replaced by the processor before every block. */
        CompressorSettings settings;

        void prepare (double newSampleRate, int samplesPerBlock, int totalOutputChannels);
        void reset();
        void initSmoothers();

        /** Takes the current settings over: smoother targets, mode, time constants, detector EQ. */
        void rebuildGainElement();

        /** Processes a host block in place. sidechain and postTap may be null. */
        void process (juce::AudioBuffer<float>& main, const juce::AudioBuffer<float>* sidechain,
                      juce::AudioBuffer<float>* postTap);

        int latencySamples = 0;
        std::atomic<float> grMeterDb { 0.0f };
        double avgGrDb = 0.0;

        /** The widest instruction set prepare() may pick (the processor's best by default); a narrower
            limit forces, for instance, the baseline path. Takes effect at the next prepare(). */
        void setVectorPathLimit (VectorPath widest) noexcept { vectorPathLimit = widest; }

        /** The instruction set the engine runs on since the last prepare(). */
        VectorPath getVectorPath() const noexcept { return kernels->path; }

        /** Records the 4x chain's double-precision output (after the output shaper, before it is rounded
            to float and brought down to the host rate) into left / right, up to capacity samples each;
            null stops recording. For comparing computation paths below the float rounding. */
        void captureChainOutput (double* left, double* right, int capacity) noexcept
        {
            capture = { left, right };
            captureCapacity = left != nullptr ? capacity : 0;
            captured = 0;
        }
        int getCapturedChainSamples() const noexcept { return captured; }

        /** Seeds the bias noise and supply ripple of both channels from the next prepare or reset
            on, so an analogue mode renders the same twice; 0 (the default) draws fresh seeds from
            the system's random device each time, as a host gets. */
        void setModulationSeed (std::uint64_t seed) noexcept { modulationSeed = seed; }

        int getMaxChunk() const noexcept { return maxChunk; }
        int getClipLookahead() const noexcept { return clipLookahead; }
        const BiasNoise& getBiasNoise (int channel) const noexcept { return channels[(size_t) channel].noise; }
        const PSURipple& getRipple (int channel) const noexcept { return channels[(size_t) channel].ripple; }

    private:
        void processChunk (juce::AudioBuffer<float>& main, const juce::AudioBuffer<float>* sidechain,
                           juce::AudioBuffer<float>* postTap, int chunkOffset);
        void processFullBypass (juce::AudioBuffer<float>& main, juce::AudioBuffer<float>* postTap, int n);
        void captureDry (const juce::AudioBuffer<float>& main, int numChannels, int n);
        void fillSidechain4x (const juce::AudioBuffer<float>& sidechain, int chunkOffset, int n, int engineChannels);
        void runPerSampleStages (juce::dsp::AudioBlock<float>& block4x, int numChannels, bool readSidechain, double& maxGr,
                                 double& sumMeanGr);
        template <int numCh>
        void runPerSampleStagesForChannels (juce::dsp::AudioBlock<float>& block4x, bool readSidechain, double& maxGr,
                                            double& sumMeanGr);
        template <int numCh, typename Element>
        void runBlockStagesFor (juce::dsp::AudioBlock<float>& block4x, bool readSidechain, double& maxGr, double& sumMeanGr);
        struct ChannelState;
        void recordChainOutput (const double* left, const double* right, int n) noexcept;
        void prepareChannelStages();
        void applyTimeConstants();
        void applySlewSlopes();
        void startFromSettings();
        void applyMakeup (juce::AudioBuffer<float>& main, int numChannels, int n, double meanGr);
        void resetChannelStates();
        void prepareModulation();

        int lastMode = 0;
        int lastAttackIndex = -1;
        int lastReleaseIndex = -1;
        bool prepared = false;

        double sampleRate = 48000.0;
        int numChannels = 2;

        ModeConfig modeConfig;

        /** Everything one channel owns; a mono engine uses only the first. */
        struct ChannelState
        {
            // detector side
            TransientDetector transient;
            SidechainEQ sidechainEQ;
            ChannelDetector detector;
            AutoRelease autoRelease;
            GrSlewLimiter slewA, slewB;
            PeakTamer peakTamer;

            // colour
            SineShaper inputShaper, outputShaper;
            TransformerStage inputTransformer, outputTransformer;
            BandSaturator bandSaturator;
            HG2Color hg2;
            DcBlocker dcBlocker;

            // analogue modulation
            BiasNoise noise;
            PSURipple ripple;
            GainReductionHistory grHistory;
            BandBalanceAnalyser bandBalance;

            SafetyClipper clipper;
            DryAlignDelay dryAlignDelay;
            double feedbackSample = 0.0;
            float sidechainHold = 0.0f;
        };
        std::array<ChannelState, 2> channels;

        /** Working arrays of one sub-block (at most kVectorBlock 4x samples), with room for the
            kernels' whole-vector tails. */
        struct BlockScratch
        {
            static constexpr int size = kVectorBlock + kVectorPadding;
            double drive[size] {}, threshold[size] {}, ratio[size] {}, curveRatio[size] {}, link[size] {};
            double source[size] {}, present[size] {}, pentode[size] {}, triode[size] {}, air[size] {};

            struct Channel
            {
                double x[size] {}, y[size] {}, transient[size] {}, detectorInput[size] {};
                double noise[size] {}, ripple[size] {}, thresholdA[size] {}, thresholdB[size] {};
                double positive[size] {}, negative[size] {}, grA[size] {}, grB[size] {};
                double slewedMax[size] {}, grDb[size] {}, gain[size] {};
                double lowShareFirst = 0.0, h9First = 0.0;
            };
            std::array<Channel, 2> channel;

            /** The static curves' inputs and results of up to four paths, path after path. */
            struct Curves
            {
                static constexpr int paths = 4 * kVectorBlock + kVectorPadding;
                double level[paths] {}, threshold[paths] {}, ratio[paths] {}, transient[paths] {}, reduction[paths] {};
            };
            Curves curves;
        };
        BlockScratch blockScratch;

        VectorPath vectorPathLimit = VectorPath::avx512;
        std::array<double*, 2> capture {};
        int captureCapacity = 0, captured = 0;
        const VectorKernels* kernels = &vectorKernelsFor (VectorPath::baseline);

        using ElementRow = std::array<std::unique_ptr<IGainElement>, kNumModes>;
        std::array<ElementRow, 2> elementsA, elementsB;
        std::array<IGainElement*, 2> activeA {}, activeB {};

        std::array<std::vector<float>, 2> bypassDelay;
        int bypassWriteIndex = 0;
        juce::AudioBuffer<float> bypassDryBuffer, dryBuffer, dryAlignedBuffer;

        juce::AudioBuffer<float> sidechainBuffer4x;
        bool sidechainHoldValid = false;

        std::unique_ptr<juce::dsp::Oversampling<float>> wetOversampler, dryOversampler;

        int maxChunk = 1;
        int clipLookahead = 1;
        uint32_t sampleCounter = 0;
        std::uint64_t modulationSeed = 0;

        /** After a mode change the reduction moves at most this fast for this long. */
        static constexpr double kModeGlideDbPerMs = 2.0;
        static constexpr double kModeGlideSeconds = 0.03;
        int modeGlideTicks = 0;
        bool startPending = false;

        juce::SmoothedValue<float> inputGainSmoother, outputGainSmoother, mixSmoother;
        juce::SmoothedValue<double> thresholdSmoother, ratioSmoother, driveSmoother, linkSmoother;
        juce::SmoothedValue<double> pentodeSmoother, triodeSmoother, airSmoother;
        juce::SmoothedValue<double> sourceSmoother, sidechainPresentSmoother;
        juce::SmoothedValue<float> startFade, makeupSmoother, bypassSmoother;

        JUCE_DECLARE_NON_COPYABLE (CompressorCore)
    };
} // namespace dsp
