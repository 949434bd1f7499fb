#include "tools/CatalogueServer.h"

#include <httplib.h>

#include <atomic>
#include <thread>

namespace Larkspur
{
namespace
{
constexpr int httpOk = 200;
constexpr int httpBadRequest = 400;
constexpr int httpNotFound = 404;
constexpr auto startupPollInterval = std::chrono::milliseconds (1);

bool isDecimal (const std::string& s)
{
    return ! s.empty() && s.size() <= 9 && std::all_of (s.begin(), s.end(), [] (char c) { return c >= '0' && c <= '9'; });
}

// Only the value "1" switches a flag on, as the updater sends it.
bool flagSet (const httplib::Request& req, const char* key) { return req.has_param (key) && req.get_param_value (key) == "1"; }
} // namespace

struct CatalogueServer::Impl
{
    Impl (FirmwareCatalogue c, juce::String base) : catalogue (std::move (c)), basePath (std::move (base)) {}

    void handle (const httplib::Request& req, httplib::Response& res) const
    {
        const juce::String path = juce::String::fromUTF8 (req.path.c_str());

        if (! path.startsWith (basePath))
        {
            res.status = httpNotFound;
            return;
        }

        const auto relative = path.substring (basePath.length());

        if (relative.isEmpty())
            answerList (req, res);
        else
            answerFile (relative, res);
    }

    void answerList (const httplib::Request& req, httplib::Response& res) const
    {
        if (! req.has_param ("deviceid") || ! isDecimal (req.get_param_value ("deviceid")))
        {
            res.status = httpBadRequest;
            res.set_content ("expected ?deviceid=<number>\n", "text/plain");
            return;
        }

        const auto model = std::stoll (req.get_param_value ("deviceid"));
        const bool beta = flagSet (req, "beta");
        const bool alpha = flagSet (req, "alpha");

        // A stored list goes out byte for byte: those bytes are what the
        // maker signed. A folder without one (an unsigned catalogue, for
        // builds without a key) gets the list of its files as they are now.
        juce::MemoryBlock stored;

        if (const auto file = catalogue.storedList (model, beta, alpha); file.existsAsFile() && file.loadFileAsData (stored))
        {
            res.status = httpOk;
            res.set_content (static_cast<const char*> (stored.getData()), stored.getSize(), "text/plain");
            return;
        }

        res.status = httpOk;
        res.set_content (catalogue.listFor (model, beta, alpha).toStdString(), "text/plain");
    }

    void answerFile (const juce::String& relative, httplib::Response& res) const
    {
        const auto file = catalogue.fileAt (relative);
        juce::MemoryBlock content;

        if (! file.existsAsFile() || ! file.loadFileAsData (content))
        {
            res.status = httpNotFound;
            return;
        }

        res.status = httpOk;
        res.set_content (static_cast<const char*> (content.getData()), content.getSize(), "application/octet-stream");
    }

    FirmwareCatalogue catalogue;
    juce::String basePath;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> listenEnded{ false };
};

CatalogueServer::CatalogueServer (FirmwareCatalogue catalogue, juce::String basePath)
    : impl (std::make_unique<Impl> (std::move (catalogue), std::move (basePath)))
{
}

CatalogueServer::~CatalogueServer() { stop(); }

int CatalogueServer::start (int port)
{
    if (impl->thread.joinable())
        return boundPort;

    auto& server = impl->server;

    // A port that is taken must make the bind fail, never be shared.
    // cpp-httplib's default adds SO_REUSEPORT on Linux; on Windows it sets
    // SO_REUSEADDR, which there lets a socket bind to a port another socket
    // is listening on, and its SO_EXCLUSIVEADDRUSE after it fails (Windows
    // accepts only one of the two). Wine gives SO_REUSEADDR Linux's meaning.
    server.set_socket_options (
        [] (auto sock)
        {
            int yes = 1;
#ifdef _WIN32
            setsockopt (sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*> (&yes), sizeof (yes));
#else
            setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
#endif
        });
    server.Get (".*", [this] (const httplib::Request& req, httplib::Response& res) { impl->handle (req, res); });
    server.set_logger (
        [this] (const httplib::Request& req, const httplib::Response& res)
        {
            if (onRequest)
                onRequest (juce::String (req.method) + " " + juce::String (req.target) + " " + juce::String (res.status));
        });

    boundPort = port == 0 ? server.bind_to_any_port (host) : (server.bind_to_port (host, port) ? port : -1);

    if (boundPort < 0)
        return -1;

    impl->thread = std::thread (
        [this]
        {
            impl->server.listen_after_bind();
            impl->listenEnded = true;
        });

    // stop() only reaches a server that is already listening.
    while (! server.is_running() && ! impl->listenEnded)
        std::this_thread::sleep_for (startupPollInterval);

    return boundPort;
}

void CatalogueServer::stop()
{
    if (! impl->thread.joinable())
        return;

    impl->server.stop();
    impl->thread.join();
}

juce::String CatalogueServer::getBaseUrl() const
{
    return "http://" + juce::String (host) + ":" + juce::String (boundPort) + impl->basePath;
}
} // namespace Larkspur
