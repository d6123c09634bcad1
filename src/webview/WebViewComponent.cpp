#include "WebViewComponent.h"
#include "HelperProcessBackend.h"
#include "TestWebViewBackend.h"
#include "X11Windows.h"

namespace webview
{
    /** Follows the peer and the visibility of the component and all its parents, which
        Component's own callbacks report only for the component itself. */
    class WebViewComponent::ScreenWatcher : public juce::ComponentMovementWatcher
    {
    public:
        explicit ScreenWatcher (WebViewComponent& o) : juce::ComponentMovementWatcher (&o), owner (o) {}

        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;

        // Size changes already reach the backend through resized(), so only peer and visibility
        // changes matter here.
        void componentMovedOrResized (bool, bool) override {}
        void componentPeerChanged() override { owner.updateScreenState(); }
        void componentVisibilityChanged() override { owner.updateScreenState(); }

    private:
        WebViewComponent& owner;
    };

    //==============================================================================
    WebViewComponent::WebViewComponent (const WebViewOptions& o) : options (o)
    {
        // Taken as the Host view of this component, which is what the backends report page events
        // through.
        WebViewBackend::Host& host = *this;

        // The test backend wins whenever a test scope exists at construction; a component keeps
        // the backend it was built with.
        if (TestWebViewBackend::getActiveScope() != nullptr)
            backend = std::make_unique<TestWebViewBackend> (host, options);
        else
            backend = std::make_unique<HelperProcessBackend> (*this, host, options);

        // Made after the backend because its callbacks call updateScreenState, which uses the
        // backend. The call below can start a backend that does not need a screen right away.
        screenWatcher = std::make_unique<ScreenWatcher> (*this);
        updateScreenState();
    }

    WebViewComponent::~WebViewComponent()
    {
        // The watcher goes first, so no peer or visibility callback arrives while the backend is
        // being destroyed.
        screenWatcher.reset();
        backend.reset();
    }

    juce::String WebViewComponent::getResourceProviderRoot()
    {
        return "juce://juce.backend/";
    }

    juce::String WebViewComponent::getFailureText()
    {
        return "The editor page could not be shown.";
    }

    void WebViewComponent::goToURL (const juce::String& url)
    {
        // Remembered even before start, so it can be replayed once the backend starts and whenever
        // the page comes back from blank.
        lastURL = url;
        // The new URL replaces any blank page. If the component is still hidden, the next
        // updateScreenState blanks it again.
        blankPageShown = false;

        if (started && ! failed)
            backend->goToURL (url);
    }

    void WebViewComponent::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& payload)
    {
        // Dropped while the blank page stands in, because the page that would listen is not
        // loaded.
        if (started && ! failed && ! blankPageShown && isBrowserShowing())
            backend->emitEvent (eventId.toString(), payload);
    }

    void WebViewComponent::setUncoveredArea (juce::Rectangle<int> area)
    {
        backend->uncoveredAreaChanged (area);
    }

    void WebViewComponent::keepSparePage()
    {
        // Only a real page that is running can be copied as a spare.
        if (started && ! failed && ! blankPageShown && lastURL.isNotEmpty())
            backend->keepSparePage();
    }

    bool WebViewComponent::isBrowserShowing() const
    {
        // A failed component reports not showing without asking the backend.
        return ! failed && backend->isShowing (x11::isShowing (*this));
    }

    //==============================================================================
    void WebViewComponent::paint (juce::Graphics& g)
    {
        // Until the page's window covers this component (and around it while it opens), the
        // page's own ground shows, never the parent's.
        if (! failed)
        {
            // Only an opaque colour is filled; with the default transparent colour nothing is
            // painted here.
            if (options.getBackgroundColour().isOpaque())
                g.fillAll (options.getBackgroundColour());

            return;
        }

        // The failure text is one line, centred on black, inset by 8 pixels.
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::lightgrey);
        g.setFont (15.0f);
        g.drawFittedText (getFailureText(), getLocalBounds().reduced (8), juce::Justification::centred, 1);
    }

    void WebViewComponent::resized()
    {
        backend->boundsChanged();
    }

    void WebViewComponent::visibilityChanged()
    {
        updateScreenState();
    }

    void WebViewComponent::parentHierarchyChanged()
    {
        updateScreenState();
    }

    void WebViewComponent::updateScreenState()
    {
        // The backend is null during destruction, and after a failure nothing is started or
        // reloaded.
        if (failed || backend == nullptr)
            return;

        if (! started)
        {
            if (backend->needsScreen() && (getPeer() == nullptr || ! x11::isShowing (*this)))
                return;

            // Set before start() so that a failure reported from inside start() is seen by the
            // check below, and start() is never called twice.
            started = true;
            backend->start();

            if (! failed && lastURL.isNotEmpty())
                backend->goToURL (lastURL);

            return;
        }

        // With keep-loaded, or with no URL to return to, there is nothing to swap.
        if (options.keepsPageLoadedWhenBrowserIsHidden() || lastURL.isEmpty())
            return;

        // Without keep-loaded, a hidden page is replaced by a blank one, which stops its
        // scripts and timers, and the page is loaded afresh when shown again.
        const auto showing = isBrowserShowing();

        // For example, hiding a parent loads about:blank once. Showing it again clears the flag
        // and loads lastURL afresh.
        if (! showing && ! blankPageShown)
        {
            blankPageShown = true;
            backend->goToURL ("about:blank");
        }
        else if (showing && blankPageShown)
        {
            blankPageShown = false;
            backend->goToURL (lastURL);
        }
    }

    //==============================================================================
    void WebViewComponent::pageEventReceived (const juce::String& eventId, const juce::var& payload)
    {
        // Converted once; every listener with that name is called, in the order added.
        const juce::Identifier id (eventId);

        for (const auto& [name, listener] : options.getEventListeners())
            if (name == id && listener != nullptr)
                listener (payload);
    }

    std::optional<Resource> WebViewComponent::resourceRequested (const juce::String& path)
    {
        if (const auto& provider = options.getResourceProvider())
            return provider (path);

        // No provider yields nothing, which the page receives as a 404.
        return std::nullopt;
    }

    void WebViewComponent::keptPageShown()
    {
        if (onKeptPageShown != nullptr)
            onKeptPageShown();
    }

    void WebViewComponent::backendFailed()
    {
        // Failure is reported once; a second report changes nothing.
        if (failed)
            return;

        failed = true;
        repaint();

        if (onFailure != nullptr)
            onFailure();
    }
} // namespace webview
