#include "firmware/HttpDownload.h"

namespace Larkspur
{
HttpDownload HttpDownload::fetch (const juce::URL& url, const juce::URL::InputStreamOptions& options, size_t maxBytes)
{
    HttpDownload result;

    // curl verifies the server's certificate against the system's trusted
    // roots; a handshake that fails leaves no stream, like a refused connection.
    const std::unique_ptr<juce::InputStream> stream (url.createInputStream (options));

    if (stream == nullptr)
    {
        result.status = Status::notConnected;
        return result;
    }

    {
        juce::MemoryOutputStream out (result.body, false);
        out.writeFromInputStream (*stream, static_cast<juce::int64> (maxBytes) + 1);
    }

    if (result.body.getSize() > maxBytes)
    {
        result.body.reset();
        result.status = Status::tooLarge;
        return result;
    }

    // curl reports a connection that closed early (or a stalled one) only
    // after the read has run into it.
    if (auto* web = dynamic_cast<juce::WebInputStream*> (stream.get()); web != nullptr && web->isError())
    {
        result.body.reset();
        result.status = Status::transferError;
        return result;
    }

    result.status = Status::received;
    return result;
}
} // namespace Larkspur
