#include "system/LogindInhibitor.h"

#include "system/SdBusDeadline.h"

#include <fcntl.h>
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

using namespace SdBusDeadline;

int inhibit (sd_bus* bus, const juce::String& who, const juce::String& why, uint64_t deadline)
{
    sd_bus_message* rawCall = nullptr;

    if (sd_bus_message_new_method_call (bus, &rawCall, logindService, logindPath, logindManager, "Inhibit") < 0)
        return -1;

    const Message message (rawCall);

    if (sd_bus_message_append (message.get(), "ssss", inhibitedWhat, who.toRawUTF8(), why.toRawUTF8(), inhibitMode) < 0)
        return -1;

    const auto reply = call (bus, message.get(), deadline);

    if (reply == nullptr)
        return -1;

    int received = -1;

    if (sd_bus_message_read (reply.get(), "h", &received) < 0 || received < 0)
        return -1;

    // The reply owns the descriptor it carries; the hold keeps its own copy.
    return fcntl (received, F_DUPFD_CLOEXEC, 3);
}
} // namespace

std::unique_ptr<KeepAwake> takeLogindInhibitor (const juce::String& who, const juce::String& why, int timeoutMs)
{
    const auto deadline = deadlineIn (timeoutMs);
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
