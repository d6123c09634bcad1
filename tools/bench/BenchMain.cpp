// tarnwick-bench: what the engine costs per second of audio.
//
// Drives dsp::CompressorCore directly on one thread (prepare, settings, rebuildGainElement before
// every block, process) with a generated programme-like signal: drums and a sustained pad, peaks at
// -1 dBFS. For each mode the threshold is first searched so that the gain-reduction meter reads
// about 8 dB on average; every row then prints the reduction it actually measured.
//
// Figures are thread CPU time, the fastest of several passes over the signal (the machine may be
// shared: slower passes measure the neighbours as much as the engine):
//   real-time factor = audio seconds / CPU seconds (above 1 is faster than real time),
//   ns per sample    = CPU nanoseconds per input sample of one channel at the host rate.
// Every row is measured twice: on the instruction set the engine picks on this processor, and on
// the baseline (SSE2) path every x86-64 processor runs, forced. The main table is stereo with
// feed-forward detection at every rate; two shorter ones follow at 48 kHz with 512-sample blocks:
// stereo with feedback detection, and mono (feed-forward), where ns per sample is per sample of the
// one channel.

#include "dsp/CompressorCore.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <ctime>
#include <string>
#include <vector>

namespace
{
    const char* const kModeNames[dsp::kNumModes] = { "Vari-Mu", "VCA Glue", "VCA Punch", "Opto", "FET", "Diode" };

    struct RateAndBlock
    {
        double rate;
        int block;
    };

    const RateAndBlock kRates[] = { { 44100.0, 512 }, { 48000.0, 512 }, { 96000.0, 512 }, { 48000.0, 64 } };

    constexpr double kTargetMeterDb = 8.0;
    constexpr double kPeakDbfs = -1.0;
    constexpr double kPi = 3.14159265358979323846;

    double threadSeconds()
    {
        timespec ts {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
    }

    //==============================================================================
    /** Deterministic white noise in [-1, 1) (xorshift64*), so every run hears the same signal. */
    struct Noise
    {
        std::uint64_t state;
        explicit Noise (std::uint64_t seed) : state (seed) {}
        double next()
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return (double) (std::int64_t) (state * 0x2545F4914F6CDD1DULL) * 0x1.0p-63;
        }
    };

    /** Two bars at 120 bpm: kick on 1 and 3, snare on 2 and 4, closed hats on the eighths, over a
        sustained three-note pad of band-limited saws with a slow swell, detuned between the
        channels. Normalised so the louder channel peaks at kPeakDbfs. */
    juce::AudioBuffer<float> makeProgramme (double rate, double seconds)
    {
        const int length = (int) std::lround (seconds * rate);
        juce::AudioBuffer<float> out (2, length);
        std::vector<double> left ((size_t) length, 0.0), right ((size_t) length, 0.0);

        const double beat = 0.5; // seconds
        Noise snareNoise (0x1234567887654321ULL), hatNoise (0x0F1E2D3C4B5A6978ULL);
        double hatPrevious = 0.0;

        // Pad: A2, E3, C#4, each a saw with harmonics up to 8 kHz, slightly detuned per channel.
        const double padNotes[] = { 110.0, 164.81, 277.18 };
        double padPhase[2][3] = {};

        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;
            const double inBeat = std::fmod (t, beat);
            const int beatIndex = (int) std::floor (t / beat);
            double drums = 0.0;

            if (beatIndex % 2 == 0)
            {
                // Kick: a sine falling from 120 Hz to 45 Hz, 180 ms decay, a short click at the start.
                // Instantaneous frequency 45 + 75 e^(-t / 30 ms) Hz, integrated.
                const double phase = 2.0 * kPi * (45.0 * inBeat + 75.0 * 0.03 * (1.0 - std::exp (-inBeat / 0.03)));
                drums += 1.0 * std::sin (phase) * std::exp (-inBeat / 0.18) + 0.3 * std::exp (-inBeat / 0.002);
            }
            else
            {
                // Snare: noise and a 190 Hz body, 120 ms and 60 ms decays.
                drums += 0.55 * snareNoise.next() * std::exp (-inBeat / 0.12)
                    + 0.4 * std::sin (2.0 * kPi * 190.0 * inBeat) * std::exp (-inBeat / 0.06);
            }

            // Hats: first difference of noise (a rising spectrum), 30 ms decay, on every eighth.
            const double inEighth = std::fmod (t, beat * 0.5);
            const double h = hatNoise.next();
            drums += 0.25 * (h - hatPrevious) * std::exp (-inEighth / 0.03);
            hatPrevious = h;

            const double swell = 0.75 + 0.25 * std::sin (2.0 * kPi * 0.25 * t);
            for (int ch = 0; ch < 2; ++ch)
            {
                double pad = 0.0;
                for (int k = 0; k < 3; ++k)
                {
                    const double f = padNotes[k] * (ch == 0 ? 0.998 : 1.002);
                    padPhase[ch][k] = std::fmod (padPhase[ch][k] + f / rate, 1.0);
                    const int harmonics = std::max (1, (int) (std::min (8000.0, 0.45 * rate) / f));
                    double saw = 0.0;
                    for (int n = 1; n <= harmonics; ++n)
                        saw += std::sin (2.0 * kPi * n * padPhase[ch][k]) / n;
                    pad += saw;
                }
                const double sample = drums * (ch == 0 ? 1.0 : 0.9) + 0.12 * swell * pad;
                (ch == 0 ? left : right)[(size_t) i] = sample;
            }
        }

