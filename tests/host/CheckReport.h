#pragma once

// The host checks' report: one "ok" or "FAIL" line per check; main() exits non-zero after any failure.

#include <juce_core/juce_core.h>

#include <iostream>

namespace hosting
{
    inline int failures = 0;

    inline void check (bool condition, const juce::String& what)
    {
        std::cout << (condition ? "ok   " : "FAIL ") << what << std::endl;
        if (! condition)
            ++failures;
    }
} // namespace hosting
