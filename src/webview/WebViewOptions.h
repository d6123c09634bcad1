#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace webview
{
    /** An in-memory resource served to the page under the resource-provider root. */
    struct Resource
    {
        std::vector<std::byte> data;
        juce::String mimeType;
    };

    /** Called on the message thread with the requested path (e.g. "/" or "/index.html");
        returning nothing answers the page with 404. */
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

    /** Called on the message thread with the payload the page passed to emitEvent. */
    using NativeEventListener = std::function<void (const juce::var& payload)>;

    /** How a WebViewComponent is set up. Each with... call returns a modified copy, so
        options read as one chain:

        @code
        webview::WebViewOptions{}
            .withNativeIntegrationEnabled()
            .withEventListener ("ready", [] (const juce::var&) {})
            .withResourceProvider ([] (const juce::String& path) { return provide (path); })
        @endcode
    */
    class WebViewOptions
    {
    public:
        /** Only the platform's own engine (WebKitGTK) exists here; the choice is kept so
            code written for other platforms reads the same. */
        enum class Backend
        {
            defaultBackend,
            webview2
        };

        /** Settings only a WebView2 backend would use; kept as values, without effect here. */
        class WinWebView2
        {
        public:
            [[nodiscard]] WinWebView2 withDLLLocation (const juce::File& f) const { return with (&WinWebView2::dllLocation, f); }
            [[nodiscard]] WinWebView2 withUserDataFolder (const juce::File& f) const
            {
                return with (&WinWebView2::userDataFolder, f);
            }
            [[nodiscard]] WinWebView2 withStatusBarDisabled() const { return with (&WinWebView2::disableStatusBar, true); }
            [[nodiscard]] WinWebView2 withBuiltInErrorPageDisabled() const
            {
                return with (&WinWebView2::disableBuiltInErrorPage, true);
            }
            [[nodiscard]] WinWebView2 withBackgroundColour (juce::Colour c) const
            {
                return with (&WinWebView2::backgroundColour, c);
            }

            juce::File getDLLLocation() const { return dllLocation; }
            juce::File getUserDataFolder() const { return userDataFolder; }
            bool getIsStatusBarDisabled() const noexcept { return disableStatusBar; }
            bool getIsBuiltInErrorPageDisabled() const noexcept { return disableBuiltInErrorPage; }
            juce::Colour getBackgroundColour() const { return backgroundColour; }

        private:
            template <typename Member, typename Value>
            WinWebView2 with (Member member, Value&& value) const
            {
                auto copy = *this;
                copy.*member = std::forward<Value> (value);
                return copy;
            }

            juce::File dllLocation, userDataFolder;
            bool disableStatusBar = false, disableBuiltInErrorPage = false;
            juce::Colour backgroundColour;
        };

        [[nodiscard]] WebViewOptions withBackend (Backend b) const { return with (&WebViewOptions::backend, b); }

        /** Keeps the page loaded while the component is hidden; otherwise a hidden component
            shows a blank page and reloads the last URL when it is shown again. */
        [[nodiscard]] WebViewOptions withKeepPageLoadedWhenBrowserIsHidden() const
        {
            return with (&WebViewOptions::keepPageLoadedWhenBrowserIsHidden, true);
        }

        /** Installs window.__JUCE__.backend (emitEvent, addEventListener) before any page script. */
        [[nodiscard]] WebViewOptions withNativeIntegrationEnabled (bool enabled = true) const
        {
            return with (&WebViewOptions::enableNativeIntegration, enabled);
        }

        /** Adds a script run at the start of every page load, after the native integration. */
        [[nodiscard]] WebViewOptions withUserScript (juce::StringRef script) const
        {
            auto copy = *this;
            copy.userScripts.add (juce::String (script));
            return copy;
        }

        /** Calls the listener when the page emits the named event. Several listeners may
            share a name; they are called in the order they were added. */
        [[nodiscard]] WebViewOptions withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const
        {
            auto copy = *this;
            copy.eventListeners.emplace_back (eventId, std::move (listener));
            return copy;
        }

        /** Serves the resource-provider root (see WebViewComponent::getResourceProviderRoot).
            The origin is kept for code written against other platforms: pages served here are
            same-origin with the root, so it restricts nothing. */
        [[nodiscard]] WebViewOptions withResourceProvider (ResourceProvider provider,
                                                           std::optional<juce::String> allowedOriginIn = std::nullopt) const
        {
            auto copy = *this;
            copy.resourceProvider = std::move (provider);
            copy.allowedOrigin = std::move (allowedOriginIn);
            return copy;
        }

        [[nodiscard]] WebViewOptions withWinWebView2Options (const WinWebView2& options) const
        {
            return with (&WebViewOptions::winWebView2, options);
        }

        /** The colour every layer of the view shows before the page has painted (the
            component, the helper's window and the web view itself), so opening never flashes
            another colour. Transparent (the default) leaves each layer's own. */
        [[nodiscard]] WebViewOptions withBackgroundColour (juce::Colour colour) const
        {
            return with (&WebViewOptions::backgroundColour, colour);
        }

        /** Uses this helper executable instead of the one searched for next to our binary. */
        [[nodiscard]] WebViewOptions withHelperExecutable (const juce::File& file) const
        {
            return with (&WebViewOptions::helperExecutable, file);
        }

        Backend getBackend() const noexcept { return backend; }
        bool keepsPageLoadedWhenBrowserIsHidden() const noexcept { return keepPageLoadedWhenBrowserIsHidden; }
        bool getNativeIntegrationEnabled() const noexcept { return enableNativeIntegration; }
        const juce::StringArray& getUserScripts() const noexcept { return userScripts; }
        const std::vector<std::pair<juce::Identifier, NativeEventListener>>& getEventListeners() const noexcept
        {
            return eventListeners;
        }
        const ResourceProvider& getResourceProvider() const noexcept { return resourceProvider; }
        const std::optional<juce::String>& getAllowedOrigin() const noexcept { return allowedOrigin; }
        const WinWebView2& getWinWebView2BackendOptions() const noexcept { return winWebView2; }
        juce::File getHelperExecutable() const { return helperExecutable; }
        juce::Colour getBackgroundColour() const noexcept { return backgroundColour; }

    private:
        template <typename Member, typename Value>
        WebViewOptions with (Member member, Value&& value) const
        {
            auto copy = *this;
            copy.*member = std::forward<Value> (value);
            return copy;
        }

        Backend backend = Backend::defaultBackend;
        bool keepPageLoadedWhenBrowserIsHidden = false;
        bool enableNativeIntegration = false;
        juce::StringArray userScripts;
        std::vector<std::pair<juce::Identifier, NativeEventListener>> eventListeners;
        ResourceProvider resourceProvider;
        std::optional<juce::String> allowedOrigin;
        WinWebView2 winWebView2;
        juce::File helperExecutable;
        juce::Colour backgroundColour;
    };
} // namespace webview
