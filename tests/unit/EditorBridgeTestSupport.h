#pragma once

// What the bridge tests share: an editor running on the in-process page backend, a log of
// what the host sees of the parameters (gesture begins and ends, value changes), and the
// page's side of the events.

#include "EditorTestAccess.h"
#include "webview/TestWebViewBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace testsupport
{
    /** Records, in order, what a host is told about parameters: "begin:<id>", "set:<id>",
        "end:<id>". */
    struct HostParameterLog : public juce::AudioProcessorListener
    {
        explicit HostParameterLog (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
        ~HostParameterLog() override { processor.removeListener (this); }

        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override
        {
            events.push_back ("set:" + idOf (index));
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
        {
            events.push_back ("begin:" + idOf (index));
        }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
        {
            events.push_back ("end:" + idOf (index));
        }

        int count (const std::string& event) const { return (int) std::count (events.begin(), events.end(), event); }

        /** Begins minus ends for one ID (0 when balanced), and false if an end ever came
            before its begin. */
        bool balanced (const std::string& id) const
        {
            int open = 0;

            for (const auto& e : events)
            {
                if (e == "begin:" + id)
                    ++open;
                else if (e == "end:" + id && --open < 0)
                    return false;
            }

            return open == 0;
        }

        std::vector<std::string> events;

    private:
        std::string idOf (int index) const
        {
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (processor.getParameters()[index]))
                return withId->paramID.toStdString();

            return "?";
        }

        juce::AudioProcessor& processor;
    };

    inline juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        juce::DynamicObject::Ptr o (new juce::DynamicObject());

        for (const auto& [name, value] : properties)
            o->setProperty (name, value);

        return juce::var (o.get());
    }

    /** An editor on the test backend with the host's view of its parameters. */
    class EditorBridgeTest : public ::testing::Test
    {
    protected:
        using Access = CompAudioProcessorEditor::TestAccess;

        std::uint32_t nowMs = 1000;
        webview::TestWebViewBackend::Scope scope;
        CompAudioProcessor processor;
        std::unique_ptr<CompAudioProcessorEditor> editor = std::make_unique<CompAudioProcessorEditor> (processor);
        webview::TestWebViewBackend& page = *scope.getLatest();
        HostParameterLog host { processor };

        void SetUp() override
        {
            Access::setClock (*editor, [this] { return nowMs; });
        }

        juce::String token() const { return Access::bridgeToken (*editor); }

        float real (const char* id) const { return processor.apvts.getRawParameterValue (id)->load(); }

        void setFromHost (const char* id, float value)
        {
            auto* p = processor.apvts.getParameter (id);
            p->setValueNotifyingHost (p->convertTo0to1 (value));
        }

        /** The page sending an edit with the token it holds. */
        void change (const char* id, double value)
        {
            page.injectPageEvent ("paramChange",
                                  object ({ { "id", id }, { "value", value }, { "ready", true }, { "token", token() } }));
        }

        void gesture (const char* id, bool begin)
        {
            page.injectPageEvent ("paramGesture",
                                  object ({ { "id", id }, { "begin", begin }, { "ready", true }, { "token", token() } }));
        }

        void command (const char* cmd)
        {
            page.injectPageEvent ("uiCommand", object ({ { "cmd", cmd }, { "ready", true }, { "token", token() } }));
        }

        size_t statesSent() const { return page.getEmittedEvents ("nativeState").size(); }

        juce::var latestState() const
        {
            const auto states = page.getEmittedEvents ("nativeState");
            return states.empty() ? juce::var() : states.back().payload;
        }
    };
} // namespace testsupport
