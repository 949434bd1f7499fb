#pragma once

#include "device/BootloaderProtocol.h"
#include "device/platform/JuceMidiPorts.h"
#include "device/platform/LibusbBus.h"
#include "device/platform/UsbAccess.h"
#include "update/UpdaterEnvironment.h"

namespace Larkspur
{
/** The computer's own MIDI ports (through JUCE) and USB bus (through libusb),
    with the server and web site of the build settings, and this computer's
    check that the device may be opened in its bootloader. Keep it alive for
    as long as any task made from environment() exists. */
class SystemEnvironment
{
public:
    UpdaterEnvironment environment()
    {
        return UpdaterEnvironment (midiPorts, usbBus)
            .withBootloaderAccessCheck (UsbAccess::systemCheck (BootloaderProtocol::vendorId, BootloaderProtocol::productId));
    }

private:
    JuceMidiPorts midiPorts;
    LibusbBus usbBus;
};
} // namespace Larkspur
