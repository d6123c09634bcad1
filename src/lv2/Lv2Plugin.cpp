/*
 * Wraps one CompAudioProcessor as an LV2 instance. create() reads the host's URID map and optional
 * largest-block option, and the constructor sets the bus layout, prepares the processor and sizes
 * a scratch buffer. Each run() first copies changed control ports into the engine's raw-value
 * table, then copies the audio ports into the scratch buffer, processes in pieces no longer than
 * the prepared block size, and writes the outputs and the latency. settle() runs off the audio
 * thread and hands the taken port values on to the parameter objects, while a parameter listener
 * copies changes made anywhere back into the table. save() and restore() exchange the processor
 * state as one base64 string under a single key.
 */
#include "lv2/Lv2Plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <cstring>

namespace lv2
{
    namespace
    {
        // Thread-local, so isSettlingOnThisThread reports only a settle() running on the calling
        // thread, not one that another thread is inside.
        thread_local int settlingDepth = 0;

        // Walks the null-terminated feature array. A null array or an absent URI gives null.
        const void* findFeature (const LV2_Feature* const* features, const char* uri)
        {
            for (auto* const* feature = features; feature != nullptr && *feature != nullptr; ++feature)
                if (std::strcmp ((*feature)->URI, uri) == 0)
                    return (*feature)->data;
            return nullptr;
        }

        /** The host's largest block, when it tells: an option of type Int or Long. */
        int maxBlockLengthOption (const LV2_Feature* const* features, const LV2_URID_Map& map)
        {
            const auto* options = static_cast<const LV2_Options_Option*> (findFeature (features, LV2_OPTIONS__options));
            if (options == nullptr)
                return 0;
            const auto key = map.map (map.handle, LV2_BUF_SIZE__maxBlockLength);
            const auto intType = map.map (map.handle, LV2_ATOM__Int);
            const auto longType = map.map (map.handle, LV2_ATOM__Long);
            // The options array ends at an entry whose key is 0 and whose value is null. A
            // matching key with another type or size is skipped, and the search goes on.
            for (auto* option = options; option->key != 0 || option->value != nullptr; ++option)
            {
                if (option->key != key || option->value == nullptr)
                    continue;
                if (option->type == intType && option->size == sizeof (int32_t))
                    return (int) *static_cast<const int32_t*> (option->value);
                if (option->type == longType && option->size == sizeof (int64_t))
                    return (int) juce::jlimit<int64_t> (0, 1 << 20, *static_cast<const int64_t*> (option->value));
            }
            return 0;
        }

        /** A processor made as a format wrapper makes it, so it knows it runs as an LV2. */
        std::unique_ptr<CompAudioProcessor> createProcessor()
        {
            juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_LV2;
            // The next-plugin type is set only around the construction and reset to Undefined
            // straight after, so a processor built later in this process is not marked as LV2.
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
            auto processor = std::make_unique<CompAudioProcessor>();
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
            return processor;
        }

        // An unconnected port reads as silence. The caller keeps start + numSamples within the
        // port and numSamples within the scratch length.
        void copyInput (juce::AudioBuffer<float>& scratch, int channel, const float* port, uint32_t start, int numSamples)
        {
            auto* destination = scratch.getWritePointer (channel);
            if (port != nullptr)
                std::copy (port + start, port + start + numSamples, destination);
            else
                std::fill (destination, destination + numSamples, 0.0f);
        }
    } // namespace

    std::unique_ptr<Plugin> Plugin::create (const Variant& variant, double sampleRate, const LV2_Feature* const* features)
    {
        const auto* map = static_cast<const LV2_URID_Map*> (findFeature (features, LV2_URID__map));
        // Written as ! (rate > 0) so that a NaN rate is refused as well.
        if (map == nullptr || ! (sampleRate > 0.0))
            return {};
        decideMessageThread();
        // A host that names no largest block gets blocks of this size, longer ones are processed in parts.
        constexpr int fallbackBlockSize = 1024;
        // With a host maximum of 4096, blocks are 4096 long. With no option, a 3000-sample run is
        // processed as 1024, 1024 and 952.
        const int maxBlock = maxBlockLengthOption (features, *map);
        return std::unique_ptr<Plugin> (new Plugin (variant, sampleRate, maxBlock > 0 ? maxBlock : fallbackBlockSize, *map));
    }

