/*
 * Runs the plug-in's processor offline over an audio file and writes the result as a 32-bit WAV.
 * run either lists parameters, prints usage, or calls parseArguments and then render. Every
 * user-facing failure is thrown as UsageError and becomes one stderr line and exit status 2.
 * render reads the input and the optional sidechain whole, restores any saved state, then applies
 * command-line parameters in first-mention order, sets the bus layout, prepares, optionally
 * pre-rolls silence, and feeds blocks while shifting the output back by the reported latency. The
 * output goes through a temporary file, which replaces the target only after any state and CSV
 * files have been written.
 */
#include "RenderSession.h"

#include "PluginProcessor.h"

#include <iostream>
#include <limits>

namespace render
{
    namespace
    {
        // Carries the message that run prints after the tool's prefix before returning status 2;
        // each check in this file reports through it instead of returning error codes.
        struct UsageError
        {
            juce::String message;
        };

        constexpr const char* usage =
            "usage: tarnwick-render IN OUT [ID=VALUE ...] [--block N] [--sidechain FILE] [--state FILE] "
            "[--save-state FILE] [--gr-csv FILE] [--no-preroll]\n"
            "       tarnwick-render --params\n"
            "\n"
            "By default the plug-in runs on silence before the file starts, as it does in a host before a\n"
            "bounce, so the file's first samples are processed like any others. --no-preroll starts the\n"
            "file right after preparing, where the plug-in's 20 ms start fade falls on its first samples.";

        // Gives "-" for a parameter without a label, so the unit column of the tab-separated
        // listing is never blank.
        juce::String unitOf (juce::RangedAudioParameter& p)
        {
            return p.getLabel().isEmpty() ? juce::String ("-") : p.getLabel();
        }

        // Lists a freshly constructed processor, so defaults are the processor's own and not any
        // saved state; parameters that are not RangedAudioParameter are skipped.
        void listParameters()
        {
            CompAudioProcessor processor;
            std::cout << "ID\tname\trange\tdefault\tunit\n";
            for (auto* base : processor.getParameters())
            {
                auto* p = dynamic_cast<juce::RangedAudioParameter*> (base);
                if (p == nullptr)
                    continue;
                const auto& range = p->getNormalisableRange();
                juce::String rangeText;
                // Choices are shown as index and text pairs, because parseValue accepts either
                // form.
                if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
                {
                    juce::StringArray items;
                    for (int i = 0; i < choice->choices.size(); ++i)
                        items.add (juce::String (i) + " " + choice->choices[i]);
                    rangeText = items.joinIntoString (", ");
                }
                else if (dynamic_cast<juce::AudioParameterBool*> (p) != nullptr)
                {
                    rangeText = "0 or 1";
                }
                else
                {
                    rangeText = juce::String (range.start) + " .. " + juce::String (range.end);
                }
                // getDefaultValue is normalised to 0..1, so it is mapped back to real units to
                // match the numbers accepted after "ID=".
                const float defaultValue = range.convertFrom0to1 (p->getDefaultValue());
                std::cout << p->getParameterID() << '\t' << p->getName (64) << '\t' << rangeText << '\t'
                          << juce::String (defaultValue) << '\t' << unitOf (*p) << '\n';
            }
        }

        /** Real-unit value of "ID=VALUE" for p: numbers in the parameter's own units, choices by index or text. */
        float parseValue (juce::RangedAudioParameter& p, const juce::String& text)
        {
            // Whitespace is dropped before every comparison, so " 3 " parses as 3.
            const auto trimmed = text.trim();
            if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&p))
            {
                // The text match ignores case; if no choice matches, the text falls through to the
                // number path, so a choice index such as "1" also works.
                const int byText = choice->choices.indexOf (trimmed, true);
                if (byText >= 0)
                    return (float) byText;
            }
            if (auto* toggle = dynamic_cast<juce::AudioParameterBool*> (&p))
            {
                const auto lower = trimmed.toLowerCase();
                // Words are accepted for toggles; anything else, such as "1", goes through the
                // numeric path and the range check below.
                if (lower == "on" || lower == "true" || lower == "yes")
                    return 1.0f;
                if (lower == "off" || lower == "false" || lower == "no")
                    return 0.0f;
                juce::ignoreUnused (toggle);
            }

