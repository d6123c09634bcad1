// Writes the LV2 bundle's description (manifest.ttl, the plug-ins' and the UI's .ttl) from the
// processor's real parameters, so the bundle always describes the parameters the binary has:
//   tarnwick-lv2-ttl BUNDLE_DIR BINARY_FILE_NAME
#include "PluginProcessor.h"
#include "lv2/Lv2Description.h"

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::cerr << "usage: tarnwick-lv2-ttl BUNDLE_DIR BINARY_FILE_NAME" << std::endl;
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    if (! bundle.createDirectory())
    {
        std::cerr << "cannot create " << bundle.getFullPathName() << std::endl;
        return 1;
    }

    CompAudioProcessor processor;
    for (const auto& [name, text] : lv2::describeBundle (processor, juce::String::fromUTF8 (argv[2])))
    {
        const auto file = bundle.getChildFile (name);
        if (! file.replaceWithText (text, false, false, "\n"))
        {
            std::cerr << "cannot write " << file.getFullPathName() << std::endl;
            return 1;
        }
    }
    return 0;
}