    Plugin::Plugin (const Variant& variant, double rate, int maxBlock, const LV2_URID_Map& map) :
        processor (createProcessor()),
        sampleRate (rate),
        maxBlockSize (maxBlock)
    {
        // Every parameter must be ranged. A failed dynamic_cast adds null, which the assertion
        // catches in debug builds.
        for (auto* parameter : processor->getParameters())
            parameters.add (dynamic_cast<juce::RangedAudioParameter*> (parameter));
        jassert (! parameters.contains (nullptr));

        const int numParameters = parameters.size();
        // Every port index below control(0) is an audio port, so that count sizes audioPorts.
        portMap = PortMap { variant.channels, numParameters };
        engineValues.reset (new std::atomic<float>[(size_t) numParameters]);
        portValues.reset (new std::atomic<float>[(size_t) numParameters]);
        portValuePending.reset (new std::atomic<bool>[(size_t) numParameters]);
        lastPortValue.resize ((size_t) numParameters);
        controlPorts.assign ((size_t) numParameters, nullptr);
        audioPorts.assign ((size_t) portMap.control (0), nullptr);

        for (int i = 0; i < numParameters; ++i)
        {
            auto* parameter = parameters.getUnchecked (i);
            // Engine and port values are kept in each parameter's real range, not in 0..1.
            const float value = parameter->convertFrom0to1 (parameter->getValue());
            engineValues[(size_t) i].store (value);
            portValues[(size_t) i].store (value);
            portValuePending[(size_t) i].store (false);
            // A host starts every port at its default, the value the parameter starts at, so only a
            // port that moves from there overrides what a restored state has set.
            lastPortValue[(size_t) i] = parameter->convertFrom0to1 (parameter->getDefaultValue());
            parameter->addListener (this);
        }
        // The processor reads the engine table directly from now on. The destructor detaches it
        // before the arrays are freed.
        processor->readRawValuesFrom (engineValues.get());

        // Two input buses (main and sidechain) and one output, all with the variant's channel
        // count.
        const auto set = variant.channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        const bool applied = processor->setBusesLayout (layout);
        jassert (applied);
        juce::ignoreUnused (applied);

        processor->setRateAndBufferSizeDetails (sampleRate, maxBlockSize);
        processor->prepareToPlay (sampleRate, maxBlockSize);
        // Scratch holds the main input channels followed by the sidechain channels: four channels
        // for stereo, two for mono.
        scratch.setSize (2 * variant.channels, maxBlockSize);
        scratch.clear();

        // Mapped once here, so save() and restore() need no map calls.
        stateKey = map.map (map.handle, stateUri);
        atomString = map.map (map.handle, LV2_ATOM__String);
    }

    // Listeners are removed and the raw-value table is detached before the processor is destroyed,
    // so nothing calls into or reads from a half-destroyed object.
    Plugin::~Plugin()
    {
        for (auto* parameter : parameters)
            parameter->removeListener (this);
        processor->readRawValuesFrom (nullptr);
        processor.reset();
    }

    void Plugin::connect (uint32_t port, void* data) noexcept
    {
        // Indices below control(0) are audio ports. Any other index PortMap does not name is
        // ignored.
        const int index = (int) port;
        if (index < portMap.control (0))
            audioPorts[(size_t) index] = static_cast<float*> (data);
        else if (const int parameter = portMap.parameterOfPort (index); parameter >= 0)
            controlPorts[(size_t) parameter] = static_cast<const float*> (data);
        else if (index == portMap.latency())
            latencyPort = static_cast<float*> (data);
        else if (index == portMap.enabled())
            enabledPort = static_cast<const float*> (data);
        else if (index == portMap.freeWheeling())
            freeWheelingPort = static_cast<const float*> (data);
    }

    void Plugin::deactivate()
    {
        processor->releaseResources();
    }

    void Plugin::activate()
    {
        // Prepared on the values the host's ports hold now, so the engine starts on them rather than
        // gliding to them from where the last run left it.
        takeControlPorts();
        processor->prepareToPlay (sampleRate, maxBlockSize);
    }

    void Plugin::takeControlPorts() noexcept
    {
        // Only a port whose value differs from the one last seen is taken, so a port that stays
        // still never overrides what the editor or a restored state set. A non-finite value is
        // skipped without becoming the last seen value.
        for (size_t i = 0; i < controlPorts.size(); ++i)
        {
            const float* port = controlPorts[i];
            if (port == nullptr)
                continue;
            const float value = *port;
            if (value == lastPortValue[i] || ! std::isfinite (value))
                continue;
            lastPortValue[i] = value;
            // Clamped and put on the parameter's step grid, as the parameter will hold it.
            auto* parameter = parameters.getUnchecked ((int) i);
            // For a parameter ranging from 0 to 10 in steps of 1, a port value of 3.4 is held as
            // 3, and 12 is held as 10.
            const float held = parameter->convertFrom0to1 (parameter->convertTo0to1 (value));
            engineValues[i].store (held, std::memory_order_relaxed);
            portValues[i].store (held, std::memory_order_relaxed);
            // The release store makes both value stores visible to settle() once it reads the flag
            // with acquire.
            portValuePending[i].store (true, std::memory_order_release);
        }
    }

