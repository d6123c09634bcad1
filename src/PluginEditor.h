#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "webview/WebViewComponent.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CompAudioProcessor;

/** The plug-in's window: one web view filling it, showing the page compiled into the
    plug-in, plus everything that ties that page to the processor (bridge token, page
    event handlers, edit history, remembered interface scale, keyboard-focus hand-back
    and the 33 ms feed of state and meters). Message thread only. */
class CompAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit CompAudioProcessorEditor (CompAudioProcessor&);
    ~CompAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** One undoable step of page edits. */
    struct UndoStep
    {
        struct Change
        {
            juce::String paramId;
            float before = 0.0f;
            float after = 0.0f;
        };

        std::vector<Change> changes;
        std::uint32_t timeMs = 0;
        bool fromGesture = false;
    };

    /** Tests reach the editor's internals through this (defined by the tests only). */
    struct TestAccess;

private:
    friend struct TestAccess;

    void timerCallback() override;

    webview::WebViewOptions createBrowserOptions();

    // Page-to-native events.
    bool payloadMatchesThisEditor (const juce::var& payload) const;
    bool payloadIsTrusted (const juce::var& payload) const;
    void forceStateSend();
    void handleParamChange (juce::var payload);
    void handleParamGesture (juce::var payload);
    void handleWebReady (juce::var payload);
    void handleNativeStateAck (juce::var payload);
    void handleUiCommand (juce::var payload);
    void handleReleaseKeyboardFocus (juce::var payload);

    // Native-to-page feed.
    void sendControlStateToWebView();
    void sendMetersToWebView();

    // Edit history.
    void recordChange (const juce::String& paramId, float before, float after, bool fromGesture);
    void applyStep (const UndoStep& step, bool undo);
    /** Applies the newest step of from (its old values when undoing) and moves it onto to. */
    void moveStep (std::vector<UndoStep>& from, std::vector<UndoStep>& to, bool undo);
    void closeOpenGestures();

    // Interface scale and keyboard focus.
    void saveUiScale();
    void cycleScale();
    void restoreHostKeyboardFocus();

    CompAudioProcessor& processor;
    const juce::String bridgeToken;
    const juce::File webViewDataFolder;
    webview::WebViewComponent webView;
    bool focusReturnPending = false;
    bool webViewShowing = false;
    std::int32_t tickCounter = 0;
    juce::String lastStateJson;
    bool stateAwaitingAck = false;
    std::set<juce::String> openGestures;
    std::vector<UndoStep> undoStack;
    std::vector<UndoStep> redoStack;
    std::map<juce::String, float> gestureStartValues;

    /** The clock that stamps history steps; tests replace it to place edits in time. */
    std::function<std::uint32_t()> millisecondCounter { [] { return juce::Time::getMillisecondCounter(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CompAudioProcessorEditor)
};

/** The editor's process-wide pieces and its size arithmetic, kept outside the class so
    they can be checked on their own. */
namespace editorSupport
{
    /** The full-scale editor width (100 %) and its height; the page is laid out for it. */
    constexpr int kFullWidth = 1440;
    constexpr int kFullHeight = 940;
    constexpr int kMinWidth = 960;
    constexpr int kMinHeight = 627;
    constexpr int kDefaultWidth = 1280;

    /** The per-user settings holding `uiScalePercent`, created on first use and shared by
        every editor in the process. */
    juce::PropertiesFile& uiSettingsFile();

    /** Width for a stored scale: round (percent x 1440 / 100) clamped to 960 ... 1440 when
        the percentage lies in 50 ... 140, otherwise the default 1280. */
    int widthForScalePercent (int percent);

    /** Percentage stored for a width: round (width x 100 / 1440), ties to even. */
    int scalePercentForWidth (int width);

    /** Height matching a width at the fixed 1440 : 940 aspect, rounded half up. */
    int heightForWidth (int width);

    /** Where a WebView2 backend would keep its data for the given host executable:
        <temp>/CompTarnwickWebView2/<executable name without extension, reduced to
        [A-Za-z0-9_-], or "host" when nothing is left>. */
    juce::File webViewDataFolderFor (const juce::File& hostExecutable);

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
