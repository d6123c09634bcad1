#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The few X11 window operations an embedded page needs beyond what JUCE offers. Each one
    runs on the message thread, uses JUCE's own display connection, and catches the X errors
    it may cause (a window that vanished meanwhile) with a temporary error handler, putting
    back whatever handler the host had installed. Without an X display they do nothing and
    return false. */
namespace webview::x11
{
    /** Moves the X input focus to the top-level window that holds this component's window
        (the host's window when the component is embedded in a plug-in host): the client
        window a window manager reparented, else the ancestor just below the root. Nothing
        is done while the focus is in another top-level window: the keyboard is only ever
        taken back from inside this one. */
    bool focusTopLevelWindowOf (const juce::Component& component);

    /** Gives a window the shape of its width x height rectangle less the hole (all in the
        window's own pixels), for drawing and for the pointer alike, so what lies beneath the
        hole shows and receives clicks. An empty hole gives the plain rectangle back. */
    bool setWindowShapeExcluding (unsigned long window, int width, int height, juce::Rectangle<int> hole);

    /** The window that has the X input focus now, or 0. */
    unsigned long getInputFocusWindow();

    /** The top-level window (as focusTopLevelWindowOf would choose it) of a window, or 0. */
    unsigned long getTopLevelWindowOf (unsigned long window);

    /** juce::Component::isShowing without its X error: the component and its parents are
        visible and its window is not minimised. JUCE asks for the window's WM_STATE property
        by the atom it looked up when it opened its display; when no window manager had made
        that atom yet, the atom is 0, and the X server answers every such request (several per
        editor tick) with a BadAtom error, which JUCE reads as "not minimised". Here that
        answer is given without the request. */
    bool isShowing (const juce::Component& component);
} // namespace webview::x11
