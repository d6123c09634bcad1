// Loads the built plug-in through JUCE's own hosting, as a DAW would, and checks that it renders
// exactly what tarnwick-render renders, survives re-preparation at several rates and block sizes,
// restores its state in a fresh instance and opens and closes its editor.
//
//   tarnwick-host-check VST3 <path to .vst3 bundle> <tarnwick-render>
//   tarnwick-host-check LV2 <folder holding the .lv2 bundle> <tarnwick-render>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "CheckReport.h"
#include "PluginLoading.h"

#include <iostream>

namespace
{
    using hosting::findParameter;
    using hosting::load;
    using hosting::setByText;
    using hosting::tolerateXErrors;

    using hosting::check;
    using hosting::failures;

    juce::AudioBuffer<float> makeProgramme (double rate, int length)
    {
        // A thumping low tone with a bright burst every quarter second: peaks and sustain.
        juce::AudioBuffer<float> buffer (2, length);
        juce::Random random (42);
        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;
            const double beat = std::fmod (t, 0.25);
            const double env = std::exp (-beat * 18.0);
            const double low = 0.6 * env * std::sin (2.0 * juce::MathConstants<double>::pi * 70.0 * t);
            const double pad = 0.15 * std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * t);
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, (float) (low + pad + 0.1 * env * (random.nextFloat() * 2.0f - 1.0f)));
        }
        return buffer;
    }

    /** Renders through an instance as tarnwick-render does: block by block after a pre-roll of
        silence (a host runs a plug-in before playback starts), the tail rendered into place, the
        latency removed. The input's channels feed the first inputs, the rest stay silent, and as
        many outputs are read back. An LV2 reports its latency from its first run, so the output is
        aligned after the render, with the latency the plug-in reports by then. */
    juce::AudioBuffer<float> renderThrough (juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input, double rate,
                                            int block, int* reportedLatency = nullptr)
    {
        plugin.setRateAndBufferSizeDetails (rate, block);
        plugin.prepareToPlay (rate, block);
        const int length = input.getNumSamples(), used = input.getNumChannels();
        const int slack = 64 * (int) std::ceil (rate / 44100.0); // more than any latency the plug-in reports
        const int prerollBlocks = (int) std::ceil (0.1 * rate / block);
        const int total = length + slack;
        const int channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels(), used);
        juce::AudioBuffer<float> buffer (channels, block), raw (used, total);
        juce::MidiBuffer midi;
        for (int b = 0; b < prerollBlocks; ++b)
        {
            buffer.clear();
            plugin.processBlock (buffer, midi);
        }
        for (int pos = 0; pos < total; pos += block)
        {
            const int n = juce::jmin (block, total - pos);
            buffer.setSize (channels, n, false, false, true);
            buffer.clear();
            if (pos < length)
                for (int ch = 0; ch < used; ++ch)
                    buffer.copyFrom (ch, 0, input, ch, pos, juce::jmin (n, length - pos));
            plugin.processBlock (buffer, midi);
            for (int ch = 0; ch < used; ++ch)
                raw.copyFrom (ch, pos, buffer, ch, 0, n);
        }
        // A VST3 reports a latency change through the host's message thread, as a DAW sees it.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        const int latency = juce::jlimit (0, slack, plugin.getLatencySamples());
        if (reportedLatency != nullptr)
            *reportedLatency = latency;
        plugin.releaseResources();

        juce::AudioBuffer<float> output (used, length);
        for (int ch = 0; ch < used; ++ch)
            output.copyFrom (ch, 0, raw, ch, latency, length);
        return output;
    }

    juce::AudioBuffer<float> readWav (const juce::File& file)
    {
        juce::AudioBuffer<float> result;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader != nullptr)
        {
            result.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&result, 0, (int) reader->lengthInSamples, 0, true, true);
        }
        return result;
    }

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (file.createOutputStream().release(), rate, (unsigned int) buffer.getNumChannels(), 32, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    bool renderReference (const juce::String& renderBinary, const juce::File& in, const juce::File& out, int block)
    {
        juce::ChildProcess renderer;
        renderer.start (juce::StringArray { renderBinary, in.getFullPathName(), out.getFullPathName(), "mode=2", "threshold=-30",
                                            "ratio=6", "mix=80", "drive=40", "--block", juce::String (block) });
        renderer.waitForProcessToFinish (60000);
        return renderer.getExitCode() == 0;
    }

    /** The largest sample difference of two buffers over their common channels, 1 when their lengths differ. */
    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() == 0 || b.getNumChannels() == 0)
            return 1.0f;
        float result = 0.0f;
        for (int ch = 0; ch < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                result = juce::jmax (result, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        return result;
    }

    bool allFinite (const juce::AudioBuffer<float>& b)
    {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                if (! std::isfinite (b.getSample (ch, i)))
                    return false;
        return true;
    }
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 4)
    {
        std::cerr << "usage: tarnwick-host-check VST3|LV2 LOCATION TARNWICK_RENDER" << std::endl;
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceInit;
    const juce::String formatName (argv[1]), location (argv[2]), renderBinary (argv[3]);

    auto format = hosting::makeFormat (formatName);
    if (format == nullptr)
    {
        std::cerr << "unknown format " << formatName << std::endl;
        return 2;
    }

    constexpr double rate = 48000.0;
    constexpr int block = 512;
    auto plugin = load (*format, location, rate, block);
    check (plugin != nullptr, formatName + " plug-in loads");
    if (plugin == nullptr)
        return 1;

    check (plugin->getName() == "Rode Tarnwick", "its name is Rode Tarnwick (" + plugin->getName() + ")");
    check (plugin->getParameters().size() >= 30,
           "it exposes the 30 parameters (" + juce::String (plugin->getParameters().size()) + ")");
    check (findParameter (*plugin, "Threshold") != nullptr && findParameter (*plugin, "Sidechain Band 3 Q") != nullptr,
           "parameters are found by name");

    /* Set as in a running DAW, where a plug-in processes from the moment it is inserted. JUCE's LV2
       host hands parameter values to the control ports only as it processes a block, and it makes a
       new instance from the old one's saved state on every prepareToPlay: values set before any block
       would never reach the plug-in. */
    plugin->setRateAndBufferSizeDetails (rate, block);
    plugin->prepareToPlay (rate, block);

    // Deterministic settings: a VCA mode has no analogue noise.
    const std::pair<const char*, const char*> settings[] = {
        { "Mode", "VCA Punch" }, { "Threshold", "-30" }, { "Ratio", "6" }, { "Mix", "80" }, { "Drive", "40" },
    };
    bool allSet = true;
    for (const auto& [name, text] : settings)
        allSet = setByText (*plugin, name, text) && allSet;
    check (allSet, "parameters set through the host interface");
    // Choices are set by their item text: through an LV2 that goes by the bundle's scale points.
    check (findParameter (*plugin, "Mode")->getCurrentValueAsText() == "VCA Punch", "a choice set by its text reads back");
    {
        juce::AudioBuffer<float> silence (juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()),
                                          block);
        silence.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (silence, midi);
        plugin->releaseResources();
    }

    const auto tmp = juce::File::createTempFile ("tarnwick-host");
    tmp.createDirectory();
    const auto inFile = tmp.getChildFile ("in.wav"), refFile = tmp.getChildFile ("ref.wav");
    const auto input = makeProgramme (rate, 48000);
    writeWav (inFile, input, rate);

    check (renderReference (renderBinary, inFile, refFile, block), "tarnwick-render renders the reference");

    int latency = 0;
    const auto hosted = renderThrough (*plugin, input, rate, block, &latency);
    check (latency > 0, "the plug-in reports its latency (" + juce::String (latency) + " samples)");
    const auto reference = readWav (refFile);
    float maxDifference = reference.getNumSamples() == hosted.getNumSamples() ? 0.0f : 1.0f;
    int lastDifferent = -1;
    for (int ch = 0; ch < 2 && maxDifference < 1.0f; ++ch)
        for (int i = 0; i < hosted.getNumSamples(); ++i)
        {
            const float d = std::abs (hosted.getSample (ch, i) - reference.getSample (ch, i));
            maxDifference = juce::jmax (maxDifference, d);
            if (d > 1.0e-6f)
                lastDifferent = juce::jmax (lastDifferent, i);
        }
    if (lastDifferent >= 0)
        std::cout << "     last differing sample " << lastDifferent << std::endl;
    check (maxDifference <= 1.0e-6f,
           "the hosted render equals tarnwick-render's (largest difference " + juce::String (maxDifference) + ")");
    check (hosted.getMagnitude (0, hosted.getNumSamples()) > 0.05f, "the hosted render is not silent");

    // A mono track with a stereo input (Ardour's request with strict I/O): the track's channel feeds
    // the first input, the second stays silent, and the one output is compressed as tarnwick-render
    // compresses the mono file. The VST3 must take this layout.
    {
        auto monoTrack = load (*format, location, rate, block);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::mono());
        const bool accepted = monoTrack != nullptr && monoTrack->setBusesLayout (layout);
        if (formatName == "VST3" || accepted)
        {
            check (accepted, "stereo in, mono out is accepted");
            if (accepted)
            {
                for (const auto& [name, text] : settings)
                    setByText (*monoTrack, name, text);
                juce::AudioBuffer<float> mono (1, input.getNumSamples());
                mono.copyFrom (0, 0, input, 0, 0, input.getNumSamples());
                const auto monoIn = tmp.getChildFile ("mono.wav"), monoRef = tmp.getChildFile ("mono-ref.wav");
                writeWav (monoIn, mono, rate);
                const auto hostedMono = renderThrough (*monoTrack, mono, rate, block);
                const bool rendered = renderReference (renderBinary, monoIn, monoRef, block);
                const float difference = rendered ? largestDifference (hostedMono, readWav (monoRef)) : 1.0f;
                check (hostedMono.getMagnitude (0, hostedMono.getNumSamples()) > 0.05f, "stereo in, mono out is not silent");
                check (difference <= 1.0e-6f,
                       "stereo in, mono out equals the mono render (largest difference " + juce::String (difference) + ")");
            }
        }
        else
        {
            std::cout << "     " << formatName << " offers no stereo in, mono out layout" << std::endl;
        }
    }

    // Re-preparation at the rates and block sizes hosts use.
    bool finite = true;
    for (double r : { 44100.0, 96000.0, 48000.0 })
        for (int b : { 32, 1024, 480 })
            finite = allFinite (renderThrough (*plugin, makeProgramme (r, 4000), r, b)) && finite;
    check (finite, "renders stay finite across rates and block sizes");

    // State: a fresh instance restored from the saved state saves the very same state.
    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    auto restored = load (*format, location, rate, block);
    juce::MemoryBlock restoredState;
    if (restored != nullptr)
    {
        restored->setStateInformation (state.getData(), (int) state.getSize());
        restored->getStateInformation (restoredState);
    }
    check (state.getSize() > 100 && restoredState == state, "state restores in a fresh instance");

    // The editor opens inside a host window and closes again.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
    {
        tolerateXErrors();
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        check (editor != nullptr && editor->getWidth() > 100 && editor->getHeight() > 100, "the editor opens with a size");
        if (editor != nullptr)
        {
            juce::DocumentWindow window ("host", juce::Colours::black, 0);
            window.setContentNonOwned (editor.get(), true);
            window.setVisible (true);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
            window.setVisible (false);
            window.clearContentComponent();
            plugin->editorBeingDeleted (editor.get());
            editor.reset();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
            std::cout << "     the editor closed" << std::endl;
        }
    }
    else
    {
        std::cout << "skip editor: no display" << std::endl;
    }

    restored.reset();
    plugin.reset();
    tmp.deleteRecursively();
    return failures == 0 ? 0 : 1;
}
