#pragma once

#include <juce_core/juce_core.h>

/** The XML text inside a state blob, and the check that it is safe to hand to the framework's
    XML reader and value-tree builder, which both recurse once per level of nesting. */
namespace StateText
{
    /** A saved state is two levels deep (PARAMS and its PARAM children); anything much deeper is not ours. */
    inline constexpr int maxDepth = 8;

    /** The blob's XML text exactly as the framework's binary reader takes it (magic, then a signed 32-bit length,
        then UTF-8 up to that length, the blob's end or a zero byte); empty when the header is unusable or
        the text is not valid UTF-8. */
    juce::String fromBlob (const void* data, int sizeInBytes);

    /** True when the text's document element nests no deeper than maxLevels, judged without recursion.
        The scan follows the reader's own grammar for tags, attributes, comments, CDATA and processing
        instructions and refuses whatever it cannot follow exactly (document type declarations, whose
        entities can splice in elements unseen; unknown entities; unterminated constructs), so an accepted
        text never makes the reader recurse deeper than the scan counted. */
    bool nestsWithin (const juce::String& xmlText, int maxLevels);
} // namespace StateText
