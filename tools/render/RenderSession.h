#pragma once

#include <juce_core/juce_core.h>

namespace render
{
    /** Runs tarnwick-render with the given arguments (without the program name).
        Returns the process exit status: 0 on success, 2 for bad input, with one line on stderr. */
    int run (const juce::StringArray& args);
} // namespace render
