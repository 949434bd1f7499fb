/*
 * Runs a cpp-httplib server on its own thread and answers GET requests from a table that tests may
 * change meanwhile. Every request enters through dispatch, which records the target and looks up
 * the path; serve, serveStreamed and redirect are all handlers stored through handle. The lock
 * guards the table and the recorded requests, as tests and server threads both use them. Two
 * helpers built on raw sockets provide the failing cases, a port that refuses and one that never
 * answers.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Larkspur::Testing
{
namespace
{
constexpr time_t slowClientTimeoutSeconds = 60;
constexpr const char* loopback = "127.0.0.1";
constexpr int httpNotFound = 404;

sockaddr_in loopbackAddress (int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return address;
}

// Sockets here are bound to port 0, which lets the kernel pick a free port; this asks which one it
// chose.
int boundPortOf (int socketFd)
{
    sockaddr_in address{};
    socklen_t length = sizeof (address);
    getsockname (socketFd, reinterpret_cast<sockaddr*> (&address), &length);
    return ntohs (address.sin_port);
}

int bindLoopback()
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    auto address = loopbackAddress (0);

    if (fd < 0 || bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        return -1;

    return fd;
}
} // namespace

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer (std::make_unique<httplib::Server>()) {}

LoopbackHttpServer::LoopbackHttpServer (const SelfSignedCertificate& certificate)
    : LoopbackHttpServer (std::make_unique<httplib::SSLServer> (certificate.getCertificate(), certificate.getKey()))
{
    secure = true;
}

LoopbackHttpServer::LoopbackHttpServer (std::unique_ptr<httplib::Server> serverToRun) : server (std::move (serverToRun))
{
    // One catch-all route, so the server's own routing stays fixed while the table behind dispatch
    // changes.
    server->Get (".*", [this] (const httplib::Request& req, httplib::Response& res) { dispatch (req, res); });
    // cpp-httplib drops a client that has not read for 5 s; real servers wait
    // far longer, and under AddressSanitizer JUCE's curl reader pauses that
    // long on a 16 MiB body while it copies its buffer.
    server->set_write_timeout (slowClientTimeoutSeconds);
    // Binding before the thread starts means the port is known, and written, before anything else
    // runs.
    port = server->bind_to_any_port (loopback);
    thread = std::thread ([this] { server->listen_after_bind(); });

    // Returns only once the server is listening, so early requests and the destructor's stop()
    // meet a running server.
    while (! server->is_running())
        std::this_thread::yield();
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    server->stop();
    thread.join();
}

juce::String LoopbackHttpServer::getBaseUrl() const
{
    return juce::String (secure ? "https://" : "http://") + loopback + ":" + juce::String (port) + "/";
}

void LoopbackHttpServer::handle (const std::string& path, Handler handler)
{
    const std::lock_guard<std::mutex> guard (lock);
    routes[path] = std::move (handler);
}

void LoopbackHttpServer::serve (const std::string& path, const juce::MemoryBlock& body, int status)
{
    // The explicit size keeps zero bytes in the body from ending it early.
    serve (path, std::string (static_cast<const char*> (body.getData()), body.getSize()), status);
}

void LoopbackHttpServer::serve (const std::string& path, const std::string& body, int status)
{
    // The body is captured by value, so the caller's copy may go away and repeated requests get
    // the same content.
    handle (path,
            [body, status] (const httplib::Request&, httplib::Response& res)
            {
                res.status = status;
                res.set_content (body, "application/octet-stream");
            });
}

std::shared_ptr<const LoopbackHttpServer::StreamProgress>
LoopbackHttpServer::serveStreamed (const std::string& path, const std::string& prefix, size_t totalSize)
{
    // Shared by all requests to this path, so bytesSent adds up over them.
    auto progress = std::make_shared<StreamProgress>();

    handle (path,
            [progress, prefix, totalSize] (const httplib::Request&, httplib::Response& res)
            {
                res.set_content_provider (
                    totalSize,
                    "application/octet-stream",
                    [progress, prefix, totalSize] (size_t offset, size_t, httplib::DataSink& sink)
                    {
                        constexpr size_t chunkSize = 64 * 1024;
                        // The last chunk is shorter: for 100000 bytes in total, the first holds
                        // 65536 and the second, at offset 65536, holds 34464, which reaches the
                        // total and sets ended.
                        std::string chunk (std::min (chunkSize, totalSize - offset), ' ');

                        // Overwrites the leading spaces with the part of the prefix that falls
                        // into this chunk, without changing its length. A prefix longer than one
                        // chunk continues in the next.
                        if (offset < prefix.size())
                            chunk.replace (0, std::min (chunk.size(), prefix.size() - offset), prefix, offset, chunk.size());

                        // A failed write means the client has gone; returning false ends the
                        // response.
                        if (! sink.write (chunk.data(), chunk.size()))
                        {
                            progress->ended = true;
                            return false;
                        }

                        progress->bytesSent += chunk.size();
                        progress->ended = offset + chunk.size() >= totalSize;
                        return true;
                    });
            });

    return progress;
}

bool LoopbackHttpServer::StreamProgress::waitUntilEnded (int timeoutMs) const
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    while (! ended && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    // Read once more, so an end during the last sleep still counts.
    return ended;
}

void LoopbackHttpServer::redirect (const std::string& path, const std::string& location, int status)
{
    handle (path, [location, status] (const httplib::Request&, httplib::Response& res) { res.set_redirect (location, status); });
}

void LoopbackHttpServer::remove (const std::string& path)
{
    const std::lock_guard<std::mutex> guard (lock);
    routes.erase (path);
}

juce::StringArray LoopbackHttpServer::getRequests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return requests;
}

void LoopbackHttpServer::clearRequests()
{
    const std::lock_guard<std::mutex> guard (lock);
    requests.clear();
}

void LoopbackHttpServer::dispatch (const httplib::Request& req, httplib::Response& res)
{
    Handler handler;

    {
        const std::lock_guard<std::mutex> guard (lock);
        // Recorded before the lookup, so requests answered with 404 are listed too. The target
        // keeps the query, while the lookup uses the path alone.
        requests.add (juce::String (req.target));

        // Copied so that it can run without the lock: a slow handler then blocks nobody, and it
        // may itself be replaced or removed while running.
        if (const auto route = routes.find (req.path); route != routes.end())
            handler = route->second;
    }

    if (handler)
        handler (req, res);
    else
        res.status = httpNotFound;
}

int closedLoopbackPort()
{
    const int fd = bindLoopback();
    // The port has to be read while the socket is still open.
    const int port = boundPortOf (fd);
    close (fd);
    return port;
}

UnresponsiveListener::UnresponsiveListener()
{
    listener = bindLoopback();
    listen (listener, 0);
    port = boundPortOf (listener);

    // A backlog of 0 still queues one connection; a few more make sure the
    // queue is full, after which Linux drops new SYNs instead of refusing them.
    for (int i = 0; i < 3; ++i)
    {
        const int fd = socket (AF_INET, SOCK_STREAM, 0);
        // Non-blocking, because a connect that no longer fits the queue would otherwise hang this
        // constructor.
        fcntl (fd, F_SETFL, O_NONBLOCK);
        auto address = loopbackAddress (port);
        connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        fillers.add (fd);
    }

    // Let the handshakes that fit settle into the queue.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
}

UnresponsiveListener::~UnresponsiveListener()
{
    for (auto fd : fillers)
        close (fd);

    close (listener);
}
} // namespace Larkspur::Testing
