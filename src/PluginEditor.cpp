#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <BinaryData.h>

#include <atomic>

namespace
{
    const juce::Identifier kUiScalePercentKey { "uiScalePercent" };

    constexpr int kTimerIntervalMs = 33;

    /** 32 lowercase hex digits of a random version-4 UUID, "-", then a per-process counter
        (1 for the first editor). The random part keeps a page that outlived its editor from
        editing a new one; the counter keeps two editors apart even if the random parts met. */
    juce::String createEditorBridgeToken()
    {
        static std::atomic<std::uint64_t> tokenCounter { 0 };
        const auto serial = ++tokenCounter;

        return juce::Uuid().toString() + "-" + juce::String (static_cast<juce::uint64> (serial));
    }

    /** Runs before every page load. It keeps the page from zooming, showing a context menu
        or dragging content out, closes open gestures when the pointer or the window is lost,
        and after every pointer release asks the native side to hand the keyboard back. */
    constexpr const char* pageGuardScript = R"js((function () {
    function emit(name, payload) {
        var juce = window.__JUCE__;
        if (juce && juce.backend && typeof juce.backend.emitEvent === 'function')
            juce.backend.emitEvent(name, payload);
    }
    function releaseFocusSoon() {
        setTimeout(function () { emit('releaseKeyboardFocus', {}); }, 0);
    }
    function cancelAllGestures() {
        emit('paramGesture', { cancelAll: true });
    }
    function block(event) {
        event.preventDefault();
    }
    var zoomKeys = ['+', '=', '-', '_', '0'];

    window.addEventListener('pointerup', releaseFocusSoon, true);
    window.addEventListener('pointercancel', function () {
        cancelAllGestures();
        releaseFocusSoon();
    }, true);
    window.addEventListener('blur', cancelAllGestures, true);
    document.addEventListener('visibilitychange', function () {
        if (document.hidden)
            cancelAllGestures();
    }, true);
    window.addEventListener('wheel', function (event) {
        if (event.ctrlKey || event.metaKey)
            event.preventDefault();
    }, { capture: true, passive: false });
    window.addEventListener('keydown', function (event) {
        if ((event.ctrlKey || event.metaKey) && zoomKeys.indexOf(event.key) >= 0)
            event.preventDefault();
    }, true);
    window.addEventListener('gesturestart', block, true);
    window.addEventListener('gesturechange', block, true);
    window.addEventListener('contextmenu', block, true);
    window.addEventListener('dragstart', block, true);
})();)js";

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

    juce::File settingsFileLocation (const juce::PropertiesFile::Options& options)
    {
       #if JUCE_LINUX || JUCE_BSD
        // The framework's Linux default is a folder directly in the home directory; settings
        // belong in the per-user configuration folder (~/.config).
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
            .getChildFile (options.folderName)
            .getChildFile (options.applicationName + "." + options.filenameSuffix);
       #else
        return options.getDefaultFile();
       #endif
    }
} // namespace

//==============================================================================
namespace editorSupport
{
    juce::PropertiesFile& uiSettingsFile()
    {
        static juce::PropertiesFile settings = []
        {
            juce::PropertiesFile::Options options;
            options.applicationName = "Rode Tarnwick";
            options.filenameSuffix = "settings";
            options.folderName = "Rode Tarnwick";
            options.osxLibrarySubFolder = "Application Support";
            options.commonToAllUsers = false;
            options.ignoreCaseOfKeyNames = false;
            options.doNotSave = false;
            options.millisecondsBeforeSaving = 3000;
            options.storageFormat = juce::PropertiesFile::storeAsXML;
            options.processLock = nullptr;
            return juce::PropertiesFile (settingsFileLocation (options), options);
        }();

        return settings;
    }

    int widthForScalePercent (int percent)
    {
        if (percent < 50 || percent > 140)
            return kDefaultWidth;

        // percent x 14.4 never ends in .5 for an integer percent, so the rounding mode is moot.
        return juce::jlimit (kMinWidth, kFullWidth, juce::roundToInt (percent * kFullWidth / 100.0));
    }

    int scalePercentForWidth (int width)
    {
        // Exact integer rounding of width x 100 / 1440, a tie going to the even neighbour.
        const auto numerator = static_cast<std::int64_t> (width) * 100;
        auto quotient = numerator / kFullWidth;
        const auto twiceRemainder = 2 * (numerator % kFullWidth);

        if (twiceRemainder > kFullWidth || (twiceRemainder == kFullWidth && (quotient % 2) != 0))
            ++quotient;

        return static_cast<int> (quotient);
    }

    int heightForWidth (int width)
    {
        return (width * kFullHeight + kFullWidth / 2) / kFullWidth;
    }

    juce::File webViewDataFolderFor (const juce::File& hostExecutable)
    {
        auto hostName = hostExecutable.getFileNameWithoutExtension()
                            .retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");

        if (hostName.isEmpty())
            hostName = "host";

        return juce::File::getSpecialLocation (juce::File::tempDirectory)
            .getChildFile ("CompTarnwickWebView2")
            .getChildFile (hostName);
    }
} // namespace editorSupport

