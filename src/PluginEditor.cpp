#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "params/ParameterIDs.h"

#include <BinaryData.h>

#include <array>
#include <atomic>
#include <cmath>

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

    constexpr float kSpectrumFloorDb = -84.0f;
    constexpr float kSmallestRecordedChange = 0.0001f;
    constexpr std::uint32_t kMergeWindowMs = 299;
    constexpr size_t kMaxUndoSteps = 64;

    bool isJsonObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    /** A parameter's value in its own units (dB, ratio, %, Hz, Q, index, 0/1). */
    float realValueOf (const juce::RangedAudioParameter& parameter)
    {
        return parameter.convertFrom0to1 (parameter.getValue());
    }

    template <size_t size>
    juce::var toVarArray (const std::array<float, size>& values)
    {
        juce::Array<juce::var> list;
        list.ensureStorageAllocated (static_cast<int> (size));

        for (auto v : values)
            list.add (static_cast<double> (v));

        return list;
    }

    /** Moves every sample waiting in the FIFO into the history rings, which keep the newest
        4096 of each signal. Called with the analysis lock held. */
    void drainAnalysisFifo (CompAudioProcessor& p)
    {
        constexpr int ringMask = CompAudioProcessor::analysisHistorySize - 1;
        static_assert ((CompAudioProcessor::analysisHistorySize & ringMask) == 0, "ring size must be a power of two");

        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        p.analysisFifo.prepareToRead (p.analysisFifo.getNumReady(), start1, size1, start2, size2);

        const auto copyRun = [&p] (int start, int count)
        {
            for (int i = start; i < start + count; ++i)
            {
                p.preHistory[(size_t) p.historyWritePos] = p.preFifoBuffer[(size_t) i];
                p.postHistory[(size_t) p.historyWritePos] = p.postFifoBuffer[(size_t) i];
                p.historyWritePos = (p.historyWritePos + 1) & ringMask;
            }
        };

        copyRun (start1, size1);
        copyRun (start2, size2);
        p.analysisFifo.finishedRead (size1 + size2);
    }

    /** One spectrum frame for one signal: the newest 2048 samples of its ring, windowed,
        transformed, reduced to the 64 bands and smoothed into the band levels. With the window
        normalised to a mean of 1, a bin-centred sine of peak A has |X[k]| = 1024 A, so the 1/1024
        scale makes it read 20 log10 (A) dB. Called with the analysis lock held. */
    void updateBandLevels (const CompAudioProcessor& p, const std::array<float, CompAudioProcessor::analysisHistorySize>& ring,
                           std::array<float, CompAudioProcessor::analysisBands>& bandDb)
    {
        constexpr int fftSize = CompAudioProcessor::analysisFftSize;
        constexpr int ringSize = CompAudioProcessor::analysisHistorySize;
        constexpr float riseCoefficient = 0.6f;
        constexpr float fallCoefficient = 0.25f;

        std::array<float, 2 * fftSize> work {};

        for (int j = 0; j < fftSize; ++j)
            work[(size_t) j] = ring[(size_t) ((p.historyWritePos - fftSize + j + ringSize) % ringSize)];

        for (size_t j = 0; j < p.analysisWindow.size() && j < (size_t) fftSize; ++j)
            work[j] *= p.analysisWindow[j];

        p.analysisFft.performFrequencyOnlyForwardTransform (work.data(), false);

        for (size_t b = 0; b < bandDb.size(); ++b)
        {
            const auto first = p.bandFirstBin[b];
            const auto last = p.bandLastBin[b];
            float peak = 0.0f;

            for (int k = first; k <= last; ++k)
                peak = juce::jmax (peak, work[(size_t) k]);

            peak *= 1.0f / 1024.0f;
            const auto level = peak > 0.0f ? juce::jmax (20.0f * std::log10 (peak), kSpectrumFloorDb) : kSpectrumFloorDb;
            const auto previous = bandDb[b];
            bandDb[b] = previous + (level - previous) * (level > previous ? riseCoefficient : fallCoefficient);
        }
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
        auto hostName = hostExecutable.getFileNameWithoutExtension().retainCharacters (
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");

        if (hostName.isEmpty())
            hostName = "host";

        return juce::File::getSpecialLocation (juce::File::tempDirectory)
            .getChildFile ("CompTarnwickWebView2")
            .getChildFile (hostName);
    }

    int roundedIndex (float rawValue, int maxIndex)
    {
        // std::round takes halves away from zero.
        const auto rounded = std::round (static_cast<double> (rawValue));
        return static_cast<int> (juce::jlimit (0.0, static_cast<double> (maxIndex), rounded));
    }

    bool tameAllowedFor (int attackIndex, int releaseIndex)
    {
        return (attackIndex == 3 && releaseIndex == 3) || (attackIndex == 4 && (releaseIndex == 3 || releaseIndex == 4))
            || (attackIndex == 5 && (releaseIndex == 4 || releaseIndex == 5));
    }

    std::optional<float> sanitisePageValue (const juce::String& paramId, float value)
    {
        namespace id = ParameterIDs;

        enum class Rule
        {
            none,
            clamp,
            toSwitch
        };

        struct Entry
        {
            const char* paramId;
            Rule rule;
            float low, high;
        };

        static const Entry table[] = {
            { id::inputGain, Rule::none, 0, 0 },
            { id::threshold, Rule::none, 0, 0 },
            { id::ratio, Rule::none, 0, 0 },
            { id::drive, Rule::none, 0, 0 },
            { id::mix, Rule::none, 0, 0 },
            { id::stereoLink, Rule::none, 0, 0 },
            { id::outputGain, Rule::none, 0, 0 },
            { id::attack, Rule::clamp, 0, 5 },
            { id::release, Rule::clamp, 0, 5 },
            { id::mode, Rule::clamp, 0, 5 },
            { id::pentode, Rule::clamp, 0, 100 },
            { id::triode, Rule::clamp, 0, 100 },
            { id::air, Rule::clamp, 0, 100 },
            { id::peakTame, Rule::toSwitch, 0, 0 },
            { id::feedback, Rule::toSwitch, 0, 0 },
            { id::sidechainSource, Rule::toSwitch, 0, 0 },
            { id::bypass, Rule::toSwitch, 0, 0 },
            { id::autoGain, Rule::toSwitch, 0, 0 },
            { id::sidechainHpf, Rule::clamp, 20, 500 },
            { id::sidechainLpf, Rule::clamp, 1000, 20000 },
            { id::sidechainBellFreq, Rule::clamp, 100, 10000 },
            { id::sidechainBell2Freq, Rule::clamp, 100, 10000 },
            { id::sidechainBell3Freq, Rule::clamp, 100, 10000 },
            { id::sidechainBellGain, Rule::clamp, -12, 12 },
            { id::sidechainBell2Gain, Rule::clamp, -12, 12 },
            { id::sidechainBell3Gain, Rule::clamp, -12, 12 },
            { id::sidechainBellQ, Rule::clamp, 0.3f, 8 },
            { id::sidechainBell2Q, Rule::clamp, 0.3f, 8 },
            { id::sidechainBell3Q, Rule::clamp, 0.3f, 8 },
            { id::sidechainBell3Type, Rule::clamp, 0, 2 },
        };

        for (const auto& entry : table)
        {
            if (paramId != entry.paramId)
                continue;

            switch (entry.rule)
            {
                case Rule::clamp: return juce::jlimit (entry.low, entry.high, value);
                case Rule::toSwitch: return value > 0.5f ? 1.0f : 0.0f;
                case Rule::none: break;
            }

            return value;
        }

        return std::nullopt;
    }

    juce::String toCompactJson (const juce::var& value)
    {
        if (auto* object = value.getDynamicObject())
        {
            juce::String text ("{");
            bool first = true;

            for (const auto& property : object->getProperties())
            {
                if (! first)
                    text << ",";

                first = false;
                text << juce::JSON::toString (property.name.toString()) << ":" << toCompactJson (property.value);
            }

            return text + "}";
        }

        if (const auto* list = value.getArray())
        {
            juce::StringArray items;

            for (const auto& item : *list)
                items.add (toCompactJson (item));

            return "[" + items.joinIntoString (",") + "]";
        }

        if (value.isDouble())
        {
            const auto number = static_cast<double> (value);

            if (! std::isfinite (number))
                return "null";

            auto text = juce::String (number, 6, false);

            if (text.containsChar ('.'))
                text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");

            return text == "-0" ? juce::String ("0") : text;
        }

        if (value.isString() || value.isBool() || value.isInt() || value.isInt64() || value.isVoid())
            return juce::JSON::toString (value, true);

        return "null";
    }
} // namespace editorSupport

