#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace Larkspur
{
/** How umockdev is told about one USB device (umockdev_testbed_add_from_string):
    its sysfs directory with the attributes libusb reads (busnum, devnum, speed,
    bConfigurationValue and the binary descriptors file) and the udev
    properties that make it a usb_device. Adding it announces it with an "add"
    uevent at once, so its /dev node (which libusb finds from busnum and
    devnum) must be made beforehand: the record has no N: line. */
class UsbDeviceRecord
{
public:
    /** The bus's root hub, 1d6b:0002 at address 1: the device every Linux
        machine lists on each bus, and one that is not ours to open. */
    static UsbDeviceRecord rootHub (int busNumber);

    /** A device in bootloader mode: vendor 28E9, product A1E4, configuration 1
        with interface 0 (vendor class) and bulk endpoints 0x01 and 0x81.
        Configuration 1 is active, as the kernel selects it on enumeration,
        unless the device is to appear unconfigured (active configuration 0,
        an empty bConfigurationValue). */
    static UsbDeviceRecord bootloader (int busNumber, int port, int deviceAddress, bool configured = true);

    int getBusNumber() const noexcept { return busNumber; }
    int getDeviceAddress() const noexcept { return deviceAddress; }

    /** "/sys/devices/usb1/1-2" */
    juce::String getSysPath() const { return "/sys" + devicePath; }

    /** "/dev/bus/usb/001/005" */
    juce::String getDevNode() const { return "/dev/" + devNodeName(); }

    /** The sysfs descriptors file: the device descriptor, then the whole
        configuration, little-endian as on the bus. */
    const std::vector<uint8_t>& getDescriptors() const noexcept { return descriptors; }

    juce::String toText() const;

private:
    UsbDeviceRecord (
        int bus, int address, juce::String path, int speedMbps, int activeConfiguration, std::vector<uint8_t> descriptorBytes);

    juce::String devNodeName() const;

    int busNumber;
    int deviceAddress;
    juce::String devicePath;
    int speed;
    int configuration;
    std::vector<uint8_t> descriptors;
};
} // namespace Larkspur
