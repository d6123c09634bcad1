// Runs a few X11 window requests on JUCE's own display connection, each under JUCE's X lock. The
// functions that may touch a window that has vanished wrap their requests in a ScopedErrorTrap and
// report success by whether it caught an error once a final sync has delivered every reply.
// topLevelOf climbs the window tree for both the focus and the lookup functions. The Shape call is
// looked up from libXext at run time, once, and reused. Without a display, the functions that need
// one return false or 0.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "X11Windows.h"

#include <dlfcn.h>

namespace webview::x11
{
    namespace
    {
        using juce::X11Symbols;

        ::Display* display()
        {
            if (auto* system = juce::XWindowSystem::getInstanceWithoutCreating())
                return system->getDisplay();

            return nullptr;
        }

        /** Catches the errors of the requests made while it lives, then hands error
            reporting back to the previous handler. Pending requests are flushed first, so
            errors of earlier requests still go to whoever made them. */
        class ScopedErrorTrap
        {
        public:
            explicit ScopedErrorTrap (::Display* d) : dpy (d)
            {
                X11Symbols::getInstance()->xSync (dpy, False);
                // The flag is static and shared by every trap, so each trap clears it; an error
                // seen under an earlier trap would otherwise count again.
                errorSeen = false;
                previous = X11Symbols::getInstance()->xSetErrorHandler (&trap);
            }

            ~ScopedErrorTrap()
            {
                // Flushing before the handler goes back makes the errors of requests sent under
                // the trap arrive while the trap still catches them.
                X11Symbols::getInstance()->xSync (dpy, False);
                X11Symbols::getInstance()->xSetErrorHandler (previous);
            }

            static bool hadError() noexcept { return errorSeen; }

        private:
            static int trap (::Display*, XErrorEvent*)
            {
                errorSeen = true;
                return 0;
            }

            // Static because an Xlib error handler is a plain function with no context pointer to
            // reach an instance.
            static inline bool errorSeen = false;
            ::Display* dpy;
            XErrorHandler previous = nullptr;
        };

        // Climbs with XQueryTree and remembers two windows: the highest one carrying WM_STATE, and
        // the last one before the root. For a plug inside a host window (WM_STATE) inside a
        // window-manager frame under the root, it returns the host window; with no WM_STATE
        // anywhere, it returns the frame. A failed query gives 0.
        Window topLevelOf (::Display* dpy, Window window)
        {
            auto* x = X11Symbols::getInstance();
            const auto wmState = juce::XWindowSystemUtilities::Atoms::getIfExists (dpy, "WM_STATE");
            Window topmost = 0, managedClient = 0;

            for (auto current = window; current != 0;)
            {
                Window root = 0, parent = 0, *children = nullptr;
                unsigned int count = 0;

                if (x->xQueryTree (dpy, current, &root, &parent, &children, &count) == 0)
                    return 0;

                if (children != nullptr)
                    x->xFree (children);

                // If the atom was never created, no window can carry the property, so no request
                // is made and the answer falls back to the ancestor below the root.
                if (wmState != None)
                {
                    Atom type = None;
                    int format = 0;
                    unsigned long items = 0, remaining = 0;
                    unsigned char* data = nullptr;

                    // Asking for zero items reads only the property's type; a type of None means
                    // the window lacks WM_STATE.
                    if (x->xGetWindowProperty (dpy, current, wmState, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                               &remaining, &data)
                            == Success
                        && type != None)
                        managedClient = current;

                    if (data != nullptr)
                        x->xFree (data);
                }

                topmost = current;

                // Stopping here leaves topmost as the direct child of the root.
                if (parent == root)
                    break;

                current = parent;
            }

            return managedClient != 0 ? managedClient : topmost;
        }

        using ShapeCombineRectangles = void (*) (::Display*, Window, int, int, int, XRectangle*, int, int, int);

        ShapeCombineRectangles shapeFunction()
        {
            // The static initialiser runs the lookup once; the library handle stays open for the
            // life of the process. Without libXext or the symbol the result is null, and shaping
            // then returns false.
            static const auto function = []() -> ShapeCombineRectangles
            {
                auto* library = ::dlopen ("libXext.so.6", RTLD_LAZY | RTLD_LOCAL);
                return library != nullptr
                    ? reinterpret_cast<ShapeCombineRectangles> (::dlsym (library, "XShapeCombineRectangles"))
                    : nullptr;
            }();

            return function;
        }
    } // namespace

