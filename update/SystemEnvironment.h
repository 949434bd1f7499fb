#pragma once

#include "device/BootloaderProtocol.h"
#include "device/platform/JuceMidiPorts.h"
#include "device/platform/LibusbBus.h"
#include "device/platform/UsbAccess.h"
#include "system/KeepAwake.h"
#include "update/UpdaterEnvironment.h"

namespace Larkspur
{
/** The computer's own MIDI ports (through JUCE) and USB bus (through libusb),
    with the server and web site of the build settings, this computer's check
    that the device may be opened in its bootloader, and the computer kept
    awake while a job runs. Keep it alive for as long as any task made from
    environment() exists. */
class SystemEnvironment
{
public:
    /** Whom the system is told holds it awake, and why: what a session end
        during an update shows. */
    static constexpr const char* keepAwakeWho = "Larkspur Firmware Update";
    static constexpr const char* keepAwakeWhy = "Firmware update in progress";

    UpdaterEnvironment environment()
    {
        return UpdaterEnvironment (midiPorts, usbBus)
            .withBootloaderAccessCheck (UsbAccess::systemCheck (BootloaderProtocol::vendorId, BootloaderProtocol::productId))
            .withKeepAwake (keepAwakeDuringJob);
    }

    /** The system's own hold, under those words. */
    static std::unique_ptr<KeepAwake> keepAwakeDuringJob() { return keepSystemAwake (keepAwakeWho, keepAwakeWhy); }

    /** For a program in the user's desktop session: the system's hold and
        the session's own, under the same words. */
    static std::unique_ptr<KeepAwake> keepAwakeInDesktopSessionDuringJob()
    {
        return holdBoth (keepAwakeDuringJob(), keepDesktopSessionOpen (keepAwakeWhy));
    }

private:
    JuceMidiPorts midiPorts;
    LibusbBus usbBus;
};
} // namespace Larkspur
