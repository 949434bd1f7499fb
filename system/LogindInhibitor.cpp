#include "system/LogindInhibitor.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace Larkspur
{
namespace
{
constexpr const char* logindService = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
// A closed lid suspends despite "sleep" locks (logind's
// LidSwitchIgnoreInhibited=yes, the default); only a lock on the lid switch
// itself holds it back. polkit grants it on the same terms as the sleep and
// shutdown locks, so asking for it refuses no one the rest.
constexpr const char* inhibitedWhat = "sleep:shutdown:idle:handle-lid-switch";
constexpr const char* inhibitMode = "block";

class LogindInhibitor final : public KeepAwake
{
public:
    explicit LogindInhibitor (int descriptor) : fd (descriptor) {}
    ~LogindInhibitor() override { ::close (fd); }

private:
    const int fd;

    JUCE_DECLARE_NON_COPYABLE (LogindInhibitor)
};

struct BusCloser
{
    // No flush: nothing is left to send once the reply is in, and a flush
    // could wait on a hung bus without bound.
    void operator() (sd_bus* bus) const { sd_bus_close_unref (bus); }
};

struct MessageUnref
{
    void operator() (sd_bus_message* message) const { sd_bus_message_unref (message); }
};

using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

uint64_t nowUsec()
{
    timespec ts{};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t> (ts.tv_sec) * 1000000u + static_cast<uint64_t> (ts.tv_nsec) / 1000u;
}

/** Runs the connection's handshake until the bus has answered Hello. sd-bus
    would wait for it as part of the first call, with its own 25-second
    limits; here the caller's deadline bounds it. */
bool waitUntilReady (sd_bus* bus, uint64_t deadline)
{
    for (;;)
    {
        const auto ready = sd_bus_is_ready (bus);

        if (ready != 0)
            return ready > 0;

        const auto processed = sd_bus_process (bus, nullptr);

        if (processed < 0)
            return false;

        if (processed > 0)
            continue;

        const auto now = nowUsec();

        if (now >= deadline || sd_bus_wait (bus, deadline - now) < 0)
            return false;
    }
}

int inhibit (sd_bus* bus, const juce::String& who, const juce::String& why, uint64_t deadline)
{
    sd_bus_message* rawCall = nullptr;

    if (sd_bus_message_new_method_call (bus, &rawCall, logindService, logindPath, logindManager, "Inhibit") < 0)
        return -1;

    const Message call (rawCall);

    if (sd_bus_message_append (call.get(), "ssss", inhibitedWhat, who.toRawUTF8(), why.toRawUTF8(), inhibitMode) < 0)
        return -1;

    const auto now = nowUsec();

    if (now >= deadline)
        return -1;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* rawReply = nullptr;
    const auto called = sd_bus_call (bus, call.get(), deadline - now, &error, &rawReply);
    sd_bus_error_free (&error);

    if (called < 0)
        return -1;

    const Message reply (rawReply);
    int received = -1;

    if (sd_bus_message_read (reply.get(), "h", &received) < 0 || received < 0)
        return -1;

    // The reply owns the descriptor it carries; the hold keeps its own copy.
    return fcntl (received, F_DUPFD_CLOEXEC, 3);
}
} // namespace

std::unique_ptr<KeepAwake> takeLogindInhibitor (const juce::String& who, const juce::String& why, int timeoutMs)
{
    const auto deadline = nowUsec() + static_cast<uint64_t> (juce::jmax (1, timeoutMs)) * 1000u;
    sd_bus* rawBus = nullptr;

    // Connecting only starts here; the handshake runs in waitUntilReady.
    if (sd_bus_open_system (&rawBus) < 0)
        return nullptr;

    const Bus bus (rawBus);

    if (! waitUntilReady (bus.get(), deadline))
        return nullptr;

    const auto fd = inhibit (bus.get(), who, why, deadline);

    if (fd < 0)
        return nullptr;

    return std::make_unique<LogindInhibitor> (fd);
}
} // namespace Larkspur
