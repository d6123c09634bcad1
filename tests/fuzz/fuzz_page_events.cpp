// The six page events with arbitrary JSON, sent through the editor on the in-process page backend as the
// page would send them. The first byte picks the event; the rest is its payload's JSON text, in which
// "$TOKEN" stands for this editor's bridge token (so the fuzzer reaches past the token check). After each
// input: every parameter finite and in range, the state and meter frames build, gestures are balanced once
// the editor closes, and the audio stays finite.

#include "FuzzSupport.h"
#include "PluginEditor.h"
#include "unit/EditorTestAccess.h"
#include "webview/TestWebViewBackend.h"

#include <cstdint>
#include <map>
#include <string>

namespace
{
    const char* const events[] = { "paramChange",    "paramGesture", "webReady",
                                   "nativeStateAck", "uiCommand",    "releaseKeyboardFocus" };

    /** Counts host gesture begins and ends per parameter. */
    struct GestureLog : juce::AudioProcessorListener
    {
        std::map<int, int> open;
        bool endBeforeBegin = false;

        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { ++open[index]; }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
        {
            if (--open[index] < 0)
                endBeforeBegin = true;
        }
    };

    juce::String tokenFromState (const webview::TestWebViewBackend& page)
    {
        const auto states = page.getEmittedEvents ("nativeState");
        return states.empty() ? juce::String() : states.back().payload["token"].toString();
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The editor remembers its scale in a per-user file: keep it out of the real home.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("tarnwick-fuzz-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::initialiseJuceOnce();
    if (size < 1 || size > 64 * 1024)
        return 0;

    static auto& processor = *new CompAudioProcessor(); // outlives the run, as the initialiser does
    static bool prepared = false;
    if (! prepared)
    {
        processor.setRateAndBufferSizeDetails (48000.0, 64);
        processor.prepareToPlay (48000.0, 64);
        prepared = true;
    }

    GestureLog gestures;
    processor.addListener (&gestures);
    {
        webview::TestWebViewBackend::Scope scope;
        CompAudioProcessorEditor editor (processor);
        auto& page = *scope.getLatest();
        auto tick = [&editor] { CompAudioProcessorEditor::TestAccess::tick (editor); };
        // The page says it is ready: the first state, with the token, goes out.
        page.injectPageEvent ("webReady", juce::var (new juce::DynamicObject()));
        tick();
        const auto token = tokenFromState (page);

        // Several events per input: the rest of the input is split at newlines, each line one event. The page's
        // messages reach the editor only as valid UTF-8 (the channel refuses anything else), so other input is
        // out of scope.
        const auto* text = reinterpret_cast<const char*> (data) + 1;
        if (! juce::CharPointer_UTF8::isValidString (text, (int) size - 1))
            return 0;
        std::string rest (text, size - 1);
        int chosen = data[0];
        for (std::size_t start = 0; start <= rest.size();)
        {
            auto end = rest.find ('\n', start);
            if (end == std::string::npos)
                end = rest.size();
            std::string line = rest.substr (start, end - start);
            start = end + 1;

            for (auto at = line.find ("$TOKEN"); at != std::string::npos; at = line.find ("$TOKEN", at))
            {
                line.replace (at, 6, token.toStdString());
                at += (std::size_t) token.length();
            }
            const auto* eventId = events[chosen % 6];
            chosen = chosen / 6 + (line.empty() ? 0 : (unsigned char) line[0]);
            const auto message = std::string ("{\"eventId\":\"") + eventId + "\",\"payload\":" + line + "}";
            page.injectPageMessage (juce::String::fromUTF8 (message.data(), (int) message.size()));
            fuzzsupport::checkParameters (processor);
            tick();
        }
        fuzzsupport::renderAndCheck (processor, 64, 1);
        tick();
    }
    processor.removeListener (&gestures);

    for (const auto& [index, open] : gestures.open)
        if (open != 0)
            fuzzsupport::fail ("gesture for parameter " + juce::String (index) + " left open: " + juce::String (open));
    if (gestures.endBeforeBegin)
        fuzzsupport::fail ("a gesture ended before it began");
    fuzzsupport::checkParameters (processor);
    return 0;
}
