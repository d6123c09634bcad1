// The editor window: construction, size rules, the page resource, the timer's showing
// transitions, teardown, the remembered interface scale and the keyboard-focus hand-back.
// The page runs in the in-process test backend; the focus test needs an X display.

#include "EditorTestAccess.h"
#include "support/XDisplayTestSupport.h"
#include "webview/HelperProcessBackend.h"
#include "webview/TestWebViewBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>

using Access = CompAudioProcessorEditor::TestAccess;

namespace
{
    /** Gives the whole test process a fresh home directory before anything can create the
        per-user settings object, so the tests read and write their own settings file and
        never the user's. */
    class TemporaryHome : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            if (const auto* previous = std::getenv ("HOME"))
                previousHome = previous;

            home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getNonexistentChildFile ("tarnwick-tests-home", {}, false);
            home.createDirectory();
            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        }

        void TearDown() override
        {
            // Nothing left for the settings object to write when it is destroyed at exit.
            editorSupport::uiSettingsFile().setNeedsToBeSaved (false);

            if (previousHome.isNotEmpty())
                ::setenv ("HOME", previousHome.toRawUTF8(), 1);

            home.deleteRecursively();
        }

        static juce::File home;

    private:
        juce::String previousHome;
    };

    juce::File TemporaryHome::home;

    [[maybe_unused]] auto* const temporaryHome = ::testing::AddGlobalTestEnvironment (new TemporaryHome());

    const juce::String kScaleKey = "uiScalePercent";

    juce::File settingsFile()
    {
        return editorSupport::uiSettingsFile().getFile();
    }

    juce::String storedOnDisk()
    {
        return testsupport::storedSetting (settingsFile(), kScaleKey);
    }

    /** Sets the remembered scale as a previous session would have left it (empty: none). */
    void rememberScale (const juce::String& text)
    {
        auto& settings = editorSupport::uiSettingsFile();

        if (text.isEmpty())
            settings.removeValue (kScaleKey);
        else
            settings.setValue (kScaleKey, text);

        settings.saveIfNeeded();
    }

    /** Every test here builds editors with the test backend and starts from a settings file
        that is known to live in the temporary home. */
    class EditorTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (settingsFile().isAChildOf (TemporaryHome::home))
                << "the settings object was created before the test home was set: " << settingsFile().getFullPathName();
        }

        webview::TestWebViewBackend::Scope scope;
        CompAudioProcessor processor;
    };
} // namespace

//==============================================================================
TEST_F (EditorTest, ConstructionBuildsTheWindowAroundOneWebView)
{
    rememberScale ({});
    CompAudioProcessorEditor editor (processor);
    auto& webView = Access::webView (editor);

    EXPECT_EQ (editor.getWidth(), 1280);
    EXPECT_EQ (editor.getHeight(), 836);

    EXPECT_EQ (webView.getParentComponent(), &editor);
    EXPECT_TRUE (webView.isVisible());
    EXPECT_EQ (webView.getBounds(), juce::Rectangle<int> (0, 0, 1280, 836));
    EXPECT_FALSE (webView.getWantsKeyboardFocus());
    EXPECT_FALSE (webView.getMouseClickGrabsKeyboardFocus());

    // The only other children the editor has are the base class's corner resizer.
    for (auto* child : editor.getChildren())
        if (child != &webView)
            EXPECT_NE (dynamic_cast<juce::ResizableCornerComponent*> (child), nullptr);

    ASSERT_EQ (scope.getNumCreated(), 1);
    auto& page = *scope.getLatest();
    EXPECT_EQ (page.getVisitedURLs(), juce::StringArray ("juce://juce.backend/"));

    EXPECT_TRUE (processor.analysisActive.load());
    EXPECT_TRUE (Access::webViewShowing (editor));
    EXPECT_TRUE (Access::isTimerRunning (editor));
    EXPECT_EQ (Access::timerInterval (editor), 33);
    EXPECT_EQ (Access::tickCounter (editor), 0);
    EXPECT_TRUE (Access::lastStateJson (editor).isEmpty());
    EXPECT_FALSE (Access::stateAwaitingAck (editor));
    EXPECT_FALSE (Access::focusReturnPending (editor));
}