//==============================================================================
CompAudioProcessorEditor::CompAudioProcessorEditor (CompAudioProcessor& p) :
    juce::AudioProcessorEditor (p),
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

    return Options {}
        .withBackend (Options::Backend::webview2)
        .withKeepPageLoadedWhenBrowserIsHidden()
        .withNativeIntegrationEnabled()
        .withUserScript (pageGuardScript)
        .withWinWebView2Options (Options::WinWebView2 {}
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
bool CompAudioProcessorEditor::payloadMatchesThisEditor (const juce::var& payload) const
{
    return isJsonObject (payload) && payload["token"].toString() == bridgeToken;
}

bool CompAudioProcessorEditor::payloadIsTrusted (const juce::var& payload) const
{
    return static_cast<bool> (payload["ready"]) && payloadMatchesThisEditor (payload);
}

void CompAudioProcessorEditor::forceStateSend()
{
    // An empty memo never matches, so the state goes out even if nothing changed; while the
    // page is hidden the memo stays empty and the first send after it shows goes out.
    lastStateJson.clear();
    sendControlStateToWebView();
}

void CompAudioProcessorEditor::handleParamChange (juce::var payload)
{
    if (! isJsonObject (payload))
        return;

    const auto paramId = payload["id"].toString();
    const auto value = static_cast<float> (static_cast<double> (payload["value"]));

    if (! payloadIsTrusted (payload))
    {
        // A page without this editor's token learns it from the state it gets instead.
        forceStateSend();
        return;
    }

    if (const auto sanitised = editorSupport::sanitisePageValue (paramId, value))
    {
        if (auto* parameter = processor.apvts.getParameter (paramId))
        {
            if (openGestures.count (paramId) == 0)
            {
                const auto before = realValueOf (*parameter);
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (*sanitised));
                parameter->endChangeGesture();
                recordChange (paramId, before, realValueOf (*parameter), false);
            }
            else
            {
                // Inside a page drag: the drag's own gesture brackets this write and its end
                // records the whole drag as one step.
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (*sanitised));
            }
        }
    }

    if (openGestures.empty())
        restoreHostKeyboardFocus();
}

