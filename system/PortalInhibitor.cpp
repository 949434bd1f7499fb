#include "system/PortalInhibitor.h"

#include "system/SdBusDeadline.h"

namespace Larkspur
{
namespace
{
using namespace SdBusDeadline;

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* inhibitInterface = "org.freedesktop.portal.Inhibit";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";

// The portal's inhibit flags.
constexpr uint32_t inhibitLogout = 1;
constexpr uint32_t inhibitSuspend = 4;

/** No parent window: the portal then names the program itself. */
constexpr const char* noParentWindow = "";
constexpr const char* reasonOption = "reason";

/** Closing the request at the job's end: as long as a busy portal may need,
    never long enough to hold the job's end back noticeably. */
constexpr int closeTimeoutMs = 1000;

class PortalInhibitor final : public KeepAwake
{
public:
    PortalInhibitor (Bus busToKeep, std::string requestPath) : bus (std::move (busToKeep)), request (std::move (requestPath)) {}

    ~PortalInhibitor() override
    {
        // Closing the bus would also end the hold once the portal sees this
        // connection go; the explicit close ends it at once.
        sd_bus_message* raw = nullptr;

        if (sd_bus_message_new_method_call (bus.get(), &raw, portalService, request.c_str(), requestInterface, "Close") >= 0)
        {
            const Message close (raw);
            call (bus.get(), close.get(), deadlineIn (closeTimeoutMs));
        }
    }

private:
    Bus bus;
    std::string request;

    JUCE_DECLARE_NON_COPYABLE (PortalInhibitor)
};

Message inhibitCall (sd_bus* bus, const juce::String& why)
{
    sd_bus_message* raw = nullptr;

    if (sd_bus_message_new_method_call (bus, &raw, portalService, portalPath, inhibitInterface, "Inhibit") < 0)
        return nullptr;

    Message message (raw);

    if (sd_bus_message_append (
            message.get(), "sua{sv}", noParentWindow, inhibitLogout | inhibitSuspend, 1, reasonOption, "s", why.toRawUTF8()) < 0)
        return nullptr;

    return message;
}
} // namespace

std::unique_ptr<KeepAwake> takePortalInhibitor (const juce::String& why, int timeoutMs)
{
    const auto deadline = deadlineIn (timeoutMs);
    sd_bus* rawBus = nullptr;

    // Connecting only starts here; the handshake runs in waitUntilReady.
    if (sd_bus_open_user (&rawBus) < 0)
        return nullptr;

    Bus bus (rawBus);

    if (! waitUntilReady (bus.get(), deadline))
        return nullptr;

    const auto message = inhibitCall (bus.get(), why);

    if (message == nullptr)
        return nullptr;

    const auto reply = call (bus.get(), message.get(), deadline);
    const char* request = nullptr;

    if (reply == nullptr || sd_bus_message_read (reply.get(), "o", &request) < 0 || request == nullptr)
        return nullptr;

    return std::make_unique<PortalInhibitor> (std::move (bus), request);
}
} // namespace Larkspur
