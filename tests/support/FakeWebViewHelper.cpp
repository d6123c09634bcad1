// Stands in for tarnwick-webview-helper in channel tests: on the socket it is given, it
// writes, for the first view (id 1), one page event too large to be accepted (1.5 MiB), one
// just under the limit, then a flood of 100,000 small numbered events as fast as the socket
// takes them, and then creates the file named by TARNWICK_FAKE_HELPER_MARKER. It then reads
// until end of file.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    int fd = 3;

    void writeAll (const std::string& bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();)
        {
            const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

            if (n <= 0)
                std::exit (0);

            sent += (std::size_t) n;
        }
    }

    void writeFrame (const std::string& json)
    {
        const auto length = (std::uint32_t) json.size();
        std::string frame { (char) (length >> 24), (char) ((length >> 16) & 0xff), (char) ((length >> 8) & 0xff),
                            (char) (length & 0xff) };
        writeAll (frame + json);
    }

    std::string eventWithText (const char* eventId, std::size_t frameBytes)
    {
        const std::string head =
            std::string ("{\"type\":\"event\",\"view\":1,\"eventId\":\"") + eventId + "\",\"payload\":{\"text\":\"";
        const std::string tail = "\"}}";
        return head + std::string (frameBytes - head.size() - tail.size(), 'x') + tail;
    }
} // namespace

int main (int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--socket-fd") == 0)
            fd = std::atoi (argv[i + 1]);

    writeFrame (eventWithText ("tooBig", 3 * 512 * 1024));
    writeFrame (eventWithText ("justUnder", 1024 * 1024 - 16));

    for (int i = 0; i < 100000; ++i)
        writeFrame ("{\"type\":\"event\",\"view\":1,\"eventId\":\"n\",\"payload\":{\"i\":" + std::to_string (i) + "}}");

    if (const auto* marker = std::getenv ("TARNWICK_FAKE_HELPER_MARKER"))
        if (auto* file = std::fopen (marker, "w"))
            std::fclose (file);

    char buffer[65536];

    while (::recv (fd, buffer, sizeof (buffer), 0) > 0)
    {
    }

    return 0;
}
