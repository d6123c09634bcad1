/*
 * Drives the render command-line tool as a separate process and checks its output files, exit
 * status and messages. Helpers write 32-bit WAV inputs into a TempDir that is removed when it goes
 * out of scope, and read the results back. runRender starts the binary through the shell, with
 * stdout and stderr caught in temporary files. The tests cover bypass identity, latency alignment,
 * rejection of bad inputs, the parameter listing and state round trip, the gain-reduction CSV,
 * every mode on a drum loop, and preroll compared with --no-preroll.
 */
#include "TestSignals.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>

namespace
{
    // Owns a scratch directory for one test. The unique temporary name is made into a directory on
    // construction and removed with its contents on destruction, and operator/ builds paths inside
    // it.
    struct TempDir
    {
        juce::File dir = juce::File::createTempFile ("tarnwick-render-test");
        TempDir() { dir.createDirectory(); }
        ~TempDir() { dir.deleteRecursively(); }
        juce::File operator/ (const char* name) const { return dir.getChildFile (name); }
    };

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
    {
        // Deleted first, since a file output stream writes after any existing content and would
        // otherwise leave the old data in place.
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (file.createOutputStream().release(), rate, (unsigned) buffer.getNumChannels(), 32, {}, 0));
        // An ASSERT in a void helper ends only this helper on failure, before the null writer is
        // used.
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    juce::AudioBuffer<float> readWav (const juce::File& file, double* rate = nullptr, unsigned* bits = nullptr)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        // An unreadable or non-WAV file gives an empty buffer with no channels, which the callers'
        // channel-count assertions then catch.
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
        if (rate != nullptr)
            *rate = reader->sampleRate;
        if (bits != nullptr)
            *bits = reader->bitsPerSample;
        return buffer;
    }

    struct Result
    {
        int status;
        juce::String err, out;
    };

    Result runRender (const juce::String& args)
    {
        // argv starts with the built tool's path, followed by each space-separated token of args,
        // with empty tokens dropped.
        juce::StringArray argv;
        argv.add (TARNWICK_RENDER_BIN);
        argv.addTokens (args, " ", "");
        argv.removeEmptyStrings();
        const auto tempErr = juce::File::createTempFile ("stderr");
        // Joining with ' ' and adding the outer quotes below puts each argument in its own single
        // quotes for the shell: tool, a and b become 'tool' 'a' 'b'.
        const auto command = argv.joinIntoString ("' '");
        const int status = std::system (
            ("'" + command + "' > '" + tempErr.getFullPathName() + ".out' 2> '" + tempErr.getFullPathName() + "'").toRawUTF8());
        // WEXITSTATUS extracts the tool's exit code from the raw system status. Both capture files
        // are read, then deleted.
        Result r { WEXITSTATUS (status), tempErr.loadFileAsString(),
                   juce::File (tempErr.getFullPathName() + ".out").loadFileAsString() };
        tempErr.deleteFile();
        juce::File (tempErr.getFullPathName() + ".out").deleteFile();
        return r;
    }
} // namespace

// With bypass on and 300-sample blocks, the output must keep the rate, 32-bit depth, channel count
// and length. From sample 441 (10 ms at 44.1 kHz) onward it must equal the input exactly; the
// first 441 samples are not compared.
TEST (RenderTool, BypassReturnsTheInputAfterTheFirstTenMilliseconds)
{
    TempDir tmp;
    juce::AudioBuffer<float> input (2, 44100);
    testsignals::fill (input, 0, testsignals::sine (440.0, 44100, 0.8f));
    writeWav (tmp / "in.wav", input, 44100);

    const auto r =
        runRender ((tmp / "in.wav").getFullPathName() + " " + (tmp / "out.wav").getFullPathName() + " bypass=1 --block 300");
    ASSERT_EQ (r.status, 0) << r.err;
    double rate = 0;
    unsigned bits = 0;
    const auto output = readWav (tmp / "out.wav", &rate, &bits);
    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (bits, 32u);
    ASSERT_EQ (output.getNumChannels(), 2);
    ASSERT_EQ (output.getNumSamples(), 44100);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 441; i < 44100; ++i)
            ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i)) << i;
}

