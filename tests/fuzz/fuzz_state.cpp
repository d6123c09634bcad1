// The state loader against arbitrary blobs: setStateInformation, then getStateInformation, then a rendered
// block. No crash, finite output, every parameter finite and in range, and a saved state loads back to
// the same state.

#include "FuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::initialiseJuceOnce();
    if (size > (1u << 20))
        return 0;

    static auto& processor = *new CompAudioProcessor(); // outlives the run, as the initialiser does
    static bool prepared = false;
    if (! prepared)
    {
        processor.setRateAndBufferSizeDetails (48000.0, 64);
        processor.prepareToPlay (48000.0, 64);
        prepared = true;
    }

    // Inputs are most useful as the XML text itself: wrap it in a valid header unless it carries one.
    juce::MemoryBlock blob;
    if (size >= 4 && std::memcmp (data, "VC2!", 4) == 0)
    {
        blob.append (data, size);
    }
    else
    {
        juce::MemoryOutputStream out (blob, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) size);
        out.write (data, size);
        out.writeByte (0);
    }

    processor.setStateInformation (blob.getData(), (int) blob.getSize());
    fuzzsupport::checkParameters (processor);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    fuzzsupport::renderAndCheck (processor, 64, 2);

    // What we save, we load back unchanged.
    CompAudioProcessor reloaded;
    if (! reloaded.applyState (saved.getData(), (int) saved.getSize()))
        fuzzsupport::fail ("a saved state was refused");
    juce::MemoryBlock resaved;
    reloaded.getStateInformation (resaved);
    if (resaved != saved)
        fuzzsupport::fail ("a saved state did not load back to itself:\n"
                           + juce::String::fromUTF8 ((const char*) saved.getData() + 8, (int) saved.getSize() - 9) + "\n"
                           + juce::String::fromUTF8 ((const char*) resaved.getData() + 8, (int) resaved.getSize() - 9));
    return 0;
}