            const auto chars = trimmed.toStdString();
            char* end = nullptr;
            // strtod must consume the whole string: "3dB" leaves end at 'd' and is rejected. An
            // empty string is refused explicitly, since strtod would yield 0 for it. Infinity and
            // NaN are refused too.
            const double value = std::strtod (chars.c_str(), &end);
            if (chars.empty() || end == nullptr || *end != '\0' || ! std::isfinite (value))
                throw UsageError { "bad value for " + p.getParameterID() + ": \"" + text + "\" is not a number" };

            const auto& range = p.getNormalisableRange();
            // Bounds are inclusive and are checked in real units, not normalised ones.
            if (value < range.start || value > range.end)
                throw UsageError { "bad value for " + p.getParameterID() + ": " + trimmed + " is outside "
                                   + juce::String (range.start) + " .. " + juce::String (range.end) };
            // A step of 1 or more is treated as integer-valued: with interval 1, "2.5" is
            // rejected, while "2.0" passes because it lies within 1e-9 of 2.
            if (range.interval >= 1.0f && std::abs (value - std::round (value)) > 1.0e-9)
                throw UsageError { "bad value for " + p.getParameterID() + ": " + trimmed + " is not a whole number" };
            return (float) value;
        }

        // Resolves the path against the working directory; getChildFile keeps an absolute path as
        // is. It rejects missing files, unknown formats, more than two channels and a non-positive
        // rate, so render can rely on one or two channels and a usable rate.
        std::unique_ptr<juce::AudioFormatReader> openReader (juce::AudioFormatManager& formats, const juce::String& path)
        {
            const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
            if (! file.existsAsFile())
                throw UsageError { "cannot read " + path + ": no such file" };
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
            if (reader == nullptr)
                throw UsageError { "cannot read " + path + ": not an audio file this tool understands" };
            if (reader->numChannels < 1 || reader->numChannels > 2)
                throw UsageError { "cannot use " + path + ": only mono or stereo files are accepted (it has "
                                   + juce::String (reader->numChannels) + " channels)" };
            if (reader->sampleRate <= 0.0)
                throw UsageError { "cannot use " + path + ": it has no sample rate" };
            return reader;
        }

        // Loads the whole file in one read into a buffer with the file's own channel count.
        juce::AudioBuffer<float> readWhole (juce::AudioFormatReader& reader)
        {
            juce::AudioBuffer<float> buffer ((int) reader.numChannels, (int) reader.lengthInSamples);
            reader.read (&buffer, 0, (int) reader.lengthInSamples, 0, true, true);
            return buffer;
        }

        // Empty strings mean the matching option was not given. parameters maps each ID to its
        // last text, and parameterOrder keeps the order in which IDs first appeared.
        struct Options
        {
            juce::String input, output, sidechain, state, saveState, grCsv;
            int blockSize = 512;
            bool preroll = true;
            juce::StringPairArray parameters;
            juce::StringArray parameterOrder;
        };

        // Options, ID=VALUE pairs and bare paths may be mixed in any order; exactly two bare
        // arguments must remain, the first taken as input and the second as output.
        Options parseArguments (const juce::StringArray& args)
        {
            Options options;
            juce::StringArray positional;
            for (int i = 0; i < args.size(); ++i)
            {
                const auto& arg = args[i];
                // Advances i past the value it returns, so a file name after --state is never
                // parsed as a positional path; an option given as the last argument fails instead.
                auto takeValue = [&]() -> juce::String
                {
                    if (i + 1 >= args.size())
                        throw UsageError { arg + " needs a value" };
                    return args[++i];
                };

                if (arg == "--block")
                {
                    const auto text = takeValue();
                    // Digits only excludes signs and decimals; the bounds then reject values such
                    // as "0" or "70000".
                    if (! text.containsOnly ("0123456789") || text.getIntValue() < 1 || text.getIntValue() > 65536)
                        throw UsageError { "bad block size \"" + text + "\": give a whole number from 1 to 65536" };
                    options.blockSize = text.getIntValue();
                }
                else if (arg == "--sidechain")
                    options.sidechain = takeValue();
                else if (arg == "--state")
                    options.state = takeValue();
                else if (arg == "--save-state")
                    options.saveState = takeValue();
                else if (arg == "--gr-csv")
                    options.grCsv = takeValue();
                else if (arg == "--no-preroll")
                    options.preroll = false;
                else if (arg.startsWith ("--"))
                    throw UsageError { "unknown option " + arg };
                else if (arg.containsChar ('='))
                {
                    // Everything before the first '=' is the ID, so a value may itself contain
                    // '='. A repeated ID keeps its last value but its first position: "a=1 b=2
                    // a=3" applies a=3, then b=2.
                    const auto id = arg.upToFirstOccurrenceOf ("=", false, false);
                    options.parameters.set (id, arg.fromFirstOccurrenceOf ("=", false, false));
                    options.parameterOrder.addIfNotAlreadyThere (id);
                }
                else
                    positional.add (arg);
            }
            // Any count other than two, including a stray third path, is an error.
            if (positional.size() != 2)
                throw UsageError { "need one input and one output file" };
            options.input = positional[0];
            options.output = positional[1];
            return options;
        }

        // Parses the text in real units, then sets the parameter through its normalised value with
        // setValueNotifyingHost, as a host change would.
        void setParameter (CompAudioProcessor& processor, const juce::String& id, const juce::String& text)
        {
            auto* p = processor.apvts.getParameter (id);
            if (p == nullptr)
                throw UsageError { "unknown parameter ID " + id + " (tarnwick-render --params lists them)" };
            const float value = parseValue (*p, text);
            p->setValueNotifyingHost (p->convertTo0to1 (value));
        }

        // Returns 0 or throws; nothing replaces the output path until the render and any state or
        // CSV files have succeeded.
        int render (const Options& options)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();

            auto reader = openReader (formats, options.input);
            const auto input = readWhole (*reader);
            const double sampleRate = reader->sampleRate;
            const int numChannels = input.getNumChannels();
            const int length = input.getNumSamples();

            juce::AudioBuffer<float> sidechain;
            if (options.sidechain.isNotEmpty())
            {
                // The sidechain may differ from the input in length and channel count; only its
                // rate must match.
                auto scReader = openReader (formats, options.sidechain);
                // The detector would run the key signal at the wrong speed; resampling belongs to a dedicated tool.
                if (scReader->sampleRate != sampleRate)
                    throw UsageError { "cannot use sidechain " + options.sidechain + ": its rate ("
                                       + juce::String (scReader->sampleRate) + " Hz) differs from the input's ("
                                       + juce::String (sampleRate) + " Hz); resample it to the input's rate first" };
                sidechain = readWhole (*scReader);
            }

            // Constructed after both files are read, so an unreadable file fails before any
            // processor work.
            CompAudioProcessor processor;

            // State is applied before the command-line parameters, so ID=VALUE arguments override
            // the state file's values.
            if (options.state.isNotEmpty())
            {
                const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.state);
                juce::MemoryBlock blob;
                if (! file.existsAsFile() || ! file.loadFileAsData (blob))
                    throw UsageError { "cannot read state file " + options.state };
                // The size check keeps the cast to int from overflowing for blobs larger than
                // INT_MAX bytes.
                if (blob.getSize() > (size_t) std::numeric_limits<int>::max()
                    || ! processor.applyState (blob.getData(), (int) blob.getSize()))
                    throw UsageError { "cannot use state file " + options.state + ": not a state this plug-in saved" };
            }
            for (const auto& id : options.parameterOrder)
                setParameter (processor, id, options.parameters[id]);

            // Main input and output share the file's mono or stereo set; the second input bus
            // carries the sidechain, or is disabled when none was given.
            const auto channelSet = juce::AudioChannelSet::canonicalChannelSet (numChannels);
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (channelSet);
            layout.inputBuses.add (sidechain.getNumChannels() > 0
                                       ? juce::AudioChannelSet::canonicalChannelSet (sidechain.getNumChannels())
                                       : juce::AudioChannelSet::disabled());
            layout.outputBuses.add (channelSet);
            if (! processor.setBusesLayout (layout))
                throw UsageError { "the plug-in refused a layout of " + juce::String (numChannels) + " channels" };

            const int blockSize = options.blockSize;
            // Rate and block size are set before prepareToPlay. Latency is read afterwards, so a
            // latency set while preparing is included.
            processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor.prepareToPlay (sampleRate, blockSize);
            const int latency = processor.getLatencySamples();

            const int totalIn = processor.getTotalNumInputChannels();
            const int scChannels = sidechain.getNumChannels();
            // One buffer holds every processor channel: main input first, then the sidechain from
            // index numChannels. jmax keeps room for the file's channels even if the processor
            // reports fewer inputs.
            juce::AudioBuffer<float> block (juce::jmax (totalIn, numChannels), blockSize);
            // Cleared so any sample never written stays silent.
            juce::AudioBuffer<float> output (numChannels, length);
            output.clear();
            juce::MidiBuffer midi;

            /* A host runs a plug-in from the moment it is loaded, so a bounce never hears the fade-in
               that follows preparing. The pre-roll gives the engine the same history: silence in whole
               blocks covering that fade and the latency, processed and dropped. */
            if (options.preroll)
            {
                // 20 ms rounded up to whole samples, e.g. 960 at 48 kHz.
                const int fadeSamples = (int) std::ceil (0.02 * sampleRate);
                // Ceiling division: with 960 fade samples, latency 64 and block 512, (960 + 64 +
                // 511) / 512 gives 2 whole blocks.
                const int prerollBlocks = (fadeSamples + latency + blockSize - 1) / blockSize;
                // Restores the full block length; avoidReallocating keeps the existing memory.
                block.setSize (block.getNumChannels(), blockSize, false, false, true);
                for (int b = 0; b < prerollBlocks; ++b)
                {
                    // Cleared each time because processBlock writes its output into the same
                    // buffer.
                    block.clear();
                    processor.processBlock (block, midi);
                }
            }

            juce::String grLines;
            // The loop runs latency samples past the input's end so the delayed tail still reaches
            // the output; those extra samples are fed silence.
            const juce::int64 total = (juce::int64) length + latency;
            // Progress is printed only for inputs longer than five seconds.
            const bool showProgress = length > (juce::int64) (sampleRate * 5.0);
            int lastPercent = -1;

            for (juce::int64 pos = 0; pos < total; pos += blockSize)
            {
                // The last block is shorter: with length 1000, latency 64 and block 512, blocks
                // start at 0, 512 and 1024, and the last has n = 40.
                const int n = (int) juce::jmin ((juce::int64) blockSize, total - pos);
                block.setSize (block.getNumChannels(), n, false, false, true);
                // Clearing first leaves silence past the input's end, and in the sidechain
                // channels past the sidechain's end.
                block.clear();
                for (int ch = 0; ch < numChannels; ++ch)
                    if (pos < length)
                        block.copyFrom (ch, 0, input, ch, (int) pos, (int) juce::jmin ((juce::int64) n, length - pos));
                // A sidechain shorter than the input feeds silence once it ends; a longer one is
                // used only up to the input length plus latency.
                for (int ch = 0; ch < scChannels; ++ch)
                    if (pos < sidechain.getNumSamples())
                        block.copyFrom (numChannels + ch, 0, sidechain, ch, (int) pos,
                                        (int) juce::jmin ((juce::int64) n, sidechain.getNumSamples() - pos));

                processor.processBlock (block, midi);

                // Output sample j is processed sample j + latency.
                for (int i = 0; i < n; ++i)
                {
                    // With latency 64, the first 64 processed samples are dropped, and output
                    // index 999 comes from the block at pos 1024 with i = 39.
                    const juce::int64 target = pos + i - latency;
                    if (target < 0 || target >= length)
                        continue;
                    for (int ch = 0; ch < numChannels; ++ch)
                        output.setSample (ch, (int) target, block.getSample (ch, i));
                }

                // One row per block: the time in seconds of the block's end, counted without any
                // latency shift, and the meter value after that block. For example, pos 0 and n
                // 512 at 48 kHz gives 0.010667.
                if (options.grCsv.isNotEmpty())
                    grLines << juce::String ((double) (pos + n) / sampleRate, 6) << ","
                            << juce::String (processor.engine.grMeterDb.load(), 4) << "\n";

                if (showProgress)
                {
                    // Integer share of samples processed, latency tail included; printed only when
                    // it changes, with \r overwriting the same line.
                    const int percent = (int) (100 * (pos + n) / total);
                    if (percent != lastPercent)
                    {
                        std::cerr << "\rrendering " << percent << "%" << std::flush;
                        lastPercent = percent;
                    }
                }
            }
            if (showProgress)
                std::cerr << "\n";

            const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile (options.output);
            // Writing to a temporary file beside the target leaves any existing output untouched
            // if a later step throws.
            juce::TemporaryFile temp (outFile);
            {
                // The scope ends before the target is replaced, so the writer is destroyed and its
                // file finished first.
                std::unique_ptr<juce::FileOutputStream> stream (temp.getFile().createOutputStream());
                if (stream == nullptr)
                    throw UsageError { "cannot write " + options.output };
                juce::WavAudioFormat wav;
                std::unique_ptr<juce::AudioFormatWriter> writer (
                    wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels, 32, {}, 0));
                if (writer == nullptr)
                    throw UsageError { "cannot write " + options.output };
                // Once createWriterFor succeeds, the writer owns the stream, so the unique_ptr
                // gives it up to avoid a second delete.
                stream.release();
                if (! writer->writeFromAudioSampleBuffer (output, 0, length))
                    throw UsageError { "cannot write " + options.output };
            }

            // Saved after rendering, so the state includes the values set from the command line.
            if (options.saveState.isNotEmpty())
            {
                juce::MemoryBlock blob;
                processor.getStateInformation (blob);
                if (! juce::File::getCurrentWorkingDirectory()
                          .getChildFile (options.saveState)
                          .replaceWithData (blob.getData(), blob.getSize()))
                    throw UsageError { "cannot write state file " + options.saveState };
            }
            if (options.grCsv.isNotEmpty()
                && ! juce::File::getCurrentWorkingDirectory().getChildFile (options.grCsv).replaceWithText (grLines))
                throw UsageError { "cannot write " + options.grCsv };

            // Only now does the finished temporary file replace the output path.
            if (! temp.overwriteTargetFileWithTemporary())
                throw UsageError { "cannot write " + options.output };
            return 0;
        }
    } // namespace

    int run (const juce::StringArray& args)
    {
        try
        {
            // --params lists parameters only when it is the sole argument; mixed with other
            // arguments it reaches parseArguments and is refused as an unknown option.
            if (args.size() == 1 && args[0] == "--params")
            {
                listParameters();
                return 0;
            }
            // No arguments at all is a usage error with status 2, while --help anywhere prints the
            // usage and succeeds.
            if (args.isEmpty() || args.contains ("--help"))
            {
                std::cerr << usage << std::endl;
                return args.isEmpty() ? 2 : 0;
            }
            return render (parseArguments (args));
        }
        catch (const UsageError& e)
        {
            std::cerr << "tarnwick-render: " << e.message << std::endl;
            return 2;
        }
    }
} // namespace render
