#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "editor/EditHistory.h"
#include "editor/MeterFrame.h"
#include "editor/PageEvents.h"
#include "editor/UiScale.h"
#include "webview/WebViewComponent.h"

#include <cstdint>

class CompAudioProcessor;

/** The plug-in's window: one web view filling it, showing the page compiled into the
    plug-in, and the wiring that ties that page to the processor: the page's events go to
    PageEvents (which edits through EditHistory), a 33 ms timer sends the state and the
    meter frame, the keyboard goes back to the host after page clicks, and the window's
    size is remembered as the interface scale. Message thread only. */
class CompAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer, private juce::ComponentListener
{
public:
    explicit CompAudioProcessorEditor (CompAudioProcessor&);
    ~CompAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** One undoable step of page edits. */
    using UndoStep = EditHistory::Step;

    /** Tests reach the editor's internals through this (defined by the tests only). */
    struct TestAccess;

private:
    friend struct TestAccess;

    void timerCallback() override;

    // The corner resizer's place, kept free of the page's native window.
    void childrenChanged() override;
    void watchCornerResizer();
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged (juce::Component&) override;
    void componentBeingDeleted (juce::Component&) override;

    webview::WebViewOptions createBrowserOptions();
    PageEvents::Actions createPageActions();
    void pageFailed();
    void keepPageForAnotherInstance();

    // Native-to-page feed.
    void forceStateSend();
    void sendControlStateToWebView();
    void sendMetersToWebView();

    // Interface scale and keyboard focus.
    void saveUiScale();
    void cycleScale();
    void restoreHostKeyboardFocus();

    CompAudioProcessor& processor;
    const juce::String bridgeToken;
    const juce::File webViewDataFolder;
    EditHistory history;
    PageEvents pageEvents;
    webview::WebViewComponent webView;
    bool focusReturnPending = false;
    bool webViewShowing = false;
    juce::Component::SafePointer<juce::Component> watchedCorner;
    bool pageWasShown = false;
    int openedWidth = 0;
    std::int32_t tickCounter = 0;
    juce::String lastStateJson;
    bool stateAwaitingAck = false;
    bool pageReady = false;
    juce::String lastMetersJson;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CompAudioProcessorEditor)
};

namespace editorSupport
{
    /** Where a WebView2 backend would keep its data for the given host executable:
        <temp>/CompTarnwickWebView2/<executable name without extension, reduced to
        [A-Za-z0-9_-], or "host" when nothing is left>. */
    juce::File webViewDataFolderFor (const juce::File& hostExecutable);

    /** The page's cream ground (its --cream), shown by every layer of the editor before and
        around the page. */
    inline juce::Colour pageGroundColour()
    {
        return juce::Colour (0xfff3efe3);
    }
} // namespace editorSupport
