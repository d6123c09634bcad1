#include "MeterFrame.h"
#include "PluginProcessor.h"

#include <array>
#include <cmath>

namespace
{
    template <size_t size>
    juce::var toVarArray (const std::array<float, size>& values)
    {
        juce::Array<juce::var> list;
        list.ensureStorageAllocated (static_cast<int> (size));

        for (auto v : values)
            list.add (static_cast<double> (v));

        return list;
    }

    /** Moves every sample waiting in the FIFO into the history rings, which keep the newest
        4096 of each signal. Called with the analysis lock held. */
    void drainAnalysisFifo (CompAudioProcessor& p)
    {
        constexpr int ringMask = CompAudioProcessor::analysisHistorySize - 1;
        static_assert ((CompAudioProcessor::analysisHistorySize & ringMask) == 0, "ring size must be a power of two");

        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        p.analysisFifo.prepareToRead (p.analysisFifo.getNumReady(), start1, size1, start2, size2);

        const auto copyRun = [&p] (int start, int count)
        {
            for (int i = start; i < start + count; ++i)
            {
                p.preHistory[(size_t) p.historyWritePos] = p.preFifoBuffer[(size_t) i];
                p.postHistory[(size_t) p.historyWritePos] = p.postFifoBuffer[(size_t) i];
                p.historyWritePos = (p.historyWritePos + 1) & ringMask;
            }
        };

        copyRun (start1, size1);
        copyRun (start2, size2);
        p.analysisFifo.finishedRead (size1 + size2);
    }

    /** One spectrum frame for one signal: the newest 2048 samples of its ring, windowed,
        transformed, reduced to the 64 bands and smoothed into the band levels. With the window
        normalised to a mean of 1, a bin-centred sine of peak A has |X[k]| = 1024 A, so the 1/1024
        scale makes it read 20 log10 (A) dB. Called with the analysis lock held. */
    void updateBandLevels (const CompAudioProcessor& p, const std::array<float, CompAudioProcessor::analysisHistorySize>& ring,
                           std::array<float, CompAudioProcessor::analysisBands>& bandDb)
    {
        using editorSupport::kSpectrumFloorDb;
        constexpr int fftSize = CompAudioProcessor::analysisFftSize;
        constexpr int ringSize = CompAudioProcessor::analysisHistorySize;
        constexpr float riseCoefficient = 0.6f;
        constexpr float fallCoefficient = 0.25f;

        std::array<float, 2 * fftSize> work {};

        for (int j = 0; j < fftSize; ++j)
            work[(size_t) j] = ring[(size_t) ((p.historyWritePos - fftSize + j + ringSize) % ringSize)];

        for (size_t j = 0; j < p.analysisWindow.size() && j < (size_t) fftSize; ++j)
            work[j] *= p.analysisWindow[j];

        p.analysisFft.performFrequencyOnlyForwardTransform (work.data(), false);

        for (size_t b = 0; b < bandDb.size(); ++b)
        {
            const auto first = p.bandFirstBin[b];
            const auto last = p.bandLastBin[b];
            float peak = 0.0f;

            for (int k = first; k <= last; ++k)
                peak = juce::jmax (peak, work[(size_t) k]);

            peak *= 1.0f / 1024.0f;
            const auto level = peak > 0.0f ? juce::jmax (20.0f * std::log10 (peak), kSpectrumFloorDb) : kSpectrumFloorDb;
            const auto previous = bandDb[b];
            bandDb[b] = previous + (level - previous) * (level > previous ? riseCoefficient : fallCoefficient);
        }
    }
} // namespace

namespace editorSupport
{
    juce::var makeMeterFrame (CompAudioProcessor& processor)
    {
        constexpr int bands = CompAudioProcessor::analysisBands;
        const auto gr = juce::jmax (processor.engine.grMeterDb.load(), 0.0f);
        std::array<float, bands> pre {}, post {}, reduction {};

        // The band levels are copied under the lock: a prepare on another thread resets them under it.
        {
            const juce::ScopedLock lock (processor.analysisLock);

            drainAnalysisFifo (processor);
            updateBandLevels (processor, processor.preHistory, processor.preBandDb);
            updateBandLevels (processor, processor.postHistory, processor.postBandDb);
            pre = processor.preBandDb;
            post = processor.postBandDb;
        }

        for (size_t b = 0; b < (size_t) bands; ++b)
            reduction[b] = juce::jmax (pre[b] - post[b], 0.0f);

        juce::DynamicObject::Ptr spectrum (new juce::DynamicObject());
        spectrum->setProperty ("pre", toVarArray (pre));
        spectrum->setProperty ("post", toVarArray (post));
        spectrum->setProperty ("red", toVarArray (reduction));
        spectrum->setProperty ("floor", static_cast<double> (kSpectrumFloorDb));

        juce::DynamicObject::Ptr meters (new juce::DynamicObject());
        meters->setProperty ("gr", static_cast<double> (gr));
        meters->setProperty ("spectrum", juce::var (spectrum.get()));

        return juce::var (meters.get());
    }
} // namespace editorSupport
