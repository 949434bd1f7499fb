#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace Larkspur
{
/** One GET through juce::URL whose body is read into memory up to a bound.
    Only a complete 2xx response counts as received: an error status or a
    redirect that was not followed carries no resource, and a transfer that
    broke off carries only part of one. */
class HttpDownload
{
public:
    enum class Status
    {
        received,      ///< complete body of a 2xx response (or of a local file)
        notConnected,  ///< no response: refused, unreachable, timed out
        httpError,     ///< the server answered with a status other than 2xx
        transferError, ///< the response broke off before its end
        tooLarge,      ///< the body is longer than the bound; reading stopped there
    };

    /** Opens url with the given options and reads at most maxBytes of the
        body (one byte more tells a body that is too large). */
    static HttpDownload fetch (const juce::URL& url, const juce::URL::InputStreamOptions& options, size_t maxBytes);

    Status getStatus() const noexcept { return status; }
    int getHttpStatusCode() const noexcept { return httpStatusCode; }
    const juce::MemoryBlock& getBody() const noexcept { return body; }
    juce::MemoryBlock takeBody() noexcept { return std::move (body); }

private:
    HttpDownload() = default;

    Status status = Status::notConnected;
    int httpStatusCode = 0;
    juce::MemoryBlock body;
};
} // namespace Larkspur