TEST (EditorOffScreen, StartsNoWebViewUntilShown)
{
    // As a plug-in build step or a host probing the editor does: construct and destroy it
    // without ever putting it on screen. The real backend must not start its helper.
    CompAudioProcessor processor;
    auto editor = std::make_unique<CompAudioProcessorEditor> (processor);
    auto& webView = Access::webView (*editor);

    auto* helperBackend = dynamic_cast<webview::HelperProcessBackend*> (&webView.getBackend());
    ASSERT_NE (helperBackend, nullptr);
    EXPECT_EQ (helperBackend->getHelperProcessId(), 0);
    EXPECT_FALSE (webView.hasFailed());
    EXPECT_FALSE (webView.isBrowserShowing());

    // Its first tick sees the page hidden and switches the analysis off.
    EXPECT_TRUE (processor.analysisActive.load());
    Access::tick (*editor);
    EXPECT_FALSE (processor.analysisActive.load());
    EXPECT_EQ (helperBackend->getHelperProcessId(), 0);

    editor.reset();
    EXPECT_FALSE (processor.analysisActive.load());
}

TEST_F (EditorTest, BrowserOptionsCarryTheGuardScriptListenersAndProvider)
{
    CompAudioProcessorEditor editor (processor);
    const auto& options = scope.getLatest()->getOptions();

    EXPECT_EQ (options.getBackend(), webview::WebViewOptions::Backend::webview2);
    EXPECT_TRUE (options.keepsPageLoadedWhenBrowserIsHidden());
    EXPECT_TRUE (options.getNativeIntegrationEnabled());
    ASSERT_EQ (options.getUserScripts().size(), 1);

    const auto guard = options.getUserScripts()[0];
    EXPECT_TRUE (guard.startsWith ("(function"));
    EXPECT_TRUE (guard.trimEnd().endsWith ("})();"));

    for (const auto* event : { "pointerup", "pointercancel", "blur", "visibilitychange", "wheel", "keydown", "gesturestart",
                               "gesturechange", "contextmenu", "dragstart" })
        EXPECT_TRUE (guard.contains (juce::String ("'") + event + "'")) << event;

    const auto& webView2 = options.getWinWebView2BackendOptions();
    EXPECT_EQ (webView2.getUserDataFolder(), Access::webViewDataFolder (editor));
    EXPECT_TRUE (webView2.getIsStatusBarDisabled());
    EXPECT_TRUE (webView2.getIsBuiltInErrorPageDisabled());
    EXPECT_EQ (webView2.getBackgroundColour(), juce::Colour (0xff000000));

    juce::StringArray listenerNames;

    for (const auto& [name, listener] : options.getEventListeners())
    {
        listenerNames.add (name.toString());
        EXPECT_TRUE (listener != nullptr);
    }

    EXPECT_EQ (
        listenerNames,
        juce::StringArray ({ "paramChange", "paramGesture", "webReady", "nativeStateAck", "uiCommand", "releaseKeyboardFocus" }));

    EXPECT_TRUE (options.getResourceProvider() != nullptr);
    EXPECT_FALSE (options.getAllowedOrigin().has_value());
}

TEST_F (EditorTest, BridgeTokenIsARandomVersion4UuidAndAPerProcessSerial)
{
    CompAudioProcessorEditor first (processor);
    CompAudioProcessorEditor second (processor);

    const std::regex format ("^([0-9a-f]{32})-([1-9][0-9]*)$");
    std::smatch a, b;
    const auto tokenA = Access::bridgeToken (first).toStdString();
    const auto tokenB = Access::bridgeToken (second).toStdString();
    ASSERT_TRUE (std::regex_match (tokenA, a, format)) << tokenA;
    ASSERT_TRUE (std::regex_match (tokenB, b, format)) << tokenB;

    for (const auto& hex : { a[1].str(), b[1].str() })
    {
        EXPECT_EQ (hex[12], '4') << hex;                                           // version 4
        EXPECT_NE (std::string ("89ab").find (hex[16]), std::string::npos) << hex; // RFC 4122 variant
    }

    EXPECT_NE (a[1].str(), b[1].str());
    EXPECT_EQ (std::stoull (b[2].str()), std::stoull (a[2].str()) + 1);
}