    bool focusTopLevelWindowOf (const juce::Component& component)
    {
        auto* peer = component.getPeer();
        auto* dpy = display();

        if (peer == nullptr || dpy == nullptr)
            return false;

        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // One trap covers every request below, both tree walks and the focus change.
        const ScopedErrorTrap trap (dpy);
        const auto target = topLevelOf (dpy, (Window) peer->getNativeHandle());

        if (target == 0)
            return false;

        // Only a keyboard already in this window is moved: a page that loses its window's
        // focus (the user went to another program) must not pull the focus back.
        Window focus = None;
        int revertTo = 0;
        X11Symbols::getInstance()->xGetInputFocus (dpy, &focus, &revertTo);

        const auto root = X11Symbols::getInstance()->xDefaultRootWindow (dpy);

        // A focus of None, PointerRoot or the root window lies in no top-level window, so the
        // focus may be taken then.
        if (focus != None && focus != PointerRoot && focus != root && focus != target && topLevelOf (dpy, focus) != target)
            return false;

        X11Symbols::getInstance()->xSetInputFocus (dpy, target, RevertToParent, CurrentTime);
        // The sync makes any error of the focus request arrive before hadError is read.
        X11Symbols::getInstance()->xSync (dpy, False);
        return ! ScopedErrorTrap::hadError();
    }

    bool setWindowShapeExcluding (unsigned long window, int width, int height, juce::Rectangle<int> hole)
    {
        auto* dpy = display();
        const auto combine = shapeFunction();

        if (dpy == nullptr || combine == nullptr || window == 0 || width <= 0 || height <= 0)
            return false;

        // From the X Shape extension: ShapeBounding 0, ShapeInput 2, ShapeSet 0, Unsorted 0.
        constexpr int shapeBounding = 0, shapeInput = 2, shapeSet = 0, unsorted = 0;

        const juce::Rectangle<int> whole (width, height);
        // The hole is clipped to the window first, so a hole lying wholly outside it leaves the
        // full rectangle.
        const auto cut = hole.getIntersection (whole);
        juce::RectangleList<int> region (whole);

        if (! cut.isEmpty())
            region.subtract (cut);

        std::vector<XRectangle> rectangles;

        for (const auto& r : region)
            rectangles.push_back (
                { (short) r.getX(), (short) r.getY(), (unsigned short) r.getWidth(), (unsigned short) r.getHeight() });

        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const ScopedErrorTrap trap (dpy);

        // With ShapeSet, each call replaces the window's previous bounding or input shape with
        // these rectangles.
        for (const auto kind : { shapeBounding, shapeInput })
            combine (dpy, (Window) window, kind, 0, 0, rectangles.data(), (int) rectangles.size(), shapeSet, unsorted);

        X11Symbols::getInstance()->xSync (dpy, False);
        return ! ScopedErrorTrap::hadError();
    }

    unsigned long getInputFocusWindow()
    {
        auto* dpy = display();

        if (dpy == nullptr)
            return 0;

        const juce::XWindowSystemUtilities::ScopedXLock lock;
        Window focus = 0;
        int revert = 0;
        X11Symbols::getInstance()->xGetInputFocus (dpy, &focus, &revert);
        // PointerRoot is reported as 0, the same as None, since neither names a window.
        return focus == PointerRoot ? 0 : (unsigned long) focus;
    }

    bool isShowing (const juce::Component& component)
    {
        // Any hidden component, or any hidden parent up the chain, means not showing.
        for (auto* c = &component; c != nullptr; c = c->getParentComponent())
            if (! c->isVisible())
                return false;

        auto* peer = component.getPeer();

        if (peer == nullptr)
            return false;

        // JUCE looked the atom up once, when it opened its display: if no window manager had
        // made it by then, JUCE asks with atom 0, gets an error back and reads "not minimised".
        // That answer needs no request.
        auto* system = juce::XWindowSystem::getInstanceWithoutCreating();

        // Returning true here matches what JUCE's failed request would have answered, without
        // sending it.
        if (system != nullptr && system->getAtoms().state == None)
            return true;

        return ! peer->isMinimised();
    }

    unsigned long getTopLevelWindowOf (unsigned long window)
    {
        auto* dpy = display();

        if (dpy == nullptr || window == 0)
            return 0;

        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const ScopedErrorTrap trap (dpy);
        return (unsigned long) topLevelOf (dpy, (Window) window);
    }
} // namespace webview::x11
