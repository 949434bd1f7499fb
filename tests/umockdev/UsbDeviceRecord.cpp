/*
 * Builds the text that describes a USB device to umockdev, for either a root hub or a device in
 * bootloader mode. The two factories assemble the binary descriptors with a small chained writer
 * and store them beside the bus position, speed and active configuration. toText() then turns all
 * of it into udev properties and sysfs attributes. The same numbers feed the path, the node name
 * and the attributes, so these agree with each other.
 */
#include "tests/umockdev/UsbDeviceRecord.h"

#include "device/BootloaderProtocol.h"

#include <libusb.h>

namespace Larkspur
{
namespace
{
namespace BP = BootloaderProtocol;

// Release numbers are binary coded decimal: 0x0200 reads as 2.00.
constexpr uint16_t usb2 = 0x0200;
constexpr uint8_t controlPacketSize = 64;
constexpr uint16_t bootloaderRelease = 0x0100;
constexpr uint8_t bulkPacketSize = 64;
constexpr uint8_t selfPoweredNone = 0x80; // bit 7 is reserved and always set
constexpr uint8_t maxPower100mA = 50;     // in units of 2 mA
constexpr int fullSpeedMbps = 12;
constexpr int highSpeedMbps = 480;

constexpr int bootloaderEndpoints = 2; // bulk OUT and bulk IN

constexpr uint16_t linuxFoundation = 0x1D6B;
constexpr uint16_t usb2RootHub = 0x0002;
constexpr uint16_t kernelRelease = 0x0601;
constexpr uint8_t rootHubAddress = 1;
constexpr int rootHubConfiguration = 1;
constexpr int rootHubInterface = 0;
constexpr int rootHubEndpoints = 1; // its status change endpoint
constexpr uint8_t hubStatusPacketSize = 4;
// At high speed this is an exponent: 2^(12 - 1) = 2048 microframes of 125 microseconds, or one
// poll every 256 ms.
constexpr uint8_t hubPollInterval = 12;
// Bit 7 marks the IN direction, so this is endpoint 1 IN.
constexpr uint8_t hubStatusEndpoint = 0x81;

/** The usb_device class's major number; minors count (bus - 1) * 128 + (address - 1). */
constexpr int usbDeviceMajor = 189;
constexpr int minorsPerBus = 128;

// Appends descriptor fields in call order and returns itself for chaining. It does not check the
// order, so callers must go from device to configuration, interface and endpoints.
class DescriptorWriter
{
public:
    DescriptorWriter& byte (int value)
    {
        bytes.push_back (static_cast<uint8_t> (value));
        return *this;
    }

    // USB sends the low byte first: 0x28E9 becomes E9 28.
    DescriptorWriter& word (int value) { return byte (value & 0xFF).byte ((value >> 8) & 0xFF); }

    DescriptorWriter& device (uint8_t deviceClass, uint16_t vendor, uint16_t product, uint16_t release)
    {
        return byte (LIBUSB_DT_DEVICE_SIZE)
            .byte (LIBUSB_DT_DEVICE)
            .word (usb2)
            .byte (deviceClass)
            .byte (0)
            .byte (0)
            .byte (controlPacketSize)
            .word (vendor)
            .word (product)
            .word (release)
            .byte (0) // no manufacturer, product or serial strings
            .byte (0)
            .byte (0)
            .byte (1); // one configuration
    }

    DescriptorWriter& configuration (int value, int endpoints)
    {
        // The total covers the configuration and all that follows it: two endpoints give 9 + 9 + 2
        // * 7 = 32 bytes, one gives 25. The later interface() and endpoint() calls must add
        // exactly that much, or a parser would read a wrong length.
        const int total = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + endpoints * LIBUSB_DT_ENDPOINT_SIZE;
        return byte (LIBUSB_DT_CONFIG_SIZE)
            .byte (LIBUSB_DT_CONFIG)
            .word (total)
            .byte (1) // one interface
            .byte (value)
            .byte (0)
            .byte (selfPoweredNone)
            .byte (maxPower100mA);
    }

    // The endpoint count must match the one given to configuration() and the number of endpoint()
    // calls that follow.
    DescriptorWriter& interface (int number, int endpoints, uint8_t interfaceClass)
    {
        return byte (LIBUSB_DT_INTERFACE_SIZE)
            .byte (LIBUSB_DT_INTERFACE)
            .byte (number)
            .byte (0)
            .byte (endpoints)
            .byte (interfaceClass)
            .byte (0)
            .byte (0)
            .byte (0);
    }

    // The descriptor's size field has two bytes but the parameter only one, so 64 is written as 40
    // 00 and sizes above 255 cannot be passed.
    DescriptorWriter& endpoint (uint8_t address, uint8_t type, uint8_t packetSize, uint8_t interval)
    {
        return byte (LIBUSB_DT_ENDPOINT_SIZE)
            .byte (LIBUSB_DT_ENDPOINT)
            .byte (address)
            .byte (type)
            .word (packetSize)
            .byte (interval);
    }