TEST_F (EditorTest, WebViewDataFolderKeepsOnlyPlainCharactersOfTheHostName)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("CompTarnwickWebView2");

    const struct
    {
        const char* executable;
        const char* folder;
    } cases[] = {
        { "/usr/bin/Rode Tarnwick", "RodeTarnwick" },
        { "/opt/hosts/my.host app-2_x.bin", "myhostapp-2_x" },
        { "/usr/bin/jalv.gtk3", "jalv" },
        { "/usr/local/bin/caf\xc3\xa9 host", "cafhost" },
        { "/usr/bin/+++", "host" },
        { "/usr/bin/@ @.x", "host" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (editorSupport::webViewDataFolderFor (juce::File (juce::String::fromUTF8 (c.executable))).getFullPathName(),
                   root.getChildFile (c.folder).getFullPathName())
            << c.executable;

    CompAudioProcessorEditor editor (processor);
    const auto host = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
    EXPECT_EQ (Access::webViewDataFolder (editor).getFullPathName(),
               editorSupport::webViewDataFolderFor (host).getFullPathName());
    EXPECT_EQ (Access::webViewDataFolder (editor).getFileName(), "tarnwick-tests");
    EXPECT_FALSE (Access::webViewDataFolder (editor).exists());
}

TEST_F (EditorTest, ThePagesWindowLeavesTheResizersCornerUncovered)
{
    rememberScale ({});
    CompAudioProcessorEditor editor (processor);
    auto& page = *scope.getLatest();

    // JUCE's corner resizer is 18 px square at the bottom right.
    EXPECT_EQ (page.getUncoveredArea(), juce::Rectangle<int> (1280 - 18, 836 - 18, 18, 18));

    editor.setSize (1100, editorSupport::heightForWidth (1100));
    EXPECT_EQ (page.getUncoveredArea(), juce::Rectangle<int> (1100 - 18, 718 - 18, 18, 18));

    // The base class makes a new resizer when the resizing rules change; the area follows it.
    editor.setResizable (false, false);
    EXPECT_TRUE (page.getUncoveredArea().isEmpty());
    editor.setResizable (true, true);
    editor.setSize (1200, editorSupport::heightForWidth (1200));
    EXPECT_EQ (page.getUncoveredArea(), juce::Rectangle<int> (1200 - 18, 783 - 18, 18, 18));
}

TEST_F (EditorTest, ResizeLimitsAndFixedAspect)
{
    CompAudioProcessorEditor editor (processor);
    auto* constrainer = editor.getConstrainer();
    ASSERT_NE (constrainer, nullptr);

    EXPECT_TRUE (editor.isResizable());
    EXPECT_EQ (constrainer->getMinimumWidth(), 960);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1440);
    EXPECT_EQ (constrainer->getMinimumHeight(), 627);
    EXPECT_EQ (constrainer->getMaximumHeight(), 940);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 1440.0 / 940.0);

    // A drag of the right edge keeps the aspect: height = round (width x 940 / 1440).
    const struct
    {
        juce::Rectangle<int> requested;
        int width, height;
    } cases[] = {
        { { 0, 0, 1200, 836 }, 1200, 783 }, // 783.3
        { { 0, 0, 1000, 836 }, 1000, 653 }, // 652.8
        { { 0, 0, 2000, 836 }, 1440, 940 }, // capped at the maximum
        { { 0, 0, 500, 836 }, 960, 627 },   // raised to the minimum, 626.7 rounded
    };

    for (const auto& c : cases)
    {
        editor.setSize (1280, 836);
        editor.setBoundsConstrained (c.requested);
        EXPECT_EQ (editor.getWidth(), c.width) << c.requested.toString();
        EXPECT_EQ (editor.getHeight(), c.height) << c.requested.toString();
        EXPECT_EQ (Access::webView (editor).getBounds(), editor.getLocalBounds());
    }
}

