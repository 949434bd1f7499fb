#pragma once

#include "device/platform/JuceMidiPorts.h"
#include "device/platform/LibusbBus.h"
#include "update/UpdaterEnvironment.h"

namespace Larkspur
{
/** The computer's own MIDI ports (through JUCE) and USB bus (through libusb),
    with the server and web site of the build settings. Keep it alive for as
    long as any task made from environment() exists. */
class SystemEnvironment
{
public:
    UpdaterEnvironment environment() { return UpdaterEnvironment (midiPorts, usbBus); }

private:
    JuceMidiPorts midiPorts;
    LibusbBus usbBus;
};
} // namespace Larkspur
