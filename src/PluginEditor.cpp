#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "params/ParameterIDs.h"
#include "webview/X11Windows.h"

#include <BinaryData.h>

namespace
{
    constexpr int kTimerIntervalMs = 33;

    /** Every this many ticks with the page up (from one second after it came up), the editor
        checks whether a page should wait loaded for another instance's editor. */
    constexpr int kSparePageCheckTicks = 30;

    /** Editors of this plug-in open in this process. */
    std::atomic<int> openEditors { 0 };

    std::optional<webview::Resource> providePageResource (const juce::String& path)
    {
        if (path != "/" && path != "/index.html")
            return std::nullopt;

        const auto* bytes = reinterpret_cast<const std::byte*> (TarnwickPage::Rode_Tarnwick_Standalone_html);
        webview::Resource resource;
        resource.data.assign (bytes, bytes + TarnwickPage::Rode_Tarnwick_Standalone_htmlSize);
        resource.mimeType = "text/html";
        return resource;
    }
} // namespace

//==============================================================================
namespace editorSupport
{
    juce::File webViewDataFolderFor (const juce::File& hostExecutable)
    {
        auto hostName = hostExecutable.getFileNameWithoutExtension().retainCharacters (
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");

        if (hostName.isEmpty())
            hostName = "host";

        return juce::File::getSpecialLocation (juce::File::tempDirectory)
            .getChildFile ("CompTarnwickWebView2")
            .getChildFile (hostName);
    }
} // namespace editorSupport

//==============================================================================
CompAudioProcessorEditor::CompAudioProcessorEditor (CompAudioProcessor& p) :
    juce::AudioProcessorEditor (p),
    processor (p),
    bridgeToken (editorSupport::createEditorBridgeToken()),
    webViewDataFolder (editorSupport::webViewDataFolderFor (juce::File::getSpecialLocation (juce::File::hostApplicationPath))),
    history (p.apvts),
    pageEvents (p.apvts, history, bridgeToken, createPageActions()),
    webView (createBrowserOptions())
{
    using namespace editorSupport;

    // The host keeps the keyboard: the page never takes it, even when clicked.
    webView.setWantsKeyboardFocus (false);
    webView.setMouseClickGrabsKeyboardFocus (false);
    webView.onFailure = [this] { pageFailed(); };
    // A page kept from the last editor closed is already running and will not say it is ready
    // again: it is fed as one that just did.
    webView.onKeptPageShown = [this] { pageEvents.webReady ({}); };
    addAndMakeVisible (webView);

    setResizable (true, true);
    setResizeLimits (kMinWidth, kMinHeight, kFullWidth, kFullHeight);
    getConstrainer()->setFixedAspectRatio (static_cast<double> (kFullWidth) / kFullHeight);
    watchCornerResizer();

    const auto width = rememberedWidth();
    setSize (width, heightForWidth (width));
    openedWidth = width;

    // The page itself starts loading once the web view is on screen; until then this only
    // remembers where to go.
    webView.goToURL (webview::WebViewComponent::getResourceProviderRoot());

    processor.analysisActive = true;
    webViewShowing = true;
    ++openEditors;
    startTimer (kTimerIntervalMs);
}

CompAudioProcessorEditor::~CompAudioProcessorEditor()
{
    // An editor that was never on screen and never resized (a plug-in build step or a host
    // probing the editor) leaves the user's settings file alone.
    if (pageWasShown || getWidth() != openedWidth)
        saveUiScale();

    if (auto* corner = watchedCorner.getComponent())
        corner->removeComponentListener (this);

    stopTimer();
    --openEditors;
    processor.analysisActive = false;
    pageEvents.closeOpenGestures();
}

//==============================================================================
webview::WebViewOptions CompAudioProcessorEditor::createBrowserOptions()
{
    using Options = webview::WebViewOptions;

    return Options {}
        .withBackend (Options::Backend::webview2)
        .withKeepPageLoadedWhenBrowserIsHidden()
        .withNativeIntegrationEnabled()
        .withUserScript (editorSupport::pageGuardScript())
        .withWinWebView2Options (Options::WinWebView2 {}
                                     .withUserDataFolder (webViewDataFolder)
                                     .withStatusBarDisabled()
                                     .withBuiltInErrorPageDisabled()
                                     .withBackgroundColour (juce::Colours::black))
        .withEventListener ("paramChange", [this] (const juce::var& payload) { pageEvents.paramChange (payload); })
        .withEventListener ("paramGesture", [this] (const juce::var& payload) { pageEvents.paramGesture (payload); })
        .withEventListener ("webReady", [this] (const juce::var& payload) { pageEvents.webReady (payload); })
        .withEventListener ("nativeStateAck", [this] (const juce::var& payload) { pageEvents.nativeStateAck (payload); })
        .withEventListener ("uiCommand", [this] (const juce::var& payload) { pageEvents.uiCommand (payload); })
        .withEventListener ("releaseKeyboardFocus",
                            [this] (const juce::var& payload) { pageEvents.releaseKeyboardFocus (payload); })
        .withBackgroundColour (editorSupport::pageGroundColour())
        .withResourceProvider (providePageResource);
}

PageEvents::Actions CompAudioProcessorEditor::createPageActions()
{
    PageEvents::Actions actions;
    actions.sendFreshState = [this]
    {
        // The page has said it is there (webReady, or an edit it could not make yet): from now
        // on the timer feeds it, starting with the whole state and a fresh meter frame.
        pageReady = true;
        lastMetersJson.clear();
        forceStateSend();
    };
    actions.stateAcknowledged = [this] { stateAwaitingAck = false; };
    actions.returnKeyboardFocus = [this] { restoreHostKeyboardFocus(); };
    actions.cycleScale = [this] { cycleScale(); };
    return actions;
}

void CompAudioProcessorEditor::pageFailed()
{
    // The page will never finish what it began: its drags end now, towards the host, and
    // nothing is analysed for a page that is gone.
    pageEvents.closeOpenGestures();
    webViewShowing = false;
    processor.analysisActive = false;
}

void CompAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The page's cream, so the window shows the page's ground from the moment it maps.
    g.fillAll (editorSupport::pageGroundColour());
}