TEST_F (EditorTest, ResourceProviderServesThePageForTheRootAndIndexOnly)
{
    CompAudioProcessorEditor editor (processor);
    auto& page = *scope.getLatest();

    juce::MemoryBlock bundle;
    ASSERT_TRUE (juce::File (TARNWICK_PAGE_BUNDLE).loadFileAsData (bundle));
    ASSERT_GT (bundle.getSize(), 1000u);

    for (const auto* path : { "/", "/index.html" })
    {
        auto resource = page.requestResource (path);
        ASSERT_TRUE (resource.has_value()) << path;
        EXPECT_EQ (resource->mimeType, "text/html");
        ASSERT_EQ (resource->data.size(), bundle.getSize());
        EXPECT_EQ (std::memcmp (resource->data.data(), bundle.getData(), bundle.getSize()), 0) << path;

        // Each request gets its own copy: spoiling one leaves the next intact.
        resource->data[0] = std::byte { 0 };
        EXPECT_EQ (page.requestResource (path)->data[0], static_cast<std::byte> (bundle[0]));
    }

    for (const auto* path : { "/INDEX.HTML", "/Index.html", "/index.htm", "/index.html/", "index.html", "", "//",
                              "/index.html?x=1", "/favicon.ico", " /", "/ " })
        EXPECT_FALSE (page.requestResource (path).has_value()) << "'" << path << "'";
}

TEST_F (EditorTest, TimerFollowsTheWebViewBetweenShowingAndHidden)
{
    CompAudioProcessorEditor editor (processor);
    auto& page = *scope.getLatest();
    page.injectPageEvent ("webReady", juce::var (new juce::DynamicObject()));
    page.clearEmittedEvents();

    // Showing and unchanged: each tick counts.
    Access::tick (editor);
    Access::tick (editor);
    EXPECT_EQ (Access::tickCounter (editor), 2);
    EXPECT_TRUE (processor.analysisActive.load());

    // Hidden: the first tick turns analysis off and nothing further happens while hidden.
    page.setShowing (false);
    page.clearEmittedEvents();
    Access::lastStateJson (editor) = "{\"memo\":1}";

    for (int i = 0; i < 3; ++i)
    {
        Access::tick (editor);
        EXPECT_FALSE (processor.analysisActive.load());
        EXPECT_FALSE (Access::webViewShowing (editor));
        EXPECT_EQ (Access::tickCounter (editor), 2);
        EXPECT_EQ (Access::lastStateJson (editor), "{\"memo\":1}");
    }

    EXPECT_TRUE (page.getEmittedEvents().empty());

    // Shown again: analysis back on, the state memo dropped so the state goes out in full
    // (the memo now holds what was sent), and the tick counts again.
    page.setShowing (true);
    Access::tick (editor);
    EXPECT_TRUE (processor.analysisActive.load());
    EXPECT_TRUE (Access::webViewShowing (editor));
    EXPECT_FALSE (page.getEmittedEvents ("nativeState").empty());
    EXPECT_TRUE (Access::lastStateJson (editor).startsWith ("{\"token\":")) << Access::lastStateJson (editor);
    EXPECT_EQ (Access::tickCounter (editor), 3);

    // Hidden again by the host while the editor lives.
    page.setShowing (false);
    Access::tick (editor);
    EXPECT_FALSE (processor.analysisActive.load());
}

