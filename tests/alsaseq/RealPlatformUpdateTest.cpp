// A whole firmware update with the real platform libraries on both sides of
// the device: JUCE and libasound against the emulated sequencer while the
// device is in normal mode, libusb against the emulated usbfs node while it
// is in its bootloader, both in one umockdev testbed. The engine meets a
// kernel's behaviour here (new port identifiers and a new bus address after
// every mode change, list notices on the message thread), not only the
// in-process simulators. Run under umockdev-wrapper (ctest does).

#include "device/platform/JuceMidiPorts.h"
#include "device/platform/LibusbBus.h"
#include "simulator/Simulation.h"
#include "tests/alsaseq/UmockdevSequencer.h"
#include "tests/support/UpdateRig.h"
#include "tests/umockdev/UmockdevUsbBus.h"

#include <gtest/gtest.h>

namespace Larkspur
{
using namespace Testing;

TEST (RealPlatformUpdate, TempivoxFrom14To15ThroughJuceLibasoundAndLibusb)
{
    Simulation sim; // for its device only; its own ports and bus stay unused
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).withModeChangeDelays (50, 50));

    MockTestbed testbed;
    UmockdevSequencer sequencer (testbed);
    UmockdevUsbBus bus (testbed);
    ASSERT_TRUE (sequencer.getProblem().isEmpty()) << sequencer.getProblem();
    ASSERT_TRUE (bus.getProblem().isEmpty()) << bus.getProblem();
    sequencer.attach (device);
    bus.attach (device);

    FirmwareServer server;
    const auto file = server.publish (Tempivox, "1.5", { 4, 5, 0x80000006u, 9 });

    JuceMidiPorts midi;
    LibusbBus usb;
    bool done = false;
    bool success = false;
    juce::String error;

    // The production poll interval: the device list reaches the task only
    // through JUCE's notices on the message thread, as in the program.
    FirmwareUpgrader upgrader (
        UpdaterEnvironment (midi, usb).withFirmwareServerUrl (server.getBaseUrl()),
        [&] (bool ok, juce::String text)
        {
            done = true;
            success = ok;
            error = text;
        },
        nullptr);

    ASSERT_TRUE (upgrader.detectDevice (false)) << upgrader.getLastError();
    EXPECT_FALSE (upgrader.getDeviceInfo().inBootloader);
    EXPECT_EQ (upgrader.getDeviceInfo().firmwareVersion, 0x0084);
    ASSERT_TRUE (upgrader.fetchFirmwareList()) << upgrader.getLastError();

    upgrader.startFirmwareUpdateWithoutWindow ("1.5");

    while (upgrader.pollJobWithoutWindow())
    {
    }

    ASSERT_TRUE (done);
    EXPECT_TRUE (success) << error;
    EXPECT_EQ (differenceFromFirmware (device, file), "");
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (upgrader.getDeviceInfo().firmwareVersion, 0x0085);
    EXPECT_EQ (device.enterBootloaderRequestCount(), 1);
    EXPECT_EQ (device.restartCount(), 1);
}
} // namespace Larkspur