void CompAudioProcessorEditor::handleParamGesture (juce::var payload)
{
    if (! isJsonObject (payload))
        return;

    if (static_cast<bool> (payload["cancelAll"]))
    {
        closeOpenGestures();
        restoreHostKeyboardFocus();
        return;
    }

    if (! payloadIsTrusted (payload))
    {
        forceStateSend();
        return;
    }

    const auto paramId = payload["id"].toString();
    const auto begin = static_cast<bool> (payload["begin"]);
    auto* parameter = processor.apvts.getParameter (paramId);

    if (parameter == nullptr)
        return;

    if (begin)
    {
        if (openGestures.count (paramId) != 0)
            return;

        parameter->beginChangeGesture();
        openGestures.insert (paramId);
        gestureStartValues[paramId] = realValueOf (*parameter);
        return;
    }

    if (openGestures.count (paramId) == 0)
        return;

    parameter->endChangeGesture();
    openGestures.erase (paramId);

    if (const auto start = gestureStartValues.find (paramId); start != gestureStartValues.end())
    {
        const auto startValue = start->second;
        gestureStartValues.erase (start);
        recordChange (paramId, startValue, realValueOf (*parameter), true);
    }

    restoreHostKeyboardFocus();
}

void CompAudioProcessorEditor::handleWebReady (juce::var)
{
    forceStateSend();
}

void CompAudioProcessorEditor::handleNativeStateAck (juce::var payload)
{
    if (payloadMatchesThisEditor (payload))
        stateAwaitingAck = false;
}

void CompAudioProcessorEditor::handleUiCommand (juce::var payload)
{
    if (! isJsonObject (payload))
        return;

    const auto command = payload["cmd"].toString();

    if (command == "cycleScale")
    {
        cycleScale();
    }
    else if (! payloadIsTrusted (payload))
    {
        forceStateSend();
    }
    else if (command == "undo")
    {
        moveStep (undoStack, redoStack, true);
    }
    else if (command == "redo")
    {
        moveStep (redoStack, undoStack, false);
    }

    restoreHostKeyboardFocus();
}

