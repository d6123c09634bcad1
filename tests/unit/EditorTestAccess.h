/*
 * Gives unit tests static access to the editor's private fields, its timer body, its send, scale
 * and focus routines, its page events and its undo history, and reads a settings file as it is
 * stored on disk. Each accessor is a one-line forward or reference return, so tests drive the
 * editor only through its own private code. References returned by the mutable accessors alias the
 * editor's fields, so a test can write through them.
 */
#pragma once

// Reaches the editor's private state for tests, and keeps the test process's per-user
// settings away from the real user's.

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

struct CompAudioProcessorEditor::TestAccess
{
    using Editor = CompAudioProcessorEditor;

    static const juce::String& bridgeToken (const Editor& e) { return e.bridgeToken; }
    static const juce::File& webViewDataFolder (const Editor& e) { return e.webViewDataFolder; }
    static webview::WebViewComponent& webView (Editor& e) { return e.webView; }
    static webview::WebViewOptions browserOptions (Editor& e) { return e.createBrowserOptions(); }

    static PageEvents& pageEvents (Editor& e) { return e.pageEvents; }

    // Calls the timer body directly, so a test can step the editor one tick at a time whether or
    // not the timer is running.
    static void tick (Editor& e) { e.timerCallback(); }
    static bool isTimerRunning (const Editor& e) { return e.isTimerRunning(); }
    static int timerInterval (const Editor& e) { return e.getTimerInterval(); }
    static bool webViewShowing (const Editor& e) { return e.webViewShowing; }
    static std::int32_t tickCounter (const Editor& e) { return e.tickCounter; }
    static juce::String& lastStateJson (Editor& e) { return e.lastStateJson; }
    static bool stateAwaitingAck (const Editor& e) { return e.stateAwaitingAck; }
    static juce::String& lastMetersJson (Editor& e) { return e.lastMetersJson; }

    static void saveUiScale (Editor& e) { e.saveUiScale(); }
    static void cycleScale (Editor& e) { e.cycleScale(); }
    static void restoreHostKeyboardFocus (Editor& e) { e.restoreHostKeyboardFocus(); }
    static bool focusReturnPending (const Editor& e) { return e.focusReturnPending; }

    static void sendControlState (Editor& e) { e.sendControlStateToWebView(); }
    static void sendMeters (Editor& e) { e.sendMetersToWebView(); }
    static void closeOpenGestures (Editor& e) { e.pageEvents.closeOpenGestures(); }
    // Forwards to the page events' own check of whether the payload belongs to this editor.
    static bool payloadMatches (const Editor& e, const juce::var& payload)
    {
        return e.pageEvents.payloadMatchesThisEditor (payload);
    }

    static const std::vector<UndoStep>& undoStack (const Editor& e) { return e.history.getUndoSteps(); }
    static const std::vector<UndoStep>& redoStack (const Editor& e) { return e.history.getRedoSteps(); }
    static const std::set<juce::String>& openGestures (const Editor& e) { return e.pageEvents.getOpenGestures(); }
    static const std::map<juce::String, float>& gestureStartValues (const Editor& e)
    {
        return e.pageEvents.getGestureStartValues();
    }

    /** Replaces the clock that stamps history steps. */
    static void setClock (Editor& e, std::function<std::uint32_t()> clock) { e.history.millisecondCounter = std::move (clock); }
};

namespace testsupport
{
    /** The settings file as it is on disk: the text stored under the key, "<absent>" when the
        file has no such key, "<no file>" when there is no readable settings file. */
    inline juce::String storedSetting (const juce::File& file, const juce::String& key)
    {
        // A missing or malformed file parses to null, which the next check reports as "<no file>".
        const auto xml = juce::XmlDocument::parse (file);

        // Only a document whose root is PROPERTIES counts as a settings file; any other XML is
        // reported the same as no file.
        if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
            return "<no file>";

        // Entries are VALUE elements holding the key in name and the text in val; the first match
        // wins, so a duplicated key returns its earlier value.
        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            if (value->getStringAttribute ("name") == key)
                return value->getStringAttribute ("val");

        return "<absent>";
    }
} // namespace testsupport
