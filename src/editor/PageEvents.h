#pragma once

#include "EditHistory.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

/** The rules for what the page may ask of the editor: the bridge token, the six page
    events, the value each edit is narrowed to, and the host gestures that bracket drags. */
namespace editorSupport
{
    /** Runs before every page load. It keeps the page from zooming, showing a context menu
        or dragging content out, closes open gestures when the pointer or the window is lost,
        and after every pointer release asks the native side to hand the keyboard back. */
    const char* pageGuardScript();

    /** 32 lowercase hex digits of a random version-4 UUID, "-", then a per-process counter
        (1 for the first editor). The random part keeps a page that outlived its editor from
        editing a new one; the counter keeps two editors apart even if the random parts met. */
    juce::String createEditorBridgeToken();

    /** A raw choice value as an index: rounded half away from zero, clamped to 0 ... maxIndex. */
    int roundedIndex (float rawValue, int maxIndex);

    /** Whether the engine lets the transient tamer act for these attack and release
        positions: (3,3), (4,3), (4,4), (5,4) and (5,5). */
    bool tameAllowedFor (int attackIndex, int releaseIndex);

    /** The value a page edit is narrowed to before it reaches the parameter: switches become
        0 or 1 (above 0.5 is on), bounded IDs are clamped, the rest pass unchanged. Empty for
        an ID the page may not set (matched exactly, case included). */
    std::optional<float> sanitisePageValue (const juce::String& paramId, float value);

    /** A var of objects, arrays, strings, booleans and numbers as one line of JSON, numbers
        written with at most six decimal places (trailing zeros dropped). */
    juce::String toCompactJson (const juce::var& value);
} // namespace editorSupport

/** Handles the page's events for one editor. Edits carry the editor's token and the page's
    ready flag; a page without them is answered with a fresh state (which carries the token)
    and changes nothing. Message thread only. */
class PageEvents
{
public:
    /** What the handlers ask of the editor. */
    struct Actions
    {
        /** Send the page the full native state now, even if unchanged. */
        std::function<void()> sendFreshState;
        /** The page acknowledged the state it was sent. */
        std::function<void()> stateAcknowledged;
        /** Give the keyboard back to the host. */
        std::function<void()> returnKeyboardFocus;
        /** Switch the interface scale. */
        std::function<void()> cycleScale;
    };

    PageEvents (juce::AudioProcessorValueTreeState&, EditHistory&, const juce::String& bridgeToken, Actions);

    void paramChange (const juce::var& payload);
    void paramGesture (const juce::var& payload);
    void webReady (const juce::var& payload);
    void nativeStateAck (const juce::var& payload);
    void uiCommand (const juce::var& payload);
    void releaseKeyboardFocus (const juce::var& payload);

    /** Ends every gesture the page left open, recording each finished drag as a step. */
    void closeOpenGestures();

    /** Whether the payload is an object carrying this editor's token. */
    bool payloadMatchesThisEditor (const juce::var& payload) const;

    const std::set<juce::String>& getOpenGestures() const noexcept { return openGestures; }
    const std::map<juce::String, float>& getGestureStartValues() const noexcept { return gestureStartValues; }

private:
    bool payloadIsTrusted (const juce::var& payload) const;

    juce::AudioProcessorValueTreeState& apvts;
    EditHistory& history;
    const juce::String token;
    Actions actions;
    std::set<juce::String> openGestures;
    std::map<juce::String, float> gestureStartValues;
};
