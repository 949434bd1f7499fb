#include "tests/realstack/gadget/FunctionFsDescriptors.h"

#include "device/BootloaderProtocol.h"

#include <endian.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cstddef>
#include <cstring>

namespace Larkspur::RealStack::FunctionFsDescriptors
{
namespace
{
namespace BP = BootloaderProtocol;

/** The decoys ask for OUT endpoints 2, 3 and 4, the parking endpoint for IN
    endpoint 2; the UDC renumbers them all but the two of the protocol. */
constexpr uint8_t firstDecoyNumber = 2;
constexpr uint8_t parkingNumber = 2;

/** String index 0 is the language table; the interface's name is 1. */
constexpr uint8_t interfaceNameIndex = 1;

/** Every field of the blob is little-endian, which is what the x86 guest
    writes anyway; htole keeps it right on a big-endian one. */
template <typename T>
void append (std::vector<uint8_t>& blob, const T& item)
{
    const auto at = blob.size();
    blob.resize (at + sizeof (item));
    std::memcpy (blob.data() + at, &item, sizeof (item));
}

/** One speed's set: the interface and its endpoints; answers the number of
    descriptors. */
uint32_t appendSpeed (std::vector<uint8_t>& blob, uint16_t maxPacket)
{
    usb_interface_descriptor interface {
    };
    interface.bLength = sizeof (interface);
    interface.bDescriptorType = USB_DT_INTERFACE;
    interface.bInterfaceNumber = BP::interfaceNumber;
    interface.bNumEndpoints = endpointCount;
    interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    interface.iInterface = interfaceNameIndex;
    append (blob, interface);

    usb_endpoint_descriptor_no_audio endpoint{};
    endpoint.bLength = sizeof (endpoint);
    endpoint.bDescriptorType = USB_DT_ENDPOINT;
    endpoint.bmAttributes = USB_ENDPOINT_XFER_BULK;
    endpoint.wMaxPacketSize = htole16 (maxPacket);

    for (int i = 0; i < decoyEndpoints; ++i)
    {
        endpoint.bEndpointAddress = static_cast<uint8_t> (USB_DIR_OUT | (firstDecoyNumber + i));
        append (blob, endpoint);
    }

    endpoint.bEndpointAddress = BP::requestEndpoint;
    append (blob, endpoint);
    endpoint.bEndpointAddress = BP::responseEndpoint;
    append (blob, endpoint);
    endpoint.bEndpointAddress = USB_DIR_IN | parkingNumber;
    append (blob, endpoint);
    return 1 + endpointCount;
}
} // namespace

std::vector<uint8_t> descriptors()
{
    std::vector<uint8_t> blob;
    usb_functionfs_descs_head_v2 head{};
    head.magic = htole32 (FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    head.flags = htole32 (FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    append (blob, head);

    // The counts follow the header, one per speed flag, before the sets.
    const auto countsAt = blob.size();
    const uint32_t noCount = 0;
    append (blob, noCount);
    append (blob, noCount);

    const uint32_t counts[] = { htole32 (appendSpeed (blob, fullSpeedMaxPacket)),
                                htole32 (appendSpeed (blob, highSpeedMaxPacket)) };
    std::memcpy (blob.data() + countsAt, counts, sizeof (counts));

    const auto length = htole32 (static_cast<uint32_t> (blob.size()));
    std::memcpy (blob.data() + offsetof (usb_functionfs_descs_head_v2, length), &length, sizeof (length));
    return blob;
}

std::vector<uint8_t> strings (const std::string& interfaceName)
{
    std::vector<uint8_t> blob;
    usb_functionfs_strings_head head{};
    head.magic = htole32 (FUNCTIONFS_STRINGS_MAGIC);
    head.str_count = htole32 (1);
    head.lang_count = htole32 (1);
    append (blob, head);
    append (blob, htole16 (stringsLanguage));
    for (const auto c : interfaceName)
        blob.push_back (static_cast<uint8_t> (c));

    blob.push_back (0);

    const auto length = htole32 (static_cast<uint32_t> (blob.size()));
    std::memcpy (blob.data() + offsetof (usb_functionfs_strings_head, length), &length, sizeof (length));
    return blob;
}
} // namespace Larkspur::RealStack::FunctionFsDescriptors