// A mono 150 Hz sine at 0.3, with drive off, mode 1, ratio 1 and threshold 0, must come back at
// the same length and lined up with the input.
TEST (RenderTool, MonoRenderIsAlignedWithItsInput)
{
    TempDir tmp;
    juce::AudioBuffer<float> input (1, 48000);
    testsignals::fill (input, 0, testsignals::sine (150.0, 48000, 0.3f));
    writeWav (tmp / "in.wav", input, 48000);
    const auto r = runRender ((tmp / "in.wav").getFullPathName() + " " + (tmp / "out.wav").getFullPathName()
                              + " drive=0 mode=1 ratio=1 threshold=0");
    ASSERT_EQ (r.status, 0) << r.err;
    const auto output = readWav (tmp / "out.wav");
    ASSERT_EQ (output.getNumChannels(), 1);
    ASSERT_EQ (output.getNumSamples(), 48000);
    // Below the threshold the engine is near-transparent, so latency removal leaves the waves on top of each other.
    double error = 0, energy = 0;
    // The first 100 ms (4800 samples) are left out; over the rest, the residual energy must stay
    // below 1 % of the input's energy.
    for (int i = 4800; i < 48000; ++i)
    {
        error += std::pow (output.getSample (0, i) - input.getSample (0, i), 2.0);
        energy += std::pow (input.getSample (0, i), 2.0);
    }
    EXPECT_LT (error / energy, 0.01);
}

// Every case must exit with status 2, print a single line on stderr containing the expected text,
// and create no output file.
TEST (RenderTool, BadInputsGiveOneLineStatusTwoAndNoOutputFile)
{
    TempDir tmp;
    juce::AudioBuffer<float> stereo (2, 4800), quad (4, 4800);
    stereo.clear();
    quad.clear();
    writeWav (tmp / "in.wav", stereo, 48000);
    writeWav (tmp / "quad.wav", quad, 48000);
    (tmp / "text.wav").replaceWithText ("not audio");
    juce::AudioBuffer<float> key (2, 4410);
    key.clear();
    // A 44.1 kHz key against the 48 kHz input, for the sample-rate mismatch case.
    writeWav (tmp / "key44.wav", key, 44100);
    (tmp / "garbage.state").replaceWithText ("this is not a state");
    (tmp / "empty.state").create();
    {
        // A well-formed blob whose XML nests ten levels deep.
        juce::String deep = "<PARAMS><PARAM id=\"threshold\" value=\"-40\"/>";
        for (int i = 0; i < 10; ++i)
            deep << "<a>";
        for (int i = 0; i < 10; ++i)
            deep << "</a>";
        deep << "</PARAMS>";
        juce::MemoryOutputStream blob;
        // The blob is a four-byte integer, the XML's UTF-8 byte length, the XML itself and a zero
        // byte. The tool must still refuse this state even though the XML is well formed.
        blob.writeInt (0x21324356);
        blob.writeInt ((int) deep.getNumBytesAsUTF8());
        blob << deep;
        blob.writeByte (0);
        (tmp / "deep.state").replaceWithData (blob.getData(), blob.getDataSize());
    }
    (tmp / "state-dir").createDirectory();
    const auto in = (tmp / "in.wav").getFullPathName();
    const auto out = (tmp / "out.wav").getFullPathName();

    const std::pair<juce::String, const char*> cases[] = {
        { in + " " + out + " --state " + (tmp / "garbage.state").getFullPathName(), "cannot use state file" },
        { in + " " + out + " --state " + (tmp / "empty.state").getFullPathName(), "cannot use state file" },
        { in + " " + out + " --state " + (tmp / "deep.state").getFullPathName(), "cannot use state file" },
        { in + " " + out + " --state " + (tmp / "no-such.state").getFullPathName(), "cannot read state file" },
        { in + " " + out + " --state " + (tmp / "state-dir").getFullPathName(), "cannot read state file" },
        { in + " " + out + " --sidechain " + (tmp / "key44.wav").getFullPathName(), "differs from the input's" },
        { in + " " + out + " noSuchParam=3", "unknown parameter ID noSuchParam" },
        { in + " " + out + " threshold=5", "outside" },
        { in + " " + out + " ratio=loud", "not a number" },
        { in + " " + out + " mode=Tube", "not a number" },
        { in + " " + out + " --block 0", "bad block size" },
        { (tmp / "missing.wav").getFullPathName() + " " + out, "no such file" },
        { (tmp / "text.wav").getFullPathName() + " " + out, "not an audio file" },
        { (tmp / "quad.wav").getFullPathName() + " " + out, "mono or stereo" },
        { in + " " + out + " --sidechain " + (tmp / "quad.wav").getFullPathName(), "mono or stereo" },
    };
    for (const auto& [args, expected] : cases)
    {
        SCOPED_TRACE (args);
        const auto r = runRender (args);
        EXPECT_EQ (r.status, 2);
        EXPECT_TRUE (r.err.contains (expected)) << r.err;
        // trim drops the trailing newline, so any newline that remains means the message ran to
        // more than one line.
        EXPECT_EQ (r.err.trim().indexOfChar ('\n'), -1) << r.err;
        // All cases share one output path, so this check after each case confirms that no file was
        // left behind.
        EXPECT_FALSE ((tmp / "out.wav").exists());
    }
}