void CompAudioProcessorEditor::resized()
{
    webView.setBounds (0, 0, getWidth(), getHeight());
}

void CompAudioProcessorEditor::childrenChanged()
{
    // The base class makes a new resizer whenever the resizing rules change.
    watchCornerResizer();
}

void CompAudioProcessorEditor::watchCornerResizer()
{
    juce::Component* corner = nullptr;

    for (auto* child : getChildren())
        if (dynamic_cast<juce::ResizableCornerComponent*> (child) != nullptr)
            corner = child;

    if (corner != nullptr && corner == watchedCorner.getComponent())
        return;

    if (auto* old = watchedCorner.getComponent())
        old->removeComponentListener (this);

    watchedCorner = corner;

    if (corner != nullptr)
    {
        corner->addComponentListener (this);
        componentMovedOrResized (*corner, false, false);
    }
    else
    {
        webView.setUncoveredArea ({});
    }
}

void CompAudioProcessorEditor::componentMovedOrResized (juce::Component& corner, bool, bool)
{
    // The page's native window would hide the corner resizer and take its clicks.
    webView.setUncoveredArea (corner.isVisible() ? corner.getBounds() : juce::Rectangle<int>());
}

void CompAudioProcessorEditor::componentBeingDeleted (juce::Component& corner)
{
    corner.removeComponentListener (this);
    watchedCorner = nullptr;
    webView.setUncoveredArea ({});
}

void CompAudioProcessorEditor::componentVisibilityChanged (juce::Component& corner)
{
    componentMovedOrResized (corner, false, false);
}

void CompAudioProcessorEditor::timerCallback()
{
    const auto showing = webView.isBrowserShowing();
    pageWasShown = pageWasShown || showing;

    if (showing != webViewShowing)
    {
        webViewShowing = showing;
        processor.analysisActive = showing;

        if (! showing)
            return;

        // Shown again: the page may have missed changes while hidden, so send it all.
        lastStateJson.clear();
        sendControlStateToWebView();
    }
    else if (! showing)
    {
        return;
    }

    // A page still loading would only collect stale frames: nothing goes out until it has
    // said it is ready, and then the latest state at once (above, on webReady).
    if (! pageReady)
        return;

    if ((tickCounter % kSparePageCheckTicks) == kSparePageCheckTicks - 1)
        keepPageForAnotherInstance();

    if ((tickCounter++ % 2) == 0)
        sendControlStateToWebView();

    sendMetersToWebView();
}

void CompAudioProcessorEditor::keepPageForAnotherInstance()
{
    // While another instance in this host has no editor open, a page for it waits loaded in
    // the background (one for all of them), so that its editor shows at once when opened.
    if (CompAudioProcessor::getLiveInstanceCount() > openEditors.load())
        webView.keepSparePage();
}

//==============================================================================
void CompAudioProcessorEditor::forceStateSend()
{
    // An empty memo never matches, so the state goes out even if nothing changed; while the
    // page is hidden the memo stays empty and the first send after it shows goes out.
    lastStateJson.clear();
    sendControlStateToWebView();
}

