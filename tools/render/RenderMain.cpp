/*
 * Sets up JUCE's GUI runtime, then hands the arguments after the program name to render::run.
 */
#include "RenderSession.h"

#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    return render::run (args);
}