TEST (RenderTool, ParamsListsEveryParameterAndStateRoundTrips)
{
    // --params prints a header line plus one line per parameter, 31 in all. Threshold, the second
    // parameter, is therefore at index 2, with tab-separated ID, name, range, default and label.
    const auto listing = runRender ("--params");
    ASSERT_EQ (listing.status, 0);
    juce::StringArray lines;
    lines.addLines (listing.out.trim());
    EXPECT_EQ (lines.size(), 31);
    EXPECT_TRUE (lines[2].startsWith ("threshold\tThreshold\t-60 .. 0\t-18\tdB"));
    // Indexed parameters list their choices by number.
    EXPECT_TRUE (listing.out.contains ("0 Vari-Mu, 1 VCA Glue"));

    TempDir tmp;
    juce::AudioBuffer<float> input (2, 4800);
    input.clear();
    writeWav (tmp / "in.wav", input, 48000);
    const auto in = (tmp / "in.wav").getFullPathName();
    // Sets threshold and mode by name and saves the state, then loads that state and saves it
    // again. The two files must be byte-identical, so a load followed by a save keeps every value.
    ASSERT_EQ (runRender (in + " " + (tmp / "a.wav").getFullPathName() + " threshold=-33 mode=Opto --save-state "
                          + (tmp / "s.bin").getFullPathName())
                   .status,
               0);
    ASSERT_EQ (runRender (in + " " + (tmp / "b.wav").getFullPathName() + " --state " + (tmp / "s.bin").getFullPathName()
                          + " --save-state " + (tmp / "t.bin").getFullPathName())
                   .status,
               0);
    juce::MemoryBlock first, second;
    (tmp / "s.bin").loadFileAsData (first);
    (tmp / "t.bin").loadFileAsData (second);
    // The saved state must hold more than 9 bytes, so an almost empty pair of files cannot pass
    // the equality check.
    EXPECT_GT (first.getSize(), 9u);
    EXPECT_EQ (first, second);
}

