/*
 * Forwards each USB call to its libusb counterpart, passing arguments and result codes through
 * unchanged, so callers handle libusb's own error values. init() must succeed before the other
 * libusb calls, and exit() comes last, after open handles are closed and device lists freed. The
 * refusal record is the one state kept here, outside libusb.
 */
#include "device/platform/LibusbBus.h"

namespace Larkspur
{
int LibusbBus::init() { return libusb_init (nullptr); }

void LibusbBus::exit() { libusb_exit (nullptr); }

ssize_t LibusbBus::getDeviceList (libusb_device*** list) { return libusb_get_device_list (nullptr, list); }

// With unrefDevices non-zero each device loses the list's reference; one that is still needed must
// have been opened or referenced before.
void LibusbBus::freeDeviceList (libusb_device** list, int unrefDevices) { libusb_free_device_list (list, unrefDevices); }

int LibusbBus::getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    return libusb_get_device_descriptor (device, descriptor);
}

uint8_t LibusbBus::getBusNumber (libusb_device* device) { return libusb_get_bus_number (device); }

int LibusbBus::getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length)
{
    return libusb_get_port_numbers (device, portNumbers, length);
}

int LibusbBus::open (libusb_device* device, libusb_device_handle** handle) { return libusb_open (device, handle); }

void LibusbBus::close (libusb_device_handle* handle) { libusb_close (handle); }

int LibusbBus::claimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    return libusb_claim_interface (handle, interfaceNumber);
}

int LibusbBus::releaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    return libusb_release_interface (handle, interfaceNumber);
}

int LibusbBus::getConfiguration (libusb_device_handle* handle, int* configuration)
{
    return libusb_get_configuration (handle, configuration);
}

int LibusbBus::setConfiguration (libusb_device_handle* handle, int configuration)
{
    return libusb_set_configuration (handle, configuration);
}

int LibusbBus::clearHalt (libusb_device_handle* handle, unsigned char endpoint) { return libusb_clear_halt (handle, endpoint); }

// A timeout of 0 waits without limit. After a timeout *transferred can still be above 0, as part
// of the data may have moved.
int LibusbBus::bulkTransfer (libusb_device_handle* handle,
                             unsigned char endpoint,
                             unsigned char* data,
                             int length,
                             int* transferred,
                             unsigned int timeoutMs)
{
    return libusb_bulk_transfer (handle, endpoint, data, length, transferred, timeoutMs);
}

DriverRefusalRecord& LibusbBus::driverRefusals()
{
    // Built on the first call and shared by every LibusbBus object.
    static DriverRefusalRecord record;
    return record;
}
} // namespace Larkspur