    std::vector<uint8_t> bytes;
};

// Pads 5 to "005"; a number with more than three digits is not cut.
juce::String threeDigits (int n) { return juce::String (n).paddedLeft ('0', 3); }
} // namespace

UsbDeviceRecord::UsbDeviceRecord (
    int bus, int address, juce::String path, int speedMbps, int activeConfiguration, std::vector<uint8_t> descriptorBytes)
    : busNumber (bus), deviceAddress (address), devicePath (std::move (path)), speed (speedMbps),
      configuration (activeConfiguration), descriptors (std::move (descriptorBytes))
{
}

UsbDeviceRecord UsbDeviceRecord::rootHub (int busNumber)
{
    DescriptorWriter d;
    d.device (LIBUSB_CLASS_HUB, linuxFoundation, usb2RootHub, kernelRelease)
        .configuration (rootHubConfiguration, rootHubEndpoints)
        .interface (rootHubInterface, rootHubEndpoints, LIBUSB_CLASS_HUB)
        .endpoint (hubStatusEndpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, hubStatusPacketSize, hubPollInterval);

    return { busNumber, rootHubAddress, "/devices/usb" + juce::String (busNumber), highSpeedMbps, rootHubConfiguration, d.bytes };
}

UsbDeviceRecord UsbDeviceRecord::bootloader (int busNumber, int port, int deviceAddress, bool configured)
{
    DescriptorWriter d;
    // The device descriptor leaves the class to the interface, which is declared vendor specific.
    d.device (LIBUSB_CLASS_PER_INTERFACE, BP::vendorId, BP::productId, bootloaderRelease)
        .configuration (BP::configurationValue, bootloaderEndpoints)
        .interface (BP::interfaceNumber, bootloaderEndpoints, LIBUSB_CLASS_VENDOR_SPEC)
        .endpoint (BP::requestEndpoint, LIBUSB_TRANSFER_TYPE_BULK, bulkPacketSize, 0)
        .endpoint (BP::responseEndpoint, LIBUSB_TRANSFER_TYPE_BULK, bulkPacketSize, 0);

    // The device sits below its root hub's directory, named by bus and port; the address is not
    // part of the path, so a replugged device returns to the same one.
    const auto path = "/devices/usb" + juce::String (busNumber) + "/" + juce::String (busNumber) + "-" + juce::String (port);
    // An unconfigured device differs only in its active configuration, 0. Its descriptors still
    // list the configuration, so a client can find it there and select it.
    return { busNumber, deviceAddress, path, fullSpeedMbps, configured ? BP::configurationValue : 0, d.bytes };
}

juce::String UsbDeviceRecord::devNodeName() const
{
    return "bus/usb/" + threeDigits (busNumber) + "/" + threeDigits (deviceAddress);
}

juce::String UsbDeviceRecord::toText() const
{
    // Bus 1, address 5 gives 0 * 128 + 4 = 4, so the dev attribute reads 189:4.
    const auto minor = (busNumber - 1) * minorsPerBus + (deviceAddress - 1);
    juce::String hex;

    // Each byte must give two digits: without the padding 9 would become "9" instead of "09", and
    // every later byte would be read shifted.
    for (auto b : descriptors)
        hex << juce::String::toHexString (b).paddedLeft ('0', 2);

    // The active configuration is the one the kernel selected on enumeration;
    // sysfs shows nothing for a device left without one.
    juce::StringArray lines;
    // The P line opens the device's record; the E lines are udev properties, and the A lines are
    // text attributes in sysfs.
    lines.add ("P: " + devicePath);
    lines.add ("E: SUBSYSTEM=usb");
    lines.add ("E: DEVTYPE=usb_device");
    lines.add ("E: DEVNAME=" + getDevNode());
    lines.add ("E: BUSNUM=" + threeDigits (busNumber));
    lines.add ("E: DEVNUM=" + threeDigits (deviceAddress));
    lines.add ("A: busnum=" + juce::String (busNumber));
    lines.add ("A: devnum=" + juce::String (deviceAddress));
    lines.add ("A: speed=" + juce::String (speed));
    lines.add ("A: dev=" + juce::String (usbDeviceMajor) + ":" + juce::String (minor));
    lines.add ("A: bConfigurationValue=" + (configuration != 0 ? juce::String (configuration) : juce::String()));
    // An H line carries a binary attribute as hex. The bootloader's 18 + 32 = 50 descriptor bytes
    // become 100 digits.
    lines.add ("H: descriptors=" + hex.toUpperCase());
    return lines.joinIntoString ("\n") + "\n";
}
} // namespace Larkspur