// Half a second of silence, then a 500 Hz tone at 0.7, rendered in 1000-sample blocks with a CSV
// holding one time,gain-reduction line per block.
TEST (RenderTool, GainReductionCsvHasOneLinePerBlock)
{
    TempDir tmp;
    juce::AudioBuffer<float> input (2, 48000);
    testsignals::fill (input, 0, testsignals::sine (500.0, 48000, 0.7f));
    for (int ch = 0; ch < 2; ++ch)
        input.clear (ch, 0, 24000); // silence first, then a loud tone
    writeWav (tmp / "in.wav", input, 48000);
    const auto r = runRender ((tmp / "in.wav").getFullPathName() + " " + (tmp / "out.wav").getFullPathName()
                              + " mode=1 threshold=-30 --block 1000 --gr-csv " + (tmp / "gr.csv").getFullPathName());
    ASSERT_EQ (r.status, 0) << r.err;

    juce::StringArray lines;
    lines.addLines ((tmp / "gr.csv").loadFileAsString().trim());
    ASSERT_GE (lines.size(), 48);
    ASSERT_LE (lines.size(), 49); // 48000 samples plus the latency, in blocks of 1000
    // The first entry is stamped 1000 / 48000 = 0.020833 s, the end of the first block, and shows
    // no reduction during silence. The loop below requires the times to rise strictly.
    EXPECT_EQ (lines[0], "0.020833,0.0000");
    double previousSeconds = 0.0;
    for (const auto& line : lines)
    {
        const auto seconds = line.upToFirstOccurrenceOf (",", false, false).getDoubleValue();
        EXPECT_GT (seconds, previousSeconds);
        previousSeconds = seconds;
    }
    // Entry 20 is stamped about 0.44 s, still within the silence. Entry 46 is stamped about 0.98
    // s, within the tone, which peaks near -3 dBFS against a -30 dB threshold.
    EXPECT_LT (lines[20].fromFirstOccurrenceOf (",", false, false).getDoubleValue(), 0.01); // silence
    EXPECT_GT (lines[46].fromFirstOccurrenceOf (",", false, false).getDoubleValue(), 10.0); // 27 dB over
}

TEST (RenderTool, DrumLoopIsCompressedInEveryModeWithinTheMeterRange)
{
    TempDir tmp;
    // Two bars of kick, snare and hats at 120 bpm, peaks near -1 dBFS.
    const double rate = 48000.0;
    // Four seconds at 120 bpm. Kicks fill the first half of each second, snares the second half,
    // and hats sound every quarter second. The kick's pitch falls from 130 Hz toward 50 Hz as
    // exp(-40 * beat) decays, and the fixed seed keeps the noise identical on every run.
    juce::AudioBuffer<float> loop (2, (int) (4.0 * rate));
    juce::Random random (7);
    for (int i = 0; i < loop.getNumSamples(); ++i)
    {
        const double t = i / rate;
        const double beat = std::fmod (t, 0.5), eighth = std::fmod (t, 0.25);
        const bool snareBeat = std::fmod (t, 1.0) >= 0.5;
        const double kick = snareBeat ? 0.0
                                      : std::exp (-beat * 25.0)
                * std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 80.0 * std::exp (-beat * 40.0)) * beat);
        const double snare = snareBeat ? 0.5 * std::exp (-beat * 30.0) * (random.nextDouble() * 2.0 - 1.0) : 0.0;
        const double hat = 0.12 * std::exp (-eighth * 120.0) * (random.nextDouble() * 2.0 - 1.0);
        const float s = (float) (0.85 * (kick + snare + hat));
        loop.setSample (0, i, s);
        loop.setSample (1, i, s);
    }
    writeWav (tmp / "loop.wav", loop, rate);

    // Modes 0 to 5 each render the same loop at threshold -30 and ratio 4. The largest reduction
    // must lie between 4 and 64 dB, and no entry may be negative. Each mode overwrites the same
    // output and CSV files.
    for (int mode = 0; mode < 6; ++mode)
    {
        SCOPED_TRACE (mode);
        const auto csv = tmp / "gr.csv";
        const auto r = runRender ((tmp / "loop.wav").getFullPathName() + " " + (tmp / "out.wav").getFullPathName()
                                  + " threshold=-30 ratio=4 mode=" + juce::String (mode) + " --gr-csv " + csv.getFullPathName());
        ASSERT_EQ (r.status, 0) << r.err;
        juce::StringArray lines;
        lines.addLines (csv.loadFileAsString().trim());
        ASSERT_GT (lines.size(), 300);
        double largest = 0.0, smallest = 1.0e9;
        for (const auto& line : lines)
        {
            const double gr = line.fromFirstOccurrenceOf (",", false, false).getDoubleValue();
            largest = std::max (largest, gr);
            smallest = std::min (smallest, gr);
        }
        EXPECT_GE (largest, 4.0);
        EXPECT_LE (largest, 64.0);
        EXPECT_GE (smallest, 0.0);
    }
}