void CompAudioProcessorEditor::sendControlStateToWebView()
{
    if (! webView.isBrowserShowing())
        return;

    namespace id = ParameterIDs;
    auto& apvts = processor.apvts;

    const auto raw = [&apvts] (const char* paramId) -> float
    {
        if (auto* value = apvts.getRawParameterValue (paramId))
            return value->load();

        return 0.0f;
    };

    const auto number = [] (float v) { return juce::var (static_cast<double> (v)); };
    const auto attackIndex = editorSupport::roundedIndex (raw (id::attack), 5);
    const auto releaseIndex = editorSupport::roundedIndex (raw (id::release), 5);

    juce::DynamicObject::Ptr state (new juce::DynamicObject());
    state->setProperty ("token", bridgeToken);
    state->setProperty ("input", number (raw (id::inputGain)));
    state->setProperty ("threshold", number (raw (id::threshold)));
    state->setProperty ("ratio", number (raw (id::ratio)));
    state->setProperty ("attackIndex", attackIndex);
    state->setProperty ("releaseIndex", releaseIndex);
    state->setProperty ("output", number (raw (id::outputGain)));
    state->setProperty ("mix", number (raw (id::mix)));
    state->setProperty ("link", number (raw (id::stereoLink)));
    state->setProperty ("drive", number (raw (id::drive)));
    state->setProperty ("bypass", raw (id::bypass) > 0.5f);
    state->setProperty ("autoGain", raw (id::autoGain) > 0.5f);
    state->setProperty ("tame", raw (id::peakTame) > 0.5f);
    state->setProperty ("tameActive", editorSupport::tameAllowedFor (attackIndex, releaseIndex));
    state->setProperty ("canUndo", history.canUndo());
    state->setProperty ("canRedo", history.canRedo());
    state->setProperty ("routing", raw (id::feedback) > 0.5f ? "FB" : "FF");
    state->setProperty ("sidechainSource", raw (id::sidechainSource) > 0.5f ? "EXT" : "INT");
    state->setProperty ("externalSidechainAvailable", processor.externalSidechainAvailable.load());
    state->setProperty ("sidechainHpf", number (raw (id::sidechainHpf)));
    state->setProperty ("sidechainBellFreq", number (raw (id::sidechainBellFreq)));
    state->setProperty ("sidechainBellGain", number (raw (id::sidechainBellGain)));
    state->setProperty ("sidechainBell2Freq", number (raw (id::sidechainBell2Freq)));
    state->setProperty ("sidechainBell2Gain", number (raw (id::sidechainBell2Gain)));
    state->setProperty ("sidechainLpf", number (raw (id::sidechainLpf)));
    state->setProperty ("sidechainBell3Freq", number (raw (id::sidechainBell3Freq)));
    state->setProperty ("sidechainBell3Gain", number (raw (id::sidechainBell3Gain)));
    state->setProperty ("sidechainBell3Type", editorSupport::roundedIndex (raw (id::sidechainBell3Type), 2));
    state->setProperty ("sidechainBellQ", number (raw (id::sidechainBellQ)));
    state->setProperty ("sidechainBell2Q", number (raw (id::sidechainBell2Q)));
    state->setProperty ("sidechainBell3Q", number (raw (id::sidechainBell3Q)));
    state->setProperty ("mode", number (juce::jlimit (0.0f, 5.0f, raw (id::mode))));
    state->setProperty ("pentode", number (raw (id::pentode)));
    state->setProperty ("triode", number (raw (id::triode)));
    state->setProperty ("air", number (raw (id::air)));
    // The detector equaliser runs at the 4x oversampled rate.
    state->setProperty ("sidechainEqSampleRate", 4.0 * processor.sidechainEqBaseRate.load());

    const juce::var payload (state.get());
    auto json = editorSupport::toCompactJson (payload);

    // Repeated until the page acknowledges it; after that only a different state goes out.
    if (! stateAwaitingAck && json == lastStateJson)
        return;

    lastStateJson = std::move (json);
    stateAwaitingAck = true;
    webView.emitEventIfBrowserIsVisible ("nativeState", payload);
}

void CompAudioProcessorEditor::sendMetersToWebView()
{
    // The analysis runs every tick; a frame equal to the last one sent (a stopped host, a
    // settled spectrum) would cost the page a message and change nothing on it.
    const auto frame = editorSupport::makeMeterFrame (processor);

    if (! webView.isBrowserShowing())
        return;

    auto json = editorSupport::toCompactJson (frame);

    if (json == lastMetersJson)
        return;

    lastMetersJson = std::move (json);
    webView.emitEventIfBrowserIsVisible ("nativeMeters", frame);
}

//==============================================================================
void CompAudioProcessorEditor::saveUiScale()
{
    editorSupport::rememberScaleForWidth (getWidth());
}

void CompAudioProcessorEditor::cycleScale()
{
    const auto newWidth = editorSupport::nextScaleWidth (getWidth());
    setSize (newWidth, editorSupport::heightForWidth (newWidth));
    saveUiScale();
}

void CompAudioProcessorEditor::restoreHostKeyboardFocus()
{
    if (focusReturnPending)
        return;

    focusReturnPending = true;

    juce::MessageManager::callAsync (
        [safeThis = juce::Component::SafePointer<CompAudioProcessorEditor> (this)]
        {
            if (auto* editor = safeThis.getComponent())
            {
                editor->focusReturnPending = false;
                editor->webView.giveAwayKeyboardFocus();
                editor->giveAwayKeyboardFocus();

                // JUCE's focus is only half of it: after a click the X server still sends
                // keys to the page's own window, so the host's shortcuts would go dead.
                webview::x11::focusTopLevelWindowOf (*editor);
            }
        });
}