//==============================================================================
CompAudioProcessorEditor::CompAudioProcessorEditor (CompAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      bridgeToken (createEditorBridgeToken()),
      webViewDataFolder (editorSupport::webViewDataFolderFor (juce::File::getSpecialLocation (juce::File::hostApplicationPath))),
      webView (createBrowserOptions())
{
    using namespace editorSupport;

    // The host keeps the keyboard: the page never takes it, even when clicked.
    webView.setWantsKeyboardFocus (false);
    webView.setMouseClickGrabsKeyboardFocus (false);
    addAndMakeVisible (webView);

    setResizable (true, true);
    setResizeLimits (kMinWidth, kMinHeight, kFullWidth, kFullHeight);
    getConstrainer()->setFixedAspectRatio (static_cast<double> (kFullWidth) / kFullHeight);

    const auto width = widthForScalePercent (uiSettingsFile().getIntValue (kUiScalePercentKey.toString()));
    setSize (width, heightForWidth (width));

    // The page itself starts loading once the web view is on screen; until then this only
    // remembers where to go.
    webView.goToURL (webview::WebViewComponent::getResourceProviderRoot());

    processor.analysisActive = true;
    webViewShowing = true;
    startTimer (kTimerIntervalMs);
}

CompAudioProcessorEditor::~CompAudioProcessorEditor()
{
    saveUiScale();
    stopTimer();
    processor.analysisActive = false;
    closeOpenGestures();
}

//==============================================================================
webview::WebViewOptions CompAudioProcessorEditor::createBrowserOptions()
{
    using Options = webview::WebViewOptions;

    return Options{}
        .withBackend (Options::Backend::webview2)
        .withKeepPageLoadedWhenBrowserIsHidden()
        .withNativeIntegrationEnabled()
        .withUserScript (pageGuardScript)
        .withWinWebView2Options (Options::WinWebView2{}
                                     .withUserDataFolder (webViewDataFolder)
                                     .withStatusBarDisabled()
                                     .withBuiltInErrorPageDisabled()
                                     .withBackgroundColour (juce::Colours::black))
        .withEventListener ("paramChange", [this] (const juce::var& payload) { handleParamChange (payload); })
        .withEventListener ("paramGesture", [this] (const juce::var& payload) { handleParamGesture (payload); })
        .withEventListener ("webReady", [this] (const juce::var& payload) { handleWebReady (payload); })
        .withEventListener ("nativeStateAck", [this] (const juce::var& payload) { handleNativeStateAck (payload); })
        .withEventListener ("uiCommand", [this] (const juce::var& payload) { handleUiCommand (payload); })
        .withEventListener ("releaseKeyboardFocus", [this] (const juce::var& payload) { handleReleaseKeyboardFocus (payload); })
        .withResourceProvider (providePageResource);
}

void CompAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}

void CompAudioProcessorEditor::resized()
{
    webView.setBounds (0, 0, getWidth(), getHeight());
}

void CompAudioProcessorEditor::timerCallback()
{
    const auto showing = webView.isBrowserShowing();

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

    if ((tickCounter++ % 2) == 0)
        sendControlStateToWebView();

    sendMetersToWebView();
}

//==============================================================================
// Not connected yet: the page events, the feed and the edit history arrive with the page
// bridge. Until then the page's events are received and ignored.
void CompAudioProcessorEditor::handleParamChange (juce::var) {}
void CompAudioProcessorEditor::handleParamGesture (juce::var) {}
void CompAudioProcessorEditor::handleWebReady (juce::var) {}
void CompAudioProcessorEditor::handleNativeStateAck (juce::var) {}
void CompAudioProcessorEditor::handleUiCommand (juce::var) {}
void CompAudioProcessorEditor::handleReleaseKeyboardFocus (juce::var) {}
void CompAudioProcessorEditor::sendControlStateToWebView() {}
void CompAudioProcessorEditor::sendMetersToWebView() {}
void CompAudioProcessorEditor::closeOpenGestures() {}

//==============================================================================
void CompAudioProcessorEditor::saveUiScale()
{
    auto& settings = editorSupport::uiSettingsFile();

    // setValue marks the file for writing only when the stored text changes.
    settings.setValue (kUiScalePercentKey.toString(), editorSupport::scalePercentForWidth (getWidth()));
    settings.saveIfNeeded();
}

void CompAudioProcessorEditor::cycleScale()
{
    using namespace editorSupport;

    constexpr int kThreeQuarterWidth = kFullWidth * 3 / 4; // 1080
    const auto width = getWidth();
    const auto newWidth = (width >= kThreeQuarterWidth && width < kFullWidth) ? kFullWidth : kThreeQuarterWidth;

    setSize (newWidth, heightForWidth (newWidth));
    saveUiScale();
}

void CompAudioProcessorEditor::restoreHostKeyboardFocus()
{
    if (focusReturnPending)
        return;

    focusReturnPending = true;

    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<CompAudioProcessorEditor> (this)]
                                     {
                                         if (auto* editor = safeThis.getComponent())
                                         {
                                             editor->focusReturnPending = false;
                                             editor->webView.giveAwayKeyboardFocus();
                                             editor->giveAwayKeyboardFocus();
                                         }
                                     });
}