namespace
{
    /** Kicks at full level every half second, the first at sample 0: a decaying 55 Hz thump. */
    juce::AudioBuffer<float> kicksFromTheFirstSample (double rate, int length)
    {
        juce::AudioBuffer<float> buffer (2, length);
        for (int i = 0; i < length; ++i)
        {
            // t restarts every half second, so each kick decays on its own, starting from 0.95 at
            // 55 Hz.
            const double t = std::fmod (i / rate, 0.5);
            const float x = (float) (0.95 * std::exp (-t * 12.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * t));
            buffer.setSample (0, i, x);
            buffer.setSample (1, i, x);
        }
        return buffer;
    }

    // Largest absolute sample across all channels within the given range.
    float peak (const juce::AudioBuffer<float>& b, int start, int length)
    {
        float result = 0.0f;
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            result = std::max (result, b.getMagnitude (ch, start, length));
        return result;
    }
} // namespace

TEST (RenderTool, PrerollRendersTheFirstTransientAsAHostBounceDoes)
{
    TempDir tmp;
    const double rate = 48000.0;
    const int length = 48000, padding = 4800; // 100 ms of silence in front
    const auto input = kicksFromTheFirstSample (rate, length);
    juce::AudioBuffer<float> padded (2, padding + length);
    padded.clear();
    for (int ch = 0; ch < 2; ++ch)
        padded.copyFrom (ch, padding, input, ch, 0, length);
    writeWav (tmp / "in.wav", input, rate);
    writeWav (tmp / "padded.wav", padded, rate);

    const juce::String settings = " mode=2 threshold=-30 ratio=4";
    // 37-sample blocks do not divide the file evenly, so block boundaries fall in different places
    // than with 512.
    for (int block : { 512, 37 })
    {
        SCOPED_TRACE (block);
        const juce::String blockArg = " --block " + juce::String (block);
        const auto plain = runRender ((tmp / "in.wav").getFullPathName() + " " + (tmp / "out.wav").getFullPathName() + settings + blockArg);
        const auto withSilence =
            runRender ((tmp / "padded.wav").getFullPathName() + " " + (tmp / "out-padded.wav").getFullPathName() + settings + blockArg);
        const auto faded = runRender ((tmp / "in.wav").getFullPathName() + " " + (tmp / "out-faded.wav").getFullPathName() + settings
                                      + blockArg + " --no-preroll");
        ASSERT_EQ (plain.status, 0) << plain.err;
        ASSERT_EQ (withSilence.status, 0) << withSilence.err;
        ASSERT_EQ (faded.status, 0) << faded.err;

        const auto output = readWav (tmp / "out.wav");
        const auto paddedOutput = readWav (tmp / "out-padded.wav");
        const auto fadedOutput = readWav (tmp / "out-faded.wav");
        ASSERT_EQ (output.getNumSamples(), length);
        ASSERT_EQ (paddedOutput.getNumSamples(), padding + length);
        ASSERT_EQ (fadedOutput.getNumSamples(), length);

        // From sample 0 the render is what the same file gives after silence.
        float difference = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < length; ++i)
                difference = std::max (difference, std::abs (output.getSample (ch, i) - paddedOutput.getSample (ch, padding + i)));
        // The plain render must match the padded render, shifted by the padding, to within 1e-6.
        // The tool's preroll therefore gives the file's start the same state that silence in front
        // of it would.
        EXPECT_LT (difference, 1.0e-6f);

        // The first kick comes out about as loud as the second; with --no-preroll the start fade is on it.
        const int fade = (int) (0.02 * rate), kick = 24000;
        const float firstKick = peak (output, 0, fade), secondKick = peak (output, kick, fade);
        EXPECT_GT (firstKick, 0.7f * secondKick);
        EXPECT_LT (peak (fadedOutput, 0, fade / 4), 0.3f * peak (output, 0, fade / 4));
    }
}