TEST_F (EditorTest, DestructionSavesTheScaleStopsAnalysisAndLeavesNoPageBehind)
{
    rememberScale ("100");

    {
        CompAudioProcessorEditor editor (processor);
        EXPECT_TRUE (processor.analysisActive.load());
        EXPECT_EQ (scope.getLiveBackends().size(), 1u);

        // A size set by the host or the corner resizer is what gets remembered:
        // 1116 x 100 / 1440 = 77.5, a tie, stored as the even 78.
        editor.setSize (1116, 728);
    }

    EXPECT_FALSE (processor.analysisActive.load());
    EXPECT_TRUE (scope.getLiveBackends().empty());
    EXPECT_EQ (storedOnDisk(), "78");
    EXPECT_FALSE (editorSupport::uiSettingsFile().needsToBeSaved());
}

//==============================================================================
TEST_F (EditorTest, SettingsFileLivesInTheUsersConfigFolder)
{
    EXPECT_EQ (settingsFile(), TemporaryHome::home.getChildFile (".config/Rode Tarnwick/Rode Tarnwick.settings"));
}

TEST_F (EditorTest, InitialSizeFollowsTheRememberedScale)
{
    const struct
    {
        const char* stored; // empty: no value
        int width, height;
    } cases[] = {
        { "", 1280, 836 },     { "100", 1440, 940 }, { "75", 1080, 705 }, { "50", 960, 627 }, // 720 raised to the minimum width
        { "67", 965, 630 },                                                                   // 964.8
        { "140", 1440, 940 },                                                                 // 2016 capped
        { "141", 1280, 836 },  { "49", 1280, 836 },  { "0", 1280, 836 },  { "-80", 1280, 836 },
        { "80.7", 1152, 752 }, // read as 80
        { "big", 1280, 836 },
    };

    for (const auto& c : cases)
    {
        rememberScale (c.stored);
        CompAudioProcessorEditor editor (processor);
        EXPECT_EQ (editor.getWidth(), c.width) << "stored '" << c.stored << "'";
        EXPECT_EQ (editor.getHeight(), c.height) << "stored '" << c.stored << "'";
    }
}

TEST_F (EditorTest, ScaleAndWidthConversions)
{
    const struct
    {
        int width, percent;
    } toPercent[] = {
        { 1440, 100 }, { 1280, 89 }, { 1282, 89 }, { 1080, 75 }, { 960, 67 }, { 1044, 72 }, // 72.5: tie, even below
        { 1116, 78 },                                                                       // 77.5: tie, even above
        { 1188, 82 },                                                                       // 82.5
        { 1260, 88 },                                                                       // 87.5
        { 1045, 73 },                                                                       // 72.57
        { 1043, 72 },                                                                       // 72.43
    };

    for (const auto& c : toPercent)
        EXPECT_EQ (editorSupport::scalePercentForWidth (c.width), c.percent) << c.width;

    const struct
    {
        int percent, width;
    } toWidth[] = {
        { 0, 1280 },  { 49, 1280 },  { 50, 960 },   { 66, 960 },   { 67, 965 },   { 75, 1080 },   { 89, 1282 },
        { 99, 1426 }, { 100, 1440 }, { 101, 1440 }, { 140, 1440 }, { 141, 1280 }, { -100, 1280 },
    };

    for (const auto& c : toWidth)
        EXPECT_EQ (editorSupport::widthForScalePercent (c.percent), c.width) << c.percent;

    const struct
    {
        int width, height;
    } heights[] = { { 1440, 940 }, { 1280, 836 }, { 1282, 837 }, { 1080, 705 }, { 960, 627 }, { 965, 630 }, { 1152, 752 } };

    for (const auto& c : heights)
        EXPECT_EQ (editorSupport::heightForWidth (c.width), c.height) << c.width;
}

