// JUCE's own plug-in message thread and host-driven event loop, the ones its LV2 wrapper uses. They
// need the X11 declarations of juce_gui_basics, whose macros clash with other modules' names, so
// this file includes nothing else.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include "lv2/Lv2MessageThread.h"

#include <mutex>
#include <optional>

namespace lv2
{
    namespace
    {
        bool bringsOwnThread = true;
        std::once_flag decided;
    } // namespace

    void decideMessageThread()
    {
        std::call_once (decided, [] { bringsOwnThread = juce::MessageManager::getInstanceWithoutCreating() == nullptr; });
    }

    struct MessageThreadUse::Holder
    {
        std::optional<juce::SharedResourcePointer<juce::MessageThread>> thread;
    };

    MessageThreadUse::MessageThreadUse() : holder (std::make_unique<Holder>())
    {
        if (bringsOwnThread)
            holder->thread.emplace();
    }

    MessageThreadUse::~MessageThreadUse() = default;

    struct HostDrivenEvents::Holder
    {
        std::optional<juce::SharedResourcePointer<juce::HostDrivenEventLoop>> loop;
    };

    HostDrivenEvents::HostDrivenEvents() : holder (std::make_unique<Holder>())
    {
        if (bringsOwnThread)
            holder->loop.emplace();
    }

    HostDrivenEvents::~HostDrivenEvents() = default;

    void HostDrivenEvents::processPendingEvents()
    {
        if (holder->loop.has_value())
            (*holder->loop)->processPendingEvents();
        else if (juce::MessageManager::existsAndIsCurrentThread())
            while (juce::dispatchNextMessageOnSystemQueue (true))
            {
            }
    }
} // namespace lv2
