/*
 * Checks, byte by byte, the two blobs that the gadget writes to FunctionFS: descriptors and
 * strings. No kernel or UDC is needed, since the builders only return bytes. The descriptor test
 * reads the header and counts, then walks both speeds' sets with one running offset, so the second
 * set is found only if the first has the right size. Expected addresses, sizes and file numbers
 * come from the same constants the builders use, so a changed constant moves both sides together.
 */
#include "tests/realstack/gadget/FunctionFsDescriptors.h"

#include "device/BootloaderProtocol.h"

#include <gtest/gtest.h>

#include <cstddef>

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

using namespace Larkspur;
using namespace Larkspur::RealStack;
namespace FD = Larkspur::RealStack::FunctionFsDescriptors;
namespace BP = Larkspur::BootloaderProtocol;

namespace
{
// Each byte is widened before its shift: as a promoted int, a byte of 0x80 or more would not fit
// when shifted by 24. A read past the end throws from at() and fails the test.
uint32_t le32At (const std::vector<uint8_t>& blob, size_t at)
{
    return static_cast<uint32_t> (blob.at (at)) | static_cast<uint32_t> (blob.at (at + 1)) << 8 |
           static_cast<uint32_t> (blob.at (at + 2)) << 16 | static_cast<uint32_t> (blob.at (at + 3)) << 24;
}

uint16_t le16At (const std::vector<uint8_t>& blob, size_t at)
{
    return static_cast<uint16_t> (blob.at (at) | blob.at (at + 1) << 8);
}

struct Endpoint
{
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
};

/** One speed's descriptors, walked by their own lengths from at; at ends
    behind them. */
std::vector<Endpoint> readSpeed (const std::vector<uint8_t>& blob, size_t& at, uint32_t count, uint8_t& interfaceClass)
{
    // The endpoints keep blob order, which the caller relies on to match them to endpoint files.
    std::vector<Endpoint> endpoints;

    for (uint32_t i = 0; i < count; ++i)
    {
        const auto length = blob.at (at);
        const auto type = blob.at (at + 1);

        if (type == USB_DT_INTERFACE)
        {
            interfaceClass = blob.at (at + offsetof (usb_interface_descriptor, bInterfaceClass));
            // The count includes the interface descriptor itself: 7 descriptors announce 6
            // endpoints. This is an EXPECT because gtest's ASSERT macros need a function returning
            // void.
            EXPECT_EQ (blob.at (at + offsetof (usb_interface_descriptor, bNumEndpoints)), count - 1);
        }
        else if (type == USB_DT_ENDPOINT)
        {
            EXPECT_EQ (length, USB_DT_ENDPOINT_SIZE);
            endpoints.push_back ({ blob.at (at + offsetof (usb_endpoint_descriptor, bEndpointAddress)),
                                   blob.at (at + offsetof (usb_endpoint_descriptor, bmAttributes)),
                                   le16At (blob, at + offsetof (usb_endpoint_descriptor, wMaxPacketSize)) });
        }

        // One set moves the offset by 9 for the interface and 7 for each of 6 endpoints, 51 bytes
        // in all.
        at += length;
    }

    return endpoints;
}
} // namespace

TEST (FunctionFsDescriptors, BothSpeedsPutTheDecoysFirstTheBootloaderPipesInTheFilesTheGadgetOpensAndTheParkingEndpointLast)
{
    const auto blob = FD::descriptors();
    ASSERT_GE (blob.size(), sizeof (usb_functionfs_descs_head_v2) + 2 * sizeof (uint32_t));
    EXPECT_EQ (le32At (blob, 0), static_cast<uint32_t> (FUNCTIONFS_DESCRIPTORS_MAGIC_V2));
    EXPECT_EQ (le32At (blob, 4), blob.size()) << "the length field covers the whole blob";
    EXPECT_EQ (le32At (blob, 8), static_cast<uint32_t> (FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC));

    // The sets start at 20: a 12-byte header, then two 4-byte counts.
    auto at = sizeof (usb_functionfs_descs_head_v2) + 2 * sizeof (uint32_t);
    const uint16_t maxPackets[] = { FD::fullSpeedMaxPacket, FD::highSpeedMaxPacket };

    for (int speed = 0; speed < 2; ++speed)
    {
        SCOPED_TRACE (speed == 0 ? "full speed" : "high speed");
        const auto count = le32At (blob, sizeof (usb_functionfs_descs_head_v2) + 4 * static_cast<size_t> (speed));
        // Stays 0 when no interface descriptor is met, which fails the class check below.
        uint8_t interfaceClass = 0;
        const auto endpoints = readSpeed (blob, at, count, interfaceClass);
        EXPECT_EQ (interfaceClass, USB_CLASS_VENDOR_SPEC);
        // Fatal, because the loops below index without a bounds check.
        ASSERT_EQ (endpoints.size(), static_cast<size_t> (FD::endpointCount));

        for (size_t i = 0; i < endpoints.size(); ++i)
        {
            EXPECT_EQ (endpoints[i].attributes, USB_ENDPOINT_XFER_BULK) << i;
            EXPECT_EQ (endpoints[i].maxPacket, maxPackets[speed]) << i;
        }

        for (int i = 0; i < FD::decoyEndpoints; ++i)
        {
            EXPECT_EQ (endpoints[static_cast<size_t> (i)].address & USB_DIR_IN, 0) << "decoys are OUT endpoints";
            EXPECT_NE (endpoints[static_cast<size_t> (i)].address, BP::requestEndpoint);
        }

        // FunctionFS numbers endpoint files from 1 in descriptor order.
        EXPECT_EQ (endpoints.at (static_cast<size_t> (FD::requestEndpointFile - 1)).address, BP::requestEndpoint);
        // File 5 is index 4, behind three decoys and the request endpoint.
        EXPECT_EQ (endpoints.at (static_cast<size_t> (FD::responseEndpointFile - 1)).address, BP::responseEndpoint);

        // Behind the response endpoint, so it cannot take 0x81 from it.
        const auto parking = endpoints.at (static_cast<size_t> (FD::parkingEndpointFile - 1)).address;
        EXPECT_NE (parking & USB_DIR_IN, 0);
        EXPECT_NE (parking, BP::responseEndpoint);
        EXPECT_GT (FD::parkingEndpointFile, FD::responseEndpointFile);
    }

    // 20 + 2 * 51 = 122 bytes.
    EXPECT_EQ (at, blob.size()) << "nothing after the two speeds' sets";
}

TEST (FunctionFsDescriptors, StringsCarryOneLanguageAndTheNameEndedByAZero)
{
    const auto blob = FD::strings ("Bootloader");
    EXPECT_EQ (le32At (blob, 0), static_cast<uint32_t> (FUNCTIONFS_STRINGS_MAGIC));
    EXPECT_EQ (le32At (blob, 4), blob.size());
    EXPECT_EQ (le32At (blob, 8), 1u) << "strings";
    EXPECT_EQ (le32At (blob, 12), 1u) << "languages";
    EXPECT_EQ (le16At (blob, sizeof (usb_functionfs_strings_head)), FD::stringsLanguage);

    const auto nameAt = sizeof (usb_functionfs_strings_head) + sizeof (uint16_t);
    // 16 bytes of header, 2 of language, 10 of name and the zero make 29. Fatal, because the slice
    // below relies on this size.
    ASSERT_EQ (blob.size(), nameAt + std::string ("Bootloader").size() + 1);
    EXPECT_EQ (std::string (blob.begin() + static_cast<long> (nameAt), blob.end() - 1), "Bootloader");
    EXPECT_EQ (blob.back(), 0);
}
