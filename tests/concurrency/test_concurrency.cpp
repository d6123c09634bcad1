// Audio, state and editor traffic at once, as a host produces them: processBlock (and now and then a new
// prepare) on an audio thread, a second thread saving and loading state, and the message thread carrying
// page edits and the state and meter frames. Built under ThreadSanitizer, which reports any unsynchronised access and fails the
// run.

#include "PluginEditor.h"
#include "unit/EditorTestAccess.h"
#include "PluginProcessor.h"
#include "webview/TestWebViewBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace
{
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        juce::DynamicObject::Ptr o (new juce::DynamicObject());
        for (const auto& [name, value] : properties)
            o->setProperty (name, value);
        return juce::var (o.get());
    }

    juce::MemoryBlock stateWith (const char* id, float value)
    {
        CompAudioProcessor p;
        auto* parameter = p.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        juce::MemoryBlock blob;
        p.getStateInformation (blob);
        return blob;
    }
} // namespace

TEST (Concurrency, AudioStateAndEditorTrafficAtOnce)
{
    const auto home = juce::File::createTempFile ("tarnwick-tsan-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    CompAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, 256);
    processor.prepareToPlay (48000.0, 256);

    const juce::MemoryBlock states[] = { stateWith ("threshold", -40.0f), stateWith ("mode", 3.0f), stateWith ("mix", 20.0f) };

    webview::TestWebViewBackend::Scope scope;
    auto editor = std::make_unique<CompAudioProcessorEditor> (processor);
    auto& page = *scope.getLatest();
    auto tick = [&editor] { CompAudioProcessorEditor::TestAccess::tick (*editor); };
    // The page says it is ready: the first state, with the token, goes out; the tick starts the feed.
    page.injectPageEvent ("webReady", juce::var (new juce::DynamicObject()));
    tick();
    const auto stateEvents = page.getEmittedEvents ("nativeState");
    ASSERT_FALSE (stateEvents.empty());
    const auto token = stateEvents.back().payload["token"].toString();
    ASSERT_TRUE (token.isNotEmpty());
    ASSERT_TRUE (processor.analysisActive.load());

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 }, loads { 0 };

    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (processor.getTotalNumInputChannels(), 256);
            juce::MidiBuffer midi;
            long position = 0;
            while (! stop.load())
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < 256; ++i)
                        buffer.setSample (ch, i, 0.5f * (float) std::sin (0.03 * (double) (position + i)));
                position += 256;
                processor.processBlock (buffer, midi);
                // Now and then the host prepares again between blocks (a new buffer size), on this thread,
                // while the editor keeps reading the analysis.
                if (blocks.fetch_add (1) % 100 == 99)
                {
                    processor.releaseResources();
                    processor.prepareToPlay (48000.0, 256);
                }
            }
        });

    std::thread stateThread (
        [&]
        {
            int k = 0;
            while (! stop.load())
            {
                juce::MemoryBlock saved;
                processor.getStateInformation (saved);
                const auto& blob = states[(size_t) (k++ % 3)];
                processor.setStateInformation (blob.getData(), (int) blob.getSize());
                loads.fetch_add (1);
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });

    // The message thread: page edits, gestures and the editor's frames, with the message loop running.
    std::mt19937 random (7);
    const char* const ids[] = { "threshold", "ratio", "mix", "mode", "drive", "inputGain" };
    const auto until = juce::Time::getMillisecondCounter() + 3000;
    int edits = 0;
    while (juce::Time::getMillisecondCounter() < until || blocks.load() < 200 || loads.load() < 50)
    {
        const char* id = ids[random() % 6];
        auto* parameter = processor.apvts.getParameter (id);
        const auto& range = parameter->getNormalisableRange();
        const double value = range.start + (range.end - range.start) * std::uniform_real_distribution<double> (0, 1) (random);
        page.injectPageEvent ("paramGesture",
                              object ({ { "id", id }, { "begin", true }, { "ready", true }, { "token", token } }));
        page.injectPageEvent ("paramChange",
                              object ({ { "id", id }, { "value", value }, { "ready", true }, { "token", token } }));
        page.injectPageEvent ("paramGesture",
                              object ({ { "id", id }, { "begin", false }, { "ready", true }, { "token", token } }));
        page.injectPageEvent ("nativeStateAck", object ({ { "ready", true }, { "token", token } }));
        tick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        ++edits;
    }

    stop = true;
    audio.join();
    stateThread.join();

    // The three kinds of traffic really overlapped.
    EXPECT_GT (edits, 0);
    EXPECT_GE (blocks.load(), 200);
    EXPECT_GE (loads.load(), 50);
    EXPECT_GT (page.getEmittedEvents ("nativeMeters").size(), 0u);
    editor.reset();
    home.deleteRecursively();
}