        double peak = 1.0e-12;
        for (int i = 0; i < length; ++i)
            peak = std::max ({ peak, std::abs (left[(size_t) i]), std::abs (right[(size_t) i]) });
        const double scale = std::pow (10.0, kPeakDbfs / 20.0) / peak;
        for (int i = 0; i < length; ++i)
        {
            out.setSample (0, i, (float) (left[(size_t) i] * scale));
            out.setSample (1, i, (float) (right[(size_t) i] * scale));
        }
        return out;
    }

    //==============================================================================
    /** Colour off: no drive and no harmonics, defaults elsewhere. Fully on: drive 30 %, pentode,
        triode and air at 50 %, every detector-EQ band active, automatic release (position VI). */
    dsp::CompressorSettings makeSettings (int mode, bool colour, double thresholdDb)
    {
        dsp::CompressorSettings s;
        s.mode = mode;
        s.thresholdDb = thresholdDb;
        if (colour)
        {
            s.drive = 0.3;
            s.pentode = s.triode = s.air = 0.5;
            s.releaseIndex = 5;
            s.scHpfHz = 60.0;
            s.scBellFreqHz = 250.0;
            s.scBellGainDb = 3.0;
            s.scBell2FreqHz = 2500.0;
            s.scBell2GainDb = -4.0;
            s.scLpfHz = 12000.0;
            s.scBell3FreqHz = 7000.0;
            s.scBell3GainDb = 2.0;
        }
        else
        {
            s.drive = 0.0;
            s.pentode = s.triode = s.air = 0.0;
        }
        return s;
    }

    struct RunResult
    {
        double cpuSeconds = 0.0;
        double meanMeterDb = 0.0;
        double maxMeterDb = 0.0;
    };

    /** Owns one prepared engine and feeds it the programme, looping, a block at a time. */
    class Runner
    {
    public:
        Runner (const juce::AudioBuffer<float>& programmeToUse, double rate, int blockSize,
                const dsp::CompressorSettings& settings, dsp::VectorPath widest, int numChannelsToUse = 2) :
            programme (programmeToUse),
            block (blockSize),
            numChannels (numChannelsToUse),
            work (numChannelsToUse, blockSize)
        {
            engine.settings = settings;
            engine.setVectorPathLimit (widest);
            engine.prepare (rate, blockSize, numChannels);
        }

        dsp::VectorPath path() const noexcept { return engine.getVectorPath(); }

        /** Processes the whole programme once; returns the thread CPU time and the meter readings. */
        RunResult pass()
        {
            RunResult result;
            const int length = programme.getNumSamples();
            int blocks = 0;
            double meterSum = 0.0;

            const double start = threadSeconds();
            for (int pos = 0; pos < length; pos += block)
            {
                const int n = std::min (block, length - pos);
                work.setSize (numChannels, n, false, false, true);
                for (int ch = 0; ch < numChannels; ++ch)
                    work.copyFrom (ch, 0, programme, ch, pos, n);
                engine.rebuildGainElement();
                engine.process (work, nullptr, nullptr);
                const double meter = engine.grMeterDb.load();
                meterSum += meter;
                result.maxMeterDb = std::max (result.maxMeterDb, meter);
                ++blocks;
            }
            result.cpuSeconds = threadSeconds() - start;
            result.meanMeterDb = blocks > 0 ? meterSum / blocks : 0.0;
            return result;
        }

    private:
        const juce::AudioBuffer<float>& programme;
        int block;
        int numChannels;
        juce::AudioBuffer<float> work;
        dsp::CompressorCore engine;
    };

    /** Threshold (within the parameter's -60..0 dB) at which the meter reads kTargetMeterDb on
        average at 48 kHz with colour off. The reduction grows monotonically as the threshold falls. */
    double findThreshold (int mode, const juce::AudioBuffer<float>& programme48k)
    {
        double high = 0.0, low = -60.0;
        for (int step = 0; step < 12; ++step)
        {
            const double mid = 0.5 * (high + low);
            Runner runner (programme48k, 48000.0, 512, makeSettings (mode, false, mid), dsp::VectorPath::avx512);
            runner.pass(); // settle the envelopes and the averages
            const double meter = runner.pass().meanMeterDb;
            if (meter > kTargetMeterDb)
                low = mid;
            else
                high = mid;
        }
        return 0.5 * (high + low);
    }

    struct Options
    {
        double seconds = 4.0;
        int passes = 2;
        int rounds = 2;
        int onlyMode = -1;      // -1: all
        int onlyColour = -1;    // -1: both, 0 off, 1 on
        int onlyRate = -1;      // index into kRates, -1: all
        double threshold = 1.0; // above 0: search it per mode
        dsp::VectorPath widest = dsp::VectorPath::avx512;
        bool baseline = true;
        int onlyTable = -1; // -1: all; else an index into kTables
    };

    /** A table of rows: detection topology and channel count, at every rate or at 48 kHz / 512 only. */
    struct Table
    {
        const char* name;
        const char* title;
        bool feedback;
        int channels;
        bool everyRate;
    };

    const Table kTables[] = {
        { "stereo", "stereo, feed-forward detection", false, 2, true },
        { "feedback", "stereo, feedback detection", true, 2, false },
        { "mono", "mono, feed-forward detection (ns per sample of the one channel)", false, 1, false },
    };

    void usage()
    {
        std::printf (
            "usage: tarnwick-bench [--seconds S] [--passes N] [--mode 0..5] [--colour on|off] [--config 0..3] [--threshold dB]\n"
            "  --seconds  length of the generated signal per pass (default 4)\n"
            "  --passes   timed passes per row and round; the fastest of all is shown (default 2)\n"
            "  --rounds   times the whole table is measured before it is printed (default 2): a row's passes\n"
            "             then lie minutes apart, so one burst of load from elsewhere cannot decide it\n"
            "  --mode     only this mode (0 Vari-Mu, 1 VCA Glue, 2 VCA Punch, 3 Opto, 4 FET, 5 Diode)\n"
            "  --colour   only colour off or fully on\n"
            "  --config   only one rate/block: 0 44.1k/512, 1 48k/512, 2 96k/512, 3 48k/64\n"
            "  --table    only one table: stereo (feed-forward, every rate), feedback or mono (48k/512)\n"
            "  --threshold  use this threshold for every mode instead of searching it (for profiling)\n"
            "  --path     widest instruction set for the first column: avx512 (default: the processor's best), avx2, baseline\n"
            "  --baseline on|off  also measure the forced baseline path (default on)\n");
    }

    bool parse (int argc, char* argv[], Options& options)
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
            if (arg == "--help" || arg == "-h")
                return false;
            if (value == nullptr)
                return false;
            ++i;
            if (arg == "--seconds")
                options.seconds = std::clamp (std::atof (value), 0.5, 600.0);
            else if (arg == "--passes")
                options.passes = std::clamp (std::atoi (value), 1, 100);
            else if (arg == "--rounds")
                options.rounds = std::clamp (std::atoi (value), 1, 20);
            else if (arg == "--mode")
                options.onlyMode = std::clamp (std::atoi (value), 0, dsp::kNumModes - 1);
            else if (arg == "--colour")
                options.onlyColour = std::strcmp (value, "on") == 0 ? 1 : 0;
            else if (arg == "--threshold")
                options.threshold = std::clamp (std::atof (value), -60.0, 0.0);
            else if (arg == "--path")
                options.widest = std::strcmp (value, "baseline") == 0 ? dsp::VectorPath::baseline
                    : std::strcmp (value, "avx2") == 0                ? dsp::VectorPath::avx2
                                                                      : dsp::VectorPath::avx512;
            else if (arg == "--baseline")
                options.baseline = std::strcmp (value, "off") != 0;
            else if (arg == "--table")
            {
                options.onlyTable = -2;
                for (int t = 0; t < (int) std::size (kTables); ++t)
                    if (std::strcmp (value, kTables[t].name) == 0)
                        options.onlyTable = t;
                if (options.onlyTable == -2)
                    return false;
            }
            else if (arg == "--config")
                options.onlyRate = std::clamp (std::atoi (value), 0, 3);
            else
                return false;
        }
        return true;
    }
} // namespace

