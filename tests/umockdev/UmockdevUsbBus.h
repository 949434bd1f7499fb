#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/umockdev/MockTestbed.h"
#include "tests/umockdev/UsbfsNode.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Larkspur
{
/** Simulated devices behind the real libusb: a umockdev testbed with USB bus 1
    (its root hub at address 1), on which every attached device shows up
    whenever it is in bootloader mode, answering usbfs ioctls live through a
    UsbfsNode. The process must run under umockdev-wrapper; then the real
    libusb, through LibusbBus, enumerates, opens and talks to these devices.

    The bus follows each device's mode as the kernel would: a device that
    enters bootloader mode appears at the next free address with an "add"
    uevent; one that leaves (unplugged, restarted, or dropped by a fault)
    disconnects, with a "remove" uevent, and is taken out of sysfs and /dev.
    libusb learns of both on its hotplug thread, a moment later.

        Simulation sim;   // for its devices only; its own buses stay unused
        auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
        UmockdevUsbBus bus;
        bus.attach (device);
        LibusbBus libusb;
        BootloaderLink link (libusb);   // after the bus, so it is destroyed first

    The bus can share its testbed with the emulated sequencer, so that one
    device is seen on the MIDI side and on USB by the same process:

        MockTestbed testbed;
        UmockdevUsbBus bus (testbed);
        UmockdevSequencer sequencer (testbed);

    Attached devices must outlive the bus, and a shared testbed too. */
class UmockdevUsbBus
{
public:
    static constexpr int busNumber = 1;

    UmockdevUsbBus();
    explicit UmockdevUsbBus (MockTestbed& sharedTestbed);
    ~UmockdevUsbBus();

    /** Empty when the bus is usable; otherwise what went wrong (typically: not
        run under umockdev-wrapper). */
    juce::String getProblem() const;

    /** Plugs the device into the next free port; it shows up on the bus
        whenever it is in bootloader mode. */
    void attach (SimulatedDevice& device);

    /** Pulls the cable. The kernel side has followed when this returns:
        pending transfers failed with ENODEV and the device is gone from
        sysfs and /dev. */
    void unplug (SimulatedDevice& device);

    /** Plugs the device back in, in bootloader mode, at a new address. */
    void plugIn (SimulatedDevice& device);

    /** The kernel side of the device's latest appearance (default: never
        appeared). */
    UsbfsNode::State nodeState (const SimulatedDevice& device) const;

    /** Bus address of the device's latest appearance, 0 if none. */
    int deviceAddress (const SimulatedDevice& device) const;

    /** A sysfs attribute of the device's latest appearance, as libusb reads it. */
    juce::String sysfsAttribute (const SimulatedDevice& device, const juce::String& name) const;

private:
    struct Slot
    {
        SimulatedDevice* device;
        int port;
        int listenerId;
    };

    struct Appearance
    {
        SimulatedDevice* device;
        std::unique_ptr<UsbfsNode> node;
        bool present;
    };

    void follow (SimulatedDevice& device);
    void appear (SimulatedDevice& device, uint32_t session);
    void disappear (Appearance& appearance);
    void nodeGone (const Appearance* gone);
    const Appearance* latest (const SimulatedDevice& device) const;
    void addProblem (const juce::String& text);
    void addRootHub();

    std::unique_ptr<MockTestbed> ownTestbed;
    MockTestbed& testbed;

    mutable std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<std::unique_ptr<Appearance>> appearances;
    int nextAddress = 2;
    bool closing = false;
    juce::StringArray problems;

    JUCE_DECLARE_NON_COPYABLE (UmockdevUsbBus)
};
} // namespace Larkspur
