#pragma once

#include "PluginProcessor.h"
#include "lv2/Lv2Description.h"
#include "lv2/Lv2MessageThread.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <memory>
#include <vector>

namespace lv2
{
    /** One LV2 instance of the plug-in: the processor, its ports and its state.

        The control ports are the host's values. run() reads them at the start of every cycle and
        hands a changed one to the engine at once, through the processor's raw-value table, so
        automation takes effect in the cycle it arrives in. The parameter objects, which the editor,
        the state and every listener see, follow on another thread (settle), because their
        notifications take locks. A value that changes elsewhere (the editor, a restored state)
        reaches the table through a parameter listener. */
    class Plugin : private juce::AudioProcessorParameter::Listener
    {
    public:
        /** Null when the host offers no URID map, which the state needs. */
        static std::unique_ptr<Plugin> create (const Variant& variant, double sampleRate, const LV2_Feature* const* features);
        ~Plugin() override;

        void connect (uint32_t port, void* data) noexcept;
        void activate();
        void deactivate();
        void run (uint32_t numSamples) noexcept;

        LV2_State_Status save (LV2_State_Store_Function store, LV2_State_Handle handle);
        LV2_State_Status restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

        /** Hands the control-port values that run() has taken since the last call to the parameters,
            with their notifications. Never on the audio thread. */
        void settle();
        /** True while this thread is inside settle(): what it changes came from the host. */
        static bool isSettlingOnThisThread() noexcept;

        CompAudioProcessor& getProcessor() noexcept { return *processor; }
        const PortMap& getPortMap() const noexcept { return portMap; }

    private:
        Plugin (const Variant& variant, double sampleRate, int maxBlockSize, const LV2_URID_Map& map);

        /** Hands the control-port values that changed since the last cycle to the engine. */
        void takeControlPorts() noexcept;

        void parameterValueChanged (int parameterIndex, float newValue) override;
        void parameterGestureChanged (int, bool) override {}

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        // The plug-in's message thread, for the parameter tree's and the editor's timers in hosts
        // that run none of their own; the UI hands it over to the host's idle calls while it is open.
        MessageThreadUse messageThread;

        std::unique_ptr<CompAudioProcessor> processor;
        juce::Array<juce::RangedAudioParameter*> parameters;
        PortMap portMap;
        double sampleRate = 0.0;
        int maxBlockSize = 0;

        // What the engine reads, by parameter index: written by run() and by the parameter listener.
        std::unique_ptr<std::atomic<float>[]> engineValues;
        // run() -> settle(): the last port value taken, and whether settle still has to apply it.
        std::unique_ptr<std::atomic<float>[]> portValues;
        std::unique_ptr<std::atomic<bool>[]> portValuePending;
        // Audio thread only: each control port's value as run() last saw it.
        std::vector<float> lastPortValue;

        std::vector<float*> audioPorts;
        std::vector<const float*> controlPorts;
        float* latencyPort = nullptr;
        const float* enabledPort = nullptr;
        const float* freeWheelingPort = nullptr;

        juce::AudioBuffer<float> scratch;
        juce::MidiBuffer midi;

        juce::CriticalSection settleLock;
        LV2_URID stateKey = 0, atomString = 0;
    };
} // namespace lv2
