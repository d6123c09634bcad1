// JUCE's own plug-in message thread and host-driven event loop, the ones its LV2 wrapper uses. They
// need the X11 declarations of juce_gui_basics, whose macros clash with other modules' names, so
// this file includes nothing else.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include "lv2/Lv2MessageThread.h"

namespace lv2
{
    struct MessageThreadUse::Holder
    {
        juce::SharedResourcePointer<juce::MessageThread> thread;
    };

    MessageThreadUse::MessageThreadUse() : holder (std::make_unique<Holder>()) {}
    MessageThreadUse::~MessageThreadUse() = default;

    struct HostDrivenEvents::Holder
    {
        juce::SharedResourcePointer<juce::HostDrivenEventLoop> loop;
    };

    HostDrivenEvents::HostDrivenEvents() : holder (std::make_unique<Holder>()) {}
    HostDrivenEvents::~HostDrivenEvents() = default;

    void HostDrivenEvents::processPendingEvents()
    {
        holder->loop->processPendingEvents();
    }
} // namespace lv2
