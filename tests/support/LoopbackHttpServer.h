#pragma once

#include "tests/support/SelfSignedCertificate.h"

#include <httplib.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Larkspur::Testing
{
/** A real HTTP server on 127.0.0.1 and a free port, for talking to through
    juce::URL and libcurl. Routes can be changed while it runs; every request
    target (path and raw query) is recorded. Unknown paths answer 404.
    Given a certificate, it speaks HTTPS instead. */
class LoopbackHttpServer
{
public:
    using Handler = std::function<void (const httplib::Request&, httplib::Response&)>;

    /** How far a streamed response got before the client stopped reading. */
    struct StreamProgress
    {
        std::atomic<size_t> bytesSent{ 0 };
        std::atomic<bool> ended{ false }; ///< all sent, or the client went away

        /** Waits until the response has ended; false if it did not in time. */
        bool waitUntilEnded (int timeoutMs) const;
    };

    LoopbackHttpServer();
    /** HTTPS with this certificate and its key (which must outlive nothing:
        the server takes its own references). */
    explicit LoopbackHttpServer (const SelfSignedCertificate& certificate);
    ~LoopbackHttpServer();

    LoopbackHttpServer (const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator= (const LoopbackHttpServer&) = delete;

    /** "http://127.0.0.1:<port>/", or "https://..." with a certificate */
    juce::String getBaseUrl() const;
    int getPort() const noexcept { return port; }

    void handle (const std::string& path, Handler handler);
    void serve (const std::string& path, const juce::MemoryBlock& body, int status = 200);
    void serve (const std::string& path, const std::string& body, int status = 200);
    /** Streams prefix and then spaces up to totalSize bytes, in chunks, so
        that a client that stops reading early shows in the progress. */
    std::shared_ptr<const StreamProgress> serveStreamed (const std::string& path, const std::string& prefix, size_t totalSize);

    void redirect (const std::string& path, const std::string& location, int status = 302);
    void remove (const std::string& path);

    /** Request targets as received, e.g. "/?deviceid=1&beta=1", oldest first. */
    juce::StringArray getRequests() const;
    void clearRequests();

private:
    explicit LoopbackHttpServer (std::unique_ptr<httplib::Server> serverToRun);

    void dispatch (const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server;
    bool secure = false;
    std::thread thread;
    int port = -1;

    mutable std::mutex lock;
    std::map<std::string, Handler> routes;
    juce::StringArray requests;
};

/** A 127.0.0.1 port that was bound and closed again: connecting is refused. */
int closedLoopbackPort();

/** A listener on 127.0.0.1 whose accept queue is full, so the kernel drops
    further connection attempts: a client waits until its connection time-out. */
class UnresponsiveListener
{
public:
    UnresponsiveListener();
    ~UnresponsiveListener();

    UnresponsiveListener (const UnresponsiveListener&) = delete;
    UnresponsiveListener& operator= (const UnresponsiveListener&) = delete;

    int getPort() const noexcept { return port; }

private:
    int listener = -1;
    juce::Array<int> fillers;
    int port = -1;
};
} // namespace Larkspur::Testing
