#pragma once

#include "device/platform/UsbBus.h"

namespace Larkspur
{
/** The real libusb, on its default (null) context. */
class LibusbBus final : public UsbBus
{
public:
    int init() override;
    void exit() override;
    ssize_t getDeviceList (libusb_device*** list) override;
    void freeDeviceList (libusb_device** list, int unrefDevices) override;
    int getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor) override;
    uint8_t getBusNumber (libusb_device* device) override;
    int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length) override;
    int open (libusb_device* device, libusb_device_handle** handle) override;
    void close (libusb_device_handle* handle) override;
    int claimInterface (libusb_device_handle* handle, int interfaceNumber) override;
    int releaseInterface (libusb_device_handle* handle, int interfaceNumber) override;
    int getConfiguration (libusb_device_handle* handle, int* configuration) override;
    int setConfiguration (libusb_device_handle* handle, int configuration) override;
    int clearHalt (libusb_device_handle* handle, unsigned char endpoint) override;
    int bulkTransfer (libusb_device_handle* handle,
                      unsigned char endpoint,
                      unsigned char* data,
                      int length,
                      int* transferred,
                      unsigned int timeoutMs) override;

    /** One record for the process, as libusb's default context is one: a
        bus made anew (the window rebuilt) still knows what an earlier one
        saw. */
    DriverRefusalRecord& driverRefusals() override;
};
} // namespace Larkspur