int main (int argc, char* argv[])
{
    Options options;
    if (! parse (argc, argv, options))
    {
        usage();
        return 2;
    }

    juce::ScopedNoDenormals noDenormals; // as the processor does around every block

    std::printf ("Rode Tarnwick engine benchmark: one thread, thread CPU time, fastest of %d passes of %.1f s "
                 "(%d rounds of %d)\n",
                 options.passes * options.rounds, options.seconds, options.rounds, options.passes);
    std::printf ("signal: drums and a sustained pad, peaks at %.0f dBFS; threshold per mode for about %.0f dB on the meter\n",
                 kPeakDbfs, kTargetMeterDb);
    std::printf ("colour off: drive 0, pentode/triode/air 0;  full: drive 30 %%, pentode/triode/air 50 %%, "
                 "detector EQ all bands, release VI (auto)\n\n");

    std::vector<juce::AudioBuffer<float>> programmes;
    for (const auto& rb : kRates)
        programmes.push_back (makeProgramme (rb.rate, options.seconds));

    const auto picked = dsp::vectorKernelsFor (options.widest).path;
    std::printf ("instruction sets: this processor's best %s; measured: %s", dsp::vectorPathName (dsp::bestSupportedVectorPath()),
                 dsp::vectorPathName (picked));
    if (options.baseline)
        std::printf (", and the baseline forced");
    std::printf ("\n\n");

    std::printf ("%-10s %-7s %8s %6s %6s %7s %9s | %10s %9s | %10s %9s\n", "mode", "colour", "rate", "block", "thresh", "GR dB",
                 "GR max", "x realtime", "ns/sample", "baseline x", "ns/sample");

    double worstFull48 = 1.0e300, worstFull48Baseline = 1.0e300;
    double worstFeedbackFull48 = 1.0e300, worstMonoFull48 = 1.0e300;
    std::string worstFull48Where, worstFeedbackWhere, worstMonoWhere;
    double glueOff48 = -1.0, glueOff48Baseline = -1.0;

    struct Measured
    {
        double realtime = 0.0, nsPerSample = 0.0, meanMeter = 0.0, maxMeter = 0.0;
    };
    const auto measure = [&] (const juce::AudioBuffer<float>& programme, const RateAndBlock& rb,
                              const dsp::CompressorSettings& settings, dsp::VectorPath widest, int numChannels)
    {
        Runner runner (programme, rb.rate, rb.block, settings, widest, numChannels);
        runner.pass(); // warm-up: fade-in, smoothers, envelopes, caches

        std::vector<RunResult> results;
        for (int p = 0; p < options.passes; ++p)
            results.push_back (runner.pass());
        const auto& fastest = *std::min_element (
            results.begin(), results.end(), [] (const RunResult& a, const RunResult& b) { return a.cpuSeconds < b.cpuSeconds; });

        Measured m;
        for (const auto& res : results)
        {
            m.meanMeter += res.meanMeterDb / (double) results.size();
            m.maxMeter = std::max (m.maxMeter, res.maxMeterDb);
        }
        const double audioSeconds = programme.getNumSamples() / rb.rate;
        m.realtime = audioSeconds / std::max (fastest.cpuSeconds, 1.0e-12);
        m.nsPerSample = 1.0e9 * fastest.cpuSeconds / ((double) numChannels * programme.getNumSamples());
        return m;
    };

    // Every row is measured once per round, the table printed after the last: the fastest of a row's
    // passes over all rounds is shown.
    std::array<double, dsp::kNumModes> thresholds {};
    for (int mode = 0; mode < dsp::kNumModes; ++mode)
        if (options.onlyMode < 0 || mode == options.onlyMode)
            thresholds[(size_t) mode] = options.threshold <= 0.0 ? options.threshold : findThreshold (mode, programmes[1]);

    const auto better = [] (const Measured& a, const Measured& b) { return a.realtime >= b.realtime ? a : b; };
    std::map<std::tuple<int, int, int, int>, std::pair<Measured, Measured>> best;

    for (int round = 1; round <= options.rounds; ++round)
    {
        const bool last = round == options.rounds;
        if (! last)
        {
            std::fprintf (stderr, "round %d of %d...\n", round, options.rounds);
        }

        for (int t = 0; t < (int) std::size (kTables); ++t)
        {
            const auto& table = kTables[t];
            if (options.onlyTable >= 0 && t != options.onlyTable)
                continue;
            if (last)
                std::printf ("%s%s\n", t == 0 ? "" : "\n", table.title);

            for (int mode = 0; mode < dsp::kNumModes; ++mode)
            {
                if (options.onlyMode >= 0 && mode != options.onlyMode)
                    continue;

                const double threshold = thresholds[(size_t) mode];

                for (int colour = 0; colour < 2; ++colour)
                {
                    if (options.onlyColour >= 0 && colour != options.onlyColour)
                        continue;

                    for (int r = 0; r < (int) std::size (kRates); ++r)
                    {
                        if ((options.onlyRate >= 0 && r != options.onlyRate) || (! table.everyRate && r != 1))
                            continue;

                        const auto& rb = kRates[r];
                        const auto& programme = programmes[(size_t) r];
                        auto settings = makeSettings (mode, colour == 1, threshold);
                        settings.feedback = table.feedback;
                        Measured fast = measure (programme, rb, settings, options.widest, table.channels);
                        Measured base;
                        if (options.baseline)
                            base = measure (programme, rb, settings, dsp::VectorPath::baseline, table.channels);

                        const auto key = std::make_tuple (t, mode, colour, r);
                        if (const auto found = best.find (key); found != best.end())
                        {
                            fast = better (fast, found->second.first);
                            base = better (base, found->second.second);
                        }
                        best[key] = { fast, base };
                        if (! last)
                            continue;

                        std::printf ("%-10s %-7s %8.0f %6d %6.1f %7.1f %9.1f | %9.1fx %9.1f |", kModeNames[mode],
                                     colour == 1 ? "full" : "off", rb.rate, rb.block, threshold, fast.meanMeter, fast.maxMeter,
                                     fast.realtime, fast.nsPerSample);
                        if (options.baseline)
                            std::printf (" %9.1fx %9.1f\n", base.realtime, base.nsPerSample);
                        else
                            std::printf (" %10s %9s\n", "-", "-");
                        std::fflush (stdout);

                        const std::string where =
                            std::string (kModeNames[mode]) + ", " + std::to_string (rb.block) + "-sample blocks";
                        if (t == 1 && rb.rate == 48000.0 && colour == 1 && fast.realtime < worstFeedbackFull48)
                        {
                            worstFeedbackFull48 = fast.realtime;
                            worstFeedbackWhere = where;
                        }
                        if (t == 2 && rb.rate == 48000.0 && colour == 1 && fast.realtime < worstMonoFull48)
                        {
                            worstMonoFull48 = fast.realtime;
                            worstMonoWhere = where;
                        }
                        if (t != 0)
                            continue;
                        if (rb.rate == 48000.0 && colour == 1 && fast.realtime < worstFull48)
                        {
                            worstFull48 = fast.realtime;
                            worstFull48Where = where;
                        }
                        if (options.baseline && rb.rate == 48000.0 && colour == 1)
                            worstFull48Baseline = std::min (worstFull48Baseline, base.realtime);
                        if (rb.rate == 48000.0 && rb.block == 512 && colour == 0 && mode == (int) dsp::CompressorMode::vcaGlue)
                        {
                            glueOff48 = fast.realtime;
                            glueOff48Baseline = options.baseline ? base.realtime : -1.0;
                        }
                    }
                }
            }
        }
    }

    std::printf ("\n");
    if (glueOff48 > 0.0)
    {
        std::printf ("VCA Glue, colour off, 48 kHz, 512-sample blocks: %.1fx real time", glueOff48);
        if (glueOff48Baseline > 0.0)
            std::printf (" (baseline %.1fx)", glueOff48Baseline);
        std::printf ("\n");
    }
    if (worstFull48Baseline < 1.0e300)
        std::printf ("worst full-chain real-time factor at 48 kHz on the baseline path: %.1fx real time\n", worstFull48Baseline);
    const auto summary = [&] (const char* what, double worst, const std::string& where)
    {
        if (where.empty())
            std::printf ("worst %sfull-chain real-time factor at 48 kHz: not measured (filtered out)\n", what);
        else
            std::printf ("worst %sfull-chain real-time factor at 48 kHz: %.1fx real time\n", what, worst);
    };
    summary ("feedback ", worstFeedbackFull48, worstFeedbackWhere);
    summary ("mono ", worstMonoFull48, worstMonoWhere);
    if (worstFull48Where.empty())
        std::printf ("worst full-chain real-time factor at 48 kHz: not measured (filtered out)\n");
    else
        std::printf ("worst full-chain real-time factor at 48 kHz: %.1fx real time (%s; %s; %.2f %% of one core)\n", worstFull48,
                     worstFull48Where.c_str(), dsp::vectorPathName (picked), 100.0 / worstFull48);
    return 0;
}
