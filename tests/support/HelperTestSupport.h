#pragma once

// What the tests of the real web-view helper share: finding its processes, and a short idle
// lifetime for helpers that have no view left.

#include "webview/HelperProcessBackend.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace testsupport
{
    /** Whether the process runs (a zombie, left only to be reaped, does not). */
    inline bool processExists (pid_t pid)
    {
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        return pid > 0 && stat.isNotEmpty() && ! stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
    }

    /** The processes whose parent is pid (WebKit's web and network processes for a helper). */
    inline std::vector<pid_t> childrenOf (pid_t pid)
    {
        std::vector<pid_t> children;

        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto name = entry.getFileName();

            if (! name.containsOnly ("0123456789"))
                continue;

            // /proc/N/stat: "N (comm) S PPID ...", where comm may itself hold spaces and brackets.
            const auto stat = entry.getChildFile ("stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

            if (fields.size() > 1 && fields[1].getIntValue() == (int) pid && fields[0] != "Z")
                children.push_back ((pid_t) name.getIntValue());
        }

        return children;
    }

    /** The children of pid whose command name starts with the prefix ("WebKitWebProces",
        "WebKitNetworkPr": the kernel keeps 15 characters). */
    inline int countChildren (pid_t pid, const char* commandPrefix)
    {
        int count = 0;

        for (const auto child : childrenOf (pid))
            if (juce::File ("/proc/" + juce::String (child) + "/comm").loadFileAsString().startsWith (commandPrefix))
                ++count;

        return count;
    }

    /** Helpers without views leave after a fraction of a second while this exists: each test
        leaves no helper behind, and none waits the full idle lifetime for one to go. */
    struct ShortIdleLifetime
    {
        explicit ShortIdleLifetime (std::chrono::milliseconds l = std::chrono::milliseconds (300)) : lifetime (l)
        {
            webview::HelperProcessBackend::setIdleLifetime (lifetime);
        }

        ~ShortIdleLifetime() { webview::HelperProcessBackend::setIdleLifetime (previous); }

        std::chrono::milliseconds lifetime;
        std::chrono::milliseconds previous = webview::HelperProcessBackend::getIdleLifetime();
    };
} // namespace testsupport