    void Plugin::run (uint32_t numSamples) noexcept
    {
        takeControlPorts();

        // With no enabled port, the plug-in always processes. Values above 0.5 count as on.
        const bool enabled = enabledPort == nullptr || *enabledPort > 0.5f;
        processor->setNonRealtime (freeWheelingPort != nullptr && *freeWheelingPort > 0.5f);
        const int channels = portMap.channels;
        for (uint32_t start = 0; start < numSamples;)
        {
            // n never exceeds maxBlockSize, so each piece fits the scratch buffer sized at
            // construction.
            const int n = (int) std::min<uint32_t> (numSamples - start, (uint32_t) maxBlockSize);
            for (int ch = 0; ch < channels; ++ch)
            {
                copyInput (scratch, ch, audioPorts[(size_t) portMap.mainInput (ch)], start, n);
                copyInput (scratch, channels + ch, audioPorts[(size_t) portMap.sidechainInput (ch)], start, n);
            }
            // Wraps the scratch pointers without copying. The output is read back from the first
            // channels.
            juce::AudioBuffer<float> block (scratch.getArrayOfWritePointers(), 2 * channels, n);
            // lv2:enabled off is the host's bypass: the engine's own, crossfaded and latency-aligned.
            if (enabled)
                processor->processBlock (block, midi);
            else
                processor->processBlockBypassed (block, midi);
            // Outputs the host left unconnected are skipped.
            for (int ch = 0; ch < channels; ++ch)
                if (auto* out = audioPorts[(size_t) portMap.output (ch)])
                    std::copy (block.getReadPointer (ch), block.getReadPointer (ch) + n, out + start);
            start += (uint32_t) n;
        }

        // Read after processing, so a latency change made during this cycle is reported in the
        // same cycle.
        if (latencyPort != nullptr)
            *latencyPort = (float) processor->getLatencySamples();
    }

    void Plugin::settle()
    {
        // The lock serialises settle() with restore(). The exchange clears each flag, so a port
        // value is applied once. setValueNotifyingHost comes back through parameterValueChanged,
        // which rewrites the same value into the engine table.
        const juce::ScopedLock lock (settleLock);
        // The depth counter lets listeners such as the UI tell these host-originated changes apart
        // from editor edits.
        ++settlingDepth;
        for (int i = 0; i < parameters.size(); ++i)
        {
            if (! portValuePending[(size_t) i].exchange (false, std::memory_order_acquire))
                continue;
            auto* parameter = parameters.getUnchecked (i);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (portValues[(size_t) i].load (std::memory_order_relaxed)));
        }
        --settlingDepth;
    }

    bool Plugin::isSettlingOnThisThread() noexcept
    {
        return settlingDepth > 0;
    }

    void Plugin::parameterValueChanged (int parameterIndex, float newValue)
    {
        // Every parameter change reaches the engine table this way: from the editor, from a
        // restored state, or from settle(). An index out of range gives null and is ignored.
        if (auto* parameter = parameters[parameterIndex])
            engineValues[(size_t) parameterIndex].store (parameter->convertFrom0to1 (newValue), std::memory_order_relaxed);
    }

    LV2_State_Status Plugin::save (LV2_State_Store_Function store, LV2_State_Handle handle)
    {
        // Settled first, so the saved blob holds the last port values run() took and not older
        // parameter values.
        settle();
        juce::MemoryBlock blob;
        processor->getStateInformation (blob);
        // The same blob as the VST3's, in the text form JUCE's LV2 wrapper stored, under its key.
        const auto text = blob.toBase64Encoding();
        // The size counts the terminating null.
        return store (handle, stateKey, text.toRawUTF8(), text.getNumBytesAsUTF8() + 1, atomString,
                      LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    }

    LV2_State_Status Plugin::restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
    {
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        const void* data = retrieve (handle, stateKey, &size, &type, &flags);
        if (data == nullptr)
            return LV2_STATE_ERR_NO_PROPERTY;
        if (type != atomString)
            return LV2_STATE_ERR_BAD_TYPE;

        juce::MemoryBlock blob;
        // strnlen bounds the read to the stored size, so a string with no terminator is not read
        // past its end.
        if (! blob.fromBase64Encoding (
                juce::String::fromUTF8 (static_cast<const char*> (data), (int) strnlen (static_cast<const char*> (data), size))))
            return LV2_STATE_ERR_UNKNOWN;

        // Held across both settle() and setStateInformation, so no settle() from another thread
        // can run in between. settle() takes the same lock again on this thread.
        const juce::ScopedLock lock (settleLock);
        // The tree skips a value equal to the one it holds, so it must hold what the ports last set.
        settle();
        processor->setStateInformation (blob.getData(), (int) blob.getSize());
        return LV2_STATE_SUCCESS;
    }
} // namespace lv2