void CompAudioProcessorEditor::handleReleaseKeyboardFocus (juce::var)
{
    restoreHostKeyboardFocus();
}

//==============================================================================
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
    state->setProperty ("canUndo", ! undoStack.empty());
    state->setProperty ("canRedo", ! redoStack.empty());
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
    constexpr int bands = CompAudioProcessor::analysisBands;
    const auto gr = juce::jmax (processor.engine.grMeterDb.load(), 0.0f);
    std::array<float, bands> pre {}, post {}, reduction {};

    // The band levels are copied under the lock: a prepare on another thread resets them under it.
    {
        const juce::ScopedLock lock (processor.analysisLock);

        drainAnalysisFifo (processor);
        updateBandLevels (processor, processor.preHistory, processor.preBandDb);
        updateBandLevels (processor, processor.postHistory, processor.postBandDb);
        pre = processor.preBandDb;
        post = processor.postBandDb;
    }

    for (size_t b = 0; b < (size_t) bands; ++b)
        reduction[b] = juce::jmax (pre[b] - post[b], 0.0f);

    juce::DynamicObject::Ptr spectrum (new juce::DynamicObject());
    spectrum->setProperty ("pre", toVarArray (pre));
    spectrum->setProperty ("post", toVarArray (post));
    spectrum->setProperty ("red", toVarArray (reduction));
    spectrum->setProperty ("floor", static_cast<double> (kSpectrumFloorDb));

    juce::DynamicObject::Ptr meters (new juce::DynamicObject());
    meters->setProperty ("gr", static_cast<double> (gr));
    meters->setProperty ("spectrum", juce::var (spectrum.get()));

    webView.emitEventIfBrowserIsVisible ("nativeMeters", juce::var (meters.get()));
}

//==============================================================================
void CompAudioProcessorEditor::recordChange (const juce::String& paramId, float before, float after, bool fromGesture)
{
    if (std::abs (after - before) < kSmallestRecordedChange)
        return;

    redoStack.clear();
    const auto now = millisecondCounter();

    if (! fromGesture && ! undoStack.empty())
    {
        auto& last = undoStack.back();

        // Unsigned arithmetic keeps the gap right across the counter's wrap.
        if (! last.fromGesture && static_cast<std::uint32_t> (now - last.timeMs) <= kMergeWindowMs)
        {
            last.timeMs = now;

            for (auto& change : last.changes)
            {
                if (change.paramId == paramId)
                {
                    change.after = after;
                    return;
                }
            }

            last.changes.push_back ({ paramId, before, after });
            return;
        }
    }

    UndoStep step;
    step.changes.push_back ({ paramId, before, after });
    step.timeMs = now;
    step.fromGesture = fromGesture;
    undoStack.push_back (std::move (step));

    if (undoStack.size() > kMaxUndoSteps)
        undoStack.erase (undoStack.begin());
}

void CompAudioProcessorEditor::moveStep (std::vector<UndoStep>& from, std::vector<UndoStep>& to, bool undo)
{
    if (from.empty())
        return;

    auto step = std::move (from.back());
    from.pop_back();
    applyStep (step, undo);
    to.push_back (std::move (step));
}

void CompAudioProcessorEditor::applyStep (const UndoStep& step, bool undo)
{
    for (auto change = step.changes.rbegin(); change != step.changes.rend(); ++change)
    {
        auto* parameter = processor.apvts.getParameter (change->paramId);

        if (parameter == nullptr)
            continue;

        const auto value = undo ? change->before : change->after;
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        parameter->endChangeGesture();
    }
}

void CompAudioProcessorEditor::closeOpenGestures()
{
    for (const auto& paramId : openGestures)
    {
        auto* parameter = processor.apvts.getParameter (paramId);

        if (parameter == nullptr)
            continue;

        parameter->endChangeGesture();

        if (const auto start = gestureStartValues.find (paramId); start != gestureStartValues.end())
            recordChange (paramId, start->second, realValueOf (*parameter), true);
    }

    openGestures.clear();
    gestureStartValues.clear();
}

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

    juce::MessageManager::callAsync (
        [safeThis = juce::Component::SafePointer<CompAudioProcessorEditor> (this)]
        {
            if (auto* editor = safeThis.getComponent())
            {
                editor->focusReturnPending = false;
                editor->webView.giveAwayKeyboardFocus();
                editor->giveAwayKeyboardFocus();
            }
        });
}
