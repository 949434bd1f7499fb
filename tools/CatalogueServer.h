#pragma once

#include "tools/FirmwareCatalogue.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace Larkspur
{
/** Serves a FirmwareCatalogue over plain HTTP on 127.0.0.1 the way the
    firmware server does: the list query "<base>?deviceid=N[&beta=1][&alpha=1]"
    answers the stored list file of that model and flags, or "FWLIST:..." of
    the files when the folder has none, and every published path below the
    base serves its file (firmware files, list files and their signatures). Requests are handled on the server's own threads. */
class CatalogueServer
{
public:
    /** basePath is the path part of the base URL; it starts and ends in "/". */
    CatalogueServer (FirmwareCatalogue catalogue, juce::String basePath = "/");
    ~CatalogueServer();

    CatalogueServer (const CatalogueServer&) = delete;
    CatalogueServer& operator= (const CatalogueServer&) = delete;

    /** Binds 127.0.0.1 on the port (0 picks a free one) and starts serving.
        Answers the port, or -1 when the port could not be bound. */
    int start (int port);

    /** Stops serving and waits for the server's threads; safe to call twice. */
    void stop();

    int getPort() const noexcept { return boundPort; }

    /** The base URL clients use, e.g. "http://127.0.0.1:8080/". */
    juce::String getBaseUrl() const;

    /** Called after each request with "<method> <target> <status>". */
    std::function<void (const juce::String&)> onRequest;

    static constexpr const char* host = "127.0.0.1";

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    int boundPort = -1;
};
} // namespace Larkspur
