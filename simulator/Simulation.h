#pragma once

/*  Simulated Tempivox and Quillo II devices, for tests, benchmarks and demos.

    A Simulation owns the devices and the two ways the updater reaches them:
    simulated MIDI ports (for MIDISysExComm) and a simulated USB bus (for
    BootloaderLink). Hand the production classes the simulated transports:

        Simulation sim;
        auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084)  // 1.4
                                          .withModeChangeDelays (50, 50));
        sim.usb().setTimeScale (0.01);   // a 1000 ms USB time-out waits 10 ms

        device.faults()
            .failExchange (device.usbRequestCount() + 3, Fault::timeout)   // the 3rd request from now
            .failCommand (0x37, Fault::disconnect)                           // the first "program page"
            .crcMismatchOnPage (12, Times::once);                            // page record 12: 0xD7 once

        MIDISysExComm midi (sim.midi());
        BootloaderLink link (sim.usb());

        midi.open();
        midi.requestBootloader();                              // leaves MIDI now ...
        device.waitForMode (DeviceMode::bootloader, 1000);     // ... on USB 50 ms later
        link.connect();                                        // 0: open

        device.usbCommands();   // every command byte received, in order
        device.flashPage (5);   // the 1024 bytes of flash page 5

    Timing: every delay is real time. MIDI replies leave the device after
    midiReplyDelayMs (2 ms) and reach the input callback on the ports' shared
    input thread, which runs only as JUCE's does on ALSA (see
    SimulatedMidiPorts: what comes while it does not run waits in the queue);
    mode changes (enterBootloaderDelayMs, restartDelayMs, 300 ms
    each by default) happen on the device's thread, which posts the
    device-list notices to the message thread. USB requests are answered at once; a request or reply
    that goes unanswered waits the caller's full time-out, scaled by
    SimulatedUsbBus::setTimeScale (1.0, real time, by default).

    Faults: device.faults() (FaultPlan) says what a device does wrong, by
    exchange number, by command, by page, or for a whole side; the buses have
    a few failures of their own (SimulatedUsbBus::failInit, failOpen, ...).
    Every setter can be called at any time, also while the updater runs. */

#include "simulator/Fault.h"
#include "simulator/FaultPlan.h"
#include "simulator/SimulatedDevice.h"
#include "simulator/SimulatedMidiPorts.h"
#include "simulator/SimulatedUsbBus.h"

#include <memory>
#include <vector>

namespace Larkspur
{
/** The devices and both simulated transports, torn down in a safe order: the
    transports first, then the devices. Create the production links after the
    Simulation, so they are destroyed before it. */
class Simulation
{
public:
    Simulation();
    ~Simulation();

    /** Plugs in another device; it is listed after those added before. */
    SimulatedDevice& addDevice (SimulatedDeviceSettings settings = SimulatedDeviceSettings::tempivox());

    SimulatedDevice& device (int index = 0);
    int deviceCount() const noexcept { return static_cast<int> (devices.size()); }

    SimulatedMidiPorts& midi() noexcept { return midiPorts; }
    SimulatedUsbBus& usb() noexcept { return usbBus; }

private:
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    SimulatedMidiPorts midiPorts;
    SimulatedUsbBus usbBus;
};
} // namespace Larkspur
