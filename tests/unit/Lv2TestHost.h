/*
 * Drives the plug-in through its exported LV2 C entry points the way a host would, so tests can
 * check ports, audio and saved state without going through the processor API. The constructor
 * finds the descriptor by URI, builds the URID map and options features, instantiates, connects
 * every port to storage owned by the object and activates. Run copies a juce buffer into the audio
 * ports and back, and save and restore pass state through in-memory records. The plug-in holds
 * pointers into the object's port storage and feature structs, so the object cannot be copied.
 */
#pragma once

#include "PluginProcessor.h"
#include "lv2/Lv2Plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <map>
#include <string>
#include <vector>

extern "C" const LV2_Descriptor* lv2_descriptor (uint32_t index);

/** A minimal LV2 host around the plug-in's exported entry points, as lilv-based hosts drive it:
    a URID map, the largest block as an option, one buffer per port, the state interface. */
struct Lv2TestHost
{
    static int parameterIndex (const char* id)
    {
        // Built once per process from a throwaway processor, mapping each parameter ID to its
        // index; an unknown ID gives -1.
        static const auto indices = []
        {
            std::map<std::string, int> result;
            CompAudioProcessor processor;
            for (auto* p : processor.getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                    result[withId->paramID.toStdString()] = p->getParameterIndex();
            return result;
        }();
        const auto it = indices.find (id);
        return it == indices.end() ? -1 : it->second;
    }

    static int parameterCount()
    {
        static const int count = CompAudioProcessor().getParameters().size();
        return count;
    }

    Lv2TestHost (const char* uri, double rate, int maxBlock, bool offerUridMap = true) : maxBlockLength (maxBlock)
    {
        // Walks the descriptor table until a URI matches; when none does, the loop ends with
        // descriptor null and the early return below leaves handle null too.
        for (uint32_t i = 0; (descriptor = lv2_descriptor (i)) != nullptr; ++i)
            if (std::string (descriptor->URI) == uri)
                break;
        if (descriptor == nullptr)
            return;

        map.handle = this;
        // The plug-in calls back through the handle into urid, so the URIDs it maps and those used
        // in the options share one table.
        map.map = [] (LV2_URID_Map_Handle h, const char* text) { return static_cast<Lv2TestHost*> (h)->urid (text); };
        // One option, the largest block length as an Int, followed by the zeroed entry that ends
        // an options array.
        options[0] = { LV2_OPTIONS_INSTANCE, 0, urid (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), urid (LV2_ATOM__Int),
                       &maxBlockLength };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        mapFeature = { LV2_URID__map, &map };
        optionsFeature = { LV2_OPTIONS__options, options };
        boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        // The feature list is null-terminated and holds at most three features; passing
        // offerUridMap false lets a test instantiate without the map.
        int n = 0;
        if (offerUridMap)
            features[n++] = &mapFeature;
        features[n++] = &optionsFeature;
        features[n++] = &boundedFeature;
        features[n] = nullptr;

        const auto* variant = lv2::findVariant (uri);
        ports = lv2::PortMap { variant->channels, parameterCount() };
        handle = descriptor->instantiate (descriptor, rate, "", features);
        if (handle == nullptr)
            return;

        // Every port starts at the default the description gives it, as hosts start them.
        values.assign ((size_t) ports.count(), 0.0f);
        {
            CompAudioProcessor defaults;
            for (auto* p : defaults.getParameters())
                values[(size_t) ports.control (p->getParameterIndex())] =
                    dynamic_cast<juce::RangedAudioParameter*> (p)->convertFrom0to1 (p->getDefaultValue());
        }
        // The enabled port is not among the parameters, so the loop above leaves it at 0; it is
        // set to 1 here.
        values[(size_t) ports.enabled()] = 1.0f;
        // Audio ports take every index below the first control port; each gets four times the
        // largest block, at least four floats, e.g. 512 gives 2048. These vectors must not be
        // resized later, since the plug-in keeps pointers into them.
        audio.assign ((size_t) ports.control (0), std::vector<float> ((size_t) juce::jmax (maxBlock, 1) * 4, 0.0f));
        for (int port = 0; port < ports.count(); ++port)
            descriptor->connect_port (handle, (uint32_t) port,
                                      port < ports.control (0) ? audio[(size_t) port].data() : &values[(size_t) port]);
        descriptor->activate (handle);
    }

    ~Lv2TestHost()
    {
        // Only an instance that was created is deactivated and then cleaned up, in that order.
        if (handle != nullptr)
        {
            descriptor->deactivate (handle);
            descriptor->cleanup (handle);
        }
    }

    Lv2TestHost (const Lv2TestHost&) = delete;
    Lv2TestHost& operator= (const Lv2TestHost&) = delete;

    // Returns a reference into the port storage, so a write takes effect on the next run.
    float& control (const char* id) { return values[(size_t) ports.control (parameterIndex (id))]; }
    float& enabled() { return values[(size_t) ports.enabled()]; }
    // Read back from the latency output port, which the plug-in writes during run.
    float latency() const { return values[(size_t) ports.latency()]; }

    /** Runs one cycle: main channels then sidechain channels in, main channels out (in place). */
    void run (juce::AudioBuffer<float>& block)
    {
        const int n = block.getNumSamples();
        // A block longer than the port buffers would overrun them.
        jassert (n <= (int) audio[0].size());
        for (int ch = 0; ch < ports.channels; ++ch)
        {
            std::copy_n (block.getReadPointer (ch), n, audio[(size_t) ports.mainInput (ch)].data());
            // Sidechain channel ch sits at channels + ch in the block; when the block has no such
            // channel the port is zeroed, so a key from an earlier run does not carry over.
            if (block.getNumChannels() > ports.channels + ch)
                std::copy_n (block.getReadPointer (ports.channels + ch), n, audio[(size_t) ports.sidechainInput (ch)].data());
            else
                std::fill_n (audio[(size_t) ports.sidechainInput (ch)].data(), n, 0.0f);
        }
        descriptor->run (handle, (uint32_t) n);
        // Outputs overwrite the first channels of the block; its sidechain channels are left as
        // they went in.
        for (int ch = 0; ch < ports.channels; ++ch)
            std::copy_n (audio[(size_t) ports.output (ch)].data(), n, block.getWritePointer (ch));
    }

    const LV2_State_Interface* state() const
    {
        return static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface));
    }

    /** What the plug-in stores, as a host keeps it: key, value bytes, type. */
    struct Stored
    {
        LV2_URID key = 0, type = 0;
        std::string value;
        uint32_t flags = 0;
    };

    std::vector<Stored> save()
    {
        std::vector<Stored> stored;
        // Each property the plug-in stores is copied into a record, bytes included, so the result
        // does not depend on the plug-in's own buffers.
        state()->save (
            handle,
            [] (LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t flags)
            {
                static_cast<std::vector<Stored>*> (h)->push_back (
                    { key, type, std::string (static_cast<const char*> (value), size), flags });
                return LV2_STATE_SUCCESS;
            },
            &stored, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        return stored;
    }

    LV2_State_Status restore (const std::vector<Stored>& stored)
    {
        return state()->restore (
            handle,
            [] (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
            {
                // Linear search by key; an absent key returns null to the plug-in, and a returned
                // pointer is valid only while stored is unchanged.
                for (const auto& s : *static_cast<const std::vector<Stored>*> (h))
                    if (s.key == key)
                    {
                        *size = s.value.size();
                        *type = s.type;
                        *flags = s.flags;
                        return s.value.data();
                    }
                return nullptr;
            },
            const_cast<std::vector<Stored>*> (&stored), 0, nullptr);
    }

    /** The plug-in's state blob inside what it stored (JUCE's base64 text of the blob). */
    static juce::MemoryBlock blobOf (const std::vector<Stored>& stored)
    {
        juce::MemoryBlock blob;
        // Only a save with exactly one property is decoded; any other count yields an empty block.
        if (stored.size() == 1)
            blob.fromBase64Encoding (juce::String::fromUTF8 (stored[0].value.c_str()));
        return blob;
    }

    LV2_URID urid (const char* text)
    {
        // IDs start at 1 and rise with each new URI; a repeated URI keeps its first ID because
        // emplace does not overwrite, e.g. a gives 1, b gives 2, a again gives 1.
        const auto [it, added] = uris.emplace (text, (LV2_URID) uris.size() + 1);
        juce::ignoreUnused (added);
        return it->second;
    }

    std::map<std::string, LV2_URID> uris;
    LV2_URID_Map map {};
    // The block-length option points at this field, so it must live as long as the instance.
    int32_t maxBlockLength;
    LV2_Options_Option options[2] {};
    LV2_Feature mapFeature {}, optionsFeature {}, boundedFeature {};
    const LV2_Feature* features[4] {};
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    lv2::PortMap ports;
    std::vector<float> values;
    std::vector<std::vector<float>> audio;
};
