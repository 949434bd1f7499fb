#pragma once

#include "device/platform/DriverRefusalRecord.h"

#include <libusb.h>

namespace Larkspur
{
/** The libusb calls the bootloader link makes, one for one, on libusb's
    default context, answering libusb's own return codes (LIBUSB_ERROR_*).
    The program uses LibusbBus; tests put a simulated bus in its place. */
class UsbBus
{
public:
    virtual ~UsbBus();

    virtual int init() = 0;
    virtual void exit() = 0;

    virtual ssize_t getDeviceList (libusb_device*** list) = 0;
    virtual void freeDeviceList (libusb_device** list, int unrefDevices) = 0;
    virtual int getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor) = 0;
    virtual uint8_t getBusNumber (libusb_device* device) = 0;
    virtual int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length) = 0;

    virtual int open (libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close (libusb_device_handle* handle) = 0;

    virtual int claimInterface (libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface (libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int getConfiguration (libusb_device_handle* handle, int* configuration) = 0;
    virtual int setConfiguration (libusb_device_handle* handle, int configuration) = 0;
    virtual int clearHalt (libusb_device_handle* handle, unsigned char endpoint) = 0;

    virtual int bulkTransfer (libusb_device_handle* handle,
                              unsigned char endpoint,
                              unsigned char* data,
                              int length,
                              int* transferred,
                              unsigned int timeoutMs) = 0;

    /** What LIBUSB_ERROR_ACCESS from open() says on this stack. */
    enum class AccessRefusal
    {
        /** Linux: the node's permissions, which udev gives (or has not given
            yet) to the user at the seat. */
        permission,
        /** Windows: there are no such permissions, but WinUSB lets one handle
            open a device at a time (libusb's backend maps the refused
            CreateFile, ERROR_ACCESS_DENIED, to ACCESS), so another program
            holds the device. */
        heldElsewhere,
    };

    /** By default, what the build's own platform answers. */
    virtual AccessRefusal accessRefusal() const;

    /** Where this stack remembers first refusals for want of a driver. */
    virtual DriverRefusalRecord& driverRefusals() = 0;
};
} // namespace Larkspur