TEST_F (EditorTest, DefaultSizeRoundTripsThroughTheSettingsFile)
{
    rememberScale ({});
    EXPECT_EQ (storedOnDisk(), "<absent>");

    {
        CompAudioProcessorEditor editor (processor);
        EXPECT_EQ (editor.getWidth(), 1280);
        EXPECT_EQ (editor.getHeight(), 836);
        Access::tick (editor); // the page was on screen
    }

    // Written at once, not after the settings object's delayed save.
    EXPECT_EQ (storedOnDisk(), "89");

    // A later session reads the file afresh.
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile reread (settingsFile(), options);
        EXPECT_EQ (reread.getIntValue (kScaleKey), 89);
    }

    // Reopened at 89 %: 1281.6 rounds to 1282. Closing it again stores the same 89, so the
    // file is left alone.
    ASSERT_TRUE (settingsFile().setLastModificationTime (juce::Time (2001, 0, 1, 12, 0)));
    const auto before = settingsFile().getLastModificationTime();

    {
        CompAudioProcessorEditor editor (processor);
        EXPECT_EQ (editor.getWidth(), 1282);
        EXPECT_EQ (editor.getHeight(), 837);
        Access::tick (editor);
    }

    EXPECT_EQ (settingsFile().getLastModificationTime(), before);
    EXPECT_EQ (storedOnDisk(), "89");
}

TEST (EditorOffScreen, AnEditorNeverShownNorResizedLeavesTheSettingsFileAlone)
{
    // As the LV2 build step does: construct and destroy the editor, with the real web view,
    // never on screen (its timer may tick meanwhile).
    ASSERT_TRUE (settingsFile().isAChildOf (TemporaryHome::home));

    const struct
    {
        const char* what;
        const char* stored; // empty: the file holds no scale; nullptr: there is no file
        const char* expected;
    } cases[] = {
        { "no settings file", nullptr, "<no file>" },
        { "no stored scale", "", "<absent>" },
        { "a stored scale", "100", "100" },
        { "an unusable stored scale", "300", "300" },
    };

    for (const auto& c : cases)
    {
        rememberScale (c.stored != nullptr ? c.stored : "");

        if (c.stored == nullptr)
        {
            settingsFile().deleteFile();
        }
        else
        {
            ASSERT_TRUE (editorSupport::uiSettingsFile().save());
            ASSERT_TRUE (settingsFile().setLastModificationTime (juce::Time (2001, 0, 1, 12, 0)));
        }

        const auto before = settingsFile().getLastModificationTime();

        for (const auto ticks : { 0, 3 })
        {
            CompAudioProcessor processor;
            CompAudioProcessorEditor editor (processor);

            for (int i = 0; i < ticks; ++i)
                Access::tick (editor);
        }

        EXPECT_EQ (settingsFile().existsAsFile(), c.stored != nullptr) << c.what;
        EXPECT_EQ (settingsFile().getLastModificationTime(), before) << c.what;
        EXPECT_EQ (storedOnDisk(), c.expected) << c.what;
        EXPECT_FALSE (editorSupport::uiSettingsFile().needsToBeSaved()) << c.what;
    }
}

TEST_F (EditorTest, CycleScaleTogglesBetween75And100Percent)
{
    const struct
    {
        int fromWidth, toWidth, toHeight;
        const char* stored;
    } cases[] = {
        { 960, 1080, 705, "75" },   { 1079, 1080, 705, "75" },  { 1080, 1440, 940, "100" },
        { 1280, 1440, 940, "100" }, { 1439, 1440, 940, "100" }, { 1440, 1080, 705, "75" },
    };

    for (const auto& c : cases)
    {
        rememberScale ("50");
        CompAudioProcessorEditor editor (processor);
        editor.setSize (c.fromWidth, editorSupport::heightForWidth (c.fromWidth));

        Access::cycleScale (editor);
        EXPECT_EQ (editor.getWidth(), c.toWidth) << "from " << c.fromWidth;
        EXPECT_EQ (editor.getHeight(), c.toHeight) << "from " << c.fromWidth;
        EXPECT_EQ (storedOnDisk(), c.stored) << "from " << c.fromWidth;
        EXPECT_EQ (Access::webView (editor).getBounds(), editor.getLocalBounds());
    }

    // Repeated from the default size: 1440, 1080, 1440.
    rememberScale ({});
    CompAudioProcessorEditor editor (processor);

    for (const auto [width, stored] : { std::pair (1440, "100"), std::pair (1080, "75"), std::pair (1440, "100") })
    {
        Access::cycleScale (editor);
        EXPECT_EQ (editor.getWidth(), width);
        EXPECT_EQ (storedOnDisk(), stored);
    }
}

