// The helper-protocol reader against arbitrary bytes: the frame decoder fed in arbitrary pieces, then each
// frame through the message validator, and what validates written back as JSON that parses again.

#include "webview/WebViewProtocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace webview::protocol;

    // The first byte chooses how the rest, the stream, is cut into reads, as a pipe would deliver it.
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    const char* bytes = reinterpret_cast<const char*> (data);

    FrameDecoder decoder (64 * 1024);
    std::size_t frames = 0;
    for (std::size_t offset = 1; offset < size; offset += piece)
    {
        decoder.feed (bytes + offset, std::min (piece, size - offset),
                      [&frames] (std::string&& frame)
                      {
                          ++frames;
                          if (frame.size() > 64 * 1024)
                          {
                              std::fprintf (stderr, "frame over the limit: %zu bytes\n", frame.size());
                              std::abort();
                          }
                          if (auto message = parseHelperMessage (frame.data(), frame.size()))
                          {
                              const auto json = toJson (message->payload);
                              if (message->payload.isObject() || message->payload.isArray())
                                  if (! parseJson (json.data(), json.size()).has_value())
                                  {
                                      std::fprintf (stderr, "written JSON does not parse: %s\n", json.c_str());
                                      std::abort();
                                  }
                          }
                      });
    }

    // The whole input as one message, too: the validator sees arbitrary text, not only framed text.
    parseHelperMessage (bytes, size);
    if (auto parsed = parseJson (bytes, size))
    {
        const auto json = toJson (*parsed);
        if (! parseJson (json.data(), json.size()).has_value())
        {
            std::fprintf (stderr, "written JSON does not parse: %s\n", json.c_str());
            std::abort();
        }
    }
    return 0;
}
