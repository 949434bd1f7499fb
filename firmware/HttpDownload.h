#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace Larkspur
{
/** One GET through juce::URL whose body is read into memory up to a bound.
    The HTTP status is not looked at: whatever body the server sent is handed
    to the caller, whose format checks judge it (an error page is simply not a
    list or a firmware file). Only the transport decides a failure: no
    response, or a response that broke off and so carries part of a body. */
class HttpDownload
{
public:
    enum class Status
    {
        received,      ///< the complete body, possibly empty (or a local file's content)
        notConnected,  ///< no response: refused, unreachable, timed out, a certificate that does not verify
        transferError, ///< the response broke off before its end
        tooLarge,      ///< the body is longer than the bound; reading stopped there
    };

    /** Opens url with the given options and reads at most maxBytes of the
        body (one byte more tells a body that is too large). */
    static HttpDownload fetch (const juce::URL& url, const juce::URL::InputStreamOptions& options, size_t maxBytes);

    Status getStatus() const noexcept { return status; }
    const juce::MemoryBlock& getBody() const noexcept { return body; }
    juce::MemoryBlock takeBody() noexcept { return std::move (body); }

private:
    HttpDownload() = default;

    Status status = Status::notConnected;
    juce::MemoryBlock body;
};
} // namespace Larkspur