//==============================================================================
TEST_F (EditorTest, FocusRequestsMergeIntoOneHandBack)
{
    if (! testsupport::haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    testsupport::tolerateXErrors();

    CompAudioProcessorEditor editor (processor);
    auto& webView = Access::webView (editor);

    // Something inside the web view that holds the keyboard, as the page would after a click.
    // It counts the times it is told directly to let go, which is what a hand-back does (the
    // X server's own focus changes arrive with another cause).
    struct FocusHolder : public juce::Component
    {
        void focusLost (FocusChangeType cause) override
        {
            if (cause == focusChangedDirectly)
                ++handBacks;
        }

        int handBacks = 0;
    };

    FocusHolder focusHolder;
    focusHolder.setWantsKeyboardFocus (true);
    webView.addAndMakeVisible (focusHolder);
    focusHolder.setBounds (0, 0, 100, 100);

    editor.addToDesktop (0);
    editor.setVisible (true);

    auto holderHasFocus = [&] { return focusHolder.hasKeyboardFocus (false); };
    auto grab = [&]
    {
        focusHolder.grabKeyboardFocus();
        return holderHasFocus();
    };

    ASSERT_TRUE (testsupport::pumpUntil (grab, 5000)) << "the test window never got the keyboard";
    testsupport::pumpUntil ([] { return false; }, 200); // let the X server's focus events settle

    // One request: the hand-back runs later, on the message thread, and takes the keyboard
    // from the web view and the editor.
    focusHolder.handBacks = 0;
    Access::restoreHostKeyboardFocus (editor);
    EXPECT_TRUE (Access::focusReturnPending (editor));
    EXPECT_TRUE (holderHasFocus());
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ! holderHasFocus(); }, 2000));
    EXPECT_EQ (focusHolder.handBacks, 1);
    EXPECT_FALSE (Access::focusReturnPending (editor));
    EXPECT_FALSE (editor.hasKeyboardFocus (true));

    // Ten requests in a burst, the keyboard taken back right after the first hand-back could
    // run: any further queued hand-back would take it away again.
    ASSERT_TRUE (testsupport::pumpUntil (grab, 5000));
    testsupport::pumpUntil ([] { return false; }, 200);
    focusHolder.handBacks = 0;
    bool regrabbed = false, finished = false;

    Access::restoreHostKeyboardFocus (editor);
    juce::MessageManager::callAsync ([&] { regrabbed = grab(); });

    for (int i = 0; i < 9; ++i)
        Access::restoreHostKeyboardFocus (editor);

    // The queue is first in, first out: everything posted before the marker has run when it does.
    juce::MessageManager::callAsync ([&] { finished = true; });
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return finished; }, 2000));

    EXPECT_TRUE (regrabbed);
    EXPECT_EQ (focusHolder.handBacks, 1) << "the burst was not merged into one hand-back";
    EXPECT_FALSE (Access::focusReturnPending (editor));

    // A request after the hand-back ran is queued afresh.
    Access::restoreHostKeyboardFocus (editor);
    EXPECT_TRUE (Access::focusReturnPending (editor));
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return focusHolder.handBacks == 2; }, 2000));
}

TEST_F (EditorTest, FocusHandBackQueuedForAClosedEditorIsDropped)
{
    auto editor = std::make_unique<CompAudioProcessorEditor> (processor);

    for (int i = 0; i < 3; ++i)
        Access::restoreHostKeyboardFocus (*editor);

    EXPECT_TRUE (Access::focusReturnPending (*editor));
    editor.reset();

    // The queued call runs after its editor is gone and must not touch it.
    bool finished = false;
    juce::MessageManager::callAsync ([&] { finished = true; });
    EXPECT_TRUE (testsupport::pumpUntil ([&] { return finished; }, 2000));
}
