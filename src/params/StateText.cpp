#include "StateText.h"

namespace StateText
{
    namespace
    {
        constexpr juce::uint32 blobMagic = 0x21324356;

        using Pointer = juce::String::CharPointerType;

        bool isSpace (juce::juce_wchar c)
        {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n';
        }

        // A strict subset of the reader's name characters: a non-ASCII name is refused rather than guessed at.
        bool isNameChar (juce::juce_wchar c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':'
                || c == '.';
        }

        bool startsWith (Pointer p, const char* literal)
        {
            return juce::CharacterFunctions::compareUpTo (p, juce::CharPointer_ASCII (literal), (int) strlen (literal)) == 0;
        }

        /** Moves p past the next occurrence of terminator; false when there is none. */
        bool skipPast (Pointer& p, const char* terminator)
        {
            const int at = p.indexOf (juce::CharPointer_ASCII (terminator));
            if (at < 0)
                return false;
            p += at + (int) strlen (terminator);
            return true;
        }

        /** Moves p past an entity reference that the reader expands to plain text without looking further ahead:
            a predefined name or a short character reference ending in a semicolon. */
        bool skipEntity (Pointer& p)
        {
            ++p; // '&'
            for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            {
                if (startsWith (p, name))
                {
                    p += (int) strlen (name);
                    return true;
                }
            }
            if (*p != '#')
                return false;
            ++p;
            const bool hex = *p == 'x' || *p == 'X';
            if (hex)
                ++p;
            int digits = 0;
            for (; digits <= 8; ++digits, ++p)
            {
                const auto c = *p;
                const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
                if (! digit)
                    break;
            }
            if (digits < 1 || digits > 8 || *p != ';')
                return false;
            ++p;
            return true;
        }

        void skipSpaces (Pointer& p)
        {
            while (isSpace (*p))
                ++p;
        }
    } // namespace

    juce::String fromBlob (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != blobMagic)
            return {};
        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        if (length <= 0)
            return {};
        // The framework's strings assume valid UTF-8: a truncated sequence makes them read past the text's end.
        const auto* text = static_cast<const char*> (data) + 8;
        const int textBytes = juce::jmin (sizeInBytes - 8, length);
        if (! juce::CharPointer_UTF8::isValidString (text, textBytes))
            return {};
        return juce::String::fromUTF8 (text, textBytes);
    }

    bool nestsWithin (const juce::String& xmlText, int maxLevels)
    {
        auto p = xmlText.getCharPointer();
        int depth = 0;

        while (! p.isEmpty())
        {
            const auto c = *p;
            if (c == '&')
            {
                if (! skipEntity (p))
                    return false;
                continue;
            }
            if (c != '<')
            {
                ++p;
                continue;
            }

            if (startsWith (p, "<!--"))
            {
                if (! skipPast (p, "-->"))
                    return false;
                continue;
            }
            if (startsWith (p, "<?"))
            {
                if (! skipPast (p, "?>"))
                    return false;
                continue;
            }
            if (startsWith (p, "<![CDATA["))
            {
                if (depth == 0 || ! skipPast (p, "]]>"))
                    return false;
                continue;
            }
            if (p[1] == '!')
                return false; // a document type declaration, or something the reader would stumble on

            if (p[1] == '/')
            {
                // The reader ends the element at the next '>', whatever lies between.
                if (depth == 0 || ! skipPast (p, ">"))
                    return false;
                if (--depth == 0)
                    return true; // the reader stops after the document element
                continue;
            }

            // An opening tag: name, then attributes of the form name = "..." or name = '...'.
            ++p;
            if (! isNameChar (*p))
                return false;
            if (++depth > maxLevels)
                return false;
            while (isNameChar (*p))
                ++p;

            for (;;)
            {
                skipSpaces (p);
                if (*p == '/' && p[1] == '>')
                {
                    p += 2;
                    if (--depth == 0)
                        return true;
                    break;
                }
                if (*p == '>')
                {
                    ++p;
                    break;
                }
                if (! isNameChar (*p))
                    return false;
                while (isNameChar (*p))
                    ++p;
                skipSpaces (p);
                if (*p != '=')
                    return false;
                ++p;
                skipSpaces (p);
                const auto quote = *p;
                if (quote != '"' && quote != '\'')
                    return false;
                ++p;
                while (*p != quote)
                {
                    if (p.isEmpty())
                        return false;
                    if (*p == '&')
                    {
                        if (! skipEntity (p))
                            return false;
                    }
                    else
                    {
                        ++p;
                    }
                }
                ++p;
            }
        }

        // Out of text with elements still open (or none at all): the reader would refuse it too.
        return false;
    }
} // namespace StateText
